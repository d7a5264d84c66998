// IccHeciGetProfileCmd and IccHeciSetProfileCmd over the stub pipe and the
// device path: the request bytes, every response check, which out-parameters
// are written, null pointers and the header override.
#include <gtest/gtest.h>

#include "command_harness.h"

using namespace icctest;

namespace {

// Override values passed with overrideHeader 0: they must change nothing.

struct ProfileOut {
    // Each member starts at a sentinel, so a member still equal to that of a fresh ProfileOut
    // counts as one the command did not write.
    uint8_t profileByte = kUntouched8, profile = kUntouched8, flag = kUntouched8,
            nibble = kUntouched8;
    uint32_t icc = kUntouched32;
};

using ProfileCommands = CommandTest;

// ---- IccHeciGetProfileCmd ------------------------------------------------

struct GetProfileCase {
    const char* name;
    Reply reply;
    IccLibStatus expected;
    uint32_t icc;  // kUntouched32: not written
    // When this is false the four values below are placeholders: the test ignores them and expects
    // the sentinels instead.
    bool fieldsWritten;
    uint8_t profileByte, profile, flag, nibble;
};

TEST_F(ProfileCommands, GetProfileResponses) {
    // In the first row bytes 20 to 22 are 03, f5 and a7: the first is returned whole, f5 gives
    // profile 5 from its low nibble and flag 1 from bit 7, and a7 gives nibble 7. A nonzero
    // firmware status still counts as library success, with the code in icc and no field written,
    // whatever the body length. With status 0, bodies of 0 and 8 bytes are rejected, yet icc is
    // written as 0; in the last four rows it stays untouched.
    const GetProfileCase cases[] = {
        {"fields", answer(iccMessage(4, 0, hex("03 f5 a7 00"))), IccLibSuccess, 0, true, 3, 5, 1,
         7},
        {"bits_4_to_6_and_high_nibble_ignored", answer(iccMessage(4, 0, hex("9c 70 3f 11"))),
         IccLibSuccess, 0, true, 0x9c, 0, 0, 0x0f},
        {"refusal_header_only", answer(iccMessage(4, 7)), IccLibSuccess, 7, false, 0, 0, 0, 0},
        {"refusal_any_length", answer(iccMessage(4, 7, Bytes(20, 0xFF))), IccLibSuccess, 7, false,
         0, 0, 0, 0},
        {"status_zero_header_only", answer(iccMessage(4, 0)), IccLibInvalidResponseSize, 0, false,
         0, 0, 0, 0},
        {"status_zero_too_long", answer(iccMessage(4, 0, hex("03 f5 a7 00 01 02 03 04"))),
         IccLibInvalidResponseSize, 0, false, 0, 0, 0, 0},
        {"shorter_than_header", answer(sized(iccMessage(4, 0), 19)), IccLibInvalidResponseSize,
         kUntouched32, false, 0, 0, 0, 0},
        {"other_command", answer(iccMessage(5, 0, hex("03 f5 a7 00"))), IccLibResponseMismatch,
         kUntouched32, false, 0, 0, 0, 0},
        {"larger_than_buffer", answer(sized(iccMessage(4, 0), 2049)), IccLibInvalidResponseSize,
         kUntouched32, false, 0, 0, 0, 0},
        {"peer_hangs_up", hangUp(), IccLibReceiveError, kUntouched32, false, 0, 0, 0, 0},
    };
    for (Path path : kBothPaths) {
        for (const GetProfileCase& c : cases) {
            SCOPED_TRACE(std::string(pathName(path)) + ": " + c.name);
            ProfileOut out;
            // The override flag is 0, so the three kIgnored values must leave no trace: the bytes
            // sent are compared with the plain header-only message.
            CallOutcome r = callOver(path, {c.reply}, [&](BOOLEAN useStub, HANDLE h) {
                return IccHeciGetProfileCmd(useStub, h, 2000, 0, kIgnoredVersion, kIgnoredCommand,
                                            kIgnoredLength, &out.profileByte, &out.profile,
                                            &out.flag, &out.nibble, &out.icc);
            });
            EXPECT_EQ(r.status, c.expected);
            // This check is fatal because the next line indexes the list. Exactly one request is
            // expected in the failing rows too, so an error must not lead to a second send.
            ASSERT_EQ(r.sent.size(), 1u);
            EXPECT_EQ(toHex(r.sent[0]), toHex(iccMessage(4, 0)));
            EXPECT_EQ(out.icc, c.icc);
            ProfileOut untouched;
            EXPECT_EQ(out.profileByte, c.fieldsWritten ? c.profileByte : untouched.profileByte);
            EXPECT_EQ(out.profile, c.fieldsWritten ? c.profile : untouched.profile);
            EXPECT_EQ(out.flag, c.fieldsWritten ? c.flag : untouched.flag);
            EXPECT_EQ(out.nibble, c.fieldsWritten ? c.nibble : untouched.nibble);
        }
    }
}

// Every value of the profile field (bits 0-3 of byte 21) and of the nibble
// (bits 0-3 of byte 22), with the flag and the bits that are no field's set
// against them, and every profile value a set request carries.
TEST_F(ProfileCommands, EveryValueOfTheFourBitFields) {
    for (Path path : kBothPaths) {
        for (uint8_t v = 0; v < 16; ++v) {
            SCOPED_TRACE(std::string(pathName(path)) + ": " + std::to_string(v));
            // The flag follows the lowest bit of v, so both flag values occur while the other
            // fields vary.
            const uint8_t flag = v & 1;
            // Bits 4 to 6 are set in every round and must not leak into the profile. For v = 5 the
            // byte is 0x05 | 0x70 | 0x80 = 0xF5.
            const uint8_t byte21 = static_cast<uint8_t>(v | 0x70 | (flag << 7));
            // The nibble is the complement of the profile, so the two always differ and reading
            // one in place of the other fails in every round. For v = 5 the byte is 0xFA and the
            // nibble 10.
            const uint8_t byte22 = static_cast<uint8_t>((15 - v) | 0xF0);
            ProfileOut out;
            CallOutcome r = callOver(path, {answer(iccMessage(4, 0, {0x42, byte21, byte22, 0}))},
                                     [&](BOOLEAN useStub, HANDLE h) {
                                         return IccHeciGetProfileCmd(
                                             useStub, h, 2000, 0, 0, 0, 0, &out.profileByte,
                                             &out.profile, &out.flag, &out.nibble, &out.icc);
                                     });
            EXPECT_EQ(r.status, IccLibSuccess);
            EXPECT_EQ(out.profileByte, 0x42);
            EXPECT_EQ(out.profile, v);
            EXPECT_EQ(out.flag, flag);
            EXPECT_EQ(out.nibble, 15 - v);

            uint32_t icc = kUntouched32;
            r = callOver(path, {answer(iccMessage(5, 0))}, [&](BOOLEAN useStub, HANDLE h) {
                // The argument carries the complement in its high nibble, which must be dropped: v
                // = 5 passes 0xA5 and the request must hold 05.
                return IccHeciSetProfileCmd(useStub, h, 2000, 0, 0, 0, 0,
                                            static_cast<uint8_t>(v | ((15 - v) << 4)), &icc);
            });
            EXPECT_EQ(r.status, IccLibSuccess);
            ASSERT_EQ(r.sent.size(), 1u);
            EXPECT_EQ(toHex(r.sent[0]), toHex(iccMessage(5, 0, {v, 0, 0, 0})));
        }
    }
}

TEST_F(ProfileCommands, GetProfileRefusesEachNullPointerWithoutSending) {
    // Rounds 0 to 3 null one of the byte pointers, round 4 the firmware status pointer.
    for (int nullAt = 0; nullAt < 5; ++nullAt) {
        SCOPED_TRACE(nullAt);
        ProfileOut out;
        uint8_t* p[4] = {&out.profileByte, &out.profile, &out.flag, &out.nibble};
        uint32_t* icc = &out.icc;
        if (nullAt < 4) p[nullAt] = nullptr;
        else icc = nullptr;
        // The prepared answer is a good one, so a call that went ahead would succeed and fill the
        // fields; only the null check can bring about the expected status.
        CallOutcome r = callOver(Path::Stub, {answer(iccMessage(4, 0, hex("03 f5 a7 00")))},
                                 [&](BOOLEAN useStub, HANDLE h) {
                                     return IccHeciGetProfileCmd(useStub, h, 2000, 0, 0, 0, 0,
                                                                 p[0], p[1], p[2], p[3], icc);
                                 });
        EXPECT_EQ(r.status, IccLibNullParameter);
        EXPECT_TRUE(r.sent.empty()) << "nothing is sent";
        // The pointers that were not null must be left alone as well, so the check has to come
        // before any output is written.
        EXPECT_EQ(out.profileByte, kUntouched8);
        EXPECT_EQ(out.profile, kUntouched8);
        EXPECT_EQ(out.flag, kUntouched8);
        EXPECT_EQ(out.nibble, kUntouched8);
        EXPECT_EQ(out.icc, kUntouched32);
    }
}

// The override replaces three header fields of the 20 bytes sent; the echo is
// then compared with the overriding code.
TEST_F(ProfileCommands, GetProfileHeaderOverride) {
    // The overriding length 0xFFFFFFFF does not match the message, which has no body: the value
    // must go out as given and not be corrected.
    const Bytes sent = overriddenMessage(0x11223344, 5, 0xFFFFFFFF, {});
    struct {
        uint32_t echo;
        IccLibStatus expected;
    } cases[] = {{4, IccLibResponseMismatch}, {5, IccLibSuccess}};
    // Echo 4 is this command's own code and would normally match, but here the request went out
    // with code 5, so only echo 5 is accepted.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.echo);
        ProfileOut out;
        CallOutcome r = callOver(Path::Stub, {answer(iccMessage(c.echo, 0, hex("03 f5 a7 00")))},
                                 [&](BOOLEAN useStub, HANDLE h) {
                                     return IccHeciGetProfileCmd(
                                         useStub, h, 2000, 0x01, 0x11223344, 5, 0xFFFFFFFF,
                                         &out.profileByte, &out.profile, &out.flag, &out.nibble,
                                         &out.icc);
                                 });
        EXPECT_EQ(r.status, c.expected);
        ASSERT_EQ(r.sent.size(), 1u);
        EXPECT_EQ(toHex(r.sent[0]), toHex(sent));
        // The accepted answer's byte 21 is f5, hence profile 5; after a mismatch the sentinel must
        // still be there.
        EXPECT_EQ(out.profile, c.expected == IccLibSuccess ? 5 : kUntouched8);
    }
}

// ---- IccHeciSetProfileCmd ------------------------------------------------

struct SetProfileCase {
    const char* name;
    uint8_t profile;
    // The first body byte expected in the request; the three bytes after it must be zero.
    uint8_t sentByte;
    Reply reply;
    IccLibStatus expected;
    uint32_t icc;
};

TEST_F(ProfileCommands, SetProfileRequestAndResponses) {
    // The profile argument is masked to its low nibble, so 0x1F goes out as 0x0F and 0xF0 as 0x00.
    // Unlike the get command, this one accepts no body in the response, not even with a refusal:
    // the size is judged first, so status 9 followed by four extra bytes gives a size error and
    // icc stays untouched.
    const SetProfileCase cases[] = {
        {"low_nibble_sent", 0x1F, 0x0F, answer(iccMessage(5, 0)), IccLibSuccess, 0},
        {"high_nibble_dropped", 0xF0, 0x00, answer(iccMessage(5, 0)), IccLibSuccess, 0},
        {"refusal", 0x03, 0x03, answer(iccMessage(5, 9)), IccLibSuccess, 9},
        {"longer_response", 0x03, 0x03, answer(iccMessage(5, 0, Bytes(4, 0))),
         IccLibInvalidResponseSize, kUntouched32},
        {"longer_response_refusal", 0x03, 0x03, answer(iccMessage(5, 9, Bytes(4, 0))),
         IccLibInvalidResponseSize, kUntouched32},
        {"shorter_than_header", 0x03, 0x03, answer(sized(iccMessage(5, 0), 19)),
         IccLibInvalidResponseSize, kUntouched32},
        {"other_command", 0x03, 0x03, answer(iccMessage(4, 0)), IccLibResponseMismatch,
         kUntouched32},
        {"peer_hangs_up", 0x03, 0x03, hangUp(), IccLibReceiveError, kUntouched32},
    };
    for (Path path : kBothPaths) {
        for (const SetProfileCase& c : cases) {
            SCOPED_TRACE(std::string(pathName(path)) + ": " + c.name);
            uint32_t icc = kUntouched32;
            CallOutcome r = callOver(path, {c.reply}, [&](BOOLEAN useStub, HANDLE h) {
                return IccHeciSetProfileCmd(useStub, h, 2000, 0, kIgnoredVersion, kIgnoredCommand,
                                            kIgnoredLength, c.profile, &icc);
            });
            EXPECT_EQ(r.status, c.expected);
            ASSERT_EQ(r.sent.size(), 1u);
            // The request is the same in every row for a given profile, since the reply can only
            // affect what happens after sending.
            EXPECT_EQ(toHex(r.sent[0]), toHex(iccMessage(5, 0, {c.sentByte, 0, 0, 0})));
            EXPECT_EQ(icc, c.icc);
        }
    }
}

TEST_F(ProfileCommands, SetProfileNullStatusAndOverride) {
    // The firmware status is the only out-parameter here, and a null one must stop the call before
    // the request is written, even though a good answer is waiting.
    CallOutcome r = callOver(Path::Stub, {answer(iccMessage(5, 0))}, [](BOOLEAN useStub, HANDLE h) {
        return IccHeciSetProfileCmd(useStub, h, 2000, 0, 0, 0, 0, 1, nullptr);
    });
    EXPECT_EQ(r.status, IccLibNullParameter);
    EXPECT_TRUE(r.sent.empty());

    // Code 5 is the command's own and 0x42 the overriding one; only the second may be accepted as
    // an echo.
    for (uint32_t echo : {5u, 0x42u}) {
        SCOPED_TRACE(echo);
        uint32_t icc = kUntouched32;
        r = callOver(Path::Stub, {answer(iccMessage(echo, 3))}, [&](BOOLEAN useStub, HANDLE h) {
            // The flag 0xFF turns the override on just as 0x01 does in the get test.
            return IccHeciSetProfileCmd(useStub, h, 2000, 0xFF, 0x00040000, 0x42, 0, 0x02, &icc);
        });
        ASSERT_EQ(r.sent.size(), 1u);
        // The override touches header fields only: the length field says 0, yet the four body
        // bytes with profile 2 are still sent.
        EXPECT_EQ(toHex(r.sent[0]),
                  toHex(overriddenMessage(0x00040000, 0x42, 0, hex("02 00 00 00"))));
        EXPECT_EQ(r.status, echo == 0x42 ? IccLibSuccess : IccLibResponseMismatch);
        // Firmware status 3 reaches the caller only after the echo has matched.
        EXPECT_EQ(icc, echo == 0x42 ? 3u : kUntouched32);
    }
}

}  // namespace
