// Internals of the Linux platform layer shared by its files: the table of
// handles, the record of each kind of object, and the helpers that more than
// one kind uses. Nothing here leaves the library.
//
// - Handles are slots of a fixed table: opening one never touches the heap on
//   an exchange, and tests can count what is open.
// - A slot holds one kind of object; each kind keeps its state in its own
//   part of the record (pipe, device, event, device information set, file).
#pragma once

#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "linux/win_types.h"

namespace icc::sys::lnx::detail {

enum class Kind : uint8_t { Free, Pipe, Device, Event, DevInfo, File };

constexpr ULONG_PTR kPending = kOperationPending;
constexpr int kMaxOps = 4;
constexpr int kMaxHandles = 512;
constexpr int kMaxInterfaces = 32;
constexpr size_t kPathMax = sizeof(sockaddr_un::sun_path);
// A pipe message longer than the read that takes it is held here until read.
constexpr size_t kSpillSize = 256 * 1024;

constexpr const char* kPipePrefix = "\\\\.\\pipe\\";

struct Object;

// One overlapped operation posted on a device and not yet complete.
struct Op {
    bool active;
    bool isRead;
    OVERLAPPED* ovl;
    uint8_t* readBuf;
    const uint8_t* writeBuf;
    DWORD length;
};

struct PipeState {
    bool messageMode;
    bool bytePipe;
    uint8_t* spill;
    size_t spillLen;
    size_t spillOff;
};

struct DeviceState {
    bool overlapped;
    Op ops[kMaxOps];
};

struct EventState {
    bool manualReset;
    bool signaled;
    // The pending device operation that will signal this event, if any.
    Object* opDevice;
    int opIndex;
};

struct DevInfoState {
    GUID classGuid;
    int interfaceCount;
    char (*paths)[kPathMax];
};

// A file opened for writing by CreateFileA(CREATE_ALWAYS): what the path
// named, which decides how a write goes (file.cpp).
enum class FileKind : uint8_t { Plain, Fifo, Socket };
struct FileState {
    FileKind kind;
};

struct Object {
    Kind kind;
    int fd;  // pipes and devices: the connected socket; files: the descriptor
    PipeState pipe;
    DeviceState device;
    EventState event;
    DevInfoState devInfo;
    FileState file;
};

// ---- The table (handles.cpp) ---------------------------------------------
HANDLE toHandle(Object* o);
// The object behind h if h is the address of a used slot of that kind
// (Kind::Free: of any kind); null otherwise. Never dereferences h.
Object* fromHandle(HANDLE h, Kind kind);
Object* allocObject(Kind kind);
void freeObject(Object* o);

// ---- Errors and helpers (handles.cpp) -----------------------------------
// Sets the calling thread's last error and returns FALSE.
BOOL fail(DWORD code);
void setLastError(DWORD code);
DWORD errnoToWin(int e);
void putU32(uint8_t* p, uint32_t v);
uint32_t getU32(const uint8_t* p);
// $XDG_RUNTIME_DIR, or /tmp when it is unset or empty.
const char* runtimeDir();
bool startsWith(const char* s, const char* prefix);
// Connects a non-blocking SOCK_SEQPACKET (or, when allowStream, SOCK_STREAM)
// socket to path, then makes it blocking. -1 with *err on failure.
int connectSocket(const char* path, bool allowStream, bool* isStream, int* err);
// Only a peer running as this user or as root may serve the library.
bool peerTrusted(int fd);

// Milliseconds on the monotonic clock.
long long nowMs();
// A deadline timeoutMs from now; INFINITE gives none.
struct Deadline {
    bool infinite;
    long long at;
};
Deadline deadlineIn(DWORD timeoutMs);
// Milliseconds left before the deadline, as poll() takes them (-1: no limit).
int msLeft(const Deadline& d);
// Waits until fd is ready for events or the deadline passes; EINTR is retried
// within the same deadline. False on time-out or error.
bool pollUntil(int fd, short events, const Deadline& d);
// Waits up to timeoutMs (INFINITE: no limit) for fd to become ready.
bool pollFd(int fd, short events, DWORD timeoutMs);

// ---- Per kind ------------------------------------------------------------
HANDLE openPipe(const char* name);                       // pipe.cpp
BOOL pipeRead(Object* p, uint8_t* buf, DWORD toRead, LPDWORD read);
BOOL pipeWrite(Object* p, const uint8_t* buf, DWORD toWrite, LPDWORD written);
void closePipe(Object* p);

HANDLE openDevice(const char* path, DWORD access, DWORD share, DWORD flags);  // device.cpp
BOOL startDeviceOp(Object* dev, bool isRead, uint8_t* readBuf, const uint8_t* writeBuf,
                   DWORD length, LPDWORD transferred, OVERLAPPED* ovl);
// Drives the pending operation index of dev for up to timeoutMs.
bool driveOp(Object* dev, int index, DWORD timeoutMs);
void closeDevice(Object* dev);

// A path opened for writing without ever blocking (file.cpp).
HANDLE openFile(const char* path);
BOOL fileWrite(Object* f, const uint8_t* buf, DWORD toWrite, LPDWORD written);
void closeFile(Object* f);

void closeEvent(Object* e);                              // event.cpp
void closeDevInfo(Object* set);                          // discovery.cpp

}  // namespace icc::sys::lnx::detail
