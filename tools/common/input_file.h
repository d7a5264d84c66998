// Reading a file that a user named on the command line, with the checks that
// keep a tool from blocking or running out of memory on it: only a regular
// file is read, and only up to a size the caller sets.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <vector>

namespace icctools {

// Reads the whole of the regular file at path into *bytes, if it holds at most
// maxBytes. Anything else (a missing file, a directory, a device, a pipe, a
// file that cannot be read, one that is too large) returns false with a
// one-line reason in *why that names the path, and the system error by name
// and number where there is one. Never blocks on a pipe or device. Takes as
// much memory as the file holds, not as the limit allows.
bool readInputFile(const std::string& path, size_t maxBytes, std::vector<uint8_t>* bytes,
                   std::string* why);

// A regular file named on the command line, read a piece at a time from the
// start, as often as its reader starts again: for a recording, which may be
// far larger than what a tool should hold. The same checks as readInputFile
// when it opens; every failure names the path and the system error.
class InputStream {
public:
    InputStream() = default;
    ~InputStream() { close(); }
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;

    bool open(const std::string& path, std::string* why);
    void close();
    // Up to size bytes into p; *got is 0 at the end of the file only.
    bool read(uint8_t* p, size_t size, size_t* got, std::string* why);
    // Back to the first byte.
    bool rewind(std::string* why);
    // The path, quoted and escaped for a message.
    const std::string& name() const { return name_; }

private:
    int fd_ = -1;
    std::string name_;
    // Read ahead, so that many small reads make few system calls.
    std::vector<uint8_t> buf_;
    size_t at_ = 0, end_ = 0;
};

// The lines of an InputStream, each without its "\n" (or "\r\n"), read
// through a buffer of its own: never more than maxLine bytes of a line are
// held.
class LineReader {
public:
    LineReader(InputStream& in, size_t maxLine) : in_(in), maxLine_(maxLine) {}
    enum Next { Line, End, Error };
    // Error: the file could not be read, or a line is longer than maxLine
    // (*why names its number).
    Next next(std::string* line, std::string* why);
    // The number of the line last returned, from 1.
    size_t lineNumber() const { return number_; }
    // Reads from the first line again (the stream rewound first).
    bool rewind(std::string* why);

private:
    bool fill(std::string* why);

    InputStream& in_;
    size_t maxLine_;
    std::vector<uint8_t> buf_;
    size_t at_ = 0, end_ = 0;
    bool eof_ = false;
    size_t number_ = 0;
};

// "No such file or directory (errno 2)": a system error by name and number.
std::string systemError(int error);

// The text with every byte that is not printable ASCII shown as \xHH, and
// backslash and double quote escaped, so that a path or a file's contents can
// be quoted in a message safely.
std::string quoteEscaped(const std::string& text);

// The text with every byte that is not printable ASCII shown as \xHH and
// nothing else changed: for a message that may hold bytes from outside.
std::string unprintableEscaped(const std::string& text);

// Text from outside made safe and short for a message: escaped as
// quoteEscaped() gives it (without the quotes) when quotes is true, else as
// unprintableEscaped(); only its first max bytes, with "..." after them when
// there were more.
std::string shortEscaped(const std::string& text, size_t max, bool quotes);

// The message of a JSON parser's exception for a line parsed alone: without
// the parser's "[json.exception...] " lead, its position as "at column N",
// and safe and short as shortEscaped(text, 120, false) makes it.
std::string jsonParseError(const std::exception& e);

}  // namespace icctools
