/*
 * Supplies the lines of a batch and cuts each one into words. LineSource hands out lines from one
 * buffer: open fills it whole from a file, while for standard input next adds to it in reads of up
 * to 4096 bytes. open has to come before next, because it sets the position, the line number and
 * the end flag that next works from. The two free functions keep no state and look at a single
 * line.
 */
#include "batch.h"

#include <cerrno>
#include <cstdint>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include "input_file.h"

namespace icctool {

bool splitWords(const std::string& line, std::vector<std::string>* words, std::string* why) {
    words->clear();
    std::string word;
    // Kept apart from word.empty() so that a pair of quotes with nothing inside still makes a
    // word: a '' b gives three words, the second one empty.
    bool inWord = false;
    size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (inWord) words->push_back(word);
            word.clear();
            inWord = false;
            ++i;
            continue;
        }
        // A quote does not end a word, so touching pieces join: ab'c d'e becomes the one word abc
        // de.
        inWord = true;
        if (c == '\'') {
            size_t end = line.find('\'', i + 1);
            if (end == std::string::npos) {
                *why = "a ' at column " + std::to_string(i + 1) + " is not closed";
                return false;
            }
            word.append(line, i + 1, end - i - 1);
            i = end + 1;
        } else if (c == '"') {
            size_t j = i + 1;
            for (;;) {
                if (j >= line.size()) {
                    *why = "a \" at column " + std::to_string(i + 1) + " is not closed";
                    return false;
                }
                if (line[j] == '"') break;
                // A backslash before any other character stays in the word, so "\n" in quotes
                // gives two characters.
                if (line[j] == '\\' && j + 1 < line.size() &&
                    (line[j + 1] == '"' || line[j + 1] == '\\'))
                    ++j;
                word += line[j];
                ++j;
            }
            i = j + 1;
        } else if (c == '\\') {
            if (i + 1 >= line.size()) {
                *why = "the line ends in a backslash";
                return false;
            }
            word += line[i + 1];
            i += 2;
        } else {
            word += c;
            ++i;
        }
    }
    if (inWord) words->push_back(word);
    return true;
}

bool isBlankOrComment(const std::string& line) {
    for (char c : line) {
        if (c == ' ' || c == '\t' || c == '\r') continue;
        return c == '#';
    }
    return true;
}

bool LineSource::open(const std::string& path, std::string* why) {
    number_ = 0;
    at_ = 0;
    data_.clear();
    if (path == "-") {
        fromStdin_ = true;
        eof_ = false;
#if defined(_WIN32)
        ::_setmode(0, _O_BINARY);
#endif
        return true;
    }
    fromStdin_ = false;
    // The end flag is set from the start for a file, so next never turns to descriptor 0.
    eof_ = true;
    std::vector<uint8_t> bytes;
    if (!icctools::readInputFile(path, kMaxBatchFile, &bytes, why)) return false;
    data_.assign(bytes.begin(), bytes.end());
    return true;
}

LineSource::Next LineSource::next(std::string* line, std::string* why) {
    for (;;) {
        size_t eol = data_.find('\n', at_);
        // A last line without a newline still counts, but a final newline adds no empty line:
        // "a\nb" gives a and b, "a\n" only a.
        if (eol != std::string::npos || (eof_ && at_ < data_.size())) {
            size_t end = eol != std::string::npos ? eol : data_.size();
            if (end - at_ > kMaxLine) {
                ++number_;
                *why = "line " + std::to_string(number_) + " is longer than " +
                       std::to_string(kMaxLine) + " bytes";
                return Error;
            }
            line->assign(data_, at_, end - at_);
            if (!line->empty() && line->back() == '\r') line->pop_back();
            at_ = eol != std::string::npos ? eol + 1 : data_.size();
            ++number_;
            return Line;
        }
        if (eof_) return End;
        // Without this limit, input that never sends a newline would grow the buffer without end.
        if (data_.size() - at_ > kMaxLine) {
            *why = "line " + std::to_string(number_ + 1) + " is longer than " +
                   std::to_string(kMaxLine) + " bytes";
            return Error;
        }
        // Keep only what is not yet returned, then read more.
        data_.erase(0, at_);
        // The erase moved the unread bytes to the front. Lines already returned are gone, so
        // rewind only works for a file.
        at_ = 0;
        char buf[4096];
#if defined(_WIN32)
        int n = ::_read(0, buf, sizeof(buf));
#else
        ssize_t n = ::read(0, buf, sizeof(buf));
#endif
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, as building the message could change errno.
            int error = errno;
            *why = "cannot read standard input: " + icctools::systemError(error);
            return Error;
        }
        if (n == 0) {
            // Goes round once more so that an unterminated last line is returned before End.
            eof_ = true;
            continue;
        }
        data_.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace icctool
