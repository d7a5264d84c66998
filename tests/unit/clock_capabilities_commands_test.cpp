// IccHeciGetClockCapabilitiesCmd and IccHeciGetClockRangeDefinitionRecordCmd
// over the stub pipe and the device path, and the fixed 5000 ms limit that
// the range command hands to the exchange.
#include <gtest/gtest.h>

#include <vector>

#include "command_harness.h"

using namespace icctest;
using namespace icc::sys;

namespace {

using ClockCapabilityCommands = CommandTest;

// ---- IccHeciGetClockCapabilitiesCmd --------------------------------------

struct CapabilitiesOut {
    // Every output starts at a marker value, so a test can tell a field the command left alone
    // from one it set to zero.
    uint32_t pair = kUntouched32;
    uint8_t bits = kUntouched8;
    uint32_t word = kUntouched32;
    uint32_t icc = kUntouched32;
};

struct CapabilitiesCase {
    const char* name;
    Reply reply;
    IccLibStatus expected;
    // kUntouched32 in the rows where the command gives up before it hands out a status: a reply
    // cut inside the header, the wrong command, or a peer that hangs up.
    uint32_t icc;
    // When false, the three values after it are ignored and the outputs must still hold their
    // markers.
    bool written;
    uint32_t pair;
    uint8_t bits;
    uint32_t word;
};

TEST_F(ClockCapabilityCommands, CapabilitiesResponses) {
    // The first four bytes read low byte first give 0x56781234, the low two bits of ff give 3, and
    // 01 02 03 04 gives 0x04030201. The bytes ee dd cc reach no output. With the 20-byte header
    // the full reply is 32 bytes, so the rows with 31 and 33 are one off on either side.
    const Bytes body = hex("34 12 78 56 ff ee dd cc 01 02 03 04");
    // A non-zero status in the reply is no library error: the call returns IccLibSuccess, hands
    // out the status and leaves the values alone, with or without a body. The exact length matters
    // only with status 0, where a bare header is IccLibInvalidResponseSize although the status 0
    // has already been written.
    const CapabilitiesCase cases[] = {
        {"values", answer(iccMessage(6, 0, body)), IccLibSuccess, 0, true, 0x56781234, 3,
         0x04030201},
        {"only_bits_0_1_of_byte_24",
         answer(iccMessage(6, 0, hex("00 00 ff ff fe ff ff ff 00 00 00 80"))), IccLibSuccess, 0,
         true, 0xFFFF0000, 2, 0x80000000},
        // Every value of the two-bit field, under the bits that are no field's.
        {"bits_0", answer(iccMessage(6, 0, hex("00 00 00 00 fc 00 00 00 00 00 00 00"))),
         IccLibSuccess, 0, true, 0, 0, 0},
        {"bits_1", answer(iccMessage(6, 0, hex("00 00 00 00 fd 00 00 00 00 00 00 00"))),
         IccLibSuccess, 0, true, 0, 1, 0},
        {"bits_2", answer(iccMessage(6, 0, hex("00 00 00 00 02 ff ff ff 00 00 00 00"))),
         IccLibSuccess, 0, true, 0, 2, 0},
        {"bits_3", answer(iccMessage(6, 0, hex("00 00 00 00 ff ff ff ff 00 00 00 00"))),
         IccLibSuccess, 0, true, 0, 3, 0},
        {"refusal_header_only", answer(iccMessage(6, 4)), IccLibSuccess, 4, false, 0, 0, 0},
        {"refusal_with_body", answer(iccMessage(6, 4, body)), IccLibSuccess, 4, false, 0, 0, 0},
        {"status_zero_header_only", answer(iccMessage(6, 0)), IccLibInvalidResponseSize, 0, false,
         0, 0, 0},
        {"one_byte_more", answer(sized(iccMessage(6, 0, body), 33)), IccLibInvalidResponseSize, 0,
         false, 0, 0, 0},
        {"one_byte_less", answer(sized(iccMessage(6, 0, body), 31)), IccLibInvalidResponseSize, 0,
         false, 0, 0, 0},
        {"shorter_than_header", answer(sized(iccMessage(6, 0), 19)), IccLibInvalidResponseSize,
         kUntouched32, false, 0, 0, 0},
        {"other_command", answer(iccMessage(7, 0, body)), IccLibResponseMismatch, kUntouched32,
         false, 0, 0, 0},
        {"peer_hangs_up", hangUp(), IccLibReceiveError, kUntouched32, false, 0, 0, 0},
    };
    // The same table runs over both transports, so the results may not depend on how the reply
    // arrived.
    for (Path path : kBothPaths) {
        for (const CapabilitiesCase& c : cases) {
            SCOPED_TRACE(std::string(pathName(path)) + ": " + c.name);
            CapabilitiesOut out;
            CallOutcome r = callOver(path, {c.reply}, [&](BOOLEAN useStub, HANDLE h) {
                // The flags argument before the three kIgnored values is 0, so those must not
                // reach the wire. The check on r.sent confirms it by expecting the plain header of
                // command 6.
                return IccHeciGetClockCapabilitiesCmd(useStub, h, 2000, 0, kIgnoredVersion,
                                                      kIgnoredCommand, kIgnoredLength, &out.pair,
                                                      &out.bits, &out.word, &out.icc);
            });
            EXPECT_EQ(r.status, c.expected);
            ASSERT_EQ(r.sent.size(), 1u);
            EXPECT_EQ(toHex(r.sent[0]), toHex(iccMessage(6, 0)));
            EXPECT_EQ(out.icc, c.icc);
            EXPECT_EQ(out.pair, c.written ? c.pair : kUntouched32);
            EXPECT_EQ(out.bits, c.written ? c.bits : kUntouched8);
            EXPECT_EQ(out.word, c.written ? c.word : kUntouched32);
        }
    }
}

// The first loop passes null for one output at a time and expects a refusal before anything is
// sent. The second sets the override flags and checks that the caller's header fields go out and
// that the reply is matched against them.
TEST_F(ClockCapabilityCommands, CapabilitiesNullPointersAndOverride) {
    for (int nullAt = 0; nullAt < 4; ++nullAt) {
        SCOPED_TRACE(nullAt);
        CapabilitiesOut out;
        CallOutcome r = callOver(Path::Stub, {answer(iccMessage(6, 0, Bytes(12, 0)))},
                                 [&](BOOLEAN useStub, HANDLE h) {
                                     return IccHeciGetClockCapabilitiesCmd(
                                         useStub, h, 2000, 0, 0, 0, 0,
                                         nullAt == 0 ? nullptr : &out.pair,
                                         nullAt == 1 ? nullptr : &out.bits,
                                         nullAt == 2 ? nullptr : &out.word,
                                         nullAt == 3 ? nullptr : &out.icc);
                                 });
        EXPECT_EQ(r.status, IccLibNullParameter);
        // A valid answer was ready, so the empty list shows that the pointers are checked before
        // the exchange and not after it.
        EXPECT_TRUE(r.sent.empty());
        EXPECT_EQ(out.pair, kUntouched32);
        EXPECT_EQ(out.bits, kUntouched8);
        EXPECT_EQ(out.word, kUntouched32);
        EXPECT_EQ(out.icc, kUntouched32);
    }
    // With the command overridden to 0x1006, the reply has to echo 0x1006. An echo of 6, the
    // command's usual number, is now a mismatch.
    for (uint32_t echo : {6u, 0x1006u}) {
        SCOPED_TRACE(echo);
        CapabilitiesOut out;
        CallOutcome r = callOver(Path::Stub, {answer(iccMessage(echo, 0, Bytes(12, 1)))},
                                 [&](BOOLEAN useStub, HANDLE h) {
                                     return IccHeciGetClockCapabilitiesCmd(
                                         useStub, h, 2000, 0x80, 0, 0x1006, 12, &out.pair,
                                         &out.bits, &out.word, &out.icc);
                                 });
        ASSERT_EQ(r.sent.size(), 1u);
        // The length field carries the caller's 12 although no body follows: an overridden length
        // is sent as given and not corrected.
        EXPECT_EQ(toHex(r.sent[0]), toHex(overriddenMessage(0, 0x1006, 12, {})));
        EXPECT_EQ(r.status, echo == 0x1006 ? IccLibSuccess : IccLibResponseMismatch);
        // The body is twelve bytes of 1, so the last four read as 0x01010101. After the mismatch
        // the marker remains.
        EXPECT_EQ(out.word, echo == 0x1006 ? 0x01010101u : kUntouched32);
    }
}

// ---- IccHeciGetClockRangeDefinitionRecordCmd -----------------------------

Bytes rangeRecord() {
    Bytes r(IccRangeDefinitionRecordSize);
    // Each byte differs from its neighbours, so a shifted or reordered copy would show. The record
    // is 64 bytes long, which makes the values run from 0x80 to 0xBF without wrapping.
    for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<uint8_t>(0x80 + i);
    return r;
}

struct RangeCase {
    const char* name;
    // The two selectors, sent as the first two of four body bytes with zeros after them: 1 and 2
    // go out as 01 02 00 00. The row with 0xFF and 0x00 shows that they are not checked against a
    // range.
    uint8_t first, second;
    Reply reply;
    IccLibStatus expected;
    uint32_t icc;
    bool written;
};

// A full reply is the 20-byte header and the 64-byte record, 84 bytes in all, so 83 and 85 are
// refused. As with the capabilities, a non-zero status counts as IccLibSuccess and leaves the
// record unwritten.
TEST_F(ClockCapabilityCommands, RangeRecordRequestAndResponses) {
    const RangeCase cases[] = {
        {"record", 0x01, 0x02, answer(iccMessage(7, 0, rangeRecord())), IccLibSuccess, 0, true},
        {"selectors_any_value", 0xFF, 0x00, answer(iccMessage(7, 0, rangeRecord())), IccLibSuccess,
         0, true},
        {"one_byte_less", 1, 2, answer(sized(iccMessage(7, 0, rangeRecord()), 83)),
         IccLibInvalidResponseSize, 0, false},
        {"one_byte_more", 1, 2, answer(sized(iccMessage(7, 0, rangeRecord()), 85)),
         IccLibInvalidResponseSize, 0, false},
        {"refusal_header_only", 1, 2, answer(iccMessage(7, 2)), IccLibSuccess, 2, false},
        {"refusal_with_record", 1, 2, answer(iccMessage(7, 2, rangeRecord())), IccLibSuccess, 2,
         false},
        {"status_zero_header_only", 1, 2, answer(iccMessage(7, 0)), IccLibInvalidResponseSize, 0,
         false},
        {"shorter_than_header", 1, 2, answer(sized(iccMessage(7, 0), 19)),
         IccLibInvalidResponseSize, kUntouched32, false},
        {"other_command", 1, 2, answer(iccMessage(6, 0, rangeRecord())), IccLibResponseMismatch,
         kUntouched32, false},
        {"peer_hangs_up", 1, 2, hangUp(), IccLibReceiveError, kUntouched32, false},
    };
    for (Path path : kBothPaths) {
        for (const RangeCase& c : cases) {
            SCOPED_TRACE(std::string(pathName(path)) + ": " + c.name);
            uint32_t icc = kUntouched32;
            // Four bytes longer than a record. The extra ones must keep their marker, which
            // catches a copy that runs past the end.
            Bytes record(IccRangeDefinitionRecordSize + 4, kUntouched8);
            CallOutcome r = callOver(path, {c.reply}, [&](BOOLEAN useStub, HANDLE h) {
                return IccHeciGetClockRangeDefinitionRecordCmd(
                    useStub, h, 2000, 0, kIgnoredVersion, kIgnoredCommand, kIgnoredLength,
                    c.first, c.second, record.data(), &icc);
            });
            EXPECT_EQ(r.status, c.expected);
            ASSERT_EQ(r.sent.size(), 1u);
            EXPECT_EQ(toHex(r.sent[0]), toHex(iccMessage(7, 0, {c.first, c.second, 0, 0})));
            EXPECT_EQ(icc, c.icc);
            // Starts as the record or as nothing and is then filled up with markers to the
            // buffer's length. One comparison thus covers the copied bytes, the guard bytes and
            // the case where nothing may be written.
            Bytes expected = c.written ? rangeRecord() : Bytes();
            expected.resize(record.size(), kUntouched8);
            EXPECT_EQ(toHex(record), toHex(expected));
        }
    }
}

TEST_F(ClockCapabilityCommands, RangeRecordNullPointersAndOverride) {
    for (int nullAt = 0; nullAt < 2; ++nullAt) {
        SCOPED_TRACE(nullAt);
        uint32_t icc = kUntouched32;
        Bytes record(IccRangeDefinitionRecordSize, kUntouched8);
        CallOutcome r = callOver(Path::Stub, {answer(iccMessage(7, 0, rangeRecord()))},
                                 [&](BOOLEAN useStub, HANDLE h) {
                                     return IccHeciGetClockRangeDefinitionRecordCmd(
                                         useStub, h, 2000, 0, 0, 0, 0, 1, 2,
                                         nullAt == 0 ? nullptr : record.data(),
                                         nullAt == 1 ? nullptr : &icc);
                                 });
        EXPECT_EQ(r.status, IccLibNullParameter);
        EXPECT_TRUE(r.sent.empty());
        EXPECT_EQ(icc, kUntouched32);
        EXPECT_EQ(record, Bytes(IccRangeDefinitionRecordSize, kUntouched8));
    }
    // Command 8 replaces 7 in the request, so the reply that echoes 7 is the one refused.
    for (uint32_t echo : {7u, 8u}) {
        SCOPED_TRACE(echo);
        uint32_t icc = kUntouched32;
        Bytes record(IccRangeDefinitionRecordSize, kUntouched8);
        CallOutcome r = callOver(Path::Stub, {answer(iccMessage(echo, 0, rangeRecord()))},
                                 [&](BOOLEAN useStub, HANDLE h) {
                                     return IccHeciGetClockRangeDefinitionRecordCmd(
                                         useStub, h, 2000, 1, 0xFFFFFFFF, 8, 0, 3, 4,
                                         record.data(), &icc);
                                 });
        ASSERT_EQ(r.sent.size(), 1u);
        // The length field says 0 as the caller asked, yet the four body bytes 03 04 00 00 are
        // still sent: the override changes the header and not what follows it.
        EXPECT_EQ(toHex(r.sent[0]), toHex(overriddenMessage(0xFFFFFFFF, 8, 0, hex("03 04 00 00"))));
        EXPECT_EQ(r.status, echo == 8 ? IccLibSuccess : IccLibResponseMismatch);
    }
}

// ---- Time limits handed to the exchange ----------------------------------

std::vector<DWORD> waitLimits;

DWORD ICC_WINAPI recordingWait(HANDLE event, DWORD timeoutMs) {
    waitLimits.push_back(timeoutMs);
    // Goes to defaultCalls() because the entry in calls() is this very function while it is
    // installed, and calling that would recurse without end.
    return defaultCalls().WaitForSingleObject(event, timeoutMs);
}

// The device exchange waits twice, for the write and for the read, each with
// the limit it was given.
TEST_F(ClockCapabilityCommands, RangeRecordAlwaysWaits5000Ms) {
    // Zero would time out at once and 0xFFFFFFFF is INFINITE. Whatever the caller passes, both
    // waits must still come out as 5000.
    for (uint32_t timeoutMs : {0u, 1u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(timeoutMs);
        uint32_t icc = kUntouched32;
        uint8_t record[IccRangeDefinitionRecordSize];
        std::vector<DWORD> seen;
        CallOutcome r = callOver(Path::Device, {answer(iccMessage(7, 0, rangeRecord()))},
                                 [&](BOOLEAN useStub, HANDLE h) {
                                     // Clearing and installing happen inside the callback, right
                                     // around the command, so waits made by callOver before or
                                     // after it are not counted.
                                     waitLimits.clear();
                                     calls().WaitForSingleObject = recordingWait;
                                     IccLibStatus st = IccHeciGetClockRangeDefinitionRecordCmd(
                                         useStub, h, timeoutMs, 0, 0, 0, 0, 1, 2, record, &icc);
                                     calls().WaitForSingleObject =
                                         defaultCalls().WaitForSingleObject;
                                     // Copied before the callback returns, so the list no longer
                                     // depends on the shared vector.
                                     seen = waitLimits;
                                     return st;
                                 });
        EXPECT_EQ(r.status, IccLibSuccess);
        EXPECT_EQ(seen, (std::vector<DWORD>{5000, 5000}));
    }
}

// The counterpart of the test above: this command hands on the caller's limit, so 1234 has to
// appear for the write and again for the read.
TEST_F(ClockCapabilityCommands, CapabilitiesPassTheCallersLimit) {
    CapabilitiesOut out;
    std::vector<DWORD> seen;
    CallOutcome r = callOver(Path::Device, {answer(iccMessage(6, 0, Bytes(12, 0)))},
                             [&](BOOLEAN useStub, HANDLE h) {
                                 waitLimits.clear();
                                 calls().WaitForSingleObject = recordingWait;
                                 IccLibStatus st = IccHeciGetClockCapabilitiesCmd(
                                     useStub, h, 1234, 0, 0, 0, 0, &out.pair, &out.bits, &out.word,
                                     &out.icc);
                                 calls().WaitForSingleObject = defaultCalls().WaitForSingleObject;
                                 seen = waitLimits;
                                 return st;
                             });
    EXPECT_EQ(r.status, IccLibSuccess);
    EXPECT_EQ(seen, (std::vector<DWORD>{1234, 1234}));
}

}  // namespace
