// Running one command export against a scripted peer, over the stub pipe or
// over a fake HECI device, and collecting what the peer received from it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "peer.h"

namespace icctest {

enum class Path { Stub, Device };
constexpr Path kBothPaths[] = {Path::Stub, Path::Device};
const char* pathName(Path path);

// A command call, given the useStub value and the channel handle to pass on.
using CommandCall = std::function<IccLibStatus(BOOLEAN useStub, HANDLE handle)>;

struct CallOutcome {
    IccLibStatus status = 0xFFFFFFFFu;
    // The messages the peer received during the call, in order.
    std::vector<Bytes> sent;
    // What the library printed during the call.
    std::string trace;
};

// Starts a peer on `path` that answers with `replies` (then stays silent),
// opens a channel to it (the stub pipe with HeciChannelOpenStub, or the
// device for overlapped I/O), runs `call` with useStub 1 or 0, and closes
// the channel. Trace output of the call is captured, not printed. The
// stack below the caller is filled with a pattern first, so that request
// bytes a builder leaves unset, or response bytes read past those received,
// do not happen to be zero.
//
// To learn what the call sent without waiting on a clock, a marker message
// follows it on the same channel; everything the peer received before the
// marker came from the call.
//
// capacity: the record or block capacity the call passes, if it takes one;
// the fuzz seeds written from the call carry it (with ICC_FUZZ_SEED_DIR).
CallOutcome callOver(Path path, std::vector<Reply> replies, const CommandCall& call,
                     uint32_t capacity = 0);

// Fills 16 KB of the stack below the caller with 0xA5.
void dirtyStack();

// A message of `size` bytes: `message` cut short or padded with `fill`.
Bytes sized(Bytes message, size_t size, uint8_t fill = 0x5C);

// Little-endian bytes of a 32-bit and a 16-bit value.
Bytes le32(uint32_t v);
Bytes le16(uint16_t v);
// Concatenation.
Bytes cat(std::initializer_list<Bytes> parts);

// A header as a request carries it after an override, followed by body.
Bytes overriddenMessage(uint32_t apiVersion, uint32_t command, uint32_t bufferLength,
                        const Bytes& body);

// Out-parameter fills that a call must leave alone, and override values
// that must be ignored when the override is off.
constexpr uint32_t kUntouched32 = 0xDEADBEEF;
constexpr uint8_t kUntouched8 = 0xEE;
constexpr uint32_t kIgnoredVersion = 0x0BADF00D, kIgnoredCommand = 0x77, kIgnoredLength = 0x12345;

// The fixture of the command tests: a private runtime directory, and the
// seam and trace level put back after each test.
class CommandTest : public ::testing::Test {
protected:
    void SetUp() override { privateRuntimeDir(); }
    SeamGuard guard_;
};

}  // namespace icctest
