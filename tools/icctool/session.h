// One icctool session: the channel opened once, the library's trace taken
// through its sink (shown at the level the user chose, kept whole for the
// messages and the record), the record of every exchange, and the commands
// run one after another on the channel.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "output.h"
#include "output_file.h"
#include "text.h"

namespace icctool {

// The library's trace, caught through IccSetTraceSink. The library runs at
// trace level 2 while the capture is installed, so that every line is kept;
// only what the user's level asks for is shown.
class TraceCapture {
public:
    TraceCapture() = default;
    ~TraceCapture() { uninstall(); }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    void install();
    void uninstall();

    // What is shown: the texts of the levels up to level (1: the dumps and
    // the lines the library prints at every level; 2: also the steps),
    // written to file if it is open, else to stream. At level 0 nothing is
    // shown: the lines the library prints at every level are told in the
    // result's message instead (alwaysText()).
    void show(int level, FILE* stream, icctools::OutputFile* file) {
        level_ = level;
        stream_ = stream;
        file_ = file;
    }

    // Forgets the text kept so far: the next exchange's text starts here.
    void begin() {
        text_.clear();
        always_.clear();
    }
    // Every text since begin(), at all levels.
    const std::string& text() const { return text_; }
    // The lines since begin() that the library prints at every level, without
    // their line ends, "; " between them.
    const std::string& alwaysText() const { return always_; }

    // The first failure to write the shown trace to its file, if any.
    const std::string& writeError() const { return writeError_; }

    // The sink the library calls, context being the capture.
    static void ICC_CDECL take(void* context, const char* text, uint32_t length);

private:
    void add(const char* text, size_t length);

    bool installed_ = false;
    int level_ = 0;
    FILE* stream_ = stdout;
    icctools::OutputFile* file_ = nullptr;
    std::string text_;
    std::string always_;
    size_t dumpLeft_ = 0;  // bytes still to come of a dump split over several texts
    std::string writeError_;
};

// The request and response bytes of one exchange, read from the library's
// dumps.
struct ExchangeBytes {
    bool haveRequest = false;
    std::vector<uint8_t> request;
    bool haveResponse = false;
    std::vector<uint8_t> response;
};
ExchangeBytes parseDumps(const std::string& trace);

// The longest request that the library sends on the HECI device: its
// transmit buffer.
constexpr size_t kDeviceRequestMax = 4096;

// "ERROR_BROKEN_PIPE (109)": a Windows error code by name and number.
std::string winErrorName(uint32_t code);

// Where the library looks for the stub pipe and the device.
std::string stubPipePath();
std::string deviceDirectory();

// The record of one exchange as one JSON line, "\n" included: the one
// writer of record lines. timeText: when the exchange started, as UTC with
// milliseconds.
std::string recordLine(const std::string& command, const std::string& channel,
                       const ExchangeBytes& bytes, uint32_t status, const std::string& timeText,
                       double durationMs);

// Appends one JSON line per exchange (recordLine) to a file.
class Recorder {
public:
    bool open(const std::string& path, std::string* why,
              icctools::OutputFile::Mode mode = icctools::OutputFile::Append) {
        return file_.open(path, mode, why);
    }
    bool isOpen() const { return file_.isOpen(); }
    // timeText: when the exchange started, as UTC with milliseconds.
    bool record(const std::string& command, const std::string& channel,
                const ExchangeBytes& bytes, uint32_t status, const std::string& timeText,
                double durationMs, std::string* why);
    bool close(std::string* why) { return file_.close(why); }
    bool failed() const { return file_.failed(); }

private:
    icctools::OutputFile file_;
};

// "2026-12-23T22:10:00.123Z": a time in microseconds since 1970 (UTC), to
// the millisecond, and now. The text has four digits of year: a time after
// the last microsecond of 9999 is no time it can give (utcRepresentable).
std::string formatUtc(uint64_t us);
std::string utcNow();
constexpr uint64_t kLatestUtcUs = 253402300800000000ull - 1;  // 9999-12-31T23:59:59.999999Z
bool utcRepresentable(uint64_t us);

class PcapCapture;

struct ChannelChoice {
    bool useStub = true;
    icctools::Guid client;
};

// A channel opened on first use and kept for the commands that follow.
class Session {
public:
    Session(const ChannelChoice& choice, TraceCapture& trace, Recorder* recorder)
        : choice_(choice), trace_(trace), recorder_(recorder) {}
    ~Session() { close(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Runs one command, opening the channel first when it is not open. After
    // a send or receive failure the channel is closed, so that the next
    // command gets a fresh one: an answer that comes late would otherwise be
    // taken as the next command's.
    Result run(Command& cmd, const Override& ov, uint32_t timeoutMs);
    // Closes the channel if it is open; what went wrong closing it, if anything.
    std::string close();
    // The first failure to write the record, if any.
    const std::string& recordError() const { return recordError_; }
    // Also writes every exchange to a capture (--pcap), and its first failure.
    void setCapture(PcapCapture* capture) { capture_ = capture; }
    const std::string& captureError() const { return captureError_; }

private:
    bool open(Result& r);
    void addLibraryLines(Result& r);

    ChannelChoice choice_;
    TraceCapture& trace_;
    Recorder* recorder_;
    Channel ch_;
    bool open_ = false;
    std::string recordError_;
    PcapCapture* capture_ = nullptr;
    std::string captureError_;
};

}  // namespace icctool
