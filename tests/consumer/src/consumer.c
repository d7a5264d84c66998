/*
 * A host tool in miniature, in C, built against an installed iccheci: it
 * checks that the library it runs with is the one whose header it was built
 * with, names a status, and runs one exchange over the stub pipe with the
 * scripted peer of peer.h, closing the channel after it. Exit status 0 when every check held.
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

int main(void) {
    /* What the peer puts after the header: a profile answer's four bytes. */
    static const unsigned char body[4] = {0x03, 0xF5, 0xA7, 0x00};
    uint8_t request[IccMessageHeaderSize];
    uint8_t response[IccMessageBufferSize];
    uint32_t reqSize = sizeof(request);
    uint32_t respSize = sizeof(response);
    HANDLE handle = INVALID_HANDLE_VALUE;
    IccLibStatus status;

    printf("library %s, header %s\n", IccGetLibraryVersion(), ICCHECI_VERSION_STRING);
    CHECK(strcmp(IccGetLibraryVersion(), ICCHECI_VERSION_STRING) == 0);
    CHECK(strcmp(IccLibStatusName(IccLibResponseMismatch), "IccLibResponseMismatch") == 0);
    CHECK(strcmp(IccLibStatusName(0x2000FFFFu), "unknown") == 0);
    CHECK(IccSetVerboseLevel(1) == IccLibSuccess);

    /* The header-only request of the profile query. */
    memset(request, 0, sizeof(request));
    request[2] = 0x03; /* ApiVersion 0x00030000, little-endian */
    request[4] = (uint8_t)IccCmdGetProfile;

    if (peer_start(body, sizeof(body), 1) != 0) return 2;
    status = HeciChannelOpenStub(&handle);
    CHECK(status == IccLibSuccess);
    if (status == IccLibSuccess) {
        status = HeciSendAndReceive(1, handle, 1000, request, &reqSize, response, &respSize);
        printf("HeciSendAndReceive: %s\n", IccLibStatusName(status));
        CHECK(status == IccLibSuccess);
        CHECK(reqSize == 20);
        CHECK(respSize == 24);
        CHECK(memcmp(response, request, 8) == 0); /* ApiVersion and IccCommand echoed */
        CHECK(response[12] == 4);                 /* BufferLength */
        CHECK(memcmp(response + 20, body, sizeof(body)) == 0);
        CHECK(HeciChannelClose(handle) == IccLibSuccess);
    }
    CHECK(peer_finish() == 1);

    printf("%s\n", failures == 0 ? "consumer (C): ok" : "consumer (C): FAILED");
    return failures == 0 ? 0 : 1;
}
