/*
 * A host tool in miniature, in C, built against an installed iccheci: it
 * checks that the library it runs with is the one whose header it was built
 * with, names a status, and runs the profile query over the stub pipe with
 * the scripted peer of peer.h, with its trace sent to a sink of its own, closing the
 * channel after it. Exit status 0 when every check held.
 */
#include <iccheci.h>

#include <stdio.h>
#include <string.h>

#include "peer.h"

static int failures = 0;

#define CHECK(cond)                                                              \
    do {                                                                         \
        if (!(cond)) {                                                           \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                          \
        }                                                                        \
    } while (0)

/* The trace as the sink got it: pieces, bytes, and whether the first was a dump. */
struct Traced {
    int pieces;
    uint32_t bytes;
    int startsWithDump;
};

static void ICC_CDECL traceSink(void* context, const char* text, uint32_t length) {
    struct Traced* traced = (struct Traced*)context;
    if (traced->pieces == 0) traced->startsWithDump = length >= 6 && memcmp(text, "Func: ", 6) == 0;
    ++traced->pieces;
    traced->bytes += length;
}

int main(void) {
    /* What the peer puts after the header: a profile answer's four bytes. */
    static const unsigned char body[4] = {0x03, 0xF5, 0xA7, 0x00};
    HANDLE handle = INVALID_HANDLE_VALUE;
    uint8_t profileByte = 0xEE, profile = 0xEE, profileFlag = 0xEE, profileNibble = 0xEE;
    uint32_t iccStatus = 0xEEEEEEEEu;
    IccLibStatus status;
    struct Traced traced = {0, 0, 0};

    printf("library %s, header %s\n", IccGetLibraryVersion(), ICCHECI_VERSION_STRING);
    CHECK(strcmp(IccGetLibraryVersion(), ICCHECI_VERSION_STRING) == 0);
    CHECK(strcmp(IccLibStatusName(IccLibResponseMismatch), "IccLibResponseMismatch") == 0);
    CHECK(strcmp(IccLibStatusName(0x2000FFFFu), "unknown") == 0);
    CHECK(IccSetVerboseLevel(1) == IccLibSuccess);
    IccSetTraceSink(traceSink, &traced);

    if (peer_start(body, sizeof(body), 1) != 0) return 2;
    status = HeciChannelOpenStub(&handle);
    CHECK(status == IccLibSuccess);
    if (status == IccLibSuccess) {
        status = IccHeciGetProfileCmd(1, handle, 1000, 0, 0, 0, 0, &profileByte, &profile,
                                      &profileFlag, &profileNibble, &iccStatus);
        printf("IccHeciGetProfileCmd: %s\n", IccLibStatusName(status));
        CHECK(status == IccLibSuccess);
        CHECK(iccStatus == 0);
        /* Bytes 03 f5 a7: the whole byte, bits 0-3 and 7 of the next, bits 0-3 of the third. */
        CHECK(profileByte == 3);
        CHECK(profile == 5);
        CHECK(profileFlag == 1);
        CHECK(profileNibble == 7);
        CHECK(HeciChannelClose(handle) == IccLibSuccess);
    }
    CHECK(peer_finish() == 1);
    IccSetTraceSink(NULL, NULL);
    /* The request's dump and the response's. */
    CHECK(traced.pieces == 2);
    CHECK(traced.startsWithDump);
    CHECK(traced.bytes > 0);

    printf("%s\n", failures == 0 ? "consumer (C): ok" : "consumer (C): FAILED");
    return failures == 0 ? 0 : 1;
}
