// A host tool in miniature on the C++ wrapper, built against an installed
// iccheci through find_package: icc::Channel on the stub pipe, the profile
// query, and a refusal as its exception, with the scripted peer of peer.h.
// Exit status 0 when every check held.
#include <iccheci.hpp>

#include <array>
#include <iostream>

#include "peer.h"

int main() {
    int failures = 0;
    auto check = [&](bool ok, const char* what) {
        if (!ok) {
            std::cerr << "consumer (C++ wrapper): check failed: " << what << "\n";
            ++failures;
        }
    };
    check(icc::libraryVersion() == ICCHECI_VERSION_STRING, "library version");

    const std::array<unsigned char, 4> body{0x03, 0xF5, 0xA7, 0x00};
    if (peer_start(body.data(), static_cast<unsigned>(body.size()), 1) != 0) return 2;
    try {
        icc::Channel ch = icc::Channel::openStub();
        check(ch.kind() == icc::Channel::Kind::Stub, "the channel knows its kind");
        icc::Profile p = ch.getProfile({1000, {}});
        check(p.profileByte == 3 && p.profile == 5 && p.profileFlag == 1 && p.profileNibble == 7,
              "the profile fields");
    } catch (const std::exception& e) {
        std::cerr << "consumer (C++ wrapper): " << e.what() << "\n";
        ++failures;
    }
    check(peer_finish() == 1, "the peer answered one request");
    std::cout << (failures == 0 ? "consumer (C++ wrapper): ok" : "consumer (C++ wrapper): FAILED")
              << "\n";
    return failures == 0 ? 0 : 1;
}
