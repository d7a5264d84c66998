// A host tool in miniature, in C++, built against an installed iccheci: the
// header used from C++, the library's functions reached with C linkage, two
// exchanges in a row over the stub pipe with the scripted peer of peer.h.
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

    const std::array<unsigned char, 8> body{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    if (peer_start(body.data(), static_cast<unsigned>(body.size()), 2) != 0) return 2;

    HANDLE handle = INVALID_HANDLE_VALUE;
    IccLibStatus status = HeciChannelOpenStub(&handle);
    CHECK(status == IccLibSuccess);
    if (status == IccLibSuccess) {
        // Each answer echoes its own request: the peer answers in order.
        for (std::uint32_t command : {IccCmdGetClockEnablesMask, IccCmdGetDebugData}) {
            Message request = headerOnly(command);
            std::array<std::uint8_t, IccMessageBufferSize> response{};
            std::uint32_t reqSize = static_cast<std::uint32_t>(request.size());
            std::uint32_t respSize = static_cast<std::uint32_t>(response.size());
            status = HeciSendAndReceive(1, handle, 1000, request.data(), &reqSize,
                                        response.data(), &respSize);
            std::cout << "command " << command << ": " << IccLibStatusName(status) << "\n";
            CHECK(status == IccLibSuccess);
            CHECK(respSize == IccMessageHeaderSize + body.size());
            CHECK(response[4] == command);
            CHECK(std::memcmp(response.data() + IccMessageHeaderSize, body.data(), body.size()) ==
                  0);
        }
        CHECK(HeciChannelClose(handle) == IccLibSuccess);
    }
    CHECK(peer_finish() == 2);

    std::cout << (failures == 0 ? "consumer (C++): ok" : "consumer (C++): FAILED") << "\n";
    return failures == 0 ? 0 : 1;
}
