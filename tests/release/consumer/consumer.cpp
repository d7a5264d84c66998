// The C++ consumer: the header-only wrapper over the installed library.
#include <iccheci.hpp>

#include <iostream>

int main() {
    try {
        icc::Channel ch = icc::Channel::openStub();
        icc::Profile p = ch.getProfile({1000, {}});
        std::cout << "consumer++: iccheci " << icc::libraryVersion() << ", profile "
                  << unsigned(p.profile) << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "consumer++: " << e.what() << "\n";
        return 1;
    }
}
