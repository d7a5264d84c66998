// IccHeciSetClockEnablesCmd and IccHeciGetClockEnablesMask over the stub pipe
// and the device path. The set command decides whether to await a response
// from the whole noResponse value, and whether to examine it from bit 0 of
// the flags word that was sent.
#include <gtest/gtest.h>

#include "command_harness.h"
#include "faults.h"

using namespace icctest;
using namespace icc::sys;

namespace {

// Drives both commands from tables of a scripted reply and the result it must give, over each path
// in kBothPaths, then repeats over the stub path for null pointers and overridden headers.
// callOver runs one library call against a peer giving that reply and hands back the status and
// the requests sent, which are compared byte for byte. Output variables start at kUntouched32, so
// a row that expects this value shows that the call left the caller's memory alone.
constexpr uint32_t kWord1 = 0x11223344, kWord2 = 0xA5A5F00F;

using ClockEnablesCommands = CommandTest;

// Three words make a 12-byte body, so with the 20-byte header a set request is 32 bytes long.
Bytes setRequestBody(uint32_t flags) { return cat({le32(kWord1), le32(kWord2), le32(flags)}); }

struct SetEnablesCase {
    const char* name;
    // Only the exact value 1 skips the read. Other odd values, such as 3 or 0x101, still wait for
    // a response but do not look at it.
    uint32_t noResponse;
    // Bit 0 of noResponse, the only bit that reaches the wire: 3 and 0x101 go out as 1, 2 and 256
    // as 0.
    uint32_t flagsSent;
    Reply reply;
    bool awaited;  // a response is read from the channel
    IccLibStatus expected;
    // The status word of an accepted response, 0 when no response is examined, or kUntouched32
    // when the call fails.
    uint32_t icc;
};

TEST_F(ClockEnablesCommands, SetClockEnablesRequestAndResponses) {
    // A response that would fail every check, for the cases that must not examine it.
    const Reply junk = answer(iccMessage(9, 5, Bytes(4, 0)));
    // An examined response must be exactly the 20-byte header, whatever its status: longer_refusal
    // carries status 7 and 4 extra bytes, and is turned down for its size with the 7 never
    // reported. The junk rows succeed with 0 although their reply has the wrong command, a status
    // of 5 and a surplus body.
    const SetEnablesCase cases[] = {
        {"awaited_refusal", 0, 0, answer(iccMessage(3, 7)), true, IccLibSuccess, 7},
        {"no_response", 1, 1, silence(), false, IccLibSuccess, 0},
        {"odd_3_awaited_not_examined", 3, 1, junk, true, IccLibSuccess, 0},
        {"odd_0x101_awaited_not_examined", 0x101, 1, junk, true, IccLibSuccess, 0},
        {"all_bits_awaited_not_examined", 0xFFFFFFFF, 1, junk, true, IccLibSuccess, 0},
        {"even_2_examined", 2, 0, answer(iccMessage(3, 0)), true, IccLibSuccess, 0},
        {"even_2_longer_response", 2, 0, answer(iccMessage(3, 0, Bytes(4, 0))), true,
         IccLibInvalidResponseSize, kUntouched32},
        {"even_256_other_command", 256, 0, answer(iccMessage(4, 0)), true, IccLibResponseMismatch,
         kUntouched32},
        {"longer_refusal", 0, 0, answer(iccMessage(3, 7, Bytes(4, 0))), true,
         IccLibInvalidResponseSize, kUntouched32},
        {"shorter_than_header", 0, 0, answer(sized(iccMessage(3, 0), 19)), true,
         IccLibInvalidResponseSize, kUntouched32},
        {"peer_hangs_up", 0, 0, hangUp(), true, IccLibReceiveError, kUntouched32},
    };
    for (Path path : kBothPaths) {
        for (const SetEnablesCase& c : cases) {
            SCOPED_TRACE(std::string(pathName(path)) + ": " + c.name);
            Faults faults;
            // A call that wrongly awaits an answer from the silent peer ends at once.
            if (!c.awaited) faults.fail("ReadFile", 1, ERROR_BROKEN_PIPE, -1);
            uint32_t icc = kUntouched32;
            // The 0 after the timeout leaves the override off, so the version, command and length
            // passed next must not show in the request, which is compared below with a plain
            // command 3 message.
            CallOutcome r = callOver(path, {c.reply}, [&](BOOLEAN useStub, HANDLE h) {
                return IccHeciSetClockEnablesCmd(useStub, h, 2000, 0, kIgnoredVersion,
                                                 kIgnoredCommand, kIgnoredLength, kWord1, kWord2,
                                                 c.noResponse, &icc);
            });
            EXPECT_EQ(r.status, c.expected);
            // Faults is created anew for each row, so the count covers this call alone. Status and
            // icc cannot tell a skipped read from one whose result was ignored; this count does.
            EXPECT_EQ(faults.count("ReadFile") > 0, c.awaited);
            ASSERT_EQ(r.sent.size(), 1u);
            EXPECT_EQ(toHex(r.sent[0]), toHex(iccMessage(3, 0, setRequestBody(c.flagsSent))));
            EXPECT_EQ(icc, c.icc);
        }
    }
}

TEST_F(ClockEnablesCommands, SetClockEnablesNullStatusAndOverride) {
    // A good answer is ready, so the refusal can only come from the null status pointer, and it
    // comes before anything is sent.
    CallOutcome r = callOver(Path::Stub, {answer(iccMessage(3, 0))}, [](BOOLEAN useStub, HANDLE h) {
        return IccHeciSetClockEnablesCmd(useStub, h, 2000, 0, 0, 0, 0, 1, 2, 0, nullptr);
    });
    EXPECT_EQ(r.status, IccLibNullParameter);
    EXPECT_TRUE(r.sent.empty());

    // Code 5 replaces 3; the 32 bytes sent keep their size and flags word.
    for (uint32_t echo : {3u, 5u}) {
        SCOPED_TRACE(echo);
        uint32_t icc = kUntouched32;
        r = callOver(Path::Stub, {answer(iccMessage(echo, 4))}, [&](BOOLEAN useStub, HANDLE h) {
            return IccHeciSetClockEnablesCmd(useStub, h, 2000, 1, 0x00020000, 5, 0, kWord1, kWord2,
                                             0, &icc);
        });
        ASSERT_EQ(r.sent.size(), 1u);
        EXPECT_EQ(toHex(r.sent[0]), toHex(overriddenMessage(0x00020000, 5, 0, setRequestBody(0))));
        // The response is matched against the command that was sent, not the usual one: after an
        // override to 5, an echo of 3 is a mismatch and its status 4 is not stored.
        EXPECT_EQ(r.status, echo == 5 ? IccLibSuccess : IccLibResponseMismatch);
        EXPECT_EQ(icc, echo == 5 ? 4u : kUntouched32);
    }
}

struct MaskCase {
    const char* name;
    Reply reply;
    IccLibStatus expected;
    // Stored once the header is complete and the command matches, before the body length is
    // judged. A size failure can therefore leave 0 here, while a 19-byte reply or another command
    // leaves kUntouched32.
    uint32_t icc;
    bool wordsWritten;
};

TEST_F(ClockEnablesCommands, GetClockEnablesMaskResponses) {
    const Bytes words = cat({le32(0x89ABCDEF), le32(0x01234567)});
    // Status 0 needs exactly 28 bytes, the header plus two words, so 20, 27 and 32 fail. With a
    // status other than 0 the length is not held to that: 20 and 28 bytes both give success, with
    // the status in icc and the words unwritten.
    const MaskCase cases[] = {
        {"words", answer(iccMessage(12, 0, words)), IccLibSuccess, 0, true},
        {"refusal_header_only", answer(iccMessage(12, 9)), IccLibSuccess, 9, false},
        {"refusal_with_words", answer(iccMessage(12, 9, words)), IccLibSuccess, 9, false},
        {"status_zero_header_only", answer(iccMessage(12, 0)), IccLibInvalidResponseSize, 0, false},
        {"status_zero_too_long", answer(iccMessage(12, 0, cat({words, le32(1)}))),
         IccLibInvalidResponseSize, 0, false},
        {"status_zero_one_short", answer(sized(iccMessage(12, 0, words), 27)),
         IccLibInvalidResponseSize, 0, false},
        {"shorter_than_header", answer(sized(iccMessage(12, 0), 19)), IccLibInvalidResponseSize,
         kUntouched32, false},
        {"other_command", answer(iccMessage(13, 0, words)), IccLibResponseMismatch, kUntouched32,
         false},
        {"peer_hangs_up", hangUp(), IccLibReceiveError, kUntouched32, false},
    };
    for (Path path : kBothPaths) {
        for (const MaskCase& c : cases) {
            SCOPED_TRACE(std::string(pathName(path)) + ": " + c.name);
            uint32_t icc = kUntouched32, w1 = kUntouched32, w2 = kUntouched32;
            CallOutcome r = callOver(path, {c.reply}, [&](BOOLEAN useStub, HANDLE h) {
                return IccHeciGetClockEnablesMask(useStub, h, 2000, 0xFF, &w1, &w2, &icc);
            });
            EXPECT_EQ(r.status, c.expected);
            ASSERT_EQ(r.sent.size(), 1u);
            EXPECT_EQ(toHex(r.sent[0]), toHex(iccMessage(12, 0, hex("ff 00 00 00"))));
            EXPECT_EQ(icc, c.icc);
            EXPECT_EQ(w1, c.wordsWritten ? 0x89ABCDEFu : kUntouched32);
            EXPECT_EQ(w2, c.wordsWritten ? 0x01234567u : kUntouched32);
        }
    }
}

TEST_F(ClockEnablesCommands, GetClockEnablesMaskQueryByteAndNullPointers) {
    uint32_t icc = kUntouched32, w1 = kUntouched32, w2 = kUntouched32;
    // A second query value besides the 0xFF above shows that the caller's byte is what goes out,
    // widened to four bytes.
    CallOutcome r = callOver(Path::Stub, {answer(iccMessage(12, 0, Bytes(8, 1)))},
                             [&](BOOLEAN useStub, HANDLE h) {
                                 return IccHeciGetClockEnablesMask(useStub, h, 2000, 0x5A, &w1,
                                                                   &w2, &icc);
                             });
    EXPECT_EQ(r.status, IccLibSuccess);
    ASSERT_EQ(r.sent.size(), 1u);
    EXPECT_EQ(toHex(r.sent[0]), toHex(iccMessage(12, 0, hex("5a 00 00 00"))));

    for (int nullAt = 0; nullAt < 3; ++nullAt) {
        SCOPED_TRACE(nullAt);
        icc = w1 = w2 = kUntouched32;
        // Built afresh on each pass, so exactly one pointer is null and each of the three is
        // tested by itself.
        uint32_t* p[3] = {&w1, &w2, &icc};
        p[nullAt] = nullptr;
        r = callOver(Path::Stub, {answer(iccMessage(12, 0, Bytes(8, 1)))},
                     [&](BOOLEAN useStub, HANDLE h) {
                         return IccHeciGetClockEnablesMask(useStub, h, 2000, 1, p[0], p[1], p[2]);
                     });
        EXPECT_EQ(r.status, IccLibNullParameter);
        EXPECT_TRUE(r.sent.empty());
        // The two variables whose pointers were still valid must stay unwritten too; the third
        // could not be reached anyway.
        EXPECT_EQ(w1, kUntouched32);
        EXPECT_EQ(w2, kUntouched32);
        EXPECT_EQ(icc, kUntouched32);
    }
}

}  // namespace
