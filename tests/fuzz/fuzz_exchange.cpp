// Fuzz target: HeciSendAndReceive on both paths against a response taken
// from the input, with the caller's request and response sizes taken from it
// too (a: request size, 0 gives 20; b: response capacity, 0 gives 2048;
// sel1 bit 0: no response buffer, send only). Layout in fuzz_seam.h.
//
// Findings, besides what the sanitizers catch:
// - success with a response count above the caller's capacity, or response
//   bytes other than those the peer sent;
// - the outcome (status, counts, the bytes counted, the requests, the trace)
//   differs when the unused part of the read buffers is filled with 0x00 or
//   with 0xFF;
// - an event or an operation left behind.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_seam.h"
#include "iccheci.h"

using namespace iccfuzz;

namespace {

struct Outcome {
    IccLibStatus status = 0;
    uint32_t reqSize = 0, respSize = 0;
    std::vector<uint8_t> response;  // the bytes counted, on success
    std::string trace;
    std::vector<std::vector<uint8_t>> requests;
    bool operator==(const Outcome& o) const {
        return status == o.status && reqSize == o.reqSize && respSize == o.respSize &&
               response == o.response && trace == o.trace && requests == o.requests;
    }
    std::string describe() const {
        return "status " + std::to_string(status) + " sent " + std::to_string(reqSize) +
               " received " + std::to_string(respSize);
    }
};

Outcome runOnce(const Input& in, uint8_t canary) {
    SeamPeer::start(in, canary);
    const uint32_t reqCount = in.a != 0 ? in.a % 4097u : 20u;
    const uint32_t capacity = in.b != 0 ? in.b : IccMessageBufferSize;
    const bool sendOnly = (in.sel1 & 1u) != 0;
    // Exact sizes: one byte more would hide an access past the end.
    std::unique_ptr<uint8_t[]> request(new uint8_t[reqCount == 0 ? 1 : reqCount]);
    for (uint32_t i = 0; i < reqCount; ++i) request[i] = static_cast<uint8_t>(in.c + i);
    std::unique_ptr<uint8_t[]> response(sendOnly ? nullptr : new uint8_t[capacity]);
    if (response) std::memset(response.get(), 0xEE, capacity);

    Outcome o;
    o.reqSize = reqCount;
    o.respSize = capacity;
    o.status = HeciSendAndReceive(in.device() ? 0 : 1, channel(), 100, request.get(), &o.reqSize,
                                  response.get(), &o.respSize);
    o.trace = SeamPeer::trace();
    o.requests = SeamPeer::requests();
    if (o.status == IccLibSuccess && response) {
        if (o.respSize > capacity) finding("a response count above the capacity: " + o.describe());
        o.response.assign(response.get(), response.get() + o.respSize);
        if (o.respSize > in.response.size() ||
            (o.respSize > 0 &&
             std::memcmp(o.response.data(), in.response.data(), o.respSize) != 0))
            finding("response bytes the peer did not send: " + o.describe());
    }
    if (SeamPeer::liveEvents() != 0) finding("an event left open: " + o.describe());
    if (SeamPeer::pendingOperations() != 0) finding("an operation left pending: " + o.describe());
    SeamPeer::reset();
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SeamPeer::install();
    const Input in = Input::parse(data, size);
    Outcome zero = runOnce(in, 0x00);
    Outcome ones = runOnce(in, 0xFF);
    if (!(zero == ones))
        finding("the outcome depends on bytes beyond those received: " + zero.describe() +
                " against " + ones.describe());
    return 0;
}
