// A trace made by a static object's destructor, after main has returned,
// with a sink set in main: the header's sink must still be there, and must
// reach the function. Under AddressSanitizer a sink holder destroyed at exit
// shows as a use after free; elsewhere the line below would be missing.
// Prints "sink at exit: Could not open pipe." on standard error.
#include <iccheci.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "sink_cases.h"

namespace {

struct TracesAtExit {
    ~TracesAtExit() { sinkcases::traceOnce(); }
};
// Constructed before main, so destroyed after everything main made.
TracesAtExit tracesAtExit;

}  // namespace

int main() {
#if !defined(_WIN32)
    // A runtime directory where nothing serves the stub socket.
    char dir[] = "/tmp/icchppXXXXXX";
    if (mkdtemp(dir) == nullptr) return 2;
    setenv("XDG_RUNTIME_DIR", dir, 1);
    std::atexit([] {
        const char* d = std::getenv("XDG_RUNTIME_DIR");
        if (d != nullptr) rmdir(d);
    });
#endif
    icc::setTraceSink([](std::string_view text) {
        std::fprintf(stderr, "sink at exit: %.*s", static_cast<int>(text.size()), text.data());
    });
    return 0;
}
