// A file that a user named on the command line for a tool to write: opened
// (and so checked) before the tool does any work, written later, with every
// failure reported in one line that names the path and the system error.
#pragma once

#include <cstddef>
#include <string>

namespace icctools {

class OutputFile {
public:
    enum Mode {
        Truncate,       // emptied when opened; written as the tool goes (a log)
        Append,         // every write goes to the end (a record of several runs)
        ReplaceOnWrite  // the content is replaced by the first write; a file that
                        // open created and nothing was written to is removed again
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
    const std::string& path() const { return path_; }

    // Writes all of the bytes; false with a reason naming the path.
    bool write(const void* data, size_t size, std::string* why);
    // Closes the file; false when closing reports an error (a late write
    // failure on some file systems).
    bool close(std::string* why);

private:
    int fd_ = -1;
    Mode mode_ = Truncate;
    std::string path_;
    bool created_ = false;
    bool written_ = false;
};

}  // namespace icctools
