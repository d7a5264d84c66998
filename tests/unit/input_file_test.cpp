// The tools' input files (tools/common/input_file.*): a file named on the
// command line is read with its size limit as a bound, not as what is
// allocated, and a recording is read a piece at a time, in lines of a
// bounded length, as often as its reader starts again.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include "input_file.h"
#include "support.h"

using icctools::InputStream;
using icctools::LineReader;

namespace {

std::string dirOfTests() {
#if defined(_WIN32)
    return ".";
#else
    return icctest::privateRuntimeDir();
#endif
}

std::string fileWith(const std::string& name, const std::string& text) {
    const std::string path = dirOfTests() + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return path;
}

// A 240-byte file read under limits from exactly its size to the largest a
// size_t allows: what comes back is the file, in a buffer of about its size.
TEST(InputFile, ReadsWhatIsThereWithTheLimitAsABound) {
    const std::string text(240, 'r');
    const std::string path = fileWith("input-240", text);
    const size_t limits[] = {240, 64u << 20, std::numeric_limits<size_t>::max() - 1};
    for (size_t limit : limits) {
        SCOPED_TRACE(limit);
        std::vector<uint8_t> bytes;
        std::string why;
        ASSERT_TRUE(icctools::readInputFile(path, limit, &bytes, &why)) << why;
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), text);
        EXPECT_LT(bytes.capacity(), 4096u);
    }
    std::vector<uint8_t> bytes;
    std::string why;
    EXPECT_FALSE(icctools::readInputFile(path, 239, &bytes, &why));
    EXPECT_NE(why.find("holds 240 bytes, more than the 239 it may"), std::string::npos) << why;
    EXPECT_TRUE(bytes.empty());
}

// A file larger than one piece of the reader reads whole.
TEST(InputFile, AFileOfManyPiecesReadsWhole) {
    std::string text;
    for (size_t i = 0; text.size() < (200u << 10) + 7; ++i) text += static_cast<char>(i * 7);
    const std::string path = fileWith("input-large", text);
    std::vector<uint8_t> bytes;
    std::string why;
    ASSERT_TRUE(icctools::readInputFile(path, text.size(), &bytes, &why)) << why;
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), text);
    EXPECT_FALSE(icctools::readInputFile(path, text.size() - 1, &bytes, &why));
}

// Lines across the reader's pieces, with either line end, the last without
// one; a line at the bound and one past it; the same lines after rewind().
TEST(InputFile, LinesAreReadAPieceAtATime) {
    const std::string longLine(100000, 'x');
    const std::string text = "first\r\n\n" + longLine + "\nlast";
    const std::string path = fileWith("input-lines", text);
    for (size_t bound : {longLine.size(), longLine.size() - 1}) {
        SCOPED_TRACE(bound);
        InputStream in;
        std::string why;
        ASSERT_TRUE(in.open(path, &why)) << why;
        LineReader lines(in, bound);
        for (int pass = 0; pass < 2; ++pass) {
            std::vector<std::string> got;
            std::string line;
            LineReader::Next n;
            while ((n = lines.next(&line, &why)) == LineReader::Line) got.push_back(line);
            if (bound == longLine.size()) {
                EXPECT_EQ(n, LineReader::End) << why;
                ASSERT_EQ(got.size(), 4u);
                EXPECT_EQ(got[0], "first");
                EXPECT_EQ(got[1], "");
                EXPECT_EQ(got[2], longLine);
                EXPECT_EQ(got[3], "last");
                EXPECT_EQ(lines.lineNumber(), 4u);
            } else {
                EXPECT_EQ(n, LineReader::Error);
                EXPECT_EQ(got.size(), 2u);
                EXPECT_EQ(why, "line 3 is longer than 99999 bytes");
            }
            ASSERT_TRUE(lines.rewind(&why)) << why;
        }
    }
}

// What is not a regular file is refused when opened, naming the path.
TEST(InputFile, OnlyARegularFileIsOpened) {
    InputStream in;
    std::string why;
    EXPECT_FALSE(in.open(dirOfTests(), &why));
#if defined(_WIN32)
    // The C runtime does not open a directory at all.
    EXPECT_NE(why.find("cannot open \".\": Permission denied"), std::string::npos) << why;
#else
    EXPECT_NE(why.find("is a directory, not a regular file"), std::string::npos) << why;
#endif
    EXPECT_FALSE(in.open(dirOfTests() + "/no-such-input", &why));
    EXPECT_NE(why.find("cannot open \""), std::string::npos) << why;
#if !defined(_WIN32)
    // A FIFO that nobody writes: refused at once, not waited on.
    const std::string fifo = dirOfTests() + "/input-fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(in.open(fifo, &why));
    EXPECT_NE(why.find("is not a regular file"), std::string::npos) << why;
    std::vector<uint8_t> bytes;
    EXPECT_FALSE(icctools::readInputFile(fifo, 100, &bytes, &why));
#endif
    uint8_t b[4];
    size_t got = 1;
    EXPECT_FALSE(in.read(b, sizeof(b), &got, &why));
    EXPECT_EQ(got, 0u);
}

}  // namespace
