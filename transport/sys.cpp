// Default entries of the platform seam, and the functions of our own that it
// routes (allocation and trace output).
#include "sys.h"

#include <cstdlib>

#if !defined(_WIN32)
#include <unistd.h>

#include <cerrno>
#endif

namespace icc::sys {

void* MemAlloc(size_t size) { return std::malloc(size); }

void MemFree(void* block) { std::free(block); }

void WriteOut(const char* text, size_t length) {
#if defined(_WIN32)
    // Straight to the standard output handle: no C runtime buffer of ours to
    // flush, whatever runtime the host tool uses.
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    while (length > 0 && out != nullptr && out != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        if (!::WriteFile(out, text, static_cast<DWORD>(length), &written, nullptr) || written == 0)
            return;
        text += written;
        length -= written;
    }
#else
    while (length > 0) {
        ssize_t n = ::write(STDOUT_FILENO, text, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        length -= static_cast<size_t>(n);
    }
#endif
}

namespace {

#if defined(_WIN32)
#define ICC_SYS_DEFAULT(name) &::name,
#else
#define ICC_SYS_DEFAULT(name) &lnx::name,
#endif

const Calls kDefaults = {ICC_SYS_CALLS(ICC_SYS_DEFAULT) &MemAlloc, &MemFree, &WriteOut};

#undef ICC_SYS_DEFAULT

Calls live = kDefaults;

}  // namespace

Calls& calls() { return live; }

const Calls& defaultCalls() { return kDefaults; }

void resetCalls() { live = kDefaults; }

}  // namespace icc::sys
