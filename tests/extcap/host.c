/* A host program in C for the capture tests: opens the stub pipe and runs a
 * fixed session of commands, printing one line per call with its status and
 * what it returned, so that two runs can be compared.
 *
 *   capture_host [--set-capture PATH] [--rounds N] [--pause-ms MS] [--forever]
 *
 * --set-capture calls IccSetCapture(PATH) before the channel opens (without
 * it, ICCHECI_CAPTURE decides). --pause-ms sleeps between rounds; --forever
 * runs until killed. Exit status 0 when every call ran (whatever it
 * returned), 1 when the channel did not open, 2 on a usage error. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <iccheci.h>

static void pause_ms(long ms) {
    struct timespec t;
    t.tv_sec = ms / 1000;
    t.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&t, NULL);
}

static void round_of_calls(HANDLE h, int round) {
    uint8_t byte = 0, profile = 0, flag = 0, nibble = 0, eop = 0;
    uint32_t icc = 0, mask1 = 0, mask2 = 0;
    uint8_t debug[IccDebugDataSize] = {0};
    IccLibStatus st;

    st = IccHeciGetProfileCmd(1, h, 2000, 0, 0, 0, 0, &byte, &profile, &flag, &nibble, &icc);
    printf("%d get-profile %s icc=%u profile=%u byte=%u\n", round, IccLibStatusName(st),
           (unsigned)icc, profile, byte);
    st = IccHeciSetProfileCmd(1, h, 2000, 0, 0, 0, 0, (uint8_t)(round % 3), &icc);
    printf("%d set-profile %s icc=%u\n", round, IccLibStatusName(st), (unsigned)icc);
    st = IccHeciSetClockEnablesCmd(1, h, 2000, 0, 0, 0, 0, 0x0F, 0, 1, &icc);
    printf("%d set-clock-enables-no-response %s icc=%u\n", round, IccLibStatusName(st),
           (unsigned)icc);
    st = IccHeciGetClockEnablesMask(1, h, 2000, 1, &mask1, &mask2, &icc);
    printf("%d get-clock-enables-mask %s icc=%u mask=%08x %08x\n", round, IccLibStatusName(st),
           (unsigned)icc, (unsigned)mask1, (unsigned)mask2);
    st = IccHeciGetDebugData(1, h, 2000, debug, &icc);
    printf("%d get-debug-data %s icc=%u first=%02x\n", round, IccLibStatusName(st),
           (unsigned)icc, debug[0]);
    st = IccHeciEndOfPostCmd(1, h, 2000, &eop);
    printf("%d end-of-post %s result=%u\n", round, IccLibStatusName(st), eop);
    fflush(stdout);
}

int main(int argc, char** argv) {
    const char* capture = NULL;
    int rounds = 1, forever = 0;
    long pause = 0;
    HANDLE h;
    int i;
    for (i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--set-capture") == 0 && i + 1 < argc) {
            capture = argv[++i];
        } else if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--pause-ms") == 0 && i + 1 < argc) {
            pause = atol(argv[++i]);
        } else if (strcmp(argv[i], "--forever") == 0) {
            forever = 1;
        } else {
            fprintf(stderr, "capture_host: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    if (capture != NULL && IccSetCapture(capture) != IccLibSuccess)
        printf("IccSetCapture failed\n");
    if (HeciChannelOpenStub(&h) != IccLibSuccess) {
        fprintf(stderr, "capture_host: the stub pipe did not open\n");
        return 1;
    }
    for (i = 0; forever || i < rounds; ++i) {
        round_of_calls(h, i);
        if (pause > 0) pause_ms(pause);
    }
    HeciChannelClose(h);
    return 0;
}
