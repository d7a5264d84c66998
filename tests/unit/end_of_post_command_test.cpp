// IccHeciEndOfPostCmd over the stub pipe and the device path: a fixed 4-byte
// message without an ICC header and its 8-byte answer.
#include <gtest/gtest.h>

#include "command_harness.h"

using namespace icctest;

namespace {

// Fill for the result byte before each call. Failing rows expect it back, so a write on an error
// path shows up; a successful row must expect some other value, or a missing write would pass.
constexpr uint8_t kUntouched8 = 0xEE;

class EndOfPostCommand : public ::testing::Test {
protected:
    void SetUp() override { privateRuntimeDir(); }
    SeamGuard guard_;
};

struct EndOfPostCase {
    const char* name;
    Reply reply;
    IccLibStatus expected;
    uint8_t result;
};

TEST_F(EndOfPostCommand, Responses) {
    // Success needs exactly 8 bytes with byte 1 equal to 0x8c, the request's 0x0c with the top bit
    // set; the result is byte 3, so "00 8c 00 2a ..." gives 0x2a. A result of zero is still a
    // success.
    const EndOfPostCase cases[] = {
        {"result", answer(hex("00 8c 00 2a 00 00 00 00")), IccLibSuccess, 0x2a},
        {"other_bytes_not_examined", answer(hex("ff 8c ff 2a ff ff ff ff")), IccLibSuccess, 0x2a},
        {"result_zero", answer(hex("12 8c 34 00 56 78 9a bc")), IccLibSuccess, 0x00},
        {"answer_bit_clear", answer(hex("00 0c 00 2a 00 00 00 00")), IccLibResponseMismatch,
         kUntouched8},
        {"other_answer", answer(hex("00 8d 00 2a 00 00 00 00")), IccLibResponseMismatch,
         kUntouched8},
        {"seven_bytes", answer(hex("00 8c 00 2a 00 00 00")), IccLibInvalidResponseSize,
         kUntouched8},
        {"nine_bytes", answer(hex("00 8c 00 2a 00 00 00 00 00")), IccLibInvalidResponseSize,
         kUntouched8},
        {"peer_hangs_up", hangUp(), IccLibReceiveError, kUntouched8},
    };
    for (Path path : kBothPaths) {
        for (const EndOfPostCase& c : cases) {
            SCOPED_TRACE(std::string(pathName(path)) + ": " + c.name);
            // Set afresh for each case, or the 0x2a of an earlier row would look like a write in a
            // failing one.
            uint8_t result = kUntouched8;
            CallOutcome r = callOver(path, {c.reply}, [&](BOOLEAN useStub, HANDLE h) {
                return IccHeciEndOfPostCmd(useStub, h, 2000, &result);
            });
            EXPECT_EQ(r.status, c.expected);
            // Must stop here on a mismatch, since the next line indexes the first message.
            ASSERT_EQ(r.sent.size(), 1u);
            EXPECT_EQ(toHex(r.sent[0]), "ff 0c 00 00 ");
            EXPECT_EQ(result, c.result);
        }
    }
}

TEST_F(EndOfPostCommand, NullResultSendsNothing) {
    for (Path path : kBothPaths) {
        SCOPED_TRACE(pathName(path));
        // The peer has a valid answer ready, so the null pointer is the only thing wrong with this
        // call.
        CallOutcome r = callOver(path, {answer(hex("00 8c 00 2a 00 00 00 00"))},
                                 [](BOOLEAN useStub, HANDLE h) {
                                     return IccHeciEndOfPostCmd(useStub, h, 2000, nullptr);
                                 });
        EXPECT_EQ(r.status, IccLibNullParameter);
        EXPECT_TRUE(r.sent.empty());
    }
}

}  // namespace
