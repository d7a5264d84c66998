// The tools' output files (tools/common/output_file.*): a file that replaces
// another (icctool --out, --trace) is written beside it and put in its place
// only once it is complete, so a write that fails (a full disk) leaves the
// old content; a record (--record) only ever grows.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "output_file.h"
#include "support.h"

using icctools::OutputFile;

namespace {

std::string dirOfTests() {
#if defined(_WIN32)
    return ".";
#else
    return icctest::privateRuntimeDir();
#endif
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeAll(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

bool exists(const std::string& path) {
    std::ifstream in(path);
    return in.good();
}

// Files in the directory of path whose names start with path's name and are
// not path itself: what a replacement left behind.
std::vector<std::string> leftBeside(const std::string& path) {
    std::vector<std::string> left;
    const std::filesystem::path target(path);
    const std::string name = target.filename().string();
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(target.parent_path(), ec)) {
        const std::string n = e.path().filename().string();
        if (n != name && n.compare(0, name.size(), name) == 0) left.push_back(n);
    }
    return left;
}

TEST(OutputFile, ReplacingModesPutTheNewContentInPlaceOnlyWhenClosed) {
    struct Case {
        const char* name;
        OutputFile::Mode mode;
        bool write;           // something is written before close
        const char* expected;  // the target's content after close; null: absent
        bool existed;
    } cases[] = {
        {"replace_written", OutputFile::ReplaceOnWrite, true, "new", true},
        {"replace_unwritten_keeps_old", OutputFile::ReplaceOnWrite, false, "old content", true},
        {"replace_unwritten_creates_nothing", OutputFile::ReplaceOnWrite, false, nullptr, false},
        {"replace_new_file", OutputFile::ReplaceOnWrite, true, "new", false},
        {"truncate_written", OutputFile::Truncate, true, "new", true},
        {"truncate_unwritten_empties", OutputFile::Truncate, false, "", true},
        {"truncate_new_file", OutputFile::Truncate, false, "", false},
        {"append_written", OutputFile::Append, true, "old contentnew", true},
        {"append_unwritten", OutputFile::Append, false, "old content", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dirOfTests() + "/out-" + c.name;
        std::remove(path.c_str());
        if (c.existed) writeAll(path, "old content");
        OutputFile file;
        std::string why;
        ASSERT_TRUE(file.open(path, c.mode, &why)) << why;
        if (c.mode != OutputFile::Append) {
            EXPECT_EQ(c.existed ? readAll(path) : std::string(), c.existed ? "old content" : "")
                << "untouched until closed";
            EXPECT_EQ(exists(path), c.existed);
        }
        if (c.write) {
            ASSERT_TRUE(file.write("ne", 2, &why)) << why;
            ASSERT_TRUE(file.write("w", 1, &why)) << why;
            if (c.mode != OutputFile::Append) {
                EXPECT_EQ(readAll(path), c.existed ? "old content" : "");
            }
        }
        ASSERT_TRUE(file.close(&why)) << why;
        if (c.expected == nullptr) {
            EXPECT_FALSE(exists(path));
        } else {
            EXPECT_EQ(readAll(path), c.expected);
        }
        EXPECT_EQ(leftBeside(path), std::vector<std::string>{}) << "no temporary file is left";
        std::remove(path.c_str());
    }
}

#if !defined(_WIN32)
// A file system that refuses more bytes (here: the file size limit, which
// fails a write with EFBIG as a full disk fails it with ENOSPC): the old
// content survives a replacement whose write failed, the failure is reported
// by write or close, and a record keeps what it had.
TEST(OutputFile, AFailedWriteLeavesTheOldContent) {
    struct Case {
        const char* name;
        OutputFile::Mode mode;
    } cases[] = {{"replace", OutputFile::ReplaceOnWrite},
                 {"truncate", OutputFile::Truncate},
                 {"append", OutputFile::Append}};
    const std::string old(200, 'o');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dirOfTests() + "/full-" + c.name;
        writeAll(path, old);
        OutputFile file;
        std::string why;
        ASSERT_TRUE(file.open(path, c.mode, &why)) << why;
        struct sigaction ignore {}, was {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ignore, &was);
        rlimit limit{}, saved{};
        ::getrlimit(RLIMIT_FSIZE, &saved);
        limit = saved;
        limit.rlim_cur = 300;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        const std::string big(1000, 'n');
        bool wrote = file.write(big.data(), big.size(), &why);
        std::string closeWhy;
        bool closed = file.close(&closeWhy);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        ::sigaction(SIGXFSZ, &was, nullptr);
        EXPECT_FALSE(wrote && closed) << "the failure is reported";
        if (!wrote) {
            EXPECT_NE(why.find("cannot write"), std::string::npos) << why;
        }
        if (!closed) {
            EXPECT_NE(closeWhy.find("cannot write"), std::string::npos) << "said why: " << closeWhy;
        }
        std::string now = readAll(path);
        if (c.mode == OutputFile::Append) {
            EXPECT_EQ(now.compare(0, old.size(), old), 0) << "a record never loses what it had";
        } else {
            EXPECT_EQ(now, old) << "the old content survives";
        }
        EXPECT_EQ(leftBeside(path), std::vector<std::string>{}) << "no temporary file is left";
        std::remove(path.c_str());
    }
}

// A capture is emptied at open and written in place: what was written before
// a crash (no close) is in the file, and nothing is left beside it.
TEST(OutputFile, EmptiedInPlaceKeepsWhatWasWrittenWithoutAClose) {
    const std::string path = dirOfTests() + "/in-place";
    writeAll(path, "old content");
    std::string why;
    {
        OutputFile file;
        ASSERT_TRUE(file.open(path, OutputFile::EmptiedInPlace, &why)) << why;
        EXPECT_EQ(readAll(path), "") << "emptied at open";
        ASSERT_TRUE(file.write("first", 5, &why)) << why;
        EXPECT_EQ(readAll(path), "first") << "readable before the close";
        EXPECT_EQ(leftBeside(path), std::vector<std::string>{});
    }
    EXPECT_EQ(readAll(path), "first");
    std::remove(path.c_str());
}

// What cannot be renamed over (a character device, a FIFO) is written in
// place, as before; a path that cannot be written fails at open.
TEST(OutputFile, SpecialFilesAreWrittenInPlaceAndBadPathsFailAtOpen) {
    for (OutputFile::Mode mode : {OutputFile::ReplaceOnWrite, OutputFile::Truncate}) {
        OutputFile file;
        std::string why;
        ASSERT_TRUE(file.open("/dev/null", mode, &why)) << why;
        EXPECT_TRUE(file.write("x", 1, &why)) << why;
        EXPECT_TRUE(file.close(&why)) << why;
        ASSERT_TRUE(file.open("/dev/full", mode, &why)) << why;
        EXPECT_FALSE(file.write("x", 1, &why));
        EXPECT_NE(why.find("cannot write \"/dev/full\""), std::string::npos) << why;
        why.clear();
        EXPECT_FALSE(file.close(&why)) << "a failed write is no success when closed either";
        EXPECT_NE(why.find("cannot write \"/dev/full\": a write to it failed"), std::string::npos)
            << why;
        EXPECT_FALSE(file.open(dirOfTests(), mode, &why));
        EXPECT_NE(why.find("directory"), std::string::npos) << why;
        EXPECT_FALSE(file.open(dirOfTests() + "/no-such-dir/f", mode, &why));
        EXPECT_NE(why.find("cannot write"), std::string::npos) << why;
    }
    struct stat st {};
    EXPECT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << "never replaced by a regular file";
}
#endif

}  // namespace
