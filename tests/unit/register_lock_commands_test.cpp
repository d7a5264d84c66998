// IccHeciLockIccRegistersGetCmd and IccHeciLockIccRegistersSetCmd over the
// stub pipe and the device path: one request layout told apart by the
// LockAction byte, lists moved whole, the get response's bounds, the set
// response's size rule for statuses 0 and 27, and the no-response flag.
#include <gtest/gtest.h>

#include "command_harness.h"
#include "faults.h"

using namespace icctest;
using namespace icc::sys;

namespace {

using RegisterLockCommands = CommandTest;

// A lock list: head word (count in bits 0-15, `high` in bits 16-31), then
// count entries of distinct bytes.
Bytes lockList(uint32_t count, uint16_t high = 0) {
    // The cast comes first because a uint16_t is promoted to signed int, where shifting a high of
    // 0x8000 or more by 16 would leave the range. lockList(2, 7) starts with 0x00070002.
    Bytes list = le32(static_cast<uint32_t>(high) << 16 | count);
    // An entry is four bytes, so a whole list takes 4 + 4 * count: 16 bytes for 3 entries and 228
    // for 56.
    for (uint32_t i = 0; i < count * 4; ++i) list.push_back(static_cast<uint8_t>(0x30 + i));
    return list;
}

// A get response: the header, four bytes the library does not read, the list.
Bytes getResponse(uint32_t status, const Bytes& list, uint32_t command = 2) {
    // The list starts at byte 24. Read from byte 20 instead, the head word would claim 0x9999
    // entries, so a wrong offset cannot go unnoticed.
    return iccMessage(command, status, cat({hex("99 99 99 99"), list}));
}

// ---- IccHeciLockIccRegistersGetCmd ---------------------------------------

struct GetLockCase {
    const char* name;
    Reply reply;
    IccLibStatus expected;
    // The status is stored before the list is checked, so it can stand beside a size error. The
    // fill stays when the response is shorter than a header, past the largest size, for another
    // command or not received.
    uint32_t icc;
    Bytes copied;  // what lockList must begin with; the rest keeps its fill
};

// The list is copied whatever the status is, so a response with status 5 or 7 delivers both. The
// list must end within the response, but bytes after it are tolerated and not copied, unlike the
// exact match the record and register commands ask for.
TEST_F(RegisterLockCommands, GetLockListResponses) {
    // Largest response: 24 + 4 + 56 * 4 = 252 bytes, and 253 is refused before its status is
    // stored. Three entries end at byte 40, hence the sizes 39, 40 and 41, while four would need
    // 44. The count 0x8002 comes with exactly two entries, so a reader that dropped bit 15 would
    // wrongly accept it.
    const GetLockCase cases[] = {
        {"largest_list", answer(getResponse(0, lockList(56))), IccLibSuccess, 0, lockList(56)},
        {"one_byte_past_largest", answer(sized(getResponse(0, lockList(56)), 253)),
         IccLibInvalidResponseSize, kUntouched32, {}},
        {"three_entries_in_40_bytes", answer(getResponse(0, lockList(3))), IccLibSuccess, 0,
         lockList(3)},
        {"bytes_after_the_list_not_copied", answer(sized(getResponse(0, lockList(3)), 60)),
         IccLibSuccess, 0, lockList(3)},
        // The list's end against the response's end: exactly at it, one byte
        // short of it (a byte after the list), one byte past it.
        {"list_ends_at_the_response_end", answer(sized(getResponse(7, lockList(3)), 40)),
         IccLibSuccess, 7, lockList(3)},
        {"list_ends_one_byte_short", answer(sized(getResponse(7, lockList(3)), 41)),
         IccLibSuccess, 7, lockList(3)},
        {"list_ends_one_byte_past", answer(sized(getResponse(7, lockList(3)), 39)),
         IccLibInvalidResponseSize, 7, {}},
        // The count is the whole low half of the head word: bit 15 counts.
        {"count_bit_15", answer(getResponse(0, cat({le32(0x8002), Bytes(8, 1)}))),
         IccLibInvalidResponseSize, 0, {}},
        {"count_0xffff", answer(getResponse(0, cat({le32(0xFFFF), Bytes(8, 1)}))),
         IccLibInvalidResponseSize, 0, {}},
        {"four_entries_in_40_bytes",
         answer(sized(getResponse(6, cat({le32(4), Bytes(12, 1)})), 40)),
         IccLibInvalidResponseSize, 6, {}},
        {"high_bits_of_head_kept", answer(getResponse(0, lockList(2, 7))), IccLibSuccess, 0,
         lockList(2, 7)},
        {"refusal_still_copies", answer(getResponse(5, lockList(1))), IccLibSuccess, 5,
         lockList(1)},
        {"empty_list", answer(getResponse(0, lockList(0))), IccLibSuccess, 0, lockList(0)},
        {"header_only", answer(iccMessage(2, 6)), IccLibInvalidResponseSize, 6, {}},
        {"head_word_cut", answer(sized(getResponse(3, lockList(0)), 27)),
         IccLibInvalidResponseSize, 3, {}},
        {"shorter_than_header", answer(sized(iccMessage(2, 0), 19)), IccLibInvalidResponseSize,
         kUntouched32, {}},
        {"other_command", answer(getResponse(0, lockList(1), 3)), IccLibResponseMismatch,
         kUntouched32, {}},
        {"peer_hangs_up", hangUp(), IccLibReceiveError, kUntouched32, {}},
    };
    for (Path path : kBothPaths) {
        for (const GetLockCase& c : cases) {
            SCOPED_TRACE(std::string(pathName(path)) + ": " + c.name);
            uint32_t icc = kUntouched32;
            // The command takes no capacity, so the caller has to provide a buffer of this full
            // size however short the list turns out to be.
            Bytes list(IccRegisterLockListMaxSize, kUntouched8);
            CallOutcome r = callOver(path, {c.reply}, [&](BOOLEAN useStub, HANDLE h) {
                return IccHeciLockIccRegistersGetCmd(useStub, h, 2000, 0, kIgnoredVersion,
                                                     kIgnoredCommand, kIgnoredLength, list.data(),
                                                     &icc);
            });
            EXPECT_EQ(r.status, c.expected);
            ASSERT_EQ(r.sent.size(), 1u);
            // The 1 in byte 20 makes this a get. The set command sends 0 in the same place under
            // the same command number 2.
            EXPECT_EQ(toHex(r.sent[0]), toHex(iccMessage(2, 0, hex("01 00 00 00"))));
            EXPECT_EQ(icc, c.icc);
            Bytes expected = c.copied;
            // Padding to the full size checks that nothing behind the list was touched, and for
            // the failures that nothing was copied at all.
            expected.resize(IccRegisterLockListMaxSize, kUntouched8);
            EXPECT_EQ(toHex(list), toHex(expected));
        }
    }
}

// A missing pointer stops the call before it sends anything. With the override on, the echo must
// match the overriding command.
TEST_F(RegisterLockCommands, GetLockListNullPointersAndOverride) {
    for (int nullAt = 0; nullAt < 2; ++nullAt) {
        SCOPED_TRACE(nullAt);
        uint32_t icc = kUntouched32;
        Bytes list(IccRegisterLockListMaxSize, kUntouched8);
        CallOutcome r = callOver(Path::Stub, {answer(getResponse(0, lockList(1)))},
                                 [&](BOOLEAN useStub, HANDLE h) {
                                     return IccHeciLockIccRegistersGetCmd(
                                         useStub, h, 2000, 0, 0, 0, 0,
                                         nullAt == 0 ? nullptr : list.data(),
                                         nullAt == 1 ? nullptr : &icc);
                                 });
        EXPECT_EQ(r.status, IccLibNullParameter);
        EXPECT_TRUE(r.sent.empty());
        EXPECT_EQ(icc, kUntouched32);
        // When icc is the missing pointer, the list buffer was valid and must still be pure fill.
        EXPECT_EQ(list, Bytes(IccRegisterLockListMaxSize, kUntouched8));
    }
    // The request goes out as command 6, so the usual echo 2 is refused. The get command compares
    // the echo, which the set command does not.
    for (uint32_t echo : {2u, 6u}) {
        SCOPED_TRACE(echo);
        uint32_t icc = kUntouched32;
        Bytes list(IccRegisterLockListMaxSize, kUntouched8);
        CallOutcome r = callOver(Path::Stub, {answer(getResponse(0, lockList(1), echo))},
                                 [&](BOOLEAN useStub, HANDLE h) {
                                     return IccHeciLockIccRegistersGetCmd(
                                         useStub, h, 2000, 1, 0x00030001, 6, 99, list.data(), &icc);
                                 });
        ASSERT_EQ(r.sent.size(), 1u);
        EXPECT_EQ(toHex(r.sent[0]),
                  toHex(overriddenMessage(0x00030001, 6, 99, hex("01 00 00 00"))));
        EXPECT_EQ(r.status, echo == 6 ? IccLibSuccess : IccLibResponseMismatch);
        // A mismatch is found before the status is stored, so the 0 in that response must not show
        // up.
        EXPECT_EQ(icc, echo == 6 ? 0u : kUntouched32);
    }
}

// ---- IccHeciLockIccRegistersSetCmd ---------------------------------------

struct SetLockCase {
    const char* name;
    // The full 32-bit argument. Its low byte is sent, but whether to wait for a response is
    // decided on all of it, so 0x101 and 1 look alike to the peer and still differ in awaited.
    uint32_t lockFlags;
    uint8_t flagsSent;
    Bytes list;
    Reply reply;
    // Whether the call must read a response, checked separately because an ignored response and
    // one not waited for give the same status and icc.
    bool awaited;
    IccLibStatus expected;
    uint32_t icc;
};

// With status 0 or 27 the response must be exactly 24 bytes, and with another status any length
// from the header up will do. The status is stored even when the size is then rejected. The echoed
// command is not compared, so a reply from command 9 is accepted.
TEST_F(RegisterLockCommands, SetLockListRequestAndResponses) {
    // If this were examined, status 27 with 60 bytes would give a size error and 27 in icc.
    // Success with 0 therefore proves that the content was ignored.
    const Reply junk = answer(iccMessage(9, 27, Bytes(40, 0)));
    // The flag value 1 exactly skips the wait, odd values such as 3 and 0x101 wait and ignore the
    // reply, and even ones have it checked. 0x100 is sent as 0, and its bare header with status 0
    // is rejected, which shows that it was examined. The sizes 23, 25 and 28 probe both sides of
    // the required 24.
    const SetLockCase cases[] = {
        {"empty_list", 0, 0, lockList(0), answer(iccMessage(2, 0, Bytes(4, 0))), true,
         IccLibSuccess, 0},
        {"entries_and_head_high_bits", 0, 0, lockList(3, 0x1234),
         answer(iccMessage(2, 0, Bytes(4, 0))), true, IccLibSuccess, 0},
        {"other_flag_bits_sent", 0xF2, 0xF2, lockList(1), answer(iccMessage(2, 5)), true,
         IccLibSuccess, 5},
        {"no_response", 1, 1, lockList(2), silence(), false, IccLibSuccess, 0},
        {"odd_0x101_awaited_not_examined", 0x101, 1, lockList(2), junk, true, IccLibSuccess, 0},
        {"odd_3_awaited_not_examined", 3, 3, lockList(2), junk, true, IccLibSuccess, 0},
        {"even_0x100_examined", 0x100, 0, lockList(2), answer(iccMessage(2, 0)), true,
         IccLibInvalidResponseSize, 0},
        {"even_2_examined", 2, 2, lockList(2), answer(iccMessage(2, 0, Bytes(4, 0))), true,
         IccLibSuccess, 0},
        {"status_27_needs_24_bytes", 0, 0, lockList(1), answer(iccMessage(2, 27)), true,
         IccLibInvalidResponseSize, 27},
        {"status_27_24_bytes", 0, 0, lockList(1), answer(iccMessage(2, 27, Bytes(4, 0))), true,
         IccLibSuccess, 27},
        {"status_0_too_long", 0, 0, lockList(1), answer(iccMessage(2, 0, Bytes(8, 0))), true,
         IccLibInvalidResponseSize, 0},
        {"status_0_one_byte_more", 0, 0, lockList(1), answer(iccMessage(2, 0, Bytes(5, 0))),
         true, IccLibInvalidResponseSize, 0},
        {"status_0_one_byte_less", 0, 0, lockList(1), answer(iccMessage(2, 0, Bytes(3, 0))),
         true, IccLibInvalidResponseSize, 0},
        {"status_27_one_byte_more", 0, 0, lockList(1), answer(iccMessage(2, 27, Bytes(5, 0))),
         true, IccLibInvalidResponseSize, 27},
        {"other_status_any_length", 0, 0, lockList(1), answer(iccMessage(2, 5, Bytes(10, 0))),
         true, IccLibSuccess, 5},
        {"echo_not_compared", 0, 0, lockList(1), answer(iccMessage(9, 0, Bytes(4, 0))), true,
         IccLibSuccess, 0},
        {"shorter_than_header", 0, 0, lockList(1), answer(sized(iccMessage(2, 0), 19)), true,
         IccLibInvalidResponseSize, kUntouched32},
        {"peer_hangs_up", 0, 0, lockList(1), hangUp(), true, IccLibReceiveError, kUntouched32},
    };
    for (Path path : kBothPaths) {
        for (const SetLockCase& c : cases) {
            SCOPED_TRACE(std::string(pathName(path)) + ": " + c.name);
            Faults faults;
            // A call that reads although it should not meets an error here.
            if (!c.awaited) faults.fail("ReadFile", 1, ERROR_BROKEN_PIPE, -1);
            uint32_t icc = kUntouched32;
            CallOutcome r = callOver(path, {c.reply}, [&](BOOLEAN useStub, HANDLE h) {
                return IccHeciLockIccRegistersSetCmd(useStub, h, 2000, 0, kIgnoredVersion,
                                                     kIgnoredCommand, kIgnoredLength, c.lockFlags,
                                                     c.list.data(), &icc);
            });
            EXPECT_EQ(r.status, c.expected);
            EXPECT_EQ(faults.count("ReadFile") > 0, c.awaited);
            ASSERT_EQ(r.sent.size(), 1u);
            // The first body byte is 0, which marks a set, and the flags follow in request byte
            // 21. The list, with the high bits of its head word, goes out unchanged from byte 24.
            EXPECT_EQ(toHex(r.sent[0]),
                      toHex(iccMessage(2, 0, cat({{0, c.flagsSent, 0, 0}, c.list}))));
            EXPECT_EQ(icc, c.icc);
        }
    }
}

// The limit must be worked out from the full 16-bit count without overflow, because the list is
// described by nothing but its own head word.
TEST_F(RegisterLockCommands, SetLockListAtTheRequestLimit) {
    struct {
        uint32_t count;
        // 505 entries make 24 + 4 + 2020 = 2048 bytes, and 506 would make 2052. The other two
        // catch narrow arithmetic: 4 * 0x8000 is 0x20000 and 4 + 4 * 0xFFFF is 0x40000, which both
        // become 0 when cut to 16 bits and would seem to fit.
        IccLibStatus expected;
    } cases[] = {{505, IccLibSuccess}, {506, IccLibBufferTooSmall}, {0x8000, IccLibBufferTooSmall},
                 {0xFFFF, IccLibBufferTooSmall}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        // A refused list is not read past its head word: the buffer holds no more.
        Bytes list = c.expected == IccLibSuccess ? lockList(c.count) : le32(c.count);
        uint32_t icc = kUntouched32;
        CallOutcome r = callOver(Path::Stub, {answer(iccMessage(2, 0, Bytes(4, 0)))},
                                 [&](BOOLEAN useStub, HANDLE h) {
                                     return IccHeciLockIccRegistersSetCmd(useStub, h, 2000, 0, 0, 0,
                                                                          0, 0, list.data(), &icc);
                                 });
        EXPECT_EQ(r.status, c.expected);
        if (c.expected == IccLibSuccess) {
            ASSERT_EQ(r.sent.size(), 1u);
            EXPECT_EQ(r.sent[0].size(), 2048u);
            // The field counts the bytes after the 20-byte header, 4 + 4 + 2020 here.
            EXPECT_EQ(getU32(r.sent[0], 12), 2028u) << "BufferLength";
            EXPECT_EQ(toHex(r.sent[0]), toHex(iccMessage(2, 0, cat({Bytes(4, 0), list}))));
            EXPECT_EQ(icc, 0u);
        } else {
            EXPECT_TRUE(r.sent.empty());
            EXPECT_EQ(icc, kUntouched32);
        }
    }
}

TEST_F(RegisterLockCommands, SetLockListNullPointersAndOverride) {
    Bytes list = lockList(1);
    for (int nullAt = 0; nullAt < 2; ++nullAt) {
        SCOPED_TRACE(nullAt);
        uint32_t icc = kUntouched32;
        CallOutcome r = callOver(Path::Stub, {answer(iccMessage(2, 0, Bytes(4, 0)))},
                                 [&](BOOLEAN useStub, HANDLE h) {
                                     // The flags are 1, so icc is required even though no response
                                     // would be awaited.
                                     return IccHeciLockIccRegistersSetCmd(
                                         useStub, h, 2000, 0, 0, 0, 0, 1,
                                         nullAt == 0 ? nullptr : list.data(),
                                         nullAt == 1 ? nullptr : &icc);
                                 });
        EXPECT_EQ(r.status, IccLibNullParameter);
        EXPECT_TRUE(r.sent.empty());
        EXPECT_EQ(icc, kUntouched32);
    }
    uint32_t icc = kUntouched32;
    // The reply echoes 2 although the override sends command 8. One pass is enough here, since
    // this command accepts any echo and no mismatch case exists.
    CallOutcome r = callOver(Path::Stub, {answer(iccMessage(2, 0, Bytes(4, 0)))},
                             [&](BOOLEAN useStub, HANDLE h) {
                                 return IccHeciLockIccRegistersSetCmd(useStub, h, 2000, 1, 7, 8, 4,
                                                                      0, list.data(), &icc);
                             });
    EXPECT_EQ(r.status, IccLibSuccess);
    ASSERT_EQ(r.sent.size(), 1u);
    // The length 4 is expected as given, although the body holds 12 bytes: four for the action and
    // flags and eight for the list.
    EXPECT_EQ(toHex(r.sent[0]), toHex(overriddenMessage(7, 8, 4, cat({Bytes(4, 0), list}))));
}

}  // namespace
