// Fail every call, one at a time. For each export that reaches the platform
// and each seam entry that it calls (trace output included), the 1st, 2nd, ...
// call of that entry is made to fail, until a run makes fewer calls than the
// one to fail. Each run goes against a peer that answers and against one that
// never does. Whatever fails:
// - the outcome is a failure, or exactly the outcome of the run without a
//   fault (a failure that is harmless, such as a trace write);
// - on a failure, out-parameters are as the caller set them wherever the
//   interface says so, and a BOOLEAN function reports the failed call's code;
// - once the caller has closed what it opened, no handle, event or pending
//   operation is left, nor any exchange held by an operation under way.
// The exports that reach no seam entry (the trace level and sink, the version
// and status names) have no row of their own; the device exchange also runs
// after stale messages (one longer than the receive buffer), against an
// answer longer than that buffer, and with the sink replaced from inside
// sinks while it traces; a few rows run with the capture on, where a fault
// that stops the capture (its trace line says so) must leave the outcome
// exactly as without the fault, and the capture holds whole blocks only.
// The silent stub peer hangs up, since a pipe
// read has no time limit; the range record command waits 5000 ms whatever
// the limit, so it meets a silent peer on the stub pipe only.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "capture.h"
#include "faults.h"
#include "pcapng.h"
#include "peer.h"
#include "support.h"
#include "sys.h"
#include "transport.h"

using namespace icctest;
using namespace icc::sys;

namespace {

constexpr uint32_t kInjected = 0x4D2;
const HANDLE kNoHandle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x5A5A));
const GUID kClient = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};

// The calls that can be made to fail, as the seam names them.
const char* const kEntries[] = {
    "CreateFileA", "WaitNamedPipeA", "SetNamedPipeHandleState", "ReadFile", "WriteFile",
    "GetOverlappedResult", "CancelIoEx", "CreateEventA", "WaitForSingleObject", "CloseHandle",
    "DeviceIoControl", "SetupDiGetClassDevsA", "SetupDiEnumDeviceInterfaces",
    "SetupDiGetDeviceInterfaceDetailA", "SetupDiDestroyDeviceInfoList", "MemAlloc", "WriteOut",
    "GetEnvironmentVariableA", "GetModuleFileNameA"};

uint32_t errorFor(const std::string& entry) {
    if (entry == "WriteOut") return ERROR_NO_DATA;
    if (entry == "MemAlloc") return ERROR_NOT_ENOUGH_MEMORY;
    return kInjected;
}

// What a call did, in the terms the oracle compares.
struct Outcome {
    bool failed = true;
    uint32_t result = 0;  // the IccLibStatus, or the BOOLEAN
    bool reportsError = false;  // a BOOLEAN function: lastWinAPIError holds a code
    uint32_t error = 0;         // ... that code, when failed
    Bytes guarded;  // out-parameters that a failure must leave as they were
    Bytes sentinel;  // ... and what they were
    HANDLE opened = kNoHandle;  // a handle the call gave the caller, to close
    bool noHandleOnFailure = false;  // a failure may not give one

    bool sameAs(const Outcome& o) const {
        return failed == o.failed && result == o.result && guarded == o.guarded &&
               (!reportsError || !failed || error == o.error);
    }
};

template <typename T>
void append(Bytes& out, const T& v) {
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    out.insert(out.end(), p, p + sizeof(T));
}

// Records the bytes of out-parameters, their values before the call and after.
class Outs {
public:
    template <typename T>
    T* add(T& v, const T& fill) {
        v = fill;
        items_.push_back({reinterpret_cast<uint8_t*>(&v), sizeof(T)});
        append(before_, v);
        return &v;
    }
    uint8_t* add(uint8_t* p, size_t n, uint8_t fill) {
        std::memset(p, fill, n);
        items_.push_back({p, n});
        before_.insert(before_.end(), p, p + n);
        return p;
    }
    // Bytes the caller has set already (an in-and-out buffer).
    uint8_t* keep(uint8_t* p, size_t n) {
        items_.push_back({p, n});
        before_.insert(before_.end(), p, p + n);
        return p;
    }
    void into(Outcome& o) const {
        o.sentinel = before_;
        for (const auto& i : items_) o.guarded.insert(o.guarded.end(), i.p, i.p + i.n);
    }

private:
    struct Item {
        uint8_t* p;
        size_t n;
    };
    std::vector<Item> items_;
    Bytes before_;
};

Outcome statusOutcome(IccLibStatus st, const Outs& outs) {
    Outcome o;
    o.result = st;
    o.failed = st != IccLibSuccess;
    outs.into(o);
    return o;
}

Outcome booleanOutcome(BOOLEAN ok, uint32_t lastError, const Outs& outs) {
    Outcome o;
    o.result = ok;
    o.failed = ok == 0;
    o.reportsError = true;
    o.error = lastError;
    outs.into(o);
    return o;
}

enum class Channel { Stub, Device, DeviceSync, DevicePresent };

struct Ctx {
    HANDLE handle;
    uint32_t timeoutMs;
    BOOLEAN useStub;
};

struct Row {
    const char* name;
    Channel channel;
    bool silentToo;  // also against a peer that never answers
    std::function<Outcome(const Ctx&)> call;
    // The answering peer, where it is not peerFor's.
    Handler peer = nullptr;
    // Sends the client messages before the call, unasked (stale answers).
    std::function<void(FakeDevice&)> before = nullptr;
    // The status of the run without a fault against the answering peer,
    // where the row is there for it (-1: not checked).
    int64_t answered = -1;
    // Runs with the capture on, to a file.
    bool captured = false;
};

constexpr uint8_t k8 = 0xEE;
constexpr uint32_t k32 = 0xDEADBEEF;
constexpr uint16_t k16 = 0xEEEE;

Bytes blockOf(uint32_t length) {
    Bytes b(length, 0x42);
    putU32(b, 0, length);
    return b;
}

// Every command export, on whichever path the row's channel gives.
std::vector<Row> commandRows(Channel channel) {
    const bool stub = channel == Channel::Stub;
    auto r = [&](const char* name, bool silentToo, std::function<Outcome(const Ctx&)> f) {
        return Row{name, channel, silentToo || stub, std::move(f)};
    };
    return {
        r("GetProfile", true,
          [](const Ctx& c) {
              uint8_t a, b, d, e;
              uint32_t s;
              Outs o;
              IccLibStatus st = IccHeciGetProfileCmd(c.useStub, c.handle, c.timeoutMs, 0, 0, 0, 0,
                                                     o.add(a, k8), o.add(b, k8), o.add(d, k8),
                                                     o.add(e, k8), o.add(s, k32));
              return statusOutcome(st, o);
          }),
        r("SetProfile", true,
          [](const Ctx& c) {
              uint32_t s;
              Outs o;
              return statusOutcome(IccHeciSetProfileCmd(c.useStub, c.handle, c.timeoutMs, 0, 0, 0,
                                                        0, 2, o.add(s, k32)),
                                   o);
          }),
        r("SetClockEnables", true,
          [](const Ctx& c) {
              uint32_t s;
              Outs o;
              return statusOutcome(IccHeciSetClockEnablesCmd(c.useStub, c.handle, c.timeoutMs, 0,
                                                             0, 0, 0, 1, 2, 0, o.add(s, k32)),
                                   o);
          }),
        r("SetClockEnablesNoResponse", true,
          [](const Ctx& c) {
              uint32_t s;
              Outs o;
              return statusOutcome(IccHeciSetClockEnablesCmd(c.useStub, c.handle, c.timeoutMs, 0,
                                                             0, 0, 0, 1, 2, 1, o.add(s, k32)),
                                   o);
          }),
        r("GetClockEnablesMask", true,
          [](const Ctx& c) {
              uint32_t a, b, s;
              Outs o;
              return statusOutcome(IccHeciGetClockEnablesMask(c.useStub, c.handle, c.timeoutMs, 7,
                                                              o.add(a, k32), o.add(b, k32),
                                                              o.add(s, k32)),
                                   o);
          }),
        r("LockGet", true,
          [](const Ctx& c) {
              uint8_t list[IccRegisterLockListMaxSize];
              uint32_t s;
              Outs o;
              return statusOutcome(
                  IccHeciLockIccRegistersGetCmd(c.useStub, c.handle, c.timeoutMs, 0, 0, 0, 0,
                                                o.add(list, sizeof(list), k8), o.add(s, k32)),
                  o);
          }),
        r("LockSet", true,
          [](const Ctx& c) {
              Bytes list(12, 0x42);
              putU32(list, 0, 2);
              uint32_t s;
              Outs o;
              return statusOutcome(
                  IccHeciLockIccRegistersSetCmd(c.useStub, c.handle, c.timeoutMs, 0, 0, 0, 0, 0,
                                                list.data(), o.add(s, k32)),
                  o);
          }),
        r("GetClockCapabilities", true,
          [](const Ctx& c) {
              uint32_t a, w, s;
              uint8_t b;
              Outs o;
              return statusOutcome(IccHeciGetClockCapabilitiesCmd(
                                       c.useStub, c.handle, c.timeoutMs, 0, 0, 0, 0, o.add(a, k32),
                                       o.add(b, k8), o.add(w, k32), o.add(s, k32)),
                                   o);
          }),
        // Waits 5000 ms whatever the limit: against a silent device only
        // on the stub pipe, whose silent peer hangs up.
        r("GetRangeRecord", false,
          [](const Ctx& c) {
              uint8_t rec[64];
              uint32_t s;
              Outs o;
              return statusOutcome(IccHeciGetClockRangeDefinitionRecordCmd(
                                       c.useStub, c.handle, c.timeoutMs, 0, 0, 0, 0, 1, 2,
                                       o.add(rec, sizeof(rec), k8), o.add(s, k32)),
                                   o);
          }),
        r("GetRecord", true,
          [](const Ctx& c) {
              uint8_t rec[256];
              uint32_t s;
              Outs o;
              return statusOutcome(IccHeciGetRecordCmd(c.useStub, c.handle, c.timeoutMs, 0, 0, 0, 0,
                                                       1, 2, o.add(rec, sizeof(rec), k8),
                                                       sizeof(rec), o.add(s, k32)),
                                   o);
          }),
        r("WriteUobRecord", true,
          [](const Ctx& c) {
              Bytes rec = blockOf(16);
              uint16_t w;
              uint32_t s;
              Outs o;
              return statusOutcome(IccHeciWriteUOBRecordCmd(c.useStub, c.handle, c.timeoutMs, 0, 0,
                                                            0, 0, rec.data(), o.add(w, k16),
                                                            o.add(s, k32)),
                                   o);
          }),
        r("ReadRegisters", true,
          [](const Ctx& c) {
              uint8_t reg[256];
              uint32_t s;
              Outs o;
              std::memset(reg, k8, sizeof(reg));
              reg[0] = 8;  // the block asked for: its length word
              reg[1] = reg[2] = reg[3] = 0;
              o.keep(reg, sizeof(reg));
              return statusOutcome(IccHeciReadRegistersCmd(c.useStub, c.handle, c.timeoutMs, 0, 0,
                                                           0, 0, reg, sizeof(reg), 0,
                                                           o.add(s, k32)),
                                   o);
          }),
        r("WriteRegisters", true,
          [](const Ctx& c) {
              Bytes reg = blockOf(8);
              uint16_t w;
              uint32_t s;
              Outs o;
              return statusOutcome(IccHeciWriteRegistersCmd(c.useStub, c.handle, c.timeoutMs, 0, 0,
                                                            0, 0, 0, reg.data(), o.add(w, k16),
                                                            o.add(s, k32)),
                                   o);
          }),
        r("GetDebugData", true,
          [](const Ctx& c) {
              uint8_t data[IccDebugDataSize];
              uint32_t s;
              Outs o;
              return statusOutcome(IccHeciGetDebugData(c.useStub, c.handle, c.timeoutMs,
                                                       o.add(data, sizeof(data), k8),
                                                       o.add(s, k32)),
                                   o);
          }),
        r("EndOfPost", true,
          [](const Ctx& c) {
              uint8_t result;
              Outs o;
              return statusOutcome(
                  IccHeciEndOfPostCmd(c.useStub, c.handle, c.timeoutMs, o.add(result, k8)), o);
          }),
        r("SendAndReceive", true,
          [](const Ctx& c) {
              Bytes request = iccMessage(4, 0);
              uint32_t reqSize = static_cast<uint32_t>(request.size());
              uint8_t response[64];
              uint32_t respSize = sizeof(response);
              Outs o;
              // A failed read of the stub pipe leaves respSize (and the
              // buffer) as the read left them; the device path leaves both.
              if (!c.useStub) {
                  o.add(response, sizeof(response), k8);
                  o.add(respSize, static_cast<uint32_t>(sizeof(response)));
              }
              return statusOutcome(HeciSendAndReceive(c.useStub, c.handle, c.timeoutMs,
                                                      request.data(), &reqSize, response,
                                                      &respSize),
                                   o);
          }),
    };
}

// The three device opens: a handle, and the error code on failure.
Outcome deviceOpenOutcome(BOOLEAN(ICC_CDECL* open)(GUID, HANDLE*, uint32_t*)) {
    HANDLE h = kNoHandle;
    uint32_t e = k32;
    Outs o;
    BOOLEAN ok = open(icc::HeciDeviceInterfaceGuid, &h, &e);
    Outcome out = booleanOutcome(ok, e, o);
    out.opened = h;
    out.noHandleOnFailure = true;
    return out;
}

// One device exchange, as its rows make it.
Outcome deviceExchange(const Ctx& c) {
    Bytes request = iccMessage(4, 0);
    uint32_t reqSize = static_cast<uint32_t>(request.size());
    uint8_t response[64];
    uint32_t respSize;
    Outs o;
    o.add(response, sizeof(response), k8);
    o.add(respSize, static_cast<uint32_t>(sizeof(response)));
    return statusOutcome(
        HeciSendAndReceiveWin(c.handle, c.timeoutMs, request.data(), &reqSize, response, &respSize),
        o);
}

// Sinks that replace the sink from inside their first call during an
// exchange, nested: the first sets the second, which sets standard output.
std::atomic<int> replacingCalls{0};
void ICC_CDECL secondSink(void*, const char*, uint32_t) {
    if (replacingCalls++ == 1) IccSetTraceSink(nullptr, nullptr);
}
void ICC_CDECL firstSink(void*, const char*, uint32_t) {
    if (replacingCalls++ == 0) IccSetTraceSink(secondSink, nullptr);
}

// The transport exports that stand for one operation or open a channel.
std::vector<Row> transportRows() {
    return {
        // Stale messages waiting before the request, one longer than the
        // receive buffer. Against an answering peer only: stale messages are
        // discarded for up to timeoutMs from the first, and the silent runs'
        // 10 ms is a window that a loaded machine overruns between two
        // discards, which would make the outcome the scheduler's (IccLibError
        // instead of IccLibReceiveError) and not the fault's. The calls of
        // the discard loop are the answering run's; those of a read wait that
        // runs out are the silent HeciSendAndReceiveWin row's.
        {"HeciSendAndReceiveWinAfterStaleMessages", Channel::Device, false, deviceExchange,
         nullptr,
         [](FakeDevice& d) {
             d.push(iccMessage(4, 0, Bytes(4, 0x11)));
             d.push(Bytes(5000, 0x22));
         },
         IccLibSuccess},
        // An answer longer than the receive buffer.
        {"HeciSendAndReceiveWinAnswerOver4096", Channel::Device, false, deviceExchange,
         [](const Bytes&) { return answer(Bytes(5000, 0x5A)); }, nullptr,
         IccLibInvalidResponseSize},
        // The sink replaced from inside sinks while the exchange traces.
        {"HeciSendAndReceiveWinSinkReplaced", Channel::Device, true,
         [](const Ctx& c) {
             replacingCalls = 0;
             IccSetTraceSink(firstSink, nullptr);
             Outcome o = deviceExchange(c);
             IccSetTraceSink(nullptr, nullptr);
             return o;
         },
         nullptr, nullptr, IccLibSuccess},
        {"HeciSendAndReceiveWin", Channel::Device, true,
         [](const Ctx& c) {
             Bytes request = iccMessage(4, 0);
             uint32_t reqSize = static_cast<uint32_t>(request.size());
             uint8_t response[64];
             uint32_t respSize;
             Outs o;
             o.add(response, sizeof(response), k8);
             o.add(respSize, static_cast<uint32_t>(sizeof(response)));
             return statusOutcome(HeciSendAndReceiveWin(c.handle, c.timeoutMs, request.data(),
                                                        &reqSize, response, &respSize),
                                  o);
         }},
        {"HeciSendAndReceiveWinSendOnly", Channel::Device, true,
         [](const Ctx& c) {
             Bytes request = iccMessage(4, 0);
             uint32_t reqSize = static_cast<uint32_t>(request.size());
             uint32_t respSize;
             Outs o;
             o.add(respSize, k32);
             return statusOutcome(HeciSendAndReceiveWin(c.handle, c.timeoutMs, request.data(),
                                                        &reqSize, nullptr, &respSize),
                                  o);
         }},
        {"HeciChannelOpenStub", Channel::Stub, false,
         [](const Ctx&) {
             HANDLE h = kNoHandle;
             Outs o;
             Outcome out = statusOutcome(HeciChannelOpenStub(&h), o);
             out.opened = h;
             return out;
         }},
        {"HeciChannelOpen", Channel::DevicePresent, false,
         [](const Ctx&) {
             HANDLE h = kNoHandle;
             Outs o;
             Outcome out = statusOutcome(HeciChannelOpen(&h, &kClient), o);
             out.opened = h;
             return out;
         }},
        {"HeciOpenHandle", Channel::DevicePresent, false,
         [](const Ctx&) { return deviceOpenOutcome(HeciOpenHandle); }},
        {"HeciOverlappedOpenHandle", Channel::DevicePresent, false,
         [](const Ctx&) { return deviceOpenOutcome(HeciOverlappedOpenHandle); }},
        {"HeciOpenFixedAddressHandle", Channel::DevicePresent, false,
         [](const Ctx&) { return deviceOpenOutcome(HeciOpenFixedAddressHandle); }},
        {"HeciConnectClient", Channel::Device, false,
         [](const Ctx& c) {
             uint8_t properties[8];
             uint32_t e = k32;
             Outs o;
             BOOLEAN ok = HeciConnectClient(c.handle, kClient, properties, &e);
             return booleanOutcome(ok, e, o);
         }},
        {"HeciIoCtl", Channel::DeviceSync, false,
         [](const Ctx& c) {
             uint8_t in[16] = {1}, out[8];
             uint32_t returned = 0, e = k32;
             Outs o;
             BOOLEAN ok = HeciIoCtl(c.handle, HeciConnectClientIoctl, in, sizeof(in), out,
                                             sizeof(out), &returned, &e);
             return booleanOutcome(ok, e, o);
         }},
        {"HeciWrite", Channel::DeviceSync, false,
         [](const Ctx& c) {
             Bytes m = iccMessage(4, 0);
             uint32_t written = 0, e = k32;
             Outs o;
             BOOLEAN ok = HeciWrite(c.handle, m.data(), static_cast<uint32_t>(m.size()), &written, &e);
             return booleanOutcome(ok, e, o);
         }},
        {"HeciRead", Channel::DeviceSync, false,
         [](const Ctx& c) {
             uint8_t buffer[64];
             uint32_t read = 0, e = k32;
             Outs o;
             BOOLEAN ok = HeciRead(c.handle, buffer, sizeof(buffer), &read, &e);
             return booleanOutcome(ok, e, o);
         }},
        {"HeciClose", Channel::Device, false,
         [](const Ctx& c) {
             uint32_t e = k32;
             Outs o;
             BOOLEAN ok = HeciClose(c.handle, &e);
             return booleanOutcome(ok, e, o);
         }},
        {"HeciChannelClose", Channel::Device, false,
         [](const Ctx& c) {
             Outs o;
             return statusOutcome(HeciChannelClose(c.handle), o);
         }},
    };
}

// The capture on over a command on both paths and over the device exchange.
std::vector<Row> capturedRows() {
    std::vector<Row> rows;
    auto is = [](const Row& r, const char* name) { return std::string(r.name) == name; };
    for (Channel channel : {Channel::Stub, Channel::Device})
        for (Row& r : commandRows(channel))
            if (is(r, "GetProfile") || is(r, "SetClockEnablesNoResponse"))
                rows.push_back(std::move(r));
    for (Row& r : transportRows())
        if (is(r, "HeciSendAndReceiveWinAfterStaleMessages")) rows.push_back(std::move(r));
    for (Row& r : rows) r.captured = true;
    return rows;
}

std::vector<Row> allRows() {
    std::vector<Row> rows = commandRows(Channel::Stub);
    for (Row& r : commandRows(Channel::Device)) rows.push_back(std::move(r));
    for (Row& r : transportRows()) rows.push_back(std::move(r));
    for (Row& r : capturedRows()) rows.push_back(std::move(r));
    return rows;
}

std::string capturePath() {
#if defined(_WIN32)
    return (std::filesystem::temp_directory_path() /
            ("iccheci-sweep-" + std::to_string(::GetCurrentProcessId()) + ".pcapng"))
        .string();
#else
    return privateRuntimeDir() + "/sweep.pcapng";
#endif
}

// The answering peer refuses every ICC request with firmware status 1 (a
// header-only answer that every command accepts) and answers the end-of-POST
// message; the silent one never answers (on the stub pipe, whose read has no
// time limit, it hangs up instead).
Handler peerFor(bool answering) {
    if (!answering) return [](const Bytes&) { return silence(); };
    return [](const Bytes& r) {
        if (r.size() >= 20) return answer(iccMessage(getU32(r, 4), 1));
        return answer(hex("00 8c 00 2a 00 00 00 00"));
    };
}

bool isClose(const Row& row) {
    return std::string(row.name) == "HeciClose" || std::string(row.name) == "HeciChannelClose";
}

// One run of a row: starts its peer and channel, installs the wrappers (and
// the fault), calls, closes what is open, and checks what is left.
struct SweepRun {
    Outcome outcome;
    int calls = 0;  // calls of the entry under fault
    std::map<std::string, int> counts;
    bool captureStopped = false;  // the capture's failure line was traced
};

SweepRun runOnce(const Row& row, bool answering, const char* entry, int nth) {
    SweepRun run;
    std::unique_ptr<StubPeer> stub;
    std::unique_ptr<FakeDevice> device;
    Handler handler = answering && row.peer ? row.peer : peerFor(answering);
    if (row.channel == Channel::Stub) {
        Handler h = answering ? handler : [](const Bytes&) { return hangUp(); };
        stub = std::make_unique<StubPeer>(h);
    } else {
        device = std::make_unique<FakeDevice>(handler);
    }
    HANDLE handle = INVALID_HANDLE_VALUE;
    if (row.channel == Channel::Stub && std::string(row.name) != "HeciChannelOpenStub") {
        if (HeciChannelOpenStub(&handle) != IccLibSuccess) {
            ADD_FAILURE() << "the stub channel did not open";
            return run;
        }
    } else if (row.channel == Channel::Device || row.channel == Channel::DeviceSync) {
        handle = device->open(row.channel == Channel::Device);
        if (handle == INVALID_HANDLE_VALUE) {
            ADD_FAILURE() << "the device did not open";
            return run;
        }
        if (std::string(row.name) == "HeciRead") device->push(iccMessage(4, 1));
        if (row.before) row.before(*device);
    }
    IccSetVerboseLevel(2);
    {
        TraceCapture quiet;
        Faults faults;
        if (entry != nullptr) faults.fail(entry, nth, errorFor(entry));
        if (row.captured) IccSetCapture(capturePath().c_str());
        Ctx ctx{handle, answering ? 2000u : 10u, static_cast<BOOLEAN>(row.channel == Channel::Stub)};
        run.outcome = row.call(ctx);
        if (row.captured) {
            IccSetCapture(nullptr);
            run.captureStopped = quiet.text().find("IccSetCapture: ") != std::string::npos;
            std::ifstream in(capturePath(), std::ios::binary);
            Bytes written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            icctools::pcapng::Capture c;
            std::string why;
            if (!written.empty()) {
                EXPECT_TRUE(
                    icctools::pcapng::readCapture(written.data(), written.size(), &c, &why))
                    << "the capture is not whole blocks: " << why;
            }
        }
        if (entry != nullptr) run.calls = faults.count(entry);
        for (const char* e : kEntries) run.counts[e] = faults.count(e);
        IccSetVerboseLevel(0);

        // The caller closes what it holds: the channel, unless the call
        // closed it, and any handle the call gave it.
        const Calls& os = defaultCalls();
        if (run.outcome.opened != kNoHandle && run.outcome.opened != INVALID_HANDLE_VALUE)
            os.CloseHandle(run.outcome.opened);
        bool closedByCall = isClose(row) && !run.outcome.failed;
        if (handle != INVALID_HANDLE_VALUE && !closedByCall) os.CloseHandle(handle);
        // Closing a device handle ends what was under way on it.
        for (int i = 0; i < 200 && icc::exchangesLeftUnderWay() > 0; ++i) {
            icc::reclaimExchanges();
            if (icc::exchangesLeftUnderWay() > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(icc::exchangesLeftUnderWay(), 0) << "an exchange still held";
        EXPECT_EQ(faults.pendingOperations(), 0) << "an operation left under way";
        EXPECT_EQ(faults.liveEvents(), 0) << "an event left open";
        EXPECT_EQ(faults.liveBlocks(), 0) << "a block left allocated";
#if !defined(_WIN32)
        auto left = lnx::handleCounts();
        EXPECT_EQ(left.pipes + left.devices + left.events + left.deviceInfoSets + left.files, 0)
            << "a handle left open";
        EXPECT_EQ(left.pendingOperations, 0);
#endif
    }
    return run;
}

TEST(FaultSweep, EveryCallOfEveryExportFailsCleanly) {
    privateRuntimeDir();
    SeamGuard guard;
    int runs = 0, injected = 0, stoppedCapture = 0;
    for (const Row& row : allRows()) {
        for (bool answering : {true, false}) {
            if (!answering && !row.silentToo) continue;
            const std::string where = std::string(row.name) + " on " +
                                      (row.channel == Channel::Stub ? "the stub pipe" : "a device") +
                                      (answering ? ", answering" : ", silent");
            SCOPED_TRACE(where);
            SweepRun clean = runOnce(row, answering, nullptr, 0);
            ++runs;
            if (answering && row.answered >= 0) {
                EXPECT_EQ(clean.outcome.result, static_cast<uint32_t>(row.answered));
            }
            if (::testing::Test::HasFailure()) return;
            for (const char* entry : kEntries) {
                if (clean.counts[entry] == 0) continue;
                for (int nth = 1; nth <= 400; ++nth) {
                    SCOPED_TRACE(std::string(entry) + " call " + std::to_string(nth));
                    SweepRun r = runOnce(row, answering, entry, nth);
                    ++runs;
                    if (r.calls < nth) break;  // nothing was injected: done
                    ++injected;
                    const Outcome& o = r.outcome;
                    if (r.captureStopped) {
                        ++stoppedCapture;
                        EXPECT_TRUE(o.sameAs(clean.outcome))
                            << "a fault that stopped the capture changed the outcome";
                    }
                    if (o.sameAs(clean.outcome)) continue;
                    EXPECT_TRUE(o.failed) << "a fault turned into a different success";
                    EXPECT_NE(std::string(entry), "WriteOut") << "a failed trace write changed the outcome";
                    EXPECT_EQ(toHex(o.guarded), toHex(o.sentinel))
                        << "an out-parameter was written on failure";
                    if (o.noHandleOnFailure && o.failed) {
                        EXPECT_TRUE(o.opened == kNoHandle || o.opened == INVALID_HANDLE_VALUE)
                            << "a failed open gave a handle";
                    }
                    if (o.reportsError && o.failed) {
                        EXPECT_EQ(o.error, errorFor(entry)) << "the failed call's code is reported";
                    }
                    if (::testing::Test::HasFailure()) return;
                }
            }
        }
    }
    // The captured rows reach the capture's own calls.
    EXPECT_GT(stoppedCapture, 0);
    std::printf("fault sweep: %d runs, %d faults injected, %d of them stopping the capture\n",
                runs, injected, stoppedCapture);
}

}  // namespace
