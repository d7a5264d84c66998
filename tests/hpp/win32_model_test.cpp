// The C++ header built by a compiler whose standard library has no thread
// support (mingw-w64's win32 thread model, Debian's default
// i686-w64-mingw32-g++): the sink cases and the stub open's message, without
// GoogleTest. Run under Wine with nothing serving the stub pipe. Exit status
// 0 when every case holds; each failure is one line on standard error.
#include <iccheci.hpp>

#include <cstdio>
#include <string>

#include "sink_cases.h"

namespace {

int failures = 0;

void expect(const std::string& what, const std::string& problem) {
    if (problem.empty()) {
        std::printf("ok   %s\n", what.c_str());
    } else {
        std::fprintf(stderr, "FAIL %s: %s\n", what.c_str(), problem.c_str());
        ++failures;
    }
}

std::string openMessage() {
    try {
        icc::Channel::openStub();
    } catch (const icc::LibError& e) {
        const std::string m = e.what();
        if (e.status() != IccLibPipeOpenError) return "status " + std::string(e.statusName());
        if (m.find("\\\\.\\pipe\\heci") == std::string::npos ||
            m.find("is a stub peer serving") == std::string::npos)
            return "message without the pipe or the hint: " + m;
        return "";
    }
    return "opened a pipe nobody serves";
}

}  // namespace

int main() {
    // The library's own line goes to the sink, not to the test's output.
    icc::setTraceSink([](std::string_view) {});
    expect("open failure names the pipe", openMessage());
    expect("nested replacement", sinkcases::nestedReplacement(4));
    expect("slots run out inside a sink", sinkcases::slotsRunOutInsideASink());
    expect("replaced while another thread is inside",
           sinkcases::replacedWhileAnotherThreadIsInside());
    expect("replaced from two threads", sinkcases::replacedFromTwoThreads(2000));
    icc::setTraceSink({});
    return failures == 0 ? 0 : 1;
}
