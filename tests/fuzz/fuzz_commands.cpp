// Fuzz target: every command export against a response taken from the input,
// with the caller's sizes, selectors and words taken from it too, over the
// stub pipe or the device path (fuzz_seam.h gives the layout).
//
// Each input runs twice, with the unused part of every read buffer filled
// with 0x00 and then with 0xFF. Findings, besides what the sanitizers catch:
// - the two runs differ in status, out-parameters, requests or trace (an
//   outcome that depends on bytes beyond those received);
// - a failure status, or a firmware refusal (IccLibSuccess with a non-zero
//   iccStatus), with an out-parameter other than iccStatus changed; the
//   writeResult of the two write commands is the one the interface sets on
//   a failed response check (to 0) and delivers with a refusal, and the
//   lock list is delivered whatever the firmware's status;
// - an event or an operation left behind;
// - a status or an out-parameter other than the model oracle's
//   (wire_model.h): a decode of the response written from the documented
//   wire layouts alone, so that a field decoded wrongly, the same way on
//   both runs, still shows.
// Every caller buffer is a heap block of exactly the size the interface
// asks for, so that an access past it is caught.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_seam.h"
#include "iccheci.h"
#include "wire_model.h"

using namespace iccfuzz;

namespace {

constexpr uint8_t kUntouched = 0xEE;
constexpr uint32_t kTimeoutMs = 100;

// A caller's buffer: a heap block of exactly `size` bytes.
class Buf {
public:
    explicit Buf(size_t size) : bytes_(new uint8_t[size]), size_(size) {
        std::memset(bytes_.get(), kUntouched, size);
    }
    template <typename T>
    T* as() {
        return reinterpret_cast<T*>(bytes_.get());
    }
    uint8_t* data() { return bytes_.get(); }
    size_t size() const { return size_; }
    std::vector<uint8_t> bytes() const { return {bytes_.get(), bytes_.get() + size_}; }
    void putWord(uint32_t v) {
        for (size_t i = 0; i < 4 && i < size_; ++i) bytes_[i] = static_cast<uint8_t>(v >> (8 * i));
    }

private:
    std::unique_ptr<uint8_t[]> bytes_;
    size_t size_;
};

struct Outcome {
    IccLibStatus status = 0;
    bool hasIccStatus = false;
    uint32_t iccStatus = 0;
    // The out-parameters other than iccStatus: what they held before the
    // call and after it.
    std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> data;
    // writeResult, before and after, where the command has one.
    std::pair<std::vector<uint8_t>, std::vector<uint8_t>> writeResult;
    // The data out-parameters are delivered with a refusal too.
    bool deliveredWithRefusal = false;
    std::string trace;
    std::vector<std::vector<uint8_t>> requests;
    // The record or block capacity the caller passed, where there is one.
    uint32_t capacity = 0;

    std::string describe() const {
        std::string s = "status " + std::to_string(status) + " icc " + std::to_string(iccStatus);
        for (const auto& d : data) s += " [" + std::to_string(d.second.size()) + " bytes]";
        return s;
    }
    bool operator==(const Outcome& o) const {
        return status == o.status && iccStatus == o.iccStatus && data == o.data &&
               writeResult == o.writeResult && trace == o.trace && requests == o.requests;
    }
};

// Runs a call with its out-parameters `data` (and iccStatus, if any), and
// records what they hold before and after.
template <typename Call>
Outcome run(std::vector<Buf*> data, Buf* icc, Call call, Buf* writeResult = nullptr) {
    Outcome o;
    std::vector<std::vector<uint8_t>> before;
    for (Buf* b : data) before.push_back(b->bytes());
    if (writeResult) o.writeResult.first = writeResult->bytes();
    o.status = call();
    for (size_t i = 0; i < data.size(); ++i) o.data.emplace_back(before[i], data[i]->bytes());
    if (writeResult) o.writeResult.second = writeResult->bytes();
    if (icc != nullptr) {
        o.hasIccStatus = true;
        std::memcpy(&o.iccStatus, icc->data(), 4);
    }
    return o;
}

// The capacity the caller gives for a block that the response carries at
// `offset`: a, or with a 0 one of four (by `pick`): 2048, and the block's own
// length less one, exact and plus one, so that every seed tries the edges of
// a fit.
constexpr int kPicks = 4;
uint32_t capacityFor(const Input& in, int pick, size_t offset) {
    if (in.a != 0) return in.a;
    int length = 0;
    if (in.response.size() >= offset + 2)
        length = (in.response[offset] | in.response[offset + 1] << 8) & 0x7FF;
    int capacity = pick == 0 ? static_cast<int>(IccMessageBufferSize) : length + pick - 2;
    return capacity < 1 ? 1u : static_cast<uint32_t>(capacity);
}

// The length of a block the caller hands in: b's low 11 bits, or a default.
uint32_t blockLength(const Input& in, uint32_t fallback) {
    return in.b != 0 ? (in.b & 0x7FFu) : fallback;
}

Outcome callCommand(const Input& in, int pick) {
    const BOOLEAN stub = in.device() ? 0 : 1;
    HANDLE h = channel();
    const BOOLEAN ov = (in.flags & kOverride) ? 1 : 0;
    const uint32_t ovVersion = in.c, ovCommand = in.sel1, ovLength = in.b;
    Buf icc(4);
    uint32_t* iccp = icc.as<uint32_t>();
    switch (in.call % 14) {
        case 0: {
            Buf a(1), b(1), c(1), d(1);
            return run({&a, &b, &c, &d}, &icc, [&] {
                return IccHeciGetProfileCmd(stub, h, kTimeoutMs, ov, ovVersion, ovCommand, ovLength,
                                            a.data(), b.data(), c.data(), d.data(), iccp);
            });
        }
        case 1:
            return run({}, &icc, [&] {
                return IccHeciSetProfileCmd(stub, h, kTimeoutMs, ov, ovVersion, ovCommand, ovLength,
                                            in.sel2, iccp);
            });
        case 2:
            return run({}, &icc, [&] {
                return IccHeciSetClockEnablesCmd(stub, h, kTimeoutMs, ov, ovVersion, ovCommand,
                                                 ovLength, in.c, in.a | in.b << 16u,
                                                 in.sel2 & 1u, iccp);
            });
        case 3: {
            Buf m1(4), m2(4);
            return run({&m1, &m2}, &icc, [&] {
                return IccHeciGetClockEnablesMask(stub, h, kTimeoutMs, in.sel2, m1.as<uint32_t>(),
                                                  m2.as<uint32_t>(), iccp);
            });
        }
        case 4: {
            Buf list(IccRegisterLockListMaxSize);
            Outcome o = run({&list}, &icc, [&] {
                return IccHeciLockIccRegistersGetCmd(stub, h, kTimeoutMs, ov, ovVersion, ovCommand,
                                                     ovLength, list.data(), iccp);
            });
            o.deliveredWithRefusal = true;
            return o;
        }
        case 5: {
            const uint32_t count = in.a % 600u;
            Buf list(4 + 4 * count);
            list.putWord(count | (in.c & 0xFFFF0000u));
            return run({}, &icc, [&] {
                return IccHeciLockIccRegistersSetCmd(stub, h, kTimeoutMs, ov, ovVersion, ovCommand,
                                                     ovLength, in.sel2, list.data(), iccp);
            });
        }
        case 6: {
            Buf pair(4), bits(1), word(4);
            return run({&pair, &bits, &word}, &icc, [&] {
                return IccHeciGetClockCapabilitiesCmd(stub, h, kTimeoutMs, ov, ovVersion, ovCommand,
                                                      ovLength, pair.as<uint32_t>(), bits.data(),
                                                      word.as<uint32_t>(), iccp);
            });
        }
        case 7: {
            Buf record(IccRangeDefinitionRecordSize);
            return run({&record}, &icc, [&] {
                return IccHeciGetClockRangeDefinitionRecordCmd(
                    stub, h, kTimeoutMs, ov, ovVersion, ovCommand, ovLength, in.sel1, in.sel2,
                    record.data(), iccp);
            });
        }
        case 8: {
            const uint32_t capacity = capacityFor(in, pick, 20);
            Buf record(capacity);
            Outcome o = run({&record}, &icc, [&] {
                return IccHeciGetRecordCmd(stub, h, kTimeoutMs, ov, ovVersion, ovCommand, ovLength,
                                           in.sel1, in.sel2, record.data(), capacity, iccp);
            });
            o.capacity = capacity;
            return o;
        }
        case 9: {
            const uint32_t length = blockLength(in, 16);
            Buf record(length < 4 ? 4 : length), result(2);
            record.putWord(length | (in.c & ~0x7FFu));
            return run({}, &icc, [&] {
                return IccHeciWriteUOBRecordCmd(stub, h, kTimeoutMs, ov, ovVersion, ovCommand,
                                                ovLength, record.data(), result.as<uint16_t>(),
                                                iccp);
            }, &result);
        }
        case 10: {
            // One buffer carries the request's block in and the answer's out.
            const uint32_t length = blockLength(in, 8);
            const uint32_t capacity = capacityFor(in, pick, 24);
            Buf block(std::max<uint32_t>(capacity, length < 4 ? 4 : length));
            block.putWord(length | (in.c & ~0x7FFu));
            Outcome o = run({&block}, &icc, [&] {
                return IccHeciReadRegistersCmd(stub, h, kTimeoutMs, ov, ovVersion, ovCommand,
                                               ovLength, block.data(), capacity, in.sel2, iccp);
            });
            o.capacity = capacity;
            return o;
        }
        case 11: {
            const uint32_t length = blockLength(in, 8);
            Buf block(length < 4 ? 4 : length), result(2);
            block.putWord(length | (in.c & ~0x7FFu));
            return run({}, &icc, [&] {
                return IccHeciWriteRegistersCmd(stub, h, kTimeoutMs, ov, ovVersion, ovCommand,
                                                ovLength, in.sel2 & 1u, block.data(),
                                                result.as<uint16_t>(), iccp);
            }, &result);
        }
        case 12: {
            Buf data(IccDebugDataSize);
            return run({&data}, &icc, [&] {
                return IccHeciGetDebugData(stub, h, kTimeoutMs, data.data(), iccp);
            });
        }
        default: {
            Buf result(1);
            return run({&result}, nullptr,
                       [&] { return IccHeciEndOfPostCmd(stub, h, kTimeoutMs, result.data()); });
        }
    }
}

std::string hexOf(const std::vector<uint8_t>& b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t x : b) {
        s += digits[x >> 4];
        s += digits[x & 15];
    }
    return s;
}

// The status and every out-parameter must be what the model decodes from the
// response (wire_model.h).
void checkAgainstModel(const Input& in, const Outcome& o) {
    std::vector<std::vector<uint8_t>> before;
    for (const auto& d : o.data) before.push_back(d.first);
    const Expected e = model(in, o.capacity, before, o.writeResult.first);
    const std::string what = "command " + std::to_string(in.call % 14) + ", " + o.describe();
    if (e.statuses.count(o.status) == 0)
        finding("the status is not the documented one (model: " +
                std::to_string(*e.statuses.begin()) + "): " + what);
    if (o.hasIccStatus) {
        const uint32_t untouched = 0x01010101u * kUntouched;
        const uint32_t want = e.iccWritten ? e.icc : untouched;
        if (o.iccStatus != want)
            finding("iccStatus is not the documented one (model: " + std::to_string(want) + "): " +
                    what);
    }
    for (size_t i = 0; i < o.data.size(); ++i)
        if (o.data[i].second != e.data[i])
            finding("out-parameter " + std::to_string(i) + " is " + hexOf(o.data[i].second) +
                    ", the model decodes " + hexOf(e.data[i]) + ": " + what);
    if (o.writeResult.second != e.writeResult)
        finding("writeResult is " + hexOf(o.writeResult.second) + ", the model decodes " +
                hexOf(e.writeResult) + ": " + what);
}

Outcome runOnce(const Input& in, int pick, uint8_t canary) {
    SeamPeer::start(in, canary);
    Outcome o = callCommand(in, pick);
    o.trace = SeamPeer::trace();
    o.requests = SeamPeer::requests();
    if (SeamPeer::liveEvents() != 0) finding("an event left open: " + o.describe());
    if (SeamPeer::pendingOperations() != 0) finding("an operation left pending: " + o.describe());
    const bool refused = o.status == IccLibSuccess && o.hasIccStatus && o.iccStatus != 0 &&
                         !o.deliveredWithRefusal;
    if (o.status != IccLibSuccess || refused) {
        for (const auto& d : o.data)
            if (d.first != d.second)
                finding(std::string(refused ? "a refusal" : "a failure") +
                        " wrote an out-parameter: " + o.describe());
    }
    const auto& wr = o.writeResult;
    if (o.status != IccLibSuccess && wr.first != wr.second &&
        wr.second != std::vector<uint8_t>(wr.second.size(), 0))
        finding("a failure wrote a writeResult other than 0: " + o.describe());
    checkAgainstModel(in, o);
    SeamPeer::reset();
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SeamPeer::install();
    const Input in = Input::parse(data, size);
    const bool picks = in.a == 0 && (in.call % 14 == 8 || in.call % 14 == 10);
    for (int pick = 0; pick < (picks ? kPicks : 1); ++pick) {
        Outcome zero = runOnce(in, pick, 0x00);
        Outcome ones = runOnce(in, pick, 0xFF);
        if (!(zero == ones))
            finding("the outcome depends on bytes beyond those received: " + zero.describe() +
                    " against " + ones.describe());
    }
    return 0;
}
