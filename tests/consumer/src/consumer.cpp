// A host tool in miniature, in C++, built against an installed iccheci: the
// header used from C++, the library's functions reached with C linkage, a raw
// exchange and then the profile query on one channel over the stub pipe, with
// the scripted peer of peer.h.
// Exit status 0 when every check held.
#include <iccheci.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>

#include "peer.h"

namespace {

int failures = 0;

void check(bool ok, const char* what, int line) {
    if (!ok) {
        std::cerr << __FILE__ << ":" << line << ": check failed: " << what << "\n";
        ++failures;
    }
}
#define CHECK(cond) check((cond), #cond, __LINE__)

using Message = std::array<std::uint8_t, IccMessageHeaderSize>;

Message headerOnly(std::uint32_t command) {
    Message m{};
    m[2] = 0x03;  // ApiVersion 0x00030000, little-endian
    m[4] = static_cast<std::uint8_t>(command);
    return m;
}

}  // namespace

int main() {
    const std::string version = IccGetLibraryVersion();
    std::cout << "library " << version << ", header " << ICCHECI_VERSION_STRING << "\n";
    CHECK(version == ICCHECI_VERSION_STRING);
    CHECK(std::string(IccLibStatusName(IccLibNullParameter)) == "IccLibNullParameter");
    CHECK(IccSetVerboseLevel(0) == IccLibSuccess);

    // A profile answer's four bytes after the header.
    const std::array<unsigned char, 4> body{0x03, 0xF5, 0xA7, 0x00};
    if (peer_start(body.data(), static_cast<unsigned>(body.size()), 2) != 0) return 2;

    HANDLE handle = INVALID_HANDLE_VALUE;
    IccLibStatus status = HeciChannelOpenStub(&handle);
    CHECK(status == IccLibSuccess);
    if (status == IccLibSuccess) {
        Message request = headerOnly(IccCmdGetClockEnablesMask);
        std::array<std::uint8_t, IccMessageBufferSize> response{};
        std::uint32_t reqSize = static_cast<std::uint32_t>(request.size());
        std::uint32_t respSize = static_cast<std::uint32_t>(response.size());
        status = HeciSendAndReceive(1, handle, 1000, request.data(), &reqSize, response.data(),
                                    &respSize);
        std::cout << "HeciSendAndReceive: " << IccLibStatusName(status) << "\n";
        CHECK(status == IccLibSuccess);
        CHECK(reqSize == IccMessageHeaderSize);
        CHECK(respSize == IccMessageHeaderSize + body.size());
        CHECK(response[4] == IccCmdGetClockEnablesMask);
        CHECK(std::memcmp(response.data() + IccMessageHeaderSize, body.data(), body.size()) == 0);

        std::array<std::uint8_t, 4> fields{0xEE, 0xEE, 0xEE, 0xEE};
        std::uint32_t iccStatus = 0xEEEEEEEEu;
        status = IccHeciGetProfileCmd(1, handle, 1000, 0, 0, 0, 0, &fields[0], &fields[1],
                                      &fields[2], &fields[3], &iccStatus);
        std::cout << "IccHeciGetProfileCmd: " << IccLibStatusName(status) << "\n";
        CHECK(status == IccLibSuccess);
        CHECK(iccStatus == 0);
        CHECK((fields == std::array<std::uint8_t, 4>{3, 5, 1, 7}));
        CHECK(HeciChannelClose(handle) == IccLibSuccess);
    }
    CHECK(peer_finish() == 2);

    std::cout << (failures == 0 ? "consumer (C++): ok" : "consumer (C++): FAILED") << "\n";
    return failures == 0 ? 0 : 1;
}
