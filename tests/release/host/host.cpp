// A small Windows host tool, as the guide's "Windows hosts under Wine" section
// builds it: C++ against the SDK zip's CMake package, linked statically, run
// under Wine against iccsim.exe. It asks for the profile over the stub pipe.
#include <iccheci.h>

#include <cstdio>
#include <string>

int main() {
    HANDLE h;
    IccLibStatus st = HeciChannelOpenStub(&h);
    if (st != IccLibSuccess) {
        std::fprintf(stderr, "host: HeciChannelOpenStub: %s (is iccsim.exe running in this WINEPREFIX?)\n",
                     IccLibStatusName(st));
        return 1;
    }
    uint8_t profileByte = 0, profile = 0, flag = 0, nibble = 0;
    uint32_t iccStatus = 0;
    st = IccHeciGetProfileCmd(1, h, 1000, 0, 0, 0, 0, &profileByte, &profile, &flag, &nibble,
                              &iccStatus);
    HeciChannelClose(h);
    if (st != IccLibSuccess || iccStatus != 0) {
        std::fprintf(stderr, "host: IccHeciGetProfileCmd: %s, iccStatus %u\n", IccLibStatusName(st),
                     unsigned(iccStatus));
        return 1;
    }
    std::string line = std::string("host: iccheci ") + IccGetLibraryVersion() + ", profile " +
                       std::to_string(profile);
    std::puts(line.c_str());
    return 0;
}
