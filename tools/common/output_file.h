// A file that a user named on the command line for a tool to write: opened
// (and so checked) before the tool does any work, written later, with every
// failure reported in one line that names the path and the system error.
#pragma once

#include <cstddef>
#include <string>

namespace icctools {

class OutputFile {
public:
    // A regular file (or a path that does not exist yet) opened to be
    // replaced is written to a new file beside it, named after it with a
    // ".tmp-<pid>-<n>" suffix, that takes its place (a rename) only when
    // close() finds every write done: a write that fails (a full disk) leaves
    // the old file as it was, and the new file is removed. Anything else (a
    // FIFO, a character device such as /dev/null) is written in place.
    enum Mode {
        Truncate,       // replaced by what was written, even nothing, when
                        // closed; written as the tool goes (a log)
        Append,         // every write goes to the end of the file itself (a
                        // record of several runs): never truncated
        ReplaceOnWrite, // replaced when closed if anything was written; left as
                        // it was (or not created) if nothing was
        EmptiedInPlace  // emptied when opened, then written in place as the tool
                        // goes, so that what was written outlives a crash (a
                        // capture); a later failed write leaves what came before
    };

    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Opens path for writing; false with a one-line reason in *why (a
    // directory, a missing directory, no permission, a FIFO that no process
    // reads: the open never waits for a reader). Creates the file
    // with mode 0666 less the umask when it does not exist.
    bool open(const std::string& path, Mode mode, std::string* why);
    bool isOpen() const { return fd_ >= 0; }
    // A write has failed (and write() said why).
    bool failed() const { return failed_; }
    const std::string& path() const { return path_; }

    // Writes all of the bytes; false with a reason naming the path.
    bool write(const void* data, size_t size, std::string* why);
    // Closes the file, and puts a replacement in place; false when a write
    // failed before (the old file is kept), or when closing, flushing or the
    // rename reports an error (a late write failure on some file systems).
    // The destructor closes as well, with no report.
    bool close(std::string* why);
    // Closes the file and gives up what was written to a replacement: the
    // file stays as it was (or is not created). What went to a file written
    // in place stays there.
    void abandon();

private:
    int fd_ = -1;
    Mode mode_ = Truncate;
    std::string path_;
    std::string temp_;  // the replacement being written; empty when in place
    bool written_ = false;
    bool failed_ = false;
};

}  // namespace icctools
