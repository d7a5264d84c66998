/*
 * A program built for MSVC's ABI (clang's i686-pc-windows-msvc target, or
 * x86_64-pc-windows-msvc for the 64-bit DLL, where __stdcall and __cdecl
 * mean the one convention),
 * linked by MSVC's rules with iccheci.lib, without a C runtime: all_exports.c
 * refers to every export, so the link and then the loader must find each one
 * in iccheci.lib and iccheci.dll. The functions called here are imported with
 * __declspec(dllimport), as the public header declares them.
 *
 * Exit status 0, or the number of the first check that failed:
 *   1 IccGetLibraryVersion is not EXPECTED_VERSION
 *   2 IccLibStatusName(IccLibResponseMismatch) is not "IccLibResponseMismatch"
 *   3 IccSetVerboseLevel(0), a stdcall export, did not return IccLibSuccess
 *   4 an entry of the table of every export is null
 */
#define IMPORT __declspec(dllimport)

IMPORT const char* __cdecl IccGetLibraryVersion(void);
IMPORT const char* __cdecl IccLibStatusName(unsigned status);
IMPORT unsigned __stdcall IccSetVerboseLevel(unsigned char level);
IMPORT __declspec(noreturn) void __stdcall ExitProcess(unsigned code);

extern const void* const all_exports[];
extern const unsigned all_exports_count;

static int same(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

void __cdecl start(void) {
    unsigned i;
    if (!same(IccGetLibraryVersion(), EXPECTED_VERSION)) ExitProcess(1);
    if (!same(IccLibStatusName(0x20000003u), "IccLibResponseMismatch")) ExitProcess(2);
    if (IccSetVerboseLevel(0) != 0) ExitProcess(3);
    for (i = 0; i < all_exports_count; ++i)
        if (all_exports[i] == 0) ExitProcess(4);
    ExitProcess(0);
}
