/* A C program built against the installed package alone (pkg-config, or
 * find_package for its C++ twin): opens the stub pipe served by iccsim, asks
 * for the profile and checks that the library loaded is the header's version. */
#include <stdio.h>
#include <string.h>

#include <iccheci.h>

int main(void) {
    HANDLE h;
    uint8_t profileByte, profile, flag, nibble;
    uint32_t iccStatus = 0;
    IccLibStatus st;
    if (strcmp(IccGetLibraryVersion(), ICCHECI_VERSION_STRING) != 0) {
        fprintf(stderr, "consumer: header %s, library %s\n", ICCHECI_VERSION_STRING,
                IccGetLibraryVersion());
        return 1;
    }
    st = HeciChannelOpenStub(&h);
    if (st != IccLibSuccess) {
        fprintf(stderr, "consumer: HeciChannelOpenStub: %s\n", IccLibStatusName(st));
        return 1;
    }
    st = IccHeciGetProfileCmd(1, h, 1000, 0, 0, 0, 0, &profileByte, &profile, &flag, &nibble,
                              &iccStatus);
    HeciChannelClose(h);
    if (st != IccLibSuccess || iccStatus != 0) {
        fprintf(stderr, "consumer: IccHeciGetProfileCmd: %s, iccStatus %u\n",
                IccLibStatusName(st), (unsigned)iccStatus);
        return 1;
    }
    printf("consumer: iccheci %s, profile %u\n", IccGetLibraryVersion(), (unsigned)profile);
    return 0;
}
