// The name under which iccheci.dll exports a function, as GetProcAddress
// takes it: on the 32-bit DLL a stdcall function carries its decoration
// (_Name@N, N four times its argument count); on the 64-bit DLL every
// function has its plain name.
#pragma once

#include <cstdint>
#include <string>

namespace icctest {

inline std::string stdcallExportName(const char* name, uint32_t argCount) {
#if defined(__i386__)
    return "_" + std::string(name) + "@" + std::to_string(4 * argCount);
#else
    (void)argCount;
    return name;
#endif
}

}  // namespace icctest
