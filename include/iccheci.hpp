/**
 * @file iccheci.hpp
 * @brief A header-only C++17 wrapper over the iccheci C interface.
 *
 * include/iccheci.h stays the reference for what every call does; this header
 * documents only what it adds:
 *
 * - icc::Channel owns one channel (move-only; closed by its destructor) and
 *   remembers whether it is the stub pipe or the device, so every command is
 *   given the right useStub.
 * - One member function per command, returning a small struct or the bytes.
 * - Failures are exceptions, one rule for the whole header: a library status
 *   other than IccLibSuccess throws icc::LibError (with the status and its
 *   name); a firmware refusal (IccLibSuccess with a non-zero iccStatus) throws
 *   icc::FirmwareRefused (with iccStatus). A C++17 caller gets the value
 *   straight from the call, and a failure cannot be ignored by mistake, which
 *   a result type would allow. The no-response forms of the write commands
 *   are not refusals: they return without a firmware status.
 * - Out of step: after IccLibSendError or IccLibReceiveError on a device
 *   channel, an answer may still be on its way and would be taken as the next
 *   call's. The channel marks itself out of step, and every later command
 *   throws icc::OutOfStep until reopen() has replaced the channel.
 * - The trace sink as a std::function (icc::setTraceSink), safe to replace
 *   from any thread, from inside the sink itself, and until the process ends.
 * - Open failures that say what was tried: the pipe or socket path, or the
 *   device interface and client, and the likely cause.
 * - Argument checks that keep the library inside the caller's memory: a block
 *   whose leading word claims more bytes than the vector holds throws
 *   std::invalid_argument before anything is sent; so does a profile over 15,
 *   which the request, carrying bits 0-3, would cut short (the C export sends
 *   its low 4 bits).
 *
 * The trace: the header keeps the C behaviour. Until icc::setTraceSink() is
 * given a function, the library writes its trace to the process's standard
 * output, the failure lines that it prints at every level (level 0, such as
 * "Could not open pipe.") included, as it does for a C host; nothing is sent
 * to a log of the header's own. Give a sink to route them elsewhere.
 *
 * Names: each command's member function has the name of icctool's subcommand
 * in camelCase (getLockList for get-lock-list, getClockRange for
 * get-clock-range), as the Python and .NET bindings have; the former names
 * (getRegisterLocks, setRegisterLocks, getClockRangeDefinitionRecord) still
 * work and are marked [[deprecated]].
 *
 * Threads: a Channel is one handle and carries one exchange at a time; use a
 * Channel from one thread at a time. Different Channels may be used at once.
 *
 * Compilers: any C++17 compiler, with no thread support from its standard
 * library needed (the header uses neither std::mutex nor std::thread), so
 * mingw-w64's win32 thread model (Debian's default i686-w64-mingw32-g++),
 * its posix one, g++ or clang on Linux, and MSVC-style compilers all build it.
 */
#ifndef ICCHECI_HPP
#define ICCHECI_HPP

// One clear message, and nothing after it, for a compiler below C++17 (MSVC
// reports its standard in _MSVC_LANG unless /Zc:__cplusplus is given).
#if !defined(__cplusplus) || (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 201703L
#error "iccheci.hpp needs C++17"
#else

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "iccheci.h"

#if !defined(_WIN32)
#include <sched.h>
#endif

namespace icc {

/** A library call returned a status other than IccLibSuccess. */
class LibError : public std::runtime_error {
public:
    /** `call` names the export that failed; it leads what(). */
    LibError(IccLibStatus status, const std::string& call)
        : std::runtime_error(call + ": " + IccLibStatusName(status)), status_(status) {}
    /** The same, with `detail` (what was tried, and the likely cause) after
     * the status's name: "call: IccLibPipeOpenError: detail". */
    LibError(IccLibStatus status, const std::string& call, const std::string& detail)
        : std::runtime_error(call + ": " + IccLibStatusName(status) + ": " + detail),
          status_(status) {}
    /** The library status that the call returned. */
    IccLibStatus status() const noexcept { return status_; }
    /** "IccLibReceiveError" and so on, from IccLibStatusName. */
    const char* statusName() const noexcept { return IccLibStatusName(status_); }

private:
    IccLibStatus status_;
};

/** A device channel that failed to send or receive is out of step; reopen it. */
class OutOfStep : public LibError {
public:
    /** `cause`: the send or receive failure that put the channel out of step. */
    OutOfStep(IccLibStatus cause, const std::string& call)
        : LibError(cause, call + " (out of step after an earlier failure: reopen the channel)") {}
};

/** The firmware answered with a non-zero IccStatus. */
class FirmwareRefused : public std::runtime_error {
public:
    /** `call` names the export whose response was refused. */
    FirmwareRefused(uint32_t iccStatus, const std::string& call)
        : std::runtime_error(call + ": the firmware refused with IccStatus " +
                             std::to_string(iccStatus)),
          iccStatus_(iccStatus) {}
    /** The firmware's IccStatus, never 0. */
    uint32_t iccStatus() const noexcept { return iccStatus_; }

private:
    uint32_t iccStatus_;
};

/** The header fields that replace the built ones when an override is given. */
struct HeaderOverride {
    uint32_t apiVersion = IccApiVersion; /**< overrideApiVersion */
    uint32_t command = 0;                /**< overrideCommand; the response must echo it */
    uint32_t bufferLength = 0;           /**< overrideBufferLength */
};

/** What every command call may set besides its own arguments. */
struct CallOptions {
    uint32_t timeoutMs = 5000;                 /**< each of the device path's two waits */
    std::optional<HeaderOverride> header;      /**< for the commands that take an override */
};

/** IccHeciGetProfileCmd's fields. */
struct Profile {
    uint8_t profileByte = 0;   /**< response byte 20, whole */
    uint8_t profile = 0;       /**< the selected profile, 0-15 */
    uint8_t profileFlag = 0;   /**< 0 or 1 */
    uint8_t profileNibble = 0; /**< 0-15 */
};

/** IccHeciGetClockEnablesMask's two words. */
struct ClockEnablesMask {
    uint32_t word1 = 0; /**< maskWord1 */
    uint32_t word2 = 0; /**< maskWord2 */
};

/** The register lock list: the head word (bits 0-15 the count, bits 16-31
 * carried as they are) and its entries. */
struct RegisterLockList {
    uint16_t high = 0;             /**< bits 16-31 of the head word */
    std::vector<uint32_t> entries; /**< count = entries.size() */
};

/** IccHeciGetClockCapabilitiesCmd's fields. */
struct ClockCapabilities {
    uint32_t pair = 0; /**< two 16-bit values, low and high half */
    uint8_t bits = 0;  /**< 0-3 */
    uint32_t word = 0; /**< the u32 at offset 28 */
};

/** What a write command that may skip its response gives back. */
struct WriteOutcome {
    bool responseExamined = false; /**< false for the no-response form */
    uint16_t writeResult = 0;      /**< the firmware's result word, when examined */
};

/** How many trace functions setTraceSink() keeps at once: the one in force,
 * and replaced ones whose calls have not ended yet. */
constexpr int kTraceSinkSlots = 16;

namespace detail {

inline uint32_t blockLength(const std::vector<uint8_t>& block) {
    if (block.size() < 4) return 0;
    uint32_t word = static_cast<uint32_t>(block[0]) | static_cast<uint32_t>(block[1]) << 8 |
                    static_cast<uint32_t>(block[2]) << 16 | static_cast<uint32_t>(block[3]) << 24;
    return word & 0x7FFu;
}

// A block handed to the library is read for its own BlockLength: refuse one
// that claims more than the caller gave.
inline void checkBlock(const std::vector<uint8_t>& block, const char* call) {
    if (block.size() < 4)
        throw std::invalid_argument(std::string(call) + ": a block needs its 4-byte leading word");
    if (blockLength(block) > block.size())
        throw std::invalid_argument(std::string(call) + ": the block's leading word gives " +
                                    std::to_string(blockLength(block)) + " bytes, but only " +
                                    std::to_string(block.size()) + " are given");
}

// ---- The trace sink ------------------------------------------------------
//
// The library is given one pair for good: (sinkTrampoline, nullptr). The
// function in force sits in one of a few slots of a table that is never
// destroyed (constant-initialized, trivially destructible), so a trace made
// at any time, from a static destructor or a thread still running at exit
// included, finds it. The library's pair changes only between the trampoline
// and standard output.
//
// A caller counts itself into the slot's `inFlight`, then checks that the
// slot is still the active one; a setter swaps `active` first, then waits for
// the old slot's count to fall to zero before it destroys the function. Both
// sides use sequentially consistent operations, so at least one of them sees
// the other. A setter called from inside a sink cannot wait (it may be inside
// the very function it replaces): it leaves the old slot orphaned, and a
// later setter destroys that function once its calls have ended. No lock is
// taken anywhere, so nothing a sink does can deadlock with a setter.

using SinkFunction = std::function<void(std::string_view)>;

enum SinkSlotState : uint8_t {
    kSinkSlotFree,      // may be claimed
    kSinkSlotClaimed,   // being filled in, or the active slot
    kSinkSlotDraining,  // replaced; its setter waits for the calls under way
    kSinkSlotOrphaned,  // replaced from inside a sink; freed once drained
};

struct SinkSlot {
    std::atomic<SinkFunction*> fn{nullptr};
    std::atomic<uint32_t> inFlight{0};
    std::atomic<uint8_t> state{kSinkSlotFree};
};

constexpr int kSinkSlots = kTraceSinkSlots;

struct SinkTable {
    SinkSlot slots[kSinkSlots];
    std::atomic<int> active{-1};         // the slot in force, -1: standard output
    std::atomic<uint32_t> changes{0};    // counts changes between sink and standard output
};

// Never destroyed: no destructor runs for it at exit.
static_assert(std::is_trivially_destructible<SinkTable>::value,
              "the sink table must outlive every caller");
inline SinkTable sinkTable;
// How many sink calls of this header the current thread is inside.
inline thread_local uint32_t sinkDepth = 0;

inline void yieldThread() noexcept {
#if defined(_WIN32)
    SwitchToThread();
#else
    sched_yield();
#endif
}

inline void ICC_CDECL sinkTrampoline(void* /*context*/, const char* text, uint32_t length) {
    SinkTable& t = sinkTable;
    for (;;) {
        const int i = t.active.load(std::memory_order_seq_cst);
        if (i < 0) return;  // the sink was removed while this text was on its way
        SinkSlot& slot = t.slots[i];
        slot.inFlight.fetch_add(1, std::memory_order_seq_cst);
        if (t.active.load(std::memory_order_seq_cst) == i) {
            SinkFunction* fn = slot.fn.load(std::memory_order_acquire);
            ++sinkDepth;
            try {
                if (fn != nullptr) (*fn)(std::string_view(text, length));
            } catch (...) {
                // An exception must not cross the library's frames: a failing
                // sink loses that one text.
            }
            --sinkDepth;
            slot.inFlight.fetch_sub(1, std::memory_order_seq_cst);
            return;
        }
        // Replaced in between: take the new one.
        slot.inFlight.fetch_sub(1, std::memory_order_seq_cst);
    }
}

// Destroys the functions of orphaned slots whose calls have all ended.
inline void freeDrainedOrphans() noexcept {
    for (SinkSlot& slot : sinkTable.slots) {
        uint8_t expected = kSinkSlotOrphaned;
        if (slot.state.load(std::memory_order_seq_cst) != kSinkSlotOrphaned ||
            slot.inFlight.load(std::memory_order_seq_cst) != 0)
            continue;
        if (!slot.state.compare_exchange_strong(expected, kSinkSlotDraining))
            continue;
        delete slot.fn.exchange(nullptr);
        slot.state.store(kSinkSlotFree, std::memory_order_seq_cst);
    }
}

// A free slot, or -1 when every slot is in use.
inline int tryClaimSinkSlot() noexcept {
    freeDrainedOrphans();
    for (int i = 0; i < kSinkSlots; ++i) {
        uint8_t expected = kSinkSlotFree;
        if (sinkTable.slots[i].state.compare_exchange_strong(expected, kSinkSlotClaimed))
            return i;
    }
    return -1;
}

// Gives the library the trampoline while a function is in force, else
// standard output. Setters may race: each one, after its own change, applies
// what is in force now and applies it again should another change have come
// in between, so the last call to the library matches the table. Returns the
// status of that last call: the library refuses the trampoline (IccLibError)
// when it is set from inside one of the library's sink calls while sinks
// still running on other threads hold every other slot; standard output it
// never refuses.
inline IccLibStatus applySinkToLibrary() noexcept {
    SinkTable& t = sinkTable;
    t.changes.fetch_add(1, std::memory_order_seq_cst);
    for (;;) {
        const uint32_t seen = t.changes.load(std::memory_order_seq_cst);
        const IccLibStatus st = t.active.load(std::memory_order_seq_cst) >= 0
                                    ? IccSetTraceSink(&sinkTrampoline, nullptr)
                                    : IccSetTraceSink(nullptr, nullptr);
        if (t.changes.load(std::memory_order_seq_cst) == seen) return st;
    }
}

// A slot that is no longer in force: from outside a sink, waits for its calls
// under way and destroys its function; from inside one, leaves it orphaned
// for a later setter.
inline void retireSinkSlot(int index, bool insideSink) noexcept {
    SinkSlot& was = sinkTable.slots[index];
    if (insideSink) {
        was.state.store(kSinkSlotOrphaned, std::memory_order_seq_cst);
        return;
    }
    was.state.store(kSinkSlotDraining, std::memory_order_seq_cst);
    while (was.inFlight.load(std::memory_order_seq_cst) != 0) yieldThread();
    delete was.fn.exchange(nullptr);
    was.state.store(kSinkSlotFree, std::memory_order_seq_cst);
}

#if defined(_WIN32)
inline std::string stubPipePath() { return "\\\\.\\pipe\\heci"; }
#else
inline std::string runtimeDir() {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    return (dir != nullptr && dir[0] != '\0') ? dir : "/tmp";
}
inline std::string stubPipePath() { return runtimeDir() + "/heci"; }
#endif

/** The library's own class of HECI device interfaces. */
constexpr const char* kDeviceInterface = "{E2D1FF34-3458-49A9-88DA-8E6915CE9BE5}";

inline std::string guidText(const GUID& g) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(g.Data1), static_cast<unsigned>(g.Data2),
                  static_cast<unsigned>(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                  g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// What a failed open tried, and what is likely wrong.
inline std::string stubOpenDetail(IccLibStatus st) {
    const std::string pipe = stubPipePath();
#if defined(_WIN32)
    const std::string hint = "is a stub peer serving \\\\.\\pipe\\heci?";
#else
    const std::string hint = "is iccsim running, with the same XDG_RUNTIME_DIR?";
#endif
    if (st == IccLibPipeWaitError)
        return "every instance of the stub pipe " + pipe + " stayed busy for 1000 ms";
    if (st == IccLibError)
        return "the stub pipe " + pipe + " opened, but its read mode could not be set";
    return "could not open the stub pipe " + pipe + "; " + hint;
}

inline std::string deviceOpenDetail(const GUID& client) {
#if defined(_WIN32)
    return std::string("could not open a HECI device of interface ") + kDeviceInterface +
           " or connect it to the firmware client " + guidText(client) +
           "; is the HECI device present, with its driver, and does its firmware serve that "
           "client?";
#else
    return std::string("could not open a HECI device of interface ") + kDeviceInterface +
           " (the sockets in " + runtimeDir() + "/heci-devices/" + kDeviceInterface +
           "/) or connect it to the firmware client " + guidText(client) +
           "; is iccsim --device running, with the same XDG_RUNTIME_DIR, and serving that "
           "client?";
#endif
}

}  // namespace detail

/** Sets the trace level: 0 silent, 1 hex dumps, 2 dumps and transport steps. */
inline void setVerboseLevel(uint8_t level) {
    IccLibStatus st = IccSetVerboseLevel(level);
    if (st != IccLibSuccess) throw LibError(st, "IccSetVerboseLevel");
}

/** Sends the library's trace to fn, one call per line or dump; an empty
 * function restores standard output.
 *
 * fn runs on the thread whose call made the text; calls from several threads
 * may overlap. An exception thrown by fn is swallowed (that text is lost).
 * Any thread may call this at any time, fn itself included, and no lock is
 * held: called from outside a sink, it returns once no call of the function
 * it replaced is still running, and destroys that function; called from
 * inside a sink, it does not wait, and the replaced function is destroyed by
 * a later call once its calls have ended. The function in force is never
 * destroyed, not even at exit, so a trace made by a static destructor or by
 * a thread still running at exit still reaches it (fn must then not depend
 * on objects already destroyed).
 *
 * At most 16 functions are kept at once (the one in force and replaced ones
 * whose calls have not ended). With all 16 in use, a call from outside a sink
 * waits for one to end; a call from inside a sink throws std::runtime_error
 * and changes nothing. A text on its way while the sink is removed (restored
 * to standard output) may be lost.
 *
 * The library keeps sinks in slots of its own too. Called from inside one of
 * the library's sink calls (a C sink that the host set with IccSetTraceSink)
 * while sinks still running on other threads hold every other slot, the
 * library refuses: this throws LibError (IccLibError, "IccSetTraceSink") and
 * changes nothing, the trace staying where it went. */
inline void setTraceSink(std::function<void(std::string_view)> fn) {
    detail::SinkTable& t = detail::sinkTable;
    const bool insideSink = detail::sinkDepth > 0;
    int fresh = -1;
    if (fn) {
        for (;;) {
            fresh = detail::tryClaimSinkSlot();
            if (fresh >= 0) break;
            if (insideSink)
                throw std::runtime_error(
                    "icc::setTraceSink: called from inside a sink while all " +
                    std::to_string(kTraceSinkSlots) +
                    " sink slots are in use by calls still running; nothing changed");
            detail::yieldThread();
        }
        detail::SinkSlot& slot = t.slots[fresh];
        try {
            slot.fn.store(new detail::SinkFunction(std::move(fn)), std::memory_order_seq_cst);
        } catch (...) {
            slot.state.store(detail::kSinkSlotFree, std::memory_order_seq_cst);
            throw;
        }
    }
    const int old = t.active.exchange(fresh, std::memory_order_seq_cst);
    if ((old >= 0) != (fresh >= 0)) {
        const IccLibStatus st = detail::applySinkToLibrary();
        if (st != IccLibSuccess && fresh >= 0) {
            // The library refused the trampoline and still writes to standard
            // output: the table goes back to saying so, unless another setter
            // has changed it since (that setter then retires this slot).
            int expected = fresh;
            if (t.active.compare_exchange_strong(expected, old, std::memory_order_seq_cst)) {
                detail::applySinkToLibrary();
                detail::retireSinkSlot(fresh, insideSink);
            }
            throw LibError(st, "IccSetTraceSink",
                           "the library refused the sink: it was set from inside one of the "
                           "library's sink calls while sinks still running on other threads "
                           "held every other slot; nothing changed");
        }
    }
    if (old < 0) return;
    detail::retireSinkSlot(old, insideSink);
}

/** The version of the library loaded at run time. */
inline std::string libraryVersion() { return IccGetLibraryVersion(); }

/** Writes every exchange of the process from now on to a pcapng capture at
 * `path` (IccSetCapture()); nullptr turns the capture off. A path that cannot
 * be opened or written throws LibError (the capture is off). */
inline void setCapture(const char* path) {
    const IccLibStatus st = IccSetCapture(path);
    if (st != IccLibSuccess)
        throw LibError(st, "IccSetCapture",
                       std::string("could not write the capture \"") + path + "\"");
}
/** The same, for a path held as a string. */
inline void setCapture(const std::string& path) { setCapture(path.c_str()); }

/** One channel to the firmware: the stub pipe or a connected device handle. */
class Channel {
public:
    /** The kind of channel, which decides useStub for every call. */
    enum class Kind {
        Stub,  /**< the stub pipe */
        Device /**< a HECI device channel */
    };

    /** Opens the stub pipe (HeciChannelOpenStub). Throws LibError, whose
     * message names the pipe (on Linux the socket $XDG_RUNTIME_DIR/heci, or
     * /tmp/heci) and the likely cause. */
    static Channel openStub() {
        HANDLE h = INVALID_HANDLE_VALUE;
        IccLibStatus st = HeciChannelOpenStub(&h);
        if (st != IccLibSuccess) {
            // A failed open may leave a handle behind (a pipe whose mode could
            // not be set): close it, as the library's own close allows.
            if (st == IccLibError) HeciChannelClose(h);
            throw LibError(st, "HeciChannelOpenStub", detail::stubOpenDetail(st));
        }
        return Channel(Kind::Stub, h, GUID{});
    }

    /** Opens the HECI device and connects it to the firmware client
     * (HeciChannelOpen). Throws LibError, whose message names the device
     * interface class, the client and the likely cause. */
    static Channel openDevice(const GUID& client) {
        HANDLE h = INVALID_HANDLE_VALUE;
        IccLibStatus st = HeciChannelOpen(&h, &client);
        if (st != IccLibSuccess) {
            // A failed connect leaves the device open, and a device serves one
            // client: close it, or the next open would wait for it.
            if (h != INVALID_HANDLE_VALUE && h != nullptr) HeciChannelClose(h);
            throw LibError(st, "HeciChannelOpen", detail::deviceOpenDetail(client));
        }
        return Channel(Kind::Device, h, client);
    }

    /** Takes over other's handle; other is left closed. */
    Channel(Channel&& other) noexcept
        : kind_(other.kind_), handle_(other.handle_), client_(other.client_), open_(other.open_),
          outOfStep_(other.outOfStep_), cause_(other.cause_) {
        other.handle_ = INVALID_HANDLE_VALUE;
        other.open_ = false;
    }
    /** Closes this channel, then takes over other's handle. */
    Channel& operator=(Channel&& other) noexcept {
        if (this != &other) {
            closeQuietly();
            kind_ = other.kind_;
            handle_ = other.handle_;
            client_ = other.client_;
            outOfStep_ = other.outOfStep_;
            cause_ = other.cause_;
            open_ = other.open_;
            other.handle_ = INVALID_HANDLE_VALUE;
            other.open_ = false;
        }
        return *this;
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    ~Channel() { closeQuietly(); }

    /** Stub pipe or device. */
    Kind kind() const noexcept { return kind_; }
    /** The library handle, for calls that the wrapper does not cover. */
    HANDLE handle() const noexcept { return handle_; }
    /** False once closed or moved from. */
    bool isOpen() const noexcept { return open_; }
    /** True after a send or receive failure on a device channel. */
    bool outOfStep() const noexcept { return outOfStep_; }

    /** Closes the channel (HeciChannelClose). Throws LibError if it fails. */
    void close() {
        if (!open_) return;
        open_ = false;
        IccLibStatus st = HeciChannelClose(handle_);
        handle_ = INVALID_HANDLE_VALUE;
        if (st != IccLibSuccess) throw LibError(st, "HeciChannelClose");
    }

    /** Closes the channel and opens a new one of the same kind (and, for a
     * device, the same client); clears the out-of-step mark. */
    void reopen() {
        closeQuietly();
        *this = kind_ == Kind::Stub ? openStub() : openDevice(client_);
    }

    /** One raw exchange (HeciSendAndReceive): the response's bytes, at most
     * capacity of them. */
    std::vector<uint8_t> sendAndReceive(const std::vector<uint8_t>& request,
                                        uint32_t capacity = IccMessageBufferSize,
                                        uint32_t timeoutMs = 5000) {
        ready("HeciSendAndReceive");
        std::vector<uint8_t> response(capacity == 0 ? 1 : capacity);
        uint32_t reqSize = static_cast<uint32_t>(request.size());
        uint32_t respSize = capacity;
        check(HeciSendAndReceive(useStub(), handle_, timeoutMs, request.data(), &reqSize,
                                 response.data(), &respSize),
              "HeciSendAndReceive");
        response.resize(respSize);
        return response;
    }

    /** Sends a request and reads no response. */
    void send(const std::vector<uint8_t>& request, uint32_t timeoutMs = 5000) {
        ready("HeciSendAndReceive");
        uint32_t reqSize = static_cast<uint32_t>(request.size());
        uint32_t respSize = 0;
        check(HeciSendAndReceive(useStub(), handle_, timeoutMs, request.data(), &reqSize, nullptr,
                                 &respSize),
              "HeciSendAndReceive");
    }

    // ---- Commands ---------------------------------------------------------

    /** IccHeciGetProfileCmd(). */
    Profile getProfile(const CallOptions& o = {}) {
        const char* call = "IccHeciGetProfileCmd";
        ready(call);
        Profile p;
        uint32_t icc = 0;
        const HeaderOverride h = o.header.value_or(HeaderOverride{});
        check(IccHeciGetProfileCmd(useStub(), handle_, o.timeoutMs, flag(o), h.apiVersion,
                                   h.command, h.bufferLength, &p.profileByte, &p.profile,
                                   &p.profileFlag, &p.profileNibble, &icc),
              call);
        refusedIf(icc, call);
        return p;
    }

    /** IccHeciSetProfileCmd(): selects profile 0-15. The request carries
     * bits 0-3 only, so a profile over 15 throws std::invalid_argument before
     * anything is sent (the C export would send its low 4 bits). */
    void setProfile(uint8_t profile, const CallOptions& o = {}) {
        const char* call = "IccHeciSetProfileCmd";
        if (profile > 15)
            throw std::invalid_argument(std::string(call) + ": the profile is 0 to 15, not " +
                                        std::to_string(profile));
        ready(call);
        uint32_t icc = 0;
        const HeaderOverride h = o.header.value_or(HeaderOverride{});
        check(IccHeciSetProfileCmd(useStub(), handle_, o.timeoutMs, flag(o), h.apiVersion,
                                   h.command, h.bufferLength, profile, &icc),
              call);
        refusedIf(icc, call);
    }

    /** IccHeciSetClockEnablesCmd(); noResponse sends only and awaits nothing. */
    void setClockEnables(uint32_t word1, uint32_t word2, bool noResponse = false,
                         const CallOptions& o = {}) {
        const char* call = "IccHeciSetClockEnablesCmd";
        ready(call);
        uint32_t icc = 0;
        const HeaderOverride h = o.header.value_or(HeaderOverride{});
        check(IccHeciSetClockEnablesCmd(useStub(), handle_, o.timeoutMs, flag(o), h.apiVersion,
                                        h.command, h.bufferLength, word1, word2,
                                        noResponse ? 1u : 0u, &icc),
              call);
        if (!noResponse) refusedIf(icc, call);
    }

    /** IccHeciGetClockEnablesMask() (no header override). */
    ClockEnablesMask getClockEnablesMask(uint8_t queryByte = 0, uint32_t timeoutMs = 5000) {
        const char* call = "IccHeciGetClockEnablesMask";
        ready(call);
        ClockEnablesMask m;
        uint32_t icc = 0;
        check(IccHeciGetClockEnablesMask(useStub(), handle_, timeoutMs, queryByte, &m.word1,
                                         &m.word2, &icc),
              call);
        refusedIf(icc, call);
        return m;
    }

    /** IccHeciLockIccRegistersGetCmd() (icctool's get-lock-list); a refusal
     * throws even though the library copied a list. */
    RegisterLockList getLockList(const CallOptions& o = {}) {
        const char* call = "IccHeciLockIccRegistersGetCmd";
        ready(call);
        std::array<uint8_t, IccRegisterLockListMaxSize> list{};
        uint32_t icc = 0;
        const HeaderOverride h = o.header.value_or(HeaderOverride{});
        check(IccHeciLockIccRegistersGetCmd(useStub(), handle_, o.timeoutMs, flag(o),
                                            h.apiVersion, h.command, h.bufferLength, list.data(),
                                            &icc),
              call);
        refusedIf(icc, call);
        RegisterLockList out;
        uint32_t head = word(list.data());
        out.high = static_cast<uint16_t>(head >> 16);
        size_t count = head & 0xFFFFu;
        // The library delivers at most what the 228-byte buffer holds.
        if (count > (list.size() - 4) / 4) count = (list.size() - 4) / 4;
        for (size_t i = 0; i < count; ++i) out.entries.push_back(word(list.data() + 4 + 4 * i));
        return out;
    }

    /** IccHeciLockIccRegistersSetCmd() (icctool's set-lock-list). lockFlags
     * exactly 1 sends only; any other value with bit 0 set awaits a response
     * that is not examined. With bit 0 set nothing is a refusal. */
    void setLockList(const RegisterLockList& locks, uint32_t lockFlags = 0,
                     const CallOptions& o = {}) {
        const char* call = "IccHeciLockIccRegistersSetCmd";
        if (locks.entries.size() > 0xFFFFu)
            throw std::invalid_argument(std::string(call) + ": at most 65535 entries");
        ready(call);
        std::vector<uint8_t> list(4 + 4 * locks.entries.size());
        putWord(list.data(), static_cast<uint32_t>(locks.entries.size()) |
                                 static_cast<uint32_t>(locks.high) << 16);
        for (size_t i = 0; i < locks.entries.size(); ++i)
            putWord(list.data() + 4 + 4 * i, locks.entries[i]);
        uint32_t icc = 0;
        const HeaderOverride h = o.header.value_or(HeaderOverride{});
        check(IccHeciLockIccRegistersSetCmd(useStub(), handle_, o.timeoutMs, flag(o),
                                            h.apiVersion, h.command, h.bufferLength, lockFlags,
                                            list.data(), &icc),
              call);
        if ((lockFlags & 1u) == 0) refusedIf(icc, call);
    }

    /** IccHeciGetClockCapabilitiesCmd(). */
    ClockCapabilities getClockCapabilities(const CallOptions& o = {}) {
        const char* call = "IccHeciGetClockCapabilitiesCmd";
        ready(call);
        ClockCapabilities c;
        uint32_t icc = 0;
        const HeaderOverride h = o.header.value_or(HeaderOverride{});
        check(IccHeciGetClockCapabilitiesCmd(useStub(), handle_, o.timeoutMs, flag(o),
                                             h.apiVersion, h.command, h.bufferLength, &c.pair,
                                             &c.bits, &c.word, &icc),
              call);
        refusedIf(icc, call);
        return c;
    }

    /** The 64-byte clock range definition record
     * (IccHeciGetClockRangeDefinitionRecordCmd(), icctool's get-clock-range;
     * this command always waits up to 5000 ms). */
    std::array<uint8_t, IccRangeDefinitionRecordSize> getClockRange(
        uint8_t firstSelector, uint8_t secondSelector, const CallOptions& o = {}) {
        const char* call = "IccHeciGetClockRangeDefinitionRecordCmd";
        ready(call);
        std::array<uint8_t, IccRangeDefinitionRecordSize> record{};
        uint32_t icc = 0;
        const HeaderOverride h = o.header.value_or(HeaderOverride{});
        check(IccHeciGetClockRangeDefinitionRecordCmd(useStub(), handle_, o.timeoutMs, flag(o),
                                                      h.apiVersion, h.command, h.bufferLength,
                                                      firstSelector, secondSelector,
                                                      record.data(), &icc),
              call);
        refusedIf(icc, call);
        return record;
    }

    /** The record as a block of its own BlockLength (4 zero bytes when empty). */
    std::vector<uint8_t> getRecord(uint8_t firstSelector, uint8_t secondSelector,
                                   uint32_t capacity = IccMessageBufferSize,
                                   const CallOptions& o = {}) {
        const char* call = "IccHeciGetRecordCmd";
        ready(call);
        // An empty record is written as 4 bytes whatever the capacity.
        std::vector<uint8_t> record(capacity < 4 ? 4 : capacity);
        uint32_t icc = 0;
        const HeaderOverride h = o.header.value_or(HeaderOverride{});
        check(IccHeciGetRecordCmd(useStub(), handle_, o.timeoutMs, flag(o), h.apiVersion,
                                  h.command, h.bufferLength, firstSelector, secondSelector,
                                  record.data(), capacity, &icc),
              call);
        refusedIf(icc, call);
        uint32_t length = detail::blockLength(record);
        record.resize(length < 4 ? 4 : length);
        return record;
    }

    /** Writes a record (a block); returns the firmware's write result. */
    uint16_t writeUobRecord(const std::vector<uint8_t>& record, const CallOptions& o = {}) {
        const char* call = "IccHeciWriteUOBRecordCmd";
        detail::checkBlock(record, call);
        ready(call);
        uint16_t result = 0;
        uint32_t icc = 0;
        const HeaderOverride h = o.header.value_or(HeaderOverride{});
        check(IccHeciWriteUOBRecordCmd(useStub(), handle_, o.timeoutMs, flag(o), h.apiVersion,
                                       h.command, h.bufferLength, record.data(), &result, &icc),
              call);
        refusedIf(icc, call);
        return result;
    }

    /** Sends a register block and returns the block that comes back. */
    std::vector<uint8_t> readRegisters(const std::vector<uint8_t>& block, uint8_t readOption = 0,
                                       uint32_t capacity = IccMessageBufferSize,
                                       const CallOptions& o = {}) {
        const char* call = "IccHeciReadRegistersCmd";
        detail::checkBlock(block, call);
        ready(call);
        std::vector<uint8_t> buffer(block);
        if (buffer.size() < capacity) buffer.resize(capacity);
        uint32_t icc = 0;
        const HeaderOverride h = o.header.value_or(HeaderOverride{});
        check(IccHeciReadRegistersCmd(useStub(), handle_, o.timeoutMs, flag(o), h.apiVersion,
                                      h.command, h.bufferLength, buffer.data(), capacity,
                                      readOption, &icc),
              call);
        refusedIf(icc, call);
        buffer.resize(detail::blockLength(buffer));
        return buffer;
    }

    /** Writes a register block. With noResponse nothing is awaited and the
     * outcome says that no response was examined. */
    WriteOutcome writeRegisters(const std::vector<uint8_t>& block, bool noResponse = false,
                                const CallOptions& o = {}) {
        const char* call = "IccHeciWriteRegistersCmd";
        detail::checkBlock(block, call);
        ready(call);
        WriteOutcome out;
        uint32_t icc = 0;
        const HeaderOverride h = o.header.value_or(HeaderOverride{});
        check(IccHeciWriteRegistersCmd(useStub(), handle_, o.timeoutMs, flag(o), h.apiVersion,
                                       h.command, h.bufferLength, noResponse ? 1u : 0u,
                                       block.data(), &out.writeResult, &icc),
              call);
        if (noResponse) return out;  // the library sets iccStatus 14: nothing examined
        refusedIf(icc, call);
        out.responseExamined = true;
        return out;
    }

    /** IccHeciGetDebugData() (no header override). */
    std::array<uint8_t, IccDebugDataSize> getDebugData(uint32_t timeoutMs = 5000) {
        const char* call = "IccHeciGetDebugData";
        ready(call);
        std::array<uint8_t, IccDebugDataSize> data{};
        uint32_t icc = 0;
        check(IccHeciGetDebugData(useStub(), handle_, timeoutMs, data.data(), &icc), call);
        refusedIf(icc, call);
        return data;
    }

    /** The end-of-POST message; returns its result byte as the firmware gave
     * it (this message carries no IccStatus, so nothing is a refusal here). */
    uint8_t endOfPost(uint32_t timeoutMs = 5000) {
        const char* call = "IccHeciEndOfPostCmd";
        ready(call);
        uint8_t result = 0;
        check(IccHeciEndOfPostCmd(useStub(), handle_, timeoutMs, &result), call);
        return result;
    }

    // ---- The former names -------------------------------------------------

    /** The former name of getLockList(). */
    [[deprecated("use getLockList(), the name icctool and the other bindings share")]]
    RegisterLockList getRegisterLocks(const CallOptions& o = {}) { return getLockList(o); }
    /** The former name of setLockList(). */
    [[deprecated("use setLockList(), the name icctool and the other bindings share")]]
    void setRegisterLocks(const RegisterLockList& locks, uint32_t lockFlags = 0,
                          const CallOptions& o = {}) {
        setLockList(locks, lockFlags, o);
    }
    /** The former name of getClockRange(). */
    [[deprecated("use getClockRange(), the name icctool and the other bindings share")]]
    std::array<uint8_t, IccRangeDefinitionRecordSize> getClockRangeDefinitionRecord(
        uint8_t firstSelector, uint8_t secondSelector, const CallOptions& o = {}) {
        return getClockRange(firstSelector, secondSelector, o);
    }

private:
    Channel(Kind kind, HANDLE handle, const GUID& client)
        : kind_(kind), handle_(handle), client_(client), open_(true) {}

    BOOLEAN useStub() const noexcept { return kind_ == Kind::Stub ? 1 : 0; }
    static BOOLEAN flag(const CallOptions& o) noexcept { return o.header ? 1 : 0; }

    void ready(const char* call) const {
        if (!open_) throw std::logic_error(std::string(call) + ": the channel is closed");
        if (outOfStep_) throw OutOfStep(cause_, call);
    }

    void check(IccLibStatus st, const char* call) {
        if (st == IccLibSuccess) return;
        if (kind_ == Kind::Device && (st == IccLibSendError || st == IccLibReceiveError)) {
            outOfStep_ = true;
            cause_ = st;
        }
        throw LibError(st, call);
    }

    static void refusedIf(uint32_t icc, const char* call) {
        if (icc != 0) throw FirmwareRefused(icc, call);
    }

    static uint32_t word(const uint8_t* p) {
        return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
               static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    }
    static void putWord(uint8_t* p, uint32_t v) {
        for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
    }

    void closeQuietly() noexcept {
        if (!open_) return;
        open_ = false;
        HeciChannelClose(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }

    Kind kind_ = Kind::Stub;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    GUID client_{};
    bool open_ = false;
    bool outOfStep_ = false;
    IccLibStatus cause_ = IccLibSuccess;
};

}  // namespace icc

#endif /* C++17 */
#endif /* ICCHECI_HPP */
