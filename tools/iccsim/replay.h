// Replaying a recorded session: each request is answered with the answer
// that was recorded for it, in the order of the recording, instead of by the
// firmware model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

struct Replay {
    bool active = false;
    std::string source;  // the file, quoted, for the log
    std::vector<RecordedExchange> exchanges;
    size_t next = 0;     // the exchange the next request is compared with
    MismatchMode mismatch = MismatchMode::Mismatch;
    uint32_t refuseStatus = FwInvalidParameter;
    uint32_t mismatches = 0;
};

// "mismatch", "refuse", "refuse=STATUS", "hangup" or "answer".
bool parseMismatchMode(const std::string& text, MismatchMode* mode, uint32_t* status,
                       std::string* why);
// The mode as parseMismatchMode reads it, for the log.
std::string formatMismatchMode(MismatchMode mode, uint32_t status);

// Reads a recording: one JSON object per line (blank lines are skipped) with
// "schema_version" 1 or "version" 1 (both, if both are there), "request" (hex) and "response" (hex, or null for no answer);
// "channel" ("stub" or "device"), "command", "time", "status_name" (strings),
// "status" (an integer) and "duration_ms" (a number of 0 or more) are
// checked when present; other members are ignored. False with "line N: why"
// on the first line that is not such an object, or when no line holds an
// exchange; bytes of the file in the reason are escaped.
bool parseRecording(const std::string& text, std::vector<RecordedExchange>* exchanges,
                    std::string* why);

// What replay does with one request. Lines for the log that must be seen
// even when the exchanges are not logged (a differing request, the end of
// the recording) go to *notes.
Outcome replayRequest(Replay& replay, const uint8_t* request, size_t size,
                      std::vector<std::string>* notes);

}  // namespace iccsim
