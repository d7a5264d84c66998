// IccHeciReadRegistersCmd and IccHeciWriteRegistersCmd over the stub pipe and
// the device path: register blocks moved as length-prefixed blocks, the
// caller's capacity, the request limit, the write's 16-bit result and its
// no-response flag.
#include <gtest/gtest.h>

#include <algorithm>

#include "command_harness.h"
#include "faults.h"

using namespace icctest;
using namespace icc::sys;

namespace {

constexpr uint16_t kUntouched16 = 0xBEEF;

using RegisterCommands = CommandTest;

// A block of `length` bytes in all (at least its leading word), its leading
// word carrying `high` in bits 11-31, its other bytes starting from `seed`.
Bytes block(uint32_t length, uint32_t high = 0, uint8_t seed = 1) {
    // For example, block(12, 0x1FFFFF) starts with the word 0xFFFFF80C, of which the low 11 bits
    // are the length 12. Lengths from 2048 up would run into the high bits.
    Bytes b = le32(high << 11 | length);
    // Another seed shifts every byte after the leading word: byte 4 is 0x15 with seed 1 and 0x54
    // with seed 0x40. That is how the tests tell a returned block from the one sent.
    for (uint32_t i = 4; i < length; ++i) b.push_back(static_cast<uint8_t>(seed + i * 5));
    return b;
}

// A read response: the header, four bytes the library does not read, the block.
Bytes readResponse(uint32_t status, const Bytes& body, uint32_t command = 9) {
    // The block starts at byte 24. Code that looked for it at byte 20 would take 0x44556677 as the
    // leading word and read a length of 1655, so the filler exposes a wrong offset.
    return iccMessage(command, status, cat({hex("77 66 55 44"), body}));
}

// ---- IccHeciReadRegistersCmd ----------------------------------------------

struct ReadCase {
    const char* name;
    uint32_t capacity;
    Reply reply;
    IccLibStatus expected;
    // The status is stored before the block is checked, so size and capacity errors can stand
    // beside a 0 here. kUntouched32 is for responses rejected earlier, or not received.
    uint32_t icc;
    // When false, the buffer must still hold the block that was sent, since the same memory serves
    // as input and output.
    bool written;
    Bytes returned;
};

TEST_F(RegisterCommands, ReadRegistersResponses) {
    const Bytes back = block(12, 0x1FFFFF, 0x40);
    const ReadCase cases[] = {
        {"block_returned", 64, answer(readResponse(0, back)), IccLibSuccess, 0, true, back},
        {"capacity_equal_to_length", 12, answer(readResponse(0, back)), IccLibSuccess, 0, true,
         back},
        {"capacity_one_short", 11, answer(readResponse(0, back)), IccLibBufferTooSmall, 0, false,
         {}},
        {"response_longer_than_block", 64, answer(sized(readResponse(0, back), 37)),
         IccLibInvalidResponseSize, 0, false, {}},
        {"largest_response", 2048, answer(readResponse(0, block(2024))), IccLibSuccess, 0, true,
         block(2024)},
        {"refusal_header_only", 64, answer(iccMessage(9, 3)), IccLibSuccess, 3, false, {}},
        {"refusal_with_block", 64, answer(readResponse(3, back)), IccLibSuccess, 3, false, {}},
        {"status_zero_header_only", 64, answer(iccMessage(9, 0)), IccLibInvalidResponseSize, 0,
         false, {}},
        // These end inside the block's leading word: 27 bytes whose received
        // part says 3 would match only with a guess at byte 27.
        {"leading_word_missing", 64, answer(readResponse(0, {})), IccLibInvalidResponseSize, 0,
         false, {}},
        {"leading_word_cut_3", 64, answer(readResponse(0, hex("03 00 00"))),
         IccLibInvalidResponseSize, 0, false, {}},
        {"shorter_than_header", 64, answer(sized(iccMessage(9, 0), 19)), IccLibInvalidResponseSize,
         kUntouched32, false, {}},
        {"other_command", 64, answer(readResponse(0, back, 10)), IccLibResponseMismatch,
         kUntouched32, false, {}},
        {"peer_hangs_up", 64, hangUp(), IccLibReceiveError, kUntouched32, false, {}},
    };
    const Bytes sentBlock = block(8);
    for (Path path : kBothPaths) {
        for (const ReadCase& c : cases) {
            SCOPED_TRACE(std::string(pathName(path)) + ": " + c.name);
            uint32_t icc = kUntouched32;
            // The caller's buffer: the block to send, then fill, capacity bytes in all.
            Bytes buffer = sentBlock;
            buffer.resize(std::max<size_t>(c.capacity, sentBlock.size()), kUntouched8);
            const Bytes before = buffer;
            CallOutcome r = callOver(path, {c.reply}, [&](BOOLEAN useStub, HANDLE h) {
                return IccHeciReadRegistersCmd(useStub, h, 2000, 0, kIgnoredVersion,
                                               kIgnoredCommand, kIgnoredLength, buffer.data(),
                                               c.capacity, 0xC3, &icc);
            }, c.capacity);
            EXPECT_EQ(r.status, c.expected);
            ASSERT_EQ(r.sent.size(), 1u);
            EXPECT_EQ(toHex(r.sent[0]),
                      toHex(iccMessage(9, 0, cat({hex("c3 00 00 00"), sentBlock}))));
            EXPECT_EQ(icc, c.icc);
            Bytes expected = before;
            if (c.written) std::copy(c.returned.begin(), c.returned.end(), expected.begin());
            EXPECT_EQ(toHex(buffer), toHex(expected));
        }
    }
}

TEST_F(RegisterCommands, ReadRegistersRequestLimitNullPointersAndOverride) {
    struct {
        uint32_t length;
        // Header and four body bytes take 24, so 2024 gives exactly 2048 bytes and 2025 would give
        // 2049. Both lengths still fit in the 11 length bits.
        IccLibStatus expected;
    } limits[] = {{2024, IccLibSuccess}, {2025, IccLibBufferTooSmall}};
    for (const auto& c : limits) {
        SCOPED_TRACE(c.length);
        uint32_t icc = kUntouched32;
        // A refused block is not read past its leading word.
        Bytes buffer = c.expected == IccLibSuccess ? block(c.length) : le32(c.length);
        // The copy is needed because a successful call overwrites buffer with the block(4) of the
        // reply, after which it no longer shows what was sent.
        const Bytes sentBlock = buffer;
        CallOutcome r = callOver(Path::Stub, {answer(readResponse(0, block(4)))},
                                 [&](BOOLEAN useStub, HANDLE h) {
                                     return IccHeciReadRegistersCmd(useStub, h, 2000, 0, 0, 0, 0,
                                                                    buffer.data(), 4, 0, &icc);
                                 });
        EXPECT_EQ(r.status, c.expected);
        if (c.expected == IccLibSuccess) {
            ASSERT_EQ(r.sent.size(), 1u);
            EXPECT_EQ(toHex(r.sent[0]), toHex(iccMessage(9, 0, cat({Bytes(4, 0), sentBlock}))));
            EXPECT_EQ(r.sent[0].size(), 2048u);
        } else {
            EXPECT_TRUE(r.sent.empty());
            // The refusal comes before any exchange, so there is no status to store.
            EXPECT_EQ(icc, kUntouched32);
        }
    }

    Bytes buffer = block(8);
    for (int nullAt = 0; nullAt < 2; ++nullAt) {
        SCOPED_TRACE(nullAt);
        uint32_t icc = kUntouched32;
        CallOutcome r = callOver(Path::Stub, {answer(readResponse(0, block(8)))},
                                 [&](BOOLEAN useStub, HANDLE h) {
                                     return IccHeciReadRegistersCmd(
                                         useStub, h, 2000, 0, 0, 0, 0,
                                         nullAt == 0 ? nullptr : buffer.data(), 8, 0,
                                         nullAt == 1 ? nullptr : &icc);
                                 });
        EXPECT_EQ(r.status, IccLibNullParameter);
        EXPECT_TRUE(r.sent.empty());
        EXPECT_EQ(icc, kUntouched32);
    }

    // The request is sent as command 10, so the usual echo 9 must be refused.
    for (uint32_t echo : {9u, 10u}) {
        SCOPED_TRACE(echo);
        uint32_t icc = kUntouched32;
        // Restored on every pass, because an accepted response replaces the block that the next
        // request and comparison rely on.
        buffer = block(8);
        CallOutcome r = callOver(Path::Stub, {answer(readResponse(0, block(8, 0, 0x90), echo))},
                                 [&](BOOLEAN useStub, HANDLE h) {
                                     return IccHeciReadRegistersCmd(useStub, h, 2000, 1, 0, 10, 0,
                                                                    buffer.data(), 8, 0x01, &icc);
                                 });
        ASSERT_EQ(r.sent.size(), 1u);
        EXPECT_EQ(toHex(r.sent[0]),
                  toHex(overriddenMessage(0, 10, 0, cat({hex("01 00 00 00"), block(8)}))));
        EXPECT_EQ(r.status, echo == 10 ? IccLibSuccess : IccLibResponseMismatch);
        // Both blocks start with the same word, 8, so the four bytes after it decide: they come
        // from seed 0x90 if the response was taken and from seed 1 if it was not.
        EXPECT_EQ(buffer, echo == 10 ? block(8, 0, 0x90) : block(8));
    }
}

// ---- IccHeciWriteRegistersCmd ---------------------------------------------

struct WriteCase {
    const char* name;
    // The full 32-bit argument, of which just the low byte is sent: 0x101 goes out as 1 and 256 as
    // 0. The library decides what to do on the full value, so two arguments with the same byte can
    // behave differently.
    uint32_t noResponse;
    uint8_t flagsSent;  // request byte 22
    Reply reply;
    // Whether the call must try to read a response at all, which its status alone does not show.
    bool awaited;
    IccLibStatus expected;
    uint32_t icc;
    uint16_t writeResult;
};

// The value 1 exactly skips the wait. Other odd values, such as 3 and 0x101, wait for a response
// but ignore its content. Even values have it examined in full. Both unexamined outcomes report
// success with 14 in icc and 0 as the result.
TEST_F(RegisterCommands, WriteRegistersRequestAndResponses) {
    // The wrong command and a 60-byte length would each fail the checks, so a success with this
    // reply proves that it was not examined.
    const Reply junk = answer(iccMessage(3, 0, Bytes(40, 0)));
    const Bytes result = hex("ef be 00 00");
    // An examined response must be exactly 24 bytes even for a refusal, which is why 23, 25 and a
    // bare header fail. A rejected response sets the result to 0 and leaves icc alone, while a
    // failed receive leaves both alone.
    const WriteCase cases[] = {
        {"result", 0, 0, answer(iccMessage(10, 0, result)), true, IccLibSuccess, 0, 0xBEEF},
        {"refusal_with_result", 0, 0, answer(iccMessage(10, 7, hex("01 80 ff ff"))), true,
         IccLibSuccess, 7, 0x8001},
        {"no_response", 1, 1, silence(), false, IccLibSuccess, 14, 0},
        {"odd_3_awaited_not_examined", 3, 3, junk, true, IccLibSuccess, 14, 0},
        {"odd_0x101_awaited_not_examined", 0x101, 1, junk, true, IccLibSuccess, 14, 0},
        {"even_2_examined", 2, 2, answer(iccMessage(10, 0, result)), true, IccLibSuccess, 0,
         0xBEEF},
        {"even_256_examined", 256, 0, answer(iccMessage(10, 0, result)), true, IccLibSuccess, 0,
         0xBEEF},
        {"even_256_header_only", 256, 0, answer(iccMessage(10, 5)), true,
         IccLibInvalidResponseSize, kUntouched32, 0},
        {"header_only_refusal", 0, 0, answer(iccMessage(10, 5)), true, IccLibInvalidResponseSize,
         kUntouched32, 0},
        {"longer_response", 0, 0, answer(iccMessage(10, 0, cat({result, result}))), true,
         IccLibInvalidResponseSize, kUntouched32, 0},
        {"one_byte_more", 0, 0, answer(sized(iccMessage(10, 0, result), 25)), true,
         IccLibInvalidResponseSize, kUntouched32, 0},
        {"one_byte_less", 0, 0, answer(sized(iccMessage(10, 0, result), 23)), true,
         IccLibInvalidResponseSize, kUntouched32, 0},

        {"other_command", 0, 0, answer(iccMessage(9, 0, result)), true, IccLibResponseMismatch,
         kUntouched32, 0},
        {"peer_hangs_up", 0, 0, hangUp(), true, IccLibReceiveError, kUntouched32, kUntouched16},
    };
    // The leading word is 0x3808: 7 in the high bits and the length 8 below them. The high bits
    // must reach the peer unchanged.
    const Bytes sentBlock = block(8, 0x7, 0x20);
    for (Path path : kBothPaths) {
        for (const WriteCase& c : cases) {
            SCOPED_TRACE(std::string(pathName(path)) + ": " + c.name);
            Faults faults;
            // Set before the call, so that a command which should not wait but reads anyway runs
            // into an error.
            if (!c.awaited) faults.fail("ReadFile", 1, ERROR_BROKEN_PIPE, -1);
            uint32_t icc = kUntouched32;
            uint16_t writeResult = kUntouched16;
            CallOutcome r = callOver(path, {c.reply}, [&](BOOLEAN useStub, HANDLE h) {
                return IccHeciWriteRegistersCmd(useStub, h, 2000, 0, kIgnoredVersion,
                                                kIgnoredCommand, kIgnoredLength, c.noResponse,
                                                sentBlock.data(), &writeResult, &icc);
            });
            EXPECT_EQ(r.status, c.expected);
            // This separates the flag values 1 and 3, whose status, icc and result are the same.
            EXPECT_EQ(faults.count("ReadFile") > 0, c.awaited);
            ASSERT_EQ(r.sent.size(), 1u);
            // The flag byte is the third of the four body bytes, request byte 22, and its
            // neighbours must stay 0.
            EXPECT_EQ(toHex(r.sent[0]),
                      toHex(iccMessage(10, 0, cat({{0, 0, c.flagsSent, 0}, sentBlock}))));
            EXPECT_EQ(icc, c.icc);
            EXPECT_EQ(writeResult, c.writeResult);
        }
    }
}

// The request limit is the same as for the read command, because the block again starts at byte
// 24.
TEST_F(RegisterCommands, WriteRegistersRequestLimitNullPointersAndOverride) {
    struct {
        uint32_t length;
        IccLibStatus expected;
    } limits[] = {{2024, IccLibSuccess}, {2025, IccLibBufferTooSmall}};
    for (const auto& c : limits) {
        SCOPED_TRACE(c.length);
        uint32_t icc = kUntouched32;
        uint16_t writeResult = kUntouched16;
        Bytes sentBlock = c.expected == IccLibSuccess ? block(c.length) : le32(c.length);
        CallOutcome r = callOver(Path::Stub, {answer(iccMessage(10, 0, Bytes(4, 0)))},
                                 [&](BOOLEAN useStub, HANDLE h) {
                                     return IccHeciWriteRegistersCmd(useStub, h, 2000, 0, 0, 0, 0,
                                                                     0, sentBlock.data(),
                                                                     &writeResult, &icc);
                                 });
        EXPECT_EQ(r.status, c.expected);
        if (c.expected == IccLibSuccess) {
            ASSERT_EQ(r.sent.size(), 1u);
            EXPECT_EQ(r.sent[0].size(), 2048u);
            // The length field does not count the 20-byte header: 4 + 2024 = 2028.
            EXPECT_EQ(getU32(r.sent[0], 12), 2028u) << "BufferLength";
        } else {
            EXPECT_TRUE(r.sent.empty());
            EXPECT_EQ(icc, kUntouched32);
            EXPECT_EQ(writeResult, kUntouched16);
        }
    }

    Bytes sentBlock = block(8);
    for (int nullAt = 0; nullAt < 3; ++nullAt) {
        SCOPED_TRACE(nullAt);
        uint32_t icc = kUntouched32;
        uint16_t writeResult = kUntouched16;
        CallOutcome r = callOver(Path::Stub, {answer(iccMessage(10, 0, Bytes(4, 0)))},
                                 [&](BOOLEAN useStub, HANDLE h) {
                                     // The flag is 1 here, so the result and icc pointers are
                                     // required even when no response is asked for.
                                     return IccHeciWriteRegistersCmd(
                                         useStub, h, 2000, 0, 0, 0, 0, 1,
                                         nullAt == 0 ? nullptr : sentBlock.data(),
                                         nullAt == 1 ? nullptr : &writeResult,
                                         nullAt == 2 ? nullptr : &icc);
                                 });
        EXPECT_EQ(r.status, IccLibNullParameter);
        EXPECT_TRUE(r.sent.empty());
        EXPECT_EQ(icc, kUntouched32);
        EXPECT_EQ(writeResult, kUntouched16);
    }

    // The override sends command 2, which makes 2 the expected echo and turns the usual 10 into a
    // mismatch.
    for (uint32_t echo : {10u, 2u}) {
        SCOPED_TRACE(echo);
        uint32_t icc = kUntouched32;
        uint16_t writeResult = kUntouched16;
        CallOutcome r =
            callOver(Path::Stub, {answer(iccMessage(echo, 0, hex("05 00 00 00")))},
                     [&](BOOLEAN useStub, HANDLE h) {
                         return IccHeciWriteRegistersCmd(useStub, h, 2000, 1, 3, 2, 1000, 0,
                                                         sentBlock.data(), &writeResult, &icc);
                     });
        ASSERT_EQ(r.sent.size(), 1u);
        EXPECT_EQ(toHex(r.sent[0]),
                  toHex(overriddenMessage(3, 2, 1000, cat({Bytes(4, 0), sentBlock}))));
        EXPECT_EQ(r.status, echo == 2 ? IccLibSuccess : IccLibResponseMismatch);
        // The response holds 5, but a mismatch must yield 0 and neither the 5 nor the fill.
        EXPECT_EQ(writeResult, echo == 2 ? 5 : 0);
    }
}

}  // namespace
