/*
 * Turns what a command produced into output on a stdio stream: aligned rows for a person, or one
 * JSON object for a program. Both forms walk the same Result and its Field list, and two
 * converters switch on the field's kind to pick each value's form. Usage errors, version, help,
 * conversions and completion scripts have JSON printers of their own, which share the schema
 * version and exit code keys. The printers keep no state and do not flush; the caller does that.
 * The ranking that merges several exit codes into one is here too.
 */
#include "output.h"

#include <string>

#include "iccheci.h"
#include "text.h"

namespace icctool {

namespace {

using Json = nlohmann::ordered_json;

// digits is a minimum width, not a limit: hexNum(10, 4) gives 0x000a and hexNum(0x1ff, 2) gives
// 0x1ff. The longest result, 0x and 16 digits, fits the buffer.
std::string hexNum(uint64_t v, int digits) {
    char b[32];
    std::snprintf(b, sizeof(b), "0x%0*llx", digits, static_cast<unsigned long long>(v));
    return b;
}

// Narrow hex kinds also carry the decimal value, so Hex8 with 10 reads "0x0a (10)"; Hex32 is hex
// alone.
std::string humanValue(const Field& f) {
    switch (f.kind) {
        case Field::Dec: return std::to_string(f.num);
        case Field::Hex8: return hexNum(f.num, 2) + " (" + std::to_string(f.num) + ")";
        case Field::Hex16: return hexNum(f.num, 4) + " (" + std::to_string(f.num) + ")";
        case Field::Hex32: return hexNum(f.num, 8);
        case Field::Flag: return f.num ? "yes" : "no";
        case Field::Text: return f.text;
        case Field::Bytes:
            if (f.bytes.empty()) return "(none)";
            return icctools::toHexSpaced(f.bytes.data(), f.bytes.size());
        case Field::Words: {
            if (f.words.empty()) return "(none)";
            std::string s;
            for (size_t i = 0; i < f.words.size(); ++i) {
                if (i) s += ' ';
                s += hexNum(f.words[i], 8);
            }
            return s;
        }
    }
    // Reached only when kind holds none of the listed values.
    return "";
}

// Numbers stay JSON numbers whatever base the human form uses, so a Hex8 of 10 is 10 here and not
// "0x0a".
Json jsonValue(const Field& f) {
    switch (f.kind) {
        case Field::Dec:
        case Field::Hex8:
        case Field::Hex16:
        case Field::Hex32: return f.num;
        case Field::Flag: return f.num != 0;
        case Field::Text: return f.text;
        case Field::Bytes: return icctools::toHex(f.bytes);
        case Field::Words: return f.words;
    }
    return nullptr;
}

}  // namespace

// Severity does not follow the numeric codes: a library failure (3) outranks an output failure
// (4), and a usage error (2) outranks both. Thus worseExit(4, 3) compares ranks 2 and 3 and
// returns 3. A code without a case of its own ranks with usage errors, as the worst.
int worseExit(int a, int b) {
    auto rank = [](int code) {
        switch (code) {
            case kExitSuccess: return 0;
            case kExitRefused: return 1;
            case kExitOutput: return 2;
            case kExitLibFailure: return 3;
            default: return 4;
        }
    };
    return rank(a) >= rank(b) ? a : b;
}

void printHuman(const Result& r, FILE* out) {
    const char* over = r.channel == "device" ? "the HECI device" : "the stub pipe";
    if (r.line > 0) std::fprintf(out, "line %d: ", r.line);
    std::fprintf(out, "%s over %s\n", r.command.c_str(), over);
    const int width = 24;
    auto row = [&](const std::string& k, const std::string& v) {
        std::fprintf(out, "  %-*s %s\n", width, k.c_str(), v.c_str());
    };
    row("library status", std::string(IccLibStatusName(r.libStatus)) + " (" + hexNum(r.libStatus, 8) + ")");
    // The order of the cases matters: a library failure hides any firmware status, and the replay
    // mismatch must be tested before the general status, which would print it as a firmware
    // verdict. The last case serves a refusal that came without an IccStatus.
    if (r.libStatus != 0) {
        row("result", r.stage == "open" ? std::string("library failure: the channel did not open")
                                        : std::string("library failure"));
    } else if (r.hasIccStatus && r.iccStatus == kReplayMismatchStatus) {
        row("firmware status", hexNum(r.iccStatus, 8) +
                                   ": REPLAY MISMATCH (iccsim --replay got a request that differs "
                                   "from its recording; no firmware verdict)");
    } else if (r.hasIccStatus) {
        row("firmware status", hexNum(r.iccStatus, 8) + " (" + std::to_string(r.iccStatus) + ")" +
                                   (r.refused ? ": REFUSED by the firmware" : ""));
    } else if (r.refused) {
        row("result", "REFUSED by the firmware");
    }
    if (r.libStatus == 0)
        for (const Field& f : r.fields) row(f.key, humanValue(f));
    if (!r.error.empty()) row("error", r.error);
    // The caller adds file errors to r before printing, since nothing is printed for them later.
    for (const std::string& e : r.fileErrors) row("file error", e);
    if (!r.note.empty()) row("note", r.note);
}

void printJson(const Result& r, FILE* out) {
    Json j;
    j["schema_version"] = kSchemaVersion;
    if (r.line > 0) j["line"] = r.line;
    j["command"] = r.command;
    j["channel"] = r.channel;
    j["stage"] = r.stage;
    j["lib_status"] = r.libStatus;
    j["lib_status_name"] = IccLibStatusName(r.libStatus);
    if (r.hasIccStatus && r.libStatus == 0) {
        j["icc_status"] = r.iccStatus;
        if (r.iccStatus == kReplayMismatchStatus) j["icc_status_name"] = "replay mismatch";
    }
    j["refused"] = r.refused;
    // Field keys share one object with the fixed keys, so a field named like one of those above
    // would replace its value, and one named like a key below would be overwritten.
    if (r.libStatus == 0)
        for (const Field& f : r.fields) j[f.key] = jsonValue(f);
    if (!r.error.empty()) j["error"] = r.error;
    if (!r.fileErrors.empty()) j["file_errors"] = r.fileErrors;
    if (!r.note.empty()) j["note"] = r.note;
    j["exit_code"] = r.exitCode();
    std::fputs(jsonLine(j).c_str(), out);
}

// line is 0 for an error outside a batch's lines, and the key is then left out. An empty command
// becomes null, so the key is present even when no command was recognised.
void printUsageJson(const std::string& command, int line, const std::string& message, FILE* out) {
    Json j;
    j["schema_version"] = kSchemaVersion;
    if (line > 0) j["line"] = line;
    if (command.empty()) {
        j["command"] = nullptr;
    } else {
        j["command"] = command;
    }
    j["stage"] = "usage";
    j["error"] = message;
    j["exit_code"] = kExitUsage;
    std::fputs(jsonLine(j).c_str(), out);
}

void printVersionJson(const std::string& toolVersion, const std::string& libraryVersion,
                      FILE* out) {
    Json j;
    j["schema_version"] = kSchemaVersion;
    j["command"] = "--version";
    j["tool_version"] = toolVersion;
    j["library_version"] = libraryVersion;
    j["exit_code"] = kExitSuccess;
    std::fputs(jsonLine(j).c_str(), out);
}

// out is the path of the converted file; the JSON goes to file.
void printConvertJson(const std::string& in, const std::string& out, int exitCode,
                      const std::string& error, FILE* file) {
    Json j;
    j["schema_version"] = kSchemaVersion;
    j["command"] = "convert";
    j["in"] = in;
    j["out"] = out;
    if (exitCode != kExitSuccess) j["error"] = error;
    j["exit_code"] = exitCode;
    std::fputs(jsonLine(j).c_str(), file);
}

// extra is ignored when extraKey is null; otherwise it comes before the long text, as the object
// keeps insertion order.
void printTextJson(const std::string& command, const char* key, const std::string& text,
                   const char* extraKey, const std::string& extra, FILE* out) {
    Json j;
    j["schema_version"] = kSchemaVersion;
    j["command"] = command;
    if (extraKey != nullptr) j[extraKey] = extra;
    j[key] = text;
    j["exit_code"] = kExitSuccess;
    std::fputs(jsonLine(j).c_str(), out);
}

}  // namespace icctool
