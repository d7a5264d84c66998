// Default entries of the platform seam, and the functions of our own that it
// routes (allocation and trace output).
#include "sys.h"

#include <cstdlib>

#if !defined(_WIN32)
#include <cerrno>
#include <cstdio>
#endif

namespace icc::sys {

void* MemAlloc(size_t size) { return std::malloc(size); }

void MemFree(void* block) { std::free(block); }

void WriteOut(const char* text, size_t length) {
#if defined(_WIN32)
    // Straight to the standard output handle: the DLL's C runtime is not the
    // host's, so a buffer of ours would not keep order with the host's output.
    // The caller's last error stays as it was, whether or not the write works.
    DWORD saved = ::GetLastError();
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    while (length > 0 && out != nullptr && out != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        if (!::WriteFile(out, text, static_cast<DWORD>(length), &written, nullptr) || written == 0)
            break;
        text += written;
        length -= written;
    }
    ::SetLastError(saved);
#else
    // Through the C runtime's stdout, which the host shares, and flushed at
    // once: the text comes out whole and in call order with the host's.
    int saved = errno;
    std::fwrite(text, 1, length, stdout);
    std::fflush(stdout);
    errno = saved;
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
