// IccHeciGetDebugData over the stub pipe and the device path.
#include <gtest/gtest.h>

#include "command_harness.h"

using namespace icctest;

namespace {

// Checks one command against a table of replies on each path in kBothPaths, then its null pointer
// handling over the stub path. Each row scripts a single reply, and the test compares the status,
// the request bytes, the status word and the whole data buffer. Data and status start with known
// fill values, so a write that should not happen shows up.
class DebugDataCommand : public ::testing::Test {
protected:
    void SetUp() override { privateRuntimeDir(); }
    SeamGuard guard_;
};

// Sixteen different bytes, so a shifted or reordered copy cannot pass.
Bytes debugRecord() { return hex("00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff"); }

struct DebugCase {
    const char* name;
    Reply reply;
    IccLibStatus expected;
    uint32_t icc;
    bool written;
};

TEST_F(DebugDataCommand, Responses) {
    // With status 0 the body must be exactly 36 bytes, the 16-byte record and a 20-byte tail,
    // making 56 with the header; bodies of 16 or 37 bytes fail, but icc already holds the 0. A
    // refusal passes with or without the body, and the record is then not copied.
    const DebugCase cases[] = {
        {"record", answer(iccMessage(13, 0, cat({debugRecord(), Bytes(20, 0)}))), IccLibSuccess, 0,
         true},
        {"tail_not_read", answer(iccMessage(13, 0, cat({debugRecord(), Bytes(20, 0xFF)}))),
         IccLibSuccess, 0, true},
        {"record_alone", answer(iccMessage(13, 0, debugRecord())), IccLibInvalidResponseSize, 0,
         false},
        {"one_byte_more", answer(iccMessage(13, 0, cat({debugRecord(), Bytes(21, 0)}))),
         IccLibInvalidResponseSize, 0, false},
        {"refusal_header_only", answer(iccMessage(13, 3)), IccLibSuccess, 3, false},
        {"refusal_full_length", answer(iccMessage(13, 3, cat({debugRecord(), Bytes(20, 0)}))),
         IccLibSuccess, 3, false},
        {"status_zero_header_only", answer(iccMessage(13, 0)), IccLibInvalidResponseSize, 0, false},
        {"shorter_than_header", answer(sized(iccMessage(13, 0), 19)), IccLibInvalidResponseSize,
         kUntouched32, false},
        {"other_command", answer(iccMessage(12, 0, cat({debugRecord(), Bytes(20, 0)}))),
         IccLibResponseMismatch, kUntouched32, false},
        {"peer_hangs_up", hangUp(), IccLibReceiveError, kUntouched32, false},
    };
    for (Path path : kBothPaths) {
        for (const DebugCase& c : cases) {
            SCOPED_TRACE(std::string(pathName(path)) + ": " + c.name);
            uint32_t icc = kUntouched32;
            // Four bytes more than the command is promised, to catch a write past the end.
            Bytes data(IccDebugDataSize + 4, kUntouched8);
            CallOutcome r = callOver(path, {c.reply}, [&](BOOLEAN useStub, HANDLE h) {
                return IccHeciGetDebugData(useStub, h, 2000, data.data(), &icc);
            });
            EXPECT_EQ(r.status, c.expected);
            ASSERT_EQ(r.sent.size(), 1u);
            // Spelled out rather than built with iccMessage, so the header layout is checked
            // independently of that helper: 20 bytes, command 13 as 0d, no body.
            EXPECT_EQ(toHex(r.sent[0]),
                      "00 00 03 00 0d 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ");
            EXPECT_EQ(icc, c.icc);
            Bytes expected = c.written ? debugRecord() : Bytes();
            // Pads with the fill value: after a written record everything past its 16 bytes must
            // be unchanged, and otherwise the whole buffer.
            expected.resize(data.size(), kUntouched8);
            EXPECT_EQ(toHex(data), toHex(expected));
        }
    }
}

TEST_F(DebugDataCommand, NullPointersSendNothing) {
    for (int nullAt = 0; nullAt < 2; ++nullAt) {
        SCOPED_TRACE(nullAt);
        uint32_t icc = kUntouched32;
        Bytes data(IccDebugDataSize, kUntouched8);
        // The reply has the full 56 bytes and would be accepted, which leaves the null pointer as
        // the only cause of failure.
        CallOutcome r = callOver(Path::Stub, {answer(iccMessage(13, 0, Bytes(36, 0)))},
                                 [&](BOOLEAN useStub, HANDLE h) {
                                     return IccHeciGetDebugData(useStub, h, 2000,
                                                                nullAt == 0 ? nullptr : data.data(),
                                                                nullAt == 1 ? nullptr : &icc);
                                 });
        EXPECT_EQ(r.status, IccLibNullParameter);
        EXPECT_TRUE(r.sent.empty());
        EXPECT_EQ(icc, kUntouched32);
        EXPECT_EQ(data, Bytes(IccDebugDataSize, kUntouched8));
    }
}

}  // namespace
