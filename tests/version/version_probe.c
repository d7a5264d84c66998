/* Prints, one "name=value" line each, the versions that a program built
 * against iccheci can see: the header's, the loaded library's, and on Windows
 * the version resource of the loaded iccheci.dll as Windows reads it. */
#include <stdio.h>

#include <iccheci.h>

#ifdef _WIN32
#include <windows.h>

/* Finds the DLL by the path of the module already in this process, so the lines describe the file
   that was loaded. The result becomes the exit status of main. */
static int print_resource(void) {
    HMODULE module = GetModuleHandleA("iccheci.dll");
    char path[MAX_PATH];
    DWORD handle = 0;
    static unsigned char info[8192];
    VS_FIXEDFILEINFO* fixed = NULL;
    UINT length = 0;
    char* text = NULL;
    DWORD size;
    if (module == NULL || GetModuleFileNameA(module, path, sizeof path) == 0) {
        fprintf(stderr, "version_probe: iccheci.dll is not loaded\n");
        return 1;
    }
    size = GetFileVersionInfoSizeA(path, &handle);
    /* A resource larger than info is refused before the read. */
    if (size == 0 || size > sizeof info || !GetFileVersionInfoA(path, 0, size, info)) {
        fprintf(stderr, "version_probe: %s has no version resource (error %lu)\n", path,
                (unsigned long)GetLastError());
        return 1;
    }
    /* fixed points into info, so it needs no freeing; length must cover the structure before its
       fields are read. */
    if (!VerQueryValueA(info, "\\", (void**)&fixed, &length) || length < sizeof *fixed) {
        fprintf(stderr, "version_probe: %s: no fixed file information\n", path);
        return 1;
    }
    /* Each 32-bit field packs two 16-bit parts, high word first: 0x00010002 in the MS field prints
       as 1.2. */
    printf("dll_file_version=%lu.%lu.%lu.%lu\n", (unsigned long)HIWORD(fixed->dwFileVersionMS),
           (unsigned long)LOWORD(fixed->dwFileVersionMS), (unsigned long)HIWORD(fixed->dwFileVersionLS),
           (unsigned long)LOWORD(fixed->dwFileVersionLS));
    printf("dll_product_version=%lu.%lu.%lu.%lu\n", (unsigned long)HIWORD(fixed->dwProductVersionMS),
           (unsigned long)LOWORD(fixed->dwProductVersionMS),
           (unsigned long)HIWORD(fixed->dwProductVersionLS),
           (unsigned long)LOWORD(fixed->dwProductVersionLS));
    /* The text entries are optional: without one, its line is left out and the result is still 0. */
    if (VerQueryValueA(info, "\\StringFileInfo\\040904B0\\FileVersion", (void**)&text, &length))
        printf("dll_file_version_text=%s\n", text);
    if (VerQueryValueA(info, "\\StringFileInfo\\040904B0\\ProductVersion", (void**)&text, &length))
        printf("dll_product_version_text=%s\n", text);
    return 0;
}
#endif

int main(void) {
    printf("header=%s\n", ICCHECI_VERSION_STRING);
    printf("header_parts=%d.%d.%d\n", ICCHECI_VERSION_MAJOR, ICCHECI_VERSION_MINOR,
           ICCHECI_VERSION_PATCH);
    /* The macros above are fixed at compile time; this call asks the library at run time, so they
       can differ. */
    printf("library=%s\n", IccGetLibraryVersion());
#ifdef _WIN32
    return print_resource();
#else
    return 0;
#endif
}
