// Reading a file that a user named on the command line, with the checks that
// keep a tool from blocking or running out of memory on it: only a regular
// file is read, and only up to a size the caller sets.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace icctools {

// Reads the whole of the regular file at path into *bytes, if it holds at most
// maxBytes. Anything else (a missing file, a directory, a device, a pipe, a
// file that cannot be read, one that is too large) returns false with a
// one-line reason in *why that names the path, and the system error by name
// and number where there is one. Never blocks on a pipe or device.
bool readInputFile(const std::string& path, size_t maxBytes, std::vector<uint8_t>* bytes,
                   std::string* why);

// "No such file or directory (errno 2)": a system error by name and number.
std::string systemError(int error);

// The text with every byte that is not printable ASCII shown as \xHH, and
// backslash and double quote escaped, so that a path or a file's contents can
// be quoted in a message safely.
std::string quoteEscaped(const std::string& text);

// The text with every byte that is not printable ASCII shown as \xHH and
// nothing else changed: for a message that may hold bytes from outside.
std::string unprintableEscaped(const std::string& text);

}  // namespace icctools
