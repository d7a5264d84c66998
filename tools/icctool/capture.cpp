/*
 * Turns exchanges into pcapng packets, either live during a run or from record lines, and turns
 * captures back into record lines. For a live run, PcapCapture::open writes the section header and
 * one interface, and each later exchange call appends its packets to the same file. convertFiles
 * reads its whole input and picks the direction; both directions parse all of that input before
 * they open the output. Both writers lay out an exchange alike: the request at its start time,
 * then the response at start plus duration carrying the status. When no response came, the request
 * packet carries the status and duration instead.
 */
#include "capture.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

#include "input_file.h"
#include "output.h"
#include "pcapng.h"
#include "text.h"

#ifndef ICC_TOOL_VERSION
#define ICC_TOOL_VERSION "unknown"
#endif

namespace icctool {

namespace pc = icctools::pcapng;

namespace {

// The largest file convert reads: some hundred thousand exchanges.
constexpr size_t kMaxInput = 64u << 20;

// The macro must expand to a string literal, because it is joined to the text before it at compile
// time.
const char kToolName[] = "icctool " ICC_TOOL_VERSION;

std::string interfaceName(uint8_t channel) {
    return channel == pc::Device ? "icctool:device" : "icctool:stub";
}

// "a stale message of 24 bytes was discarded before this request" for each
// such dump in the trace of the exchange.
std::string staleNotes(const std::string& trace) {
    std::string notes;
    const char key[] = "() discarded [";
    size_t at = 0;
    while ((at = trace.find(key, at)) != std::string::npos) {
        // Steps over the marker without its terminating zero, so at stands on the first character
        // inside the bracket: "() discarded [24]" yields "24".
        at += sizeof(key) - 1;
        size_t close = trace.find(']', at);
        if (close == std::string::npos) break;
        // Each note begins with a newline, so the notes can be appended straight to the first line
        // of a packet comment.
        notes += "\na stale message of " + trace.substr(at, close - at) +
                 " bytes was discarded before this request";
    }
    return notes;
}

// Milliseconds to whole microseconds, rounded to the nearest: 1.2346 ms becomes 1235.1 after the
// added half and is cut to 1235.
uint32_t clampUs(double ms) {
    double us = ms * 1000.0 + 0.5;
    // Written as a negation so that NaN also ends up as 0; converting NaN or a negative value to
    // an unsigned integer is undefined.
    if (!(us > 0)) return 0;
    return us >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(us);
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // January and February count as the end of the previous year, which puts the leap day last and
    // keeps the month formula free of leap years.
    y -= m <= 2;
    // Splits the years into 400-year cycles of 146097 days each. The -399 makes the division round
    // down for negative years.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of a year that starts on 1 March. For 2026-12-23 this is 275 + 22 = 297, doe is 9793,
    // and the result is 5 * 146097 + 9793 - 719468 = 20810.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// "2026-12-23T22:10:00.123Z" as microseconds since 1970; false if not so.
bool parseUtc(const std::string& t, uint64_t* us) {
    unsigned y, mo, d, h, mi, s, ms;
    char tail = 0;
    // The eighth conversion takes the character after the milliseconds, which must be Z. The
    // separator positions are tested too, because %2u also accepts a single digit and a short
    // field would shift everything behind it.
    if (t.size() != 24 || std::sscanf(t.c_str(), "%4u-%2u-%2uT%2u:%2u:%2u.%3u%c", &y, &mo, &d, &h,
                                      &mi, &s, &ms, &tail) != 8 ||
        tail != 'Z' || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' ||
        t[16] != ':' || t[19] != '.')
        return false;
    // Years before 1970 are refused because the result is unsigned. Second 60, a leap second, is
    // accepted and gives the same value as the first second of the next minute.
    if (y < 1970 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60)
        return false;
    int64_t days = daysFromCivil(y, mo, d);
    *us = ((static_cast<uint64_t>(days) * 86400 + h * 3600 + mi * 60 + s) * 1000 + ms) * 1000;
    return true;
}

// The icctool command whose request this is, by its bytes; "raw" for
// anything else.
std::string commandOf(const std::vector<uint8_t>& q) {
    // This message is shorter than the 20 bytes required below, so it has to be recognised first.
    if (q.size() == 4 && q[0] == 0xFF && q[1] == 0x0C) return "end-of-post";
    if (q.size() < 20) return "raw";
    switch (icctools::getU32(q.data() + 4)) {
        case 2:
            // Get and set share command number 2 and differ in the byte at offset 20; a message of
            // exactly 20 bytes does not have it and stays "raw".
            if (q.size() > 20 && q[20] == 1) return "get-lock-list";
            if (q.size() > 20 && q[20] == 0) return "set-lock-list";
            return "raw";
        case 3: return "set-clock-enables";
        case 4: return "get-profile";
        case 5: return "set-profile";
        case 6: return "get-clock-capabilities";
        case 7: return "get-clock-range";
        case 8: return "get-record";
        case 9: return "read-registers";
        case 10: return "write-registers";
        case 11: return "write-uob-record";
        case 12: return "get-clock-enables-mask";
        case 13: return "get-debug-data";
        default: return "raw";
    }
}

// Stores the reason and hands back the code, so a caller can fail in one return statement.
int failConvert(std::string* error, const std::string& text, int code) {
    *error = text;
    return code;
}

// One record line, read back: what the record writer wrote.
struct Line {
    std::string command, channel, time;
    std::vector<uint8_t> request;
    // True when "response" is a string; a null response leaves this false and the bytes empty.
    bool answered = false;
    std::vector<uint8_t> response;
    uint32_t status = 0;
    double durationMs = 0;
};

// Checks one record line member by member and stops at the first problem. The values gather in a
// local Line that is moved to *out at the very end, so a failure leaves *out as it was. Members
// not asked for here are ignored.
bool readLine(const std::string& text, Line* out, std::string* why) {
    // The last argument turns exceptions off; a syntax error comes back as a discarded value
    // instead.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        *why = "not a JSON object";
        return false;
    }
    // Looks up a required member. On null, *why already names the missing one, so callers just
    // return false.
    auto member = [&](const char* name) -> const nlohmann::json* {
        auto it = j.find(name);
        if (it == j.end()) {
            *why = std::string("no \"") + name + "\"";
            return nullptr;
        }
        return &*it;
    };
    // The type is tested before the value, so 1.0, "1" and true are all refused.
    auto isOne = [](const nlohmann::json& v) {
        return v.is_number_unsigned() && v.get<uint64_t>() == 1;
    };
    const nlohmann::json* v = member("version");
    if (v == nullptr) return false;
    if (!isOne(*v)) {
        *why = "\"version\" is not 1";
        return false;
    }
    // Unlike "version", this member may be absent; it is checked only when present.
    auto sv = j.find("schema_version");
    if (sv != j.end() && !isOne(*sv)) {
        *why = "\"schema_version\" is not 1";
        return false;
    }
    Line l;
    // The types are settled here because get<std::string>() throws on a value that is not a
    // string.
    for (const char* name : {"time", "command", "channel", "request"}) {
        const nlohmann::json* m = member(name);
        if (m == nullptr) return false;
        if (!m->is_string()) {
            *why = std::string("\"") + name + "\" is not a string";
            return false;
        }
    }
    l.time = j["time"].get<std::string>();
    l.command = j["command"].get<std::string>();
    l.channel = j["channel"].get<std::string>();
    // Only the validity matters at this point; recordToCapture parses the time again when it needs
    // the number.
    uint64_t ignored;
    if (!parseUtc(l.time, &ignored)) {
        *why = "\"time\" is not UTC with milliseconds (YYYY-MM-DDTHH:MM:SS.mmmZ)";
        return false;
    }
    // The name becomes part of the first line of a packet comment, where a blank or line break
    // inside it would blur where it ends.
    if (l.command.empty() || l.command.size() > 64 ||
        l.command.find_first_of(" \n\r\t") != std::string::npos) {
        *why = "\"command\" is not a command name";
        return false;
    }
    // With only these two names let through, recordToCapture can treat whatever is not "device" as
    // the stub.
    if (l.channel != "stub" && l.channel != "device") {
        *why = "\"channel\" is neither \"stub\" nor \"device\"";
        return false;
    }
    std::string hexWhy;
    if (!icctools::parseHex(j["request"].get<std::string>(), &l.request, &hexWhy) ||
        l.request.size() > pc::kMaxMessage) {
        *why = "\"request\" is not hex bytes of a message";
        return false;
    }
    const nlohmann::json* resp = member("response");
    if (resp == nullptr) return false;
    if (resp->is_string()) {
        l.answered = true;
        if (!icctools::parseHex(resp->get<std::string>(), &l.response, &hexWhy) ||
            l.response.size() > pc::kMaxMessage) {
            *why = "\"response\" is not hex bytes of a message";
            return false;
        }
    } else if (!resp->is_null()) {
        *why = "\"response\" is neither hex nor null";
        return false;
    }
    const nlohmann::json* st = member("status");
    if (st == nullptr) return false;
    if (!st->is_number_unsigned() || st->get<uint64_t>() > 0xFFFFFFFFu) {
        *why = "\"status\" is not an IccLibStatus";
        return false;
    }
    l.status = static_cast<uint32_t>(st->get<uint64_t>());
    const nlohmann::json* d = member("duration_ms");
    if (d == nullptr) return false;
    // The upper limit keeps the duration in 32 bits of microseconds: 4294967.0 ms is 4294967000
    // us, below 4294967295, so clampUs does not have to cap it.
    if (!d->is_number() || !(d->get<double>() >= 0) || d->get<double>() > 4294967.0) {
        *why = "\"duration_ms\" is not a number of milliseconds of 0 or more";
        return false;
    }
    l.durationMs = d->get<double>();
    *out = std::move(l);
    return true;
}

// JSON lines to pcapng.
int recordToCapture(const std::string& inName, const std::string& text, const std::string& out,
                    std::string* error) {
    std::vector<Line> lines;
    size_t at = 0, number = 0;
    while (at < text.size()) {
        size_t eol = text.find('\n', at);
        // A last line without a newline runs to the end of the text; at then passes the size and
        // the loop stops.
        if (eol == std::string::npos) eol = text.size();
        std::string raw = text.substr(at, eol - at);
        at = eol + 1;
        // Counted before blank lines are skipped, so the number in an error message matches the
        // line in the file.
        ++number;
        if (!raw.empty() && raw.back() == '\r') raw.pop_back();
        if (icctools::trim(raw).empty()) continue;
        Line l;
        std::string why;
        if (!readLine(raw, &l, &why))
            return failConvert(error, inName + " line " + std::to_string(number) + ": " + why, kExitUsage);
        lines.push_back(std::move(l));
    }
    if (lines.empty()) return failConvert(error, inName + " holds no record line", kExitUsage);

    icctools::OutputFile file;
    std::string why;
    if (!file.open(out, icctools::OutputFile::ReplaceOnWrite, &why))
        return failConvert(error, why, kExitUsage);
    std::vector<uint8_t> bytes = pc::sectionHeader(kToolName);
    // Interface number for each channel, indexed by the channel value, with -1 for one not yet
    // described. pcapng numbers interfaces in the order of their description blocks, so if the
    // first record is from the device and a later one from the stub, they get 0 and 1.
    int interfaces[2] = {-1, -1};
    int next = 0;
    for (const Line& l : lines) {
        const uint8_t channel = l.channel == "device" ? pc::Device : pc::Stub;
        if (interfaces[channel] < 0) {
            interfaces[channel] = next++;
            // The description goes in just ahead of the channel's first packet, since a packet may
            // only refer to an interface already described. A channel that does not occur gets
            // none.
            auto idb = pc::interfaceDescription(
                interfaceName(channel), std::string(kToolName) + ": " +
                                            (channel == pc::Device ? "the HECI device"
                                                                   : "the stub pipe") +
                                            ", converted from " + inName);
            bytes.insert(bytes.end(), idb.begin(), idb.end());
        }
        uint64_t start = 0;
        // The result needs no check, as readLine accepted the same string.
        parseUtc(l.time, &start);
        const uint32_t us = clampUs(l.durationMs);
        pc::PseudoHeader q;
        q.channel = channel;
        std::string comment = "icctool " + l.command;
        if (!l.answered) {
            q.flags = pc::kFlagNoResponse;
            q.libStatus = l.status;
            q.durationUs = us;
            comment += std::string("\nno response: ") + IccLibStatusName(l.status);
        }
        auto epb = pc::packet(static_cast<uint32_t>(interfaces[channel]), start, q,
                              l.request.data(), l.request.size(), comment);
        bytes.insert(bytes.end(), epb.begin(), epb.end());
        if (l.answered) {
            // The copy keeps the channel; flags, status and duration are still at their defaults
            // in q, because they are set there only for an unanswered request.
            pc::PseudoHeader r = q;
            r.direction = pc::Response;
            r.libStatus = l.status;
            r.durationUs = us;
            epb = pc::packet(static_cast<uint32_t>(interfaces[channel]), start + us, r,
                             l.response.data(), l.response.size(), std::string());
            bytes.insert(bytes.end(), epb.begin(), epb.end());
        }
    }
    // A failure that shows only on closing counts as well, so success is reported only once the
    // file is closed.
    if (!file.write(bytes.data(), bytes.size(), &why) || !file.close(&why))
        return failConvert(error, why, kExitOutput);
    return kExitSuccess;
}

// pcapng to JSON lines, through the record writer.
int captureToRecord(const std::string& inName, const std::vector<uint8_t>& data,
                    const std::string& out, std::string* error) {
    pc::Capture capture;
    std::vector<pc::Exchange> exchanges;
    std::string why;
    if (!pc::readCapture(data.data(), data.size(), &capture, &why) ||
        !pc::exchangesOf(capture, &exchanges, &why))
        return failConvert(error, inName + ": " + why, kExitUsage);
    Recorder recorder;
    if (!recorder.open(out, &why, icctools::OutputFile::ReplaceOnWrite))
        return failConvert(error, why, kExitUsage);
    for (const pc::Exchange& x : exchanges) {
        ExchangeBytes b;
        b.haveRequest = true;
        b.request = x.request;
        b.haveResponse = x.answered;
        b.response = x.response;
        // A command name carried by the capture wins; the guess from the request bytes serves
        // exchanges that have none.
        const std::string command = x.command.empty() ? commandOf(x.request) : x.command;
        if (!recorder.record(command, x.channel == pc::Device ? "device" : "stub", b, x.libStatus,
                             formatUtc(x.startUs), x.durationUs / 1000.0, &why))
            return failConvert(error, why, kExitOutput);
    }
    if (!recorder.close(&why)) return failConvert(error, why, kExitOutput);
    return kExitSuccess;
}

}  // namespace

bool PcapCapture::open(const std::string& path, const ChannelChoice& channel, std::string* why) {
    if (!file_.open(path, icctools::OutputFile::EmptiedInPlace, why)) return false;
    // Remembered because exchange stamps it on every packet without being told the channel again.
    channel_ = channel.useStub ? pc::Stub : pc::Device;
    std::string description =
        channel.useStub
            ? std::string(kToolName) + ": the stub pipe " + stubPipePath()
            : std::string(kToolName) + ": the HECI device (" + deviceDirectory() +
                  "), firmware client " + icctools::formatGuid(channel.client);
    std::vector<uint8_t> head = pc::sectionHeader(kToolName);
    auto idb = pc::interfaceDescription(interfaceName(channel_), description);
    head.insert(head.end(), idb.begin(), idb.end());
    if (file_.write(head.data(), head.size(), why)) return true;
    // The close has its own string for a reason, so *why still tells why the write failed.
    std::string ignored;
    file_.close(&ignored);
    return false;
}

bool PcapCapture::exchange(const std::string& command, const ExchangeBytes& bytes,
                           uint32_t status, uint64_t startUs, double durationMs,
                           const std::string& trace, const std::string& failure,
                           std::string* why) {
    const uint32_t us = clampUs(durationMs);
    pc::PseudoHeader q;
    q.channel = channel_;
    // Stale messages were discarded before this request was sent, so their notes belong to the
    // request packet, whether or not a response came.
    std::string comment = "icctool " + command + staleNotes(trace);
    if (!bytes.haveResponse) {
        q.flags = pc::kFlagNoResponse;
        q.libStatus = status;
        q.durationUs = us;
        comment += std::string("\nno response: ") + IccLibStatusName(status);
        if (!failure.empty()) comment += ": " + failure;
    }
    // Interface 0 is the only one in the file, written by open, which therefore has to succeed
    // before this is called.
    std::vector<uint8_t> out = pc::packet(0, startUs, q, bytes.request.data(), bytes.request.size(),
                                          comment);
    if (bytes.haveResponse) {
        pc::PseudoHeader r = q;
        r.direction = pc::Response;
        r.libStatus = status;
        r.durationUs = us;
        // Stays empty on success; otherwise it holds the status name and, if given, the failure
        // text. A response can come with a failing status, so this is separate from the
        // no-response case above.
        std::string note;
        if (status != IccLibSuccess) {
            note = std::string(IccLibStatusName(status));
            if (!failure.empty()) note += ": " + failure;
        }
        auto epb = pc::packet(0, startUs + us, r, bytes.response.data(), bytes.response.size(),
                              note);
        out.insert(out.end(), epb.begin(), epb.end());
    }
    // One write per exchange, straight to the file: a run that is killed
    // leaves every exchange before it whole.
    return file_.write(out.data(), out.size(), why);
}

int convertFiles(const std::string& in, const std::string& out, std::string* error) {
    std::vector<uint8_t> data;
    std::string why;
    if (!icctools::readInputFile(in, kMaxInput, &data, &why)) return failConvert(error, why, kExitUsage);
    // The escaped name is for messages and the interface description; the file itself was opened
    // by the plain one.
    const std::string inName = icctools::quoteEscaped(in);
    if (pc::looksLikePcapng(data.data(), data.size())) return captureToRecord(inName, data, out, error);
    return recordToCapture(inName, std::string(data.begin(), data.end()), out, error);
}

}  // namespace icctool
