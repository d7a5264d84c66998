// What one icctool run reports, and its two forms: named fields for a person,
// JSON for a script.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace icctool {

// The version of the JSON objects icctool writes (results, errors, batch
// lines, --version, and the lines of --record): adding a member keeps it,
// removing or changing one raises it.
constexpr int kSchemaVersion = 1;

// The IccStatus that iccsim --replay answers a request with when it differs
// from the recording: no firmware uses it.
constexpr uint32_t kReplayMismatchStatus = 0x5245504C;

// Exit codes.
constexpr int kExitSuccess = 0;
constexpr int kExitRefused = 1;     // the firmware refused (non-zero IccStatus)
constexpr int kExitUsage = 2;       // bad command line or input; nothing was sent
constexpr int kExitLibFailure = 3;  // a library call failed (non-zero IccLibStatus)
constexpr int kExitOutput = 4;      // the command ran, but its result could not be written

struct Field {
    enum Kind { Dec, Hex8, Hex16, Hex32, Bytes, Words, Text, Flag } kind = Dec;
    std::string key;
    uint64_t num = 0;
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> words;
    std::string text;
};

struct Result {
    std::string command;
    std::string channel;          // "stub" or "device"
    std::string stage = "command";  // "open" when opening the channel failed
    uint32_t libStatus = 0;
    bool hasIccStatus = false;
    uint32_t iccStatus = 0;
    bool refused = false;
    std::string note;             // one sentence worth knowing about the result
    std::string error;            // why the library call failed
    // Files of the run that could not be written (--out, --trace, --record),
    // one message each: the command ran, but exits 4.
    std::vector<std::string> fileErrors;
    int line = 0;                 // the batch line, 0 outside a batch
    std::vector<Field> fields;    // shown only when libStatus is 0

    void dec(const std::string& k, uint64_t v) { add(Field::Dec, k).num = v; }
    void hex8(const std::string& k, uint64_t v) { add(Field::Hex8, k).num = v; }
    void hex16(const std::string& k, uint64_t v) { add(Field::Hex16, k).num = v; }
    void hex32(const std::string& k, uint64_t v) { add(Field::Hex32, k).num = v; }
    void flag(const std::string& k, bool v) { add(Field::Flag, k).num = v ? 1 : 0; }
    void bytes(const std::string& k, const uint8_t* p, size_t n) {
        add(Field::Bytes, k).bytes.assign(p, p + n);
    }
    void words(const std::string& k, const std::vector<uint32_t>& w) { add(Field::Words, k).words = w; }
    void text(const std::string& k, const std::string& t) { add(Field::Text, k).text = t; }

    int exitCode() const {
        if (libStatus != 0) return kExitLibFailure;
        if (!fileErrors.empty()) return kExitOutput;
        return refused ? kExitRefused : kExitSuccess;
    }

private:
    Field& add(Field::Kind kind, const std::string& key) {
        fields.push_back(Field{});
        fields.back().kind = kind;
        fields.back().key = key;
        return fields.back();
    }
};

// The worse of two exit codes: a usage error, then a library failure, then a
// file that could not be written, then a refusal, then success.
int worseExit(int a, int b);

void printHuman(const Result& r, FILE* out);
void printJson(const Result& r, FILE* out);
// The JSON object of a usage error: what was wrong, and exit code 2.
void printUsageJson(const std::string& command, int line, const std::string& message, FILE* out);
// The JSON object of --version.
void printVersionJson(const std::string& toolVersion, const std::string& libraryVersion,
                      FILE* out);
// The JSON object of icctool convert: the two files, the exit code and, when
// it failed, why.
void printConvertJson(const std::string& in, const std::string& out, int exitCode,
                      const std::string& error, FILE* file);
// The JSON object of a text meant for a person or a shell (--help, a
// completion script): command is "--help" or "completion", key names the text.
void printTextJson(const std::string& command, const char* key, const std::string& text,
                   const char* extraKey, const std::string& extra, FILE* out);

// One JSON line with invalid UTF-8 replaced, so that the output stays valid
// JSON whatever bytes a path or an argument held.
template <class J>
std::string jsonLine(const J& j) {
    return j.dump(-1, ' ', false, J::error_handler_t::replace) + "\n";
}

}  // namespace icctool
