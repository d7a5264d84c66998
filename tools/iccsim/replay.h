// Replaying a recorded session: each request is answered with the answer
// that was recorded for it, in the order of the recording, instead of by the
// firmware model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "input_file.h"
#include "model.h"

namespace iccsim {

// One exchange of a recording (one JSON line).
struct RecordedExchange {
    size_t line = 0;           // line number in the file, from 1 (packet number of a capture)
    bool packet = false;       // read from a capture: line is the request's packet number
    std::string command;       // as recorded, for the log ("" if not given)
    std::string channel;       // "stub", "device" or "" if not given
    std::vector<uint8_t> request;
    bool answered = false;     // false: the recording holds no answer
    std::vector<uint8_t> response;
};

// What is done with a request that differs from the recorded one, or that
// comes after the last recorded exchange.
enum class MismatchMode {
    Mismatch,  // the refusal shape of the request's command with kReplayMismatch, which no
               // firmware uses (end of POST, whose answer has no room for it: a hang-up)
    Refuse,  // answer with the refusal of the request's command and a status
    Hangup,  // no answer, the connection closed
    Answer,  // the recorded answer all the same
};

// The IccStatus of a replay mismatch: "REPL" in ASCII, a value no firmware
// uses; icctool names it "replay mismatch".
constexpr uint32_t kReplayMismatch = 0x5245504C;

// A recording read as it is served: opened, it is read through once to
// check every exchange and count them, and then again from the start, one
// exchange at a time as the requests come. Only one exchange is held, and
// the file may be far larger than memory.
class Recording {
public:
    Recording();
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    // Opens path: JSON lines, or a pcapng capture when it starts as one.
    // False with a one-line reason: the file cannot be read, or "line N:
    // why" (a capture: the packet and why) for the first exchange that does
    // not read, or the file holds none.
    bool open(const std::string& path, std::string* why);
    // How many exchanges it holds.
    size_t count() const { return count_; }
    // The next exchange, the first after open() or rewind(). False with a
    // reason when the file no longer reads as it did when it was opened.
    bool next(RecordedExchange* exchange, std::string* why);
    // Back to the first exchange.
    bool rewind(std::string* why);

private:
    struct Reading;
    std::unique_ptr<Reading> reading_;
    size_t count_ = 0;
};

struct Replay {
    bool active = false;
    std::string source;  // the file, quoted, for the log
    std::unique_ptr<Recording> recording;
    size_t count = 0;    // the exchanges recorded (fewer if the file changed while served)
    size_t next = 0;     // the exchange the next request is compared with
    MismatchMode mismatch = MismatchMode::Mismatch;
    uint32_t refuseStatus = FwInvalidParameter;
    uint32_t mismatches = 0;
};

// Sets replay up for --replay path and --replay-mismatch mode, the recording
// checked whole. False with the line to print ("--replay ...: why").
bool openReplay(const std::string& path, const std::string& mode, Replay* replay,
                std::string* why);

// "mismatch", "refuse", "refuse=STATUS", "hangup" or "answer".
bool parseMismatchMode(const std::string& text, MismatchMode* mode, uint32_t* status,
                       std::string* why);
// The mode as parseMismatchMode reads it, for the log.
std::string formatMismatchMode(MismatchMode mode, uint32_t status);

// One line of a recording: a JSON object with "schema_version" 1 or
// "version" 1 (both, if both are there), "request" (hex) and "response"
// (hex, or null for no answer); "channel" ("stub" or "device"), "command",
// "time", "status_name" (strings), "status" (an integer) and "duration_ms"
// (a number of 0 or more) are checked when present; other members are
// ignored. False with why; bytes of the line in the reason are escaped.
bool parseRecordingLine(const std::string& line, RecordedExchange* exchange, std::string* why);

// The longest line of a recording that is read: room for a request and a
// response of the largest message many times over, in any spacing; a line
// is held whole while it is read, and no more than one.
constexpr size_t kMaxRecordingLine = 4u << 20;

// What replay does with one request. Lines for the log that must be seen
// even when the exchanges are not logged (a differing request, the end of
// the recording) go to *notes.
Outcome replayRequest(Replay& replay, const uint8_t* request, size_t size,
                      std::vector<std::string>* notes);

}  // namespace iccsim
