// The input of `icctool batch`: lines read from a file or standard input, each
// split into words as a shell would split a simple command line.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace icctool {

// Splits a line into words: blanks separate words; '...' keeps everything up
// to the next ' as it is; "..." does the same except that \" and \\ stand
// for " and \; outside quotes a backslash keeps the next character as it is.
// False with a reason in *why for an unterminated quote or a trailing
// backslash.
bool splitWords(const std::string& line, std::vector<std::string>* words, std::string* why);

// Whether a line holds nothing to run: only blanks, or a comment ('#' as its
// first character that is not blank).
bool isBlankOrComment(const std::string& line);

// Lines of a file named on the command line (a regular file of at most
// kMaxBatchFile bytes, read at once) or of standard input ("-", read as it
// comes, so that a program can feed it one line at a time).
class LineSource {
public:
    static constexpr size_t kMaxBatchFile = 4u << 20;
    static constexpr size_t kMaxLine = 64u << 10;

    // False with a one-line reason when the file cannot be read.
    bool open(const std::string& path, std::string* why);

    enum Next { Line, End, Error };
    // The next line, without its line end ("\n" or "\r\n"). Error: a line
    // longer than kMaxLine, or standard input could not be read.
    Next next(std::string* line, std::string* why);

    // Whether the lines come from standard input, read as they come.
    bool fromStdin() const { return fromStdin_; }
    // Back to the first line of a file.
    void rewind() {
        at_ = 0;
        number_ = 0;
    }

    // The number of the line last returned, from 1.
    int lineNumber() const { return number_; }

private:
    bool fromStdin_ = false;
    std::string data_;  // the file, or what standard input gave so far
    size_t at_ = 0;
    bool eof_ = false;
    int number_ = 0;
};

}  // namespace icctool
