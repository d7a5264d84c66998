// IccHeciGetRecordCmd and IccHeciWriteUOBRecordCmd over the stub pipe and the
// device path: records moved as length-prefixed blocks, the empty record,
// the caller's capacity, the request limit and the write's 16-bit result.
#include <gtest/gtest.h>

#include "command_harness.h"

using namespace icctest;

namespace {

// No reply in these tests carries 0xBEEF as its 16-bit result, so finding it after a call means
// the call left the variable alone, while 0 means it stored a zero.
constexpr uint16_t kUntouched16 = 0xBEEF;

using RecordCommands = CommandTest;

// A block of `length` bytes in all whose leading word carries `high` in bits
// 11-31; lengths below 4 give only the first bytes of the leading word.
Bytes block(uint32_t length, uint32_t high = 0) {
    // The shift binds tighter than the or, so high lands above the 11 length bits: block(12,
    // 0x1FFFFF) starts with the word 0xFFFFF80C. A length of 2048 or more would spill into bit 11
    // and give a wrong leading word.
    Bytes b = le32(high << 11 | length);
    // The step of 3 makes neighbouring bytes differ (byte 4 is 13, byte 5 is 16), so a copy
    // shifted by one byte fails the comparison.
    for (uint32_t i = 4; i < length; ++i) b.push_back(static_cast<uint8_t>(i * 3 + 1));
    // Below 4 the loop adds nothing and this cuts the leading word itself, so block(0) is empty.
    // From 4 upward the size is already right.
    b.resize(length);
    return b;
}

// ---- IccHeciGetRecordCmd ---------------------------------------------------

struct GetRecordCase {
    const char* name;
    uint32_t capacity;
    Reply reply;
    // The library's own verdict on the exchange, kept apart from the status inside the response: a
    // refusal with status 9 is still IccLibSuccess, with 9 in icc.
    IccLibStatus expected;
    // kUntouched32 marks a call that must give up before handing out the response's status. A 0
    // beside a failure means the status was handed out first and the record rejected afterwards.
    uint32_t icc;
    Bytes written;  // what record must begin with; the rest keeps its fill
};

TEST_F(RecordCommands, GetRecordResponses) {
    const GetRecordCase cases[] = {
        {"record", 64, answer(iccMessage(8, 0, block(12))), IccLibSuccess, 0, block(12)},
        {"high_bits_of_leading_word_kept", 64, answer(iccMessage(8, 0, block(12, 0x1FFFFF))),
         IccLibSuccess, 0, block(12, 0x1FFFFF)},
        {"capacity_equal_to_length", 12, answer(iccMessage(8, 0, block(12))), IccLibSuccess, 0,
         block(12)},
        {"capacity_one_short", 11, answer(iccMessage(8, 0, block(12))), IccLibBufferTooSmall, 0,
         {}},
        {"response_longer_than_record", 64, answer(sized(iccMessage(8, 0, block(12)), 33)),
         IccLibInvalidResponseSize, 0, {}},
        {"response_shorter_than_record", 64, answer(sized(iccMessage(8, 0, block(12)), 31)),
         IccLibInvalidResponseSize, 0, {}},
        {"largest_response", 2048, answer(iccMessage(8, 0, block(2028))), IccLibSuccess, 0,
         block(2028)},
        {"empty_record", 64, answer(iccMessage(8, 0)), IccLibSuccess, 0, Bytes(4, 0)},
        {"empty_record_capacity_4", 4, answer(iccMessage(8, 0)), IccLibSuccess, 0, Bytes(4, 0)},
        {"empty_record_capacity_3", 3, answer(iccMessage(8, 0)), IccLibBufferTooSmall, 0, {}},
        {"empty_record_capacity_0", 0, answer(iccMessage(8, 0)), IccLibBufferTooSmall, 0, {}},
        // The leading word of these ends past the bytes received: 23 bytes
        // whose received part says 3 would match only with a guess at byte 23.
        {"leading_word_cut_1", 64, answer(iccMessage(8, 0, hex("01"))), IccLibInvalidResponseSize,
         0, {}},
        {"leading_word_cut_2", 64, answer(iccMessage(8, 0, hex("02 00"))),
         IccLibInvalidResponseSize, 0, {}},
        {"leading_word_cut_3", 64, answer(iccMessage(8, 0, hex("03 00 00"))),
         IccLibInvalidResponseSize, 0, {}},
        {"refusal_header_only", 64, answer(iccMessage(8, 9)), IccLibSuccess, 9, {}},
        {"refusal_with_record", 64, answer(iccMessage(8, 9, block(12))), IccLibSuccess, 9, {}},
        {"shorter_than_header", 64, answer(sized(iccMessage(8, 0), 19)), IccLibInvalidResponseSize,
         kUntouched32, {}},
        {"other_command", 64, answer(iccMessage(11, 0, block(12))), IccLibResponseMismatch,
         kUntouched32, {}},
        {"larger_than_buffer", 4096, answer(iccMessage(8, 0, block(2029))),
         IccLibInvalidResponseSize, kUntouched32, {}},
        {"peer_hangs_up", 64, hangUp(), IccLibReceiveError, kUntouched32, {}},
    };
    for (Path path : kBothPaths) {
        for (const GetRecordCase& c : cases) {
            SCOPED_TRACE(std::string(pathName(path)) + ": " + c.name);
            uint32_t icc = kUntouched32;
            // The buffer holds exactly the capacity stated (at least a byte).
            Bytes record(c.capacity > 0 ? c.capacity : 1, kUntouched8);
            CallOutcome r = callOver(path, {c.reply}, [&](BOOLEAN useStub, HANDLE h) {
                return IccHeciGetRecordCmd(useStub, h, 2000, 0, kIgnoredVersion, kIgnoredCommand,
                                           kIgnoredLength, 0xA1, 0x5B, record.data(), c.capacity,
                                           &icc);
            }, c.capacity);
            EXPECT_EQ(r.status, c.expected);
            ASSERT_EQ(r.sent.size(), 1u);
            EXPECT_EQ(toHex(r.sent[0]), toHex(iccMessage(8, 0, hex("a1 5b 00 00"))));
            EXPECT_EQ(icc, c.icc);
            Bytes expected = c.written;
            expected.resize(record.size(), kUntouched8);
            EXPECT_EQ(toHex(record), toHex(expected));
        }
    }
}

// Both pointers are required, and the check comes before any traffic. With the override on, the
// response is matched against the overriding command instead of 8.
TEST_F(RecordCommands, GetRecordNullPointersAndOverride) {
    for (int nullAt = 0; nullAt < 2; ++nullAt) {
        SCOPED_TRACE(nullAt);
        uint32_t icc = kUntouched32;
        Bytes record(16, kUntouched8);
        CallOutcome r = callOver(Path::Stub, {answer(iccMessage(8, 0, block(12)))},
                                 [&](BOOLEAN useStub, HANDLE h) {
                                     return IccHeciGetRecordCmd(
                                         useStub, h, 2000, 0, 0, 0, 0, 1, 2,
                                         nullAt == 0 ? nullptr : record.data(), 16,
                                         nullAt == 1 ? nullptr : &icc);
                                 });
        EXPECT_EQ(r.status, IccLibNullParameter);
        EXPECT_TRUE(r.sent.empty());
        // The pointer that was valid must not have been written through either.
        EXPECT_EQ(icc, kUntouched32);
        EXPECT_EQ(record, Bytes(16, kUntouched8));
    }
    // The request goes out as command 11, so an echo of 11 is accepted and 8, the command's usual
    // number, is a mismatch.
    for (uint32_t echo : {8u, 11u}) {
        SCOPED_TRACE(echo);
        uint32_t icc = kUntouched32;
        Bytes record(16, kUntouched8);
        CallOutcome r = callOver(Path::Stub, {answer(iccMessage(echo, 0, block(12)))},
                                 [&](BOOLEAN useStub, HANDLE h) {
                                     return IccHeciGetRecordCmd(useStub, h, 2000, 1, 0x00030000,
                                                                11, 0x400, 1, 2, record.data(), 16,
                                                                &icc);
                                 });
        ASSERT_EQ(r.sent.size(), 1u);
        // The override values are expected exactly as given: the length stays 0x400 although only
        // four body bytes follow.
        EXPECT_EQ(toHex(r.sent[0]),
                  toHex(overriddenMessage(0x00030000, 11, 0x400, hex("01 02 00 00"))));
        EXPECT_EQ(r.status, echo == 11 ? IccLibSuccess : IccLibResponseMismatch);
    }
}

// ---- IccHeciWriteUOBRecordCmd ---------------------------------------------

struct WriteRecordCase {
    const char* name;
    Bytes record;  // the caller's buffer holds exactly these bytes
    Reply reply;
    IccLibStatus expected;
    // False for blocks that are refused on their length before anything reaches the peer.
    bool sent;
    uint32_t icc;
    // 0 and kUntouched16 mean different failures: 0 is stored once a response has arrived but is
    // rejected, while the fill stays when nothing was sent or received.
    uint16_t writeResult;
};

// Unlike the get command, this one demands a 24-byte response whatever the status, so a
// header-only refusal is a size error and its status 6 is not handed out. A refusal of the right
// size delivers both its status and its result.
TEST_F(RecordCommands, WriteUobRecordRequestAndResponses) {
    // The result is the first two body bytes in little-endian order, 0x1234 here. The ff ff behind
    // it must not leak into the value.
    const Bytes result = hex("34 12 ff ff");
    // The request is the 20-byte header, four zero bytes and the block, so 2024 bytes of block
    // fill the 2048-byte limit and 2025 exceed it. In 0xFFFFFFFF the low 11 bits give 2047, the
    // longest length the leading word can state. The refused cases supply just that word, since
    // the decision must rest on it alone.
    const WriteRecordCase cases[] = {
        {"record", block(12), answer(iccMessage(11, 0, result)), IccLibSuccess, true, 0, 0x1234},
        {"high_bits_of_leading_word_sent", block(12, 0x1FFFFF), answer(iccMessage(11, 0, result)),
         IccLibSuccess, true, 0, 0x1234},
        {"refusal_with_result", block(8), answer(iccMessage(11, 6, hex("cd ab 00 00"))),
         IccLibSuccess, true, 6, 0xABCD},
        {"empty_block", block(0), answer(iccMessage(11, 0, result)), IccLibSuccess, true, 0,
         0x1234},
        {"block_at_request_limit", block(2024), answer(iccMessage(11, 0, result)), IccLibSuccess,
         true, 0, 0x1234},
        {"block_past_request_limit", le32(2025), answer(iccMessage(11, 0, result)),
         IccLibBufferTooSmall, false, kUntouched32, kUntouched16},
        {"longest_block_length", le32(0xFFFFFFFF), answer(iccMessage(11, 0, result)),
         IccLibBufferTooSmall, false, kUntouched32, kUntouched16},
        {"header_only_refusal", block(8), answer(iccMessage(11, 6)), IccLibInvalidResponseSize,
         true, kUntouched32, 0},
        {"longer_response", block(8), answer(iccMessage(11, 0, cat({result, result}))),
         IccLibInvalidResponseSize, true, kUntouched32, 0},
        {"other_command", block(8), answer(iccMessage(8, 0, result)), IccLibResponseMismatch, true,
         kUntouched32, 0},
        {"peer_hangs_up", block(8), hangUp(), IccLibReceiveError, true, kUntouched32,
         kUntouched16},
    };
    for (Path path : kBothPaths) {
        for (const WriteRecordCase& c : cases) {
            SCOPED_TRACE(std::string(pathName(path)) + ": " + c.name);
            uint32_t icc = kUntouched32;
            uint16_t writeResult = kUntouched16;
            Bytes record = c.record;
            // For block(0) this adds four zero bytes, which read as a length of 0. c.record itself
            // stays empty, and the expected request is built from it, so no block bytes may be
            // sent.
            if (record.size() < 4) record.resize(4);  // the leading word is always readable
            CallOutcome r = callOver(path, {c.reply}, [&](BOOLEAN useStub, HANDLE h) {
                return IccHeciWriteUOBRecordCmd(useStub, h, 2000, 0, kIgnoredVersion,
                                                kIgnoredCommand, kIgnoredLength, record.data(),
                                                &writeResult, &icc);
            });
            EXPECT_EQ(r.status, c.expected);
            if (c.sent) {
                ASSERT_EQ(r.sent.size(), 1u);
                EXPECT_EQ(toHex(r.sent[0]), toHex(iccMessage(11, 0, cat({Bytes(4, 0), c.record}))));
            } else {
                EXPECT_TRUE(r.sent.empty());
            }
            EXPECT_EQ(icc, c.icc);
            EXPECT_EQ(writeResult, c.writeResult);
        }
    }
}

// Three pointers are required here, and one missing pointer must stop the call before it sends
// anything or writes through the other two.
TEST_F(RecordCommands, WriteUobRecordNullPointers) {
    Bytes record = block(8);
    uint32_t icc = kUntouched32;
    uint16_t writeResult = kUntouched16;
    CallOutcome r;
    for (int nullAt = 0; nullAt < 3; ++nullAt) {
        SCOPED_TRACE(nullAt);
        // Both outputs are refilled on every pass, so a value written in one pass cannot be
        // mistaken for one written in the next.
        icc = kUntouched32;
        writeResult = kUntouched16;
        r = callOver(Path::Stub, {answer(iccMessage(11, 0, Bytes(4, 0)))},
                     [&](BOOLEAN useStub, HANDLE h) {
                         return IccHeciWriteUOBRecordCmd(
                             useStub, h, 2000, 0, 0, 0, 0, nullAt == 0 ? nullptr : record.data(),
                             nullAt == 1 ? nullptr : &writeResult, nullAt == 2 ? nullptr : &icc);
                     });
        EXPECT_EQ(r.status, IccLibNullParameter);
        EXPECT_TRUE(r.sent.empty());
        EXPECT_EQ(icc, kUntouched32);
        EXPECT_EQ(writeResult, kUntouched16);
    }
}

// The write goes out under the get command's number 8, so 8 is the echo that must be accepted and
// 11 the one refused.
TEST_F(RecordCommands, WriteUobRecordHeaderOverride) {
    Bytes record = block(8);
    for (uint32_t echo : {11u, 8u}) {
        SCOPED_TRACE(echo);
        uint32_t icc = kUntouched32;
        uint16_t writeResult = kUntouched16;
        CallOutcome r = callOver(Path::Stub, {answer(iccMessage(echo, 1, hex("02 00 00 00")))},
                                 [&](BOOLEAN useStub, HANDLE h) {
                                     return IccHeciWriteUOBRecordCmd(useStub, h, 2000, 1, 5, 8, 1,
                                                                     record.data(), &writeResult,
                                                                     &icc);
                                 });
        ASSERT_EQ(r.sent.size(), 1u);
        EXPECT_EQ(toHex(r.sent[0]), toHex(overriddenMessage(5, 8, 1, cat({Bytes(4, 0), record}))));
        EXPECT_EQ(r.status, echo == 8 ? IccLibSuccess : IccLibResponseMismatch);
        EXPECT_EQ(icc, echo == 8 ? 1u : kUntouched32);
        // After the mismatch the result is 0 and not the 2 in the response, while icc above keeps
        // its fill: the two outputs behave differently on a rejected response.
        EXPECT_EQ(writeResult, echo == 8 ? 2 : 0);
    }
}

}  // namespace
