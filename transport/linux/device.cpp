// The Linux platform layer: HECI devices, sockets that speak the packets of
// device_protocol.h. Overlapped operations complete as soon as they can; one
// that cannot is left pending, and a wait on its event (or a fetch of its
// result with the wait flag) drives it with poll() until it completes or the
// time runs out.

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "linux/device_protocol.h"
#include "linux/handles.h"

namespace icc::sys::lnx {
namespace detail {
namespace {

// The bound of the open handshake and of a control request's reply.
constexpr DWORD kDeviceReplyLimitMs = 5000;

// The record's status is stored last, with release: a reclaim that sees the
// operation ended (and may then release its event) finds nothing here still
// to be touched.
void completeOp(Object* dev, int index, DWORD error, DWORD bytes) {
    Op& op = dev->device.ops[index];
    OVERLAPPED* ovl = op.ovl;
    ovl->InternalHigh = bytes;
    op.active = false;
    if (Object* e = fromHandle(ovl->hEvent, Kind::Event)) {
        if (e->event.opDevice == dev && e->event.opIndex == index) {
            e->event.opDevice = nullptr;
            e->event.opIndex = -1;
        }
        e->event.signaled = true;
    }
    __atomic_store_n(&ovl->Internal, static_cast<ULONG_PTR>(error), __ATOMIC_RELEASE);
}

// Packets without a message that one attempt without blocking drops, while
// an operation is driven, before it looks at its deadline again, so that a
// device that floods cannot hold a wait past its deadline.
constexpr int kNoiseBatch = 256;

// How far one attempt without blocking may read: at most `packets` packets
// without a message, and, once it has dropped one, no further than `bytes`
// bytes of packets in all.
struct ReadBound {
    int packets;
    size_t bytes;
};
constexpr ReadBound kUnbounded{INT_MAX, SIZE_MAX};

// One attempt at a device read without blocking (flags MSG_DONTWAIT) or with
// blocking (flags 0). Returns false when nothing could be read yet, or when
// the attempt without blocking reached its bound.
bool deviceRead(int fd, uint8_t* buf, DWORD len, int flags, const ReadBound& bound, DWORD* error,
                DWORD* bytes) {
    size_t droppedBytes = 0;
    for (int dropped = 0;; ++dropped) {
        if ((flags & MSG_DONTWAIT) != 0 && dropped > 0 &&
            (dropped >= bound.packets || droppedBytes >= bound.bytes))
            return false;
        char type = 0;
        iovec iov[2] = {{&type, 1}, {buf, len}};
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = 2;
        ssize_t n = ::recvmsg(fd, &msg, flags | MSG_TRUNC);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return false;
            *error = errnoToWin(errno);
            *bytes = 0;
            return true;
        }
        if (n == 0) {
            *error = ERROR_GEN_FAILURE;  // the device went away
            *bytes = 0;
            return true;
        }
        if (type != devproto::kRead) {  // not a message: ignore it
            droppedBytes += static_cast<size_t>(n);
            continue;
        }
        size_t payload = static_cast<size_t>(n) - 1;
        if (payload > len) {
            *error = ERROR_MORE_DATA;
            *bytes = len;
        } else {
            *error = ERROR_SUCCESS;
            *bytes = static_cast<DWORD>(payload);
        }
        return true;
    }
}

// The bound of the attempt that posts a read: everything queued on the
// socket when it is posted, so that a message already waiting is found
// however many packets without a message come before it, while packets that
// a flooding device keeps adding cannot hold the call. Where the queue's
// size cannot be had, a batch of kNoiseBatch packets.
ReadBound postingBound(int fd) {
    int queued = 0;
    if (::ioctl(fd, SIOCINQ, &queued) != 0 || queued < 0) return ReadBound{kNoiseBatch, SIZE_MAX};
    return ReadBound{INT_MAX, static_cast<size_t>(queued)};
}

bool deviceWrite(int fd, const uint8_t* buf, DWORD len, int flags, DWORD* error, DWORD* bytes) {
    char type = devproto::kWrite;
    iovec iov[2] = {{&type, 1}, {const_cast<uint8_t*>(buf), len}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    for (;;) {
        ssize_t n = ::sendmsg(fd, &msg, flags | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return false;
            *error = errno == EPIPE ? ERROR_GEN_FAILURE : errnoToWin(errno);
            *bytes = 0;
            return true;
        }
        *error = ERROR_SUCCESS;
        *bytes = len;
        return true;
    }
}

bool tryOp(Object* dev, Op& op, int flags, const ReadBound& bound, DWORD* error, DWORD* bytes) {
    return op.isRead ? deviceRead(dev->fd, op.readBuf, op.length, flags, bound, error, bytes)
                     : deviceWrite(dev->fd, op.writeBuf, op.length, flags, error, bytes);
}

int findOp(Object* dev, OVERLAPPED* ovl) {
    for (int i = 0; i < kMaxOps; ++i)
        if (dev->device.ops[i].active && dev->device.ops[i].ovl == ovl) return i;
    return -1;
}

}  // namespace

bool driveOp(Object* dev, int index, DWORD timeoutMs) {
    Op& op = dev->device.ops[index];
    DWORD error = 0, bytes = 0;
    // One deadline for the whole wait: packets that carry no message, and
    // wake-ups that find nothing to take, do not move it.
    const Deadline deadline = deadlineIn(timeoutMs);
    // The operation was tried when it was posted: wait for the socket first.
    while (op.active) {
        if (!pollUntil(dev->fd, op.isRead ? POLLIN : POLLOUT, deadline)) return false;
        if (tryOp(dev, op, MSG_DONTWAIT, ReadBound{kNoiseBatch, SIZE_MAX}, &error, &bytes)) {
            completeOp(dev, index, error, bytes);
            break;
        }
        if (msLeft(deadline) == 0) return false;  // a flood of packets without a message
    }
    return true;
}

BOOL startDeviceOp(Object* dev, bool isRead, uint8_t* readBuf, const uint8_t* writeBuf,
                   DWORD length, LPDWORD transferred, OVERLAPPED* ovl) {
    DWORD error = 0, bytes = 0;
    if (!dev->device.overlapped || ovl == nullptr) {
        // A blocking attempt always completes, with a result or an error.
        if (isRead)
            deviceRead(dev->fd, readBuf, length, 0, kUnbounded, &error, &bytes);
        else
            deviceWrite(dev->fd, writeBuf, length, 0, &error, &bytes);
        if (transferred) *transferred = bytes;
        return error == ERROR_SUCCESS ? TRUE : fail(error);
    }
    int index = -1;
    for (int i = 0; i < kMaxOps; ++i)
        if (!dev->device.ops[i].active) {
            index = i;
            break;
        }
    if (index < 0) return fail(ERROR_NOT_ENOUGH_MEMORY);
    Op& op = dev->device.ops[index];
    op = Op{true, isRead, ovl, readBuf, writeBuf, length};
    ovl->Internal = kPending;
    ovl->InternalHigh = 0;
    if (Object* e = fromHandle(ovl->hEvent, Kind::Event)) e->event.signaled = false;
    const ReadBound bound = isRead ? postingBound(dev->fd) : kUnbounded;
    if (tryOp(dev, op, MSG_DONTWAIT, bound, &error, &bytes)) {
        completeOp(dev, index, error, bytes);
        if (error != ERROR_SUCCESS) return fail(error);
        if (transferred) *transferred = bytes;
        return TRUE;
    }
    if (Object* e = fromHandle(ovl->hEvent, Kind::Event)) {
        e->event.opDevice = dev;
        e->event.opIndex = index;
    }
    return fail(ERROR_IO_PENDING);
}

namespace {

// Sends one packet within the deadline; EINTR is retried and a full socket
// waited for. False on error or time-out.
bool sendPacket(int fd, msghdr* msg, size_t size, const Deadline& deadline) {
    for (;;) {
        ssize_t n = ::sendmsg(fd, msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return static_cast<size_t>(n) == size;
        if (errno == EINTR) continue;
        if (errno != EAGAIN || !pollUntil(fd, POLLOUT, deadline)) return false;
    }
}

// Receives one packet within the deadline, as recvmsg with flags; EINTR is
// retried. The packet's length, or -1 on error, time-out or hang-up.
ssize_t receivePacket(int fd, msghdr* msg, int flags, const Deadline& deadline) {
    for (;;) {
        ssize_t n = ::recvmsg(fd, msg, flags | MSG_DONTWAIT);
        if (n > 0) return n;
        if (n == 0) return -1;  // every reply has a type byte: the device went away
        if (errno == EINTR) continue;
        if (errno != EAGAIN || !pollUntil(fd, POLLIN, deadline)) return -1;
    }
}

}  // namespace

// Opens a device interface: connect, then ask the device to open. The
// handshake and the replies to control requests are bounded by
// kDeviceReplyLimitMs, which CreateFileA and DeviceIoControl do not have
// on Windows: a device that takes longer is taken for one that has stopped.
HANDLE openDevice(const char* path, DWORD access, DWORD share, DWORD flags) {
    int err = 0;
    bool isStream = false;
    int fd = connectSocket(path, false, &isStream, &err);
    if (fd < 0) {
        setLastError(errnoToWin(err == EAGAIN ? EBUSY : err));
        return INVALID_HANDLE_VALUE;
    }
    if (!peerTrusted(fd)) {
        ::close(fd);
        setLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    uint8_t req[13];
    req[0] = devproto::kOpen;
    putU32(req + 1, access);
    putU32(req + 5, share);
    putU32(req + 9, flags);
    uint8_t reply[5];
    const Deadline deadline = deadlineIn(kDeviceReplyLimitMs);
    iovec reqIov{req, sizeof(req)};
    msghdr reqMsg{};
    reqMsg.msg_iov = &reqIov;
    reqMsg.msg_iovlen = 1;
    iovec replyIov{reply, sizeof(reply)};
    msghdr replyMsg{};
    replyMsg.msg_iov = &replyIov;
    replyMsg.msg_iovlen = 1;
    if (!sendPacket(fd, &reqMsg, sizeof(req), deadline) ||
        receivePacket(fd, &replyMsg, 0, deadline) != static_cast<ssize_t>(sizeof(reply)) ||
        reply[0] != devproto::kOpenReply) {
        ::close(fd);
        setLastError(ERROR_GEN_FAILURE);
        return INVALID_HANDLE_VALUE;
    }
    if (DWORD code = getU32(reply + 1)) {
        ::close(fd);
        setLastError(code);
        return INVALID_HANDLE_VALUE;
    }
    Object* o = allocObject(Kind::Device);
    if (o == nullptr) {
        ::close(fd);
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    o->fd = fd;
    o->device.overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
    return toHandle(o);
}

void closeDevice(Object* dev) {
    for (int i = 0; i < kMaxOps; ++i)
        if (dev->device.ops[i].active) completeOp(dev, i, ERROR_OPERATION_ABORTED, 0);
    ::close(dev->fd);
}

}  // namespace detail

using namespace detail;

// Result of an overlapped device operation; with the wait flag it drives a
// pending one to completion with no time limit, without it ERROR_IO_INCOMPLETE.
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED ovl, LPDWORD transferred, BOOL wait) {
    Object* d = fromHandle(file, Kind::Device);
    if (d == nullptr || ovl == nullptr) return fail(ERROR_INVALID_HANDLE);
    int index = findOp(d, ovl);
    if (index >= 0) {
        if (!wait) return fail(ERROR_IO_INCOMPLETE);
        driveOp(d, index, INFINITE);
    }
    if (transferred) *transferred = static_cast<DWORD>(ovl->InternalHigh);
    if (ovl->Internal == kPending) return fail(ERROR_IO_INCOMPLETE);
    if (ovl->Internal != ERROR_SUCCESS) return fail(static_cast<DWORD>(ovl->Internal));
    return TRUE;
}

// Completes the device's pending operations (ovl null: all) at once as
// ERROR_OPERATION_ABORTED; none pending: ERROR_NOT_FOUND. Never waits.
BOOL CancelIoEx(HANDLE file, LPOVERLAPPED ovl) {
    Object* d = fromHandle(file, Kind::Device);
    if (d == nullptr) return fail(ERROR_INVALID_HANDLE);
    bool any = false;
    for (int i = 0; i < kMaxOps; ++i) {
        if (d->device.ops[i].active && (ovl == nullptr || d->device.ops[i].ovl == ovl)) {
            completeOp(d, i, ERROR_OPERATION_ABORTED, 0);
            any = true;
        }
    }
    return any ? TRUE : fail(ERROR_NOT_FOUND);
}

// Sends a control request and waits for its reply, dropping the messages that
// come before it; synchronous only (the overlapped record is ignored), and
// bounded by kDeviceReplyLimitMs where Windows waits for the driver without
// limit (ERROR_GEN_FAILURE when it runs out).
BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                     DWORD outSize, LPDWORD returned, LPOVERLAPPED) {
    Object* d = fromHandle(device, Kind::Device);
    if (d == nullptr) return fail(ERROR_INVALID_HANDLE);
    uint8_t head[9];
    head[0] = devproto::kIoctl;
    putU32(head + 1, code);
    putU32(head + 5, outSize);
    iovec iov[2] = {{head, sizeof(head)}, {in, in ? inSize : 0}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    // One deadline for the request and its reply (see openDevice).
    const Deadline deadline = deadlineIn(kDeviceReplyLimitMs);
    if (!sendPacket(d->fd, &msg, sizeof(head) + (in ? inSize : 0), deadline))
        return fail(ERROR_GEN_FAILURE);
    // The reply may queue behind messages meant for reads; keep reading until
    // it comes. Messages passed over here are dropped, as a driver would
    // not deliver them to a control request.
    for (;;) {
        // Look at the packet's type first, so that a packet passed over never
        // touches the caller's output buffer.
        char type = 0;
        iovec tiov{&type, 1};
        msghdr tmsg{};
        tmsg.msg_iov = &tiov;
        tmsg.msg_iovlen = 1;
        if (receivePacket(d->fd, &tmsg, MSG_PEEK, deadline) < 0) return fail(ERROR_GEN_FAILURE);
        if (type != devproto::kIoctlReply) {
            (void)::recv(d->fd, &type, 1, MSG_DONTWAIT);  // drops the whole packet
            if (msLeft(deadline) == 0) return fail(ERROR_GEN_FAILURE);  // a flood
            continue;
        }
        uint8_t rhead[5];
        iovec riov[2] = {{rhead, sizeof(rhead)}, {out, out ? outSize : 0}};
        msghdr rmsg{};
        rmsg.msg_iov = riov;
        rmsg.msg_iovlen = 2;
        ssize_t n = receivePacket(d->fd, &rmsg, 0, deadline);
        if (n < 5) return fail(ERROR_GEN_FAILURE);
        DWORD error = getU32(rhead + 1);
        DWORD got = static_cast<DWORD>(std::min<ssize_t>(n - 5, out ? outSize : 0));
        if (returned) *returned = got;
        return error == ERROR_SUCCESS ? TRUE : fail(error);
    }
}

}  // namespace icc::sys::lnx
