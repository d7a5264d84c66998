// The command frame's shared routines and the trace level.
#include <gtest/gtest.h>

#include "frame.h"
#include "trace.h"
#include "support.h"

using namespace icctest;

namespace {

// The buffer starts as 0xEE, so each 00 in the expected text must have been written by the builder
// and cannot be left over. Numbers are little-endian: command 13 appears as 0d 00 00 00 at offset
// 4.
TEST(HeaderOnlyRequest, BuildsZeroFilledHeaderWithCode) {
    uint8_t buf[32];
    std::memset(buf, 0xEE, sizeof(buf));
    uint32_t size = 0;
    ASSERT_EQ(icc::IccBuildHeaderOnlyRequest(buf, sizeof(buf), &size, 13), IccLibSuccess);
    EXPECT_EQ(size, 20u);
    EXPECT_EQ(toHex(buf, 20), "00 00 03 00 0d 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ");
    EXPECT_EQ(buf[20], 0xEE) << "nothing is written past the header";
}

TEST(HeaderOnlyRequest, RefusesSmallBufferWithoutWriting) {
    uint8_t buf[20];
    std::memset(buf, 0xEE, sizeof(buf));
    // The preset 7 differs from the header size of 20, so a size stored on the failing path would
    // show.
    uint32_t size = 7;
    // 19 is one byte short of the header and 20 below is an exact fit, which pins the limit from
    // both sides.
    EXPECT_EQ(icc::IccBuildHeaderOnlyRequest(buf, 19, &size, 4), IccLibError);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(buf[0], 0xEE);
    EXPECT_EQ(icc::IccBuildHeaderOnlyRequest(buf, 20, &size, 4), IccLibSuccess);
}

TEST(HeaderOverride, ReplacesThreeFieldsOnly) {
    Bytes req = iccMessage(4, 0, hex("01 02 03 04"));
    icc::putU32(req.data() + 8, 0x55);   // status and reserved keep what they hold
    icc::putU32(req.data() + 16, 0x66);
    // The arguments do not follow the header's order: 5 lands at offset 4, 0x11223344 at offset 0
    // and 0xFFFFFFFF at offset 12. The words at 8 and 16 were made non-zero above, so clearing
    // them would fail the test as well.
    icc::IccApplyHeaderOverride(req.data(), 5, 0x11223344, 0xFFFFFFFF);
    EXPECT_EQ(getU32(req, 0), 0x11223344u);
    EXPECT_EQ(getU32(req, 4), 5u);
    EXPECT_EQ(getU32(req, 8), 0x55u);
    EXPECT_EQ(getU32(req, 12), 0xFFFFFFFFu);
    EXPECT_EQ(getU32(req, 16), 0x66u);
    EXPECT_EQ(toHex(req.data() + 20, 4), "01 02 03 04 ");
}

struct HeaderOnlyCase {
    const char* name;
    uint32_t respCommand;
    uint32_t respStatus;
    // This is the size reported to the check, not the size of the buffer. The buffer is built with
    // 28 bytes (a 20-byte header and 8 more), so the sizes 19 to 24 in the cases stay within it.
    uint32_t respSize;
    IccLibStatus expected;
    bool statusWritten;
};

class HeaderOnlyResponse : public ::testing::TestWithParam<HeaderOnlyCase> {};

TEST_P(HeaderOnlyResponse, Checks) {
    const auto& c = GetParam();
    Bytes req = iccMessage(5, 0, Bytes(4, 0));
    Bytes resp = iccMessage(c.respCommand, c.respStatus, Bytes(8, 0));
    // No case has 0xDEAD as its status, so finding it afterwards means that the check stored
    // nothing.
    uint32_t status = 0xDEAD;
    EXPECT_EQ(icc::IccCheckHeaderOnlyResponse(resp.data(), c.respSize, req.data(), &status),
              c.expected);
    EXPECT_EQ(status, c.statusWritten ? c.respStatus : 0xDEADu);
}

// A status of 9 with the exact size still gives IccLibSuccess: the result covers the form of the
// response, and the refusal travels in the status. With 24 bytes the same status is not even
// stored.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderOnlyResponse,
    ::testing::Values(HeaderOnlyCase{"exact", 5, 0, 20, IccLibSuccess, true},
                      HeaderOnlyCase{"refusal", 5, 9, 20, IccLibSuccess, true},
                      HeaderOnlyCase{"longer_even_refused", 5, 9, 24, IccLibInvalidResponseSize, false},
                      HeaderOnlyCase{"short", 5, 0, 19, IccLibInvalidResponseSize, false},
                      HeaderOnlyCase{"other_command", 4, 0, 20, IccLibResponseMismatch, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResponseHeader, CommonChecksInOrder) {
    Bytes req = iccMessage(6, 0);
    uint32_t status = 0xDEAD;
    bool body = true;
    Bytes resp = iccMessage(6, 3, Bytes(12, 0));
    EXPECT_EQ(icc::IccCheckResponseHeader(resp.data(), 19, req.data(), &status, &body),
              IccLibInvalidResponseSize);
    EXPECT_EQ(status, 0xDEADu);
    Bytes other = iccMessage(7, 3);
    EXPECT_EQ(icc::IccCheckResponseHeader(other.data(), 20, req.data(), &status, &body),
              IccLibResponseMismatch);
    EXPECT_EQ(status, 0xDEADu);
    // Unlike the header-only check, this one accepts bytes after the header: 32 is 20 plus 12. The
    // flag still turns false, because status 3 is a refusal.
    EXPECT_EQ(icc::IccCheckResponseHeader(resp.data(), 32, req.data(), &status, &body),
              IccLibSuccess);
    EXPECT_EQ(status, 3u);
    EXPECT_FALSE(body);
    Bytes ok = iccMessage(6, 0);
    // The flag follows the status and not the length: it is true here although 20 bytes leave
    // nothing after the header.
    EXPECT_EQ(icc::IccCheckResponseHeader(ok.data(), 20, req.data(), &status, &body),
              IccLibSuccess);
    EXPECT_EQ(status, 0u);
    EXPECT_TRUE(body);
}

TEST(VerboseLevel, AcceptsZeroToTwoAndKeepsLevelOnRefusal) {
    SeamGuard guard;
    for (uint8_t level : {0, 1, 2}) {
        EXPECT_EQ(IccSetVerboseLevel(level), IccLibSuccess);
        EXPECT_EQ(icc::traceLevel(), level);
    }
    // The loop above ended on level 2, so that is the level both refused calls must leave in
    // place.
    for (uint8_t level : {3, 255}) {
        EXPECT_EQ(IccSetVerboseLevel(level), IccLibError);
        EXPECT_EQ(icc::traceLevel(), 2) << "a refused level leaves the previous one";
    }
}

}  // namespace
