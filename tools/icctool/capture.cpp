/*
 * Turns exchanges into pcapng packets, either as a run makes them or from record lines, and turns
 * captures back into record lines. A live capture needs PcapCapture::open before exchange, since
 * the packets written later refer to the interface described there. convertFiles looks at the
 * first bytes of its input, rewinds it and hands it to one of two converters. Each converter reads
 * the input twice: the first pass checks and counts, the second writes as many exchanges as were
 * counted, through a ChunkedWriter. Both routes to pcapng place status and duration alike: on the
 * response packet, or on the request when none came.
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

// The longest record line convert reads: room for a request and a response
// of the largest message many times over, in any spacing. A file is read a
// line or a block at a time, whatever its size.
constexpr size_t kMaxRecordLine = 4u << 20;
// What convert gathers before one write of its output.
constexpr size_t kWriteChunk = 256u << 10;

const char kToolName[] = "icctool " ICC_TOOL_VERSION;

std::string interfaceName(uint8_t channel) {
    return channel == pc::Device ? "icctool:device" : "icctool:stub";
}

// "a stale message of 24 bytes was discarded before this request" for each
// such dump in the trace of the exchange.
std::string staleNotes(const std::string& trace) {
    // Collects from trace the text between the brackets of each "() discarded [" marker. A trace
    // with "() discarded [24]" adds one line that speaks of 24 bytes; a trace without the marker
    // gives an empty string, which leaves the comment it is appended to unchanged.
    std::string notes;
    const char key[] = "() discarded [";
    size_t at = 0;
    while ((at = trace.find(key, at)) != std::string::npos) {
        // The array's size counts its terminating zero, hence the -1: at moves 14 characters on,
        // to the first one behind the bracket.
        at += sizeof(key) - 1;
        size_t close = trace.find(']', at);
        if (close == std::string::npos) break;
        notes += "\na stale message of " + trace.substr(at, close - at) +
                 " bytes was discarded before this request";
    }
    return notes;
}

// Milliseconds to whole microseconds, rounded to the nearest: 0.25 becomes 250.5 and is cut to
// 250, 0.0006 becomes 1.1 and is cut to 1.
uint32_t clampUs(double ms) {
    double us = ms * 1000.0 + 0.5;
    // Written as a negation so that a NaN, for which any such comparison is false, gives 0 along
    // with the negative values.
    if (!(us > 0)) return 0;
    return us >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(us);
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // January and February count to the year before, so that a year starts in March and the leap
    // day is its last day. For 1970-01-01 this gives y 1969, era 4, yoe 369, doy 306 and doe
    // 135080; 4 * 146097 + 135080 is 719468, so the result is 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // The month becomes 0 for March up to 11 for February. The sum is unsigned, and the -3 wraps
    // around to the right value. For April, (153 * 1 + 2) / 5 gives 31, the days of March.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// m must be 1 to 12, since it indexes the table unchecked; parseUtc tests the month before it
// calls this. 2000 is a leap year by the last rule, 2100 is not.
unsigned daysInMonth(unsigned y, unsigned m) {
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

// n decimal digits of t from at, and nothing else; false if not so.
bool digitsAt(const std::string& t, size_t at, size_t n, unsigned* v) {
    *v = 0;
    // Reads t without a bounds check, so the caller makes sure that at + n lies within the text.
    // On a false return *v may hold the digits read so far.
    for (size_t i = at; i < at + n; ++i) {
        if (t[i] < '0' || t[i] > '9') return false;
        *v = *v * 10 + static_cast<unsigned>(t[i] - '0');
    }
    return true;
}

// "2026-12-23T22:10:00.123Z" as microseconds since 1970: exactly the form
// that the record writer gives (the record schema's pattern), a date of the
// calendar from 1970 to 9999, and a time of the day; false otherwise.
bool parseUtc(const std::string& t, uint64_t* us) {
    unsigned y, mo, d, h, mi, s, ms;
    // The length is tested first, and || stops at the first failure, so the fixed positions and
    // the digit runs behind it are inside the text.
    if (t.size() != 24 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' ||
        t[16] != ':' || t[19] != '.' || t[23] != 'Z' || !digitsAt(t, 0, 4, &y) ||
        !digitsAt(t, 5, 2, &mo) || !digitsAt(t, 8, 2, &d) || !digitsAt(t, 11, 2, &h) ||
        !digitsAt(t, 14, 2, &mi) || !digitsAt(t, 17, 2, &s) || !digitsAt(t, 20, 3, &ms))
        return false;
    // The month's range has to be tested before daysInMonth uses it as an index. A second of 60 is
    // refused, so a leap second cannot be given.
    if (y < 1970 || mo < 1 || mo > 12 || d < 1 || d > daysInMonth(y, mo) || h > 23 || mi > 59 ||
        s > 59)
        return false;
    // days is not negative from 1970 on, so the cast to unsigned keeps its value, and it makes the
    // whole sum 64 bits wide. "1970-01-02T00:00:01.500Z" gives 1 day, then 86401 seconds, 86401500
    // milliseconds and 86401500000 microseconds.
    const int64_t days = daysFromCivil(y, mo, d);
    *us = ((static_cast<uint64_t>(days) * 86400 + h * 3600 + mi * 60 + s) * 1000 + ms) * 1000;
    return true;
}

// What a record line's "command" holds: a word of 1 to 64 bytes, no blanks.
bool isCommandName(const std::string& name) {
    return !name.empty() && name.size() <= 64 &&
           name.find_first_of(" \n\r\t") == std::string::npos;
}

// The longest duration a capture can carry: 2^32-1 microseconds.
constexpr double kMaxDurationMs = 4294967.295;

// The icctool command whose request this is, by its bytes; "raw" for
// anything else.
std::string commandOf(const std::vector<uint8_t>& q) {
    // This message is 4 bytes long and has no command word, so it must be recognised before the
    // length test below turns short requests away.
    if (q.size() == 4 && q[0] == 0xFF && q[1] == 0x0C) return "end-of-post";
    if (q.size() < 20) return "raw";
    // The command word stands at byte 4. A 20-byte request with 4 there is get-profile; the length
    // test above guarantees that the word can be read.
    switch (icctools::getU32(q.data() + 4)) {
        // Reading and sending the lock list share command 2 and differ in the first byte after the
        // 20-byte header. A request that ends at the header, or has another value there, stays
        // raw.
        case 2:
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

int failConvert(std::string* error, const std::string& text, int code) {
    *error = text;
    return code;
}

// One record line, read back: what the record writer wrote.
struct Line {
    std::string command, channel, time;
    std::vector<uint8_t> request;
    bool answered = false;
    std::vector<uint8_t> response;
    uint32_t status = 0;
    double durationMs = 0;
};

// Checks members in a fixed order and stops at the first one at fault, whose reason goes to *why.
// The values gather in a local Line that is moved to *out only at the end, so a failure leaves
// *out as it was.
bool readLine(const std::string& text, Line* out, std::string* why) {
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        *why = "not a JSON object";
        return false;
    }
    auto member = [&](const char* name) -> const nlohmann::json* {
        auto it = j.find(name);
        if (it == j.end()) {
            *why = std::string("no \"") + name + "\"";
            return nullptr;
        }
        return &*it;
    };
    auto isOne = [](const nlohmann::json& v) {
        return v.is_number_unsigned() && v.get<uint64_t>() == 1;
    };
    const nlohmann::json* v = member("version");
    if (v == nullptr) return false;
    if (!isOne(*v)) {
        *why = "\"version\" is not 1";
        return false;
    }
    auto sv = j.find("schema_version");
    if (sv != j.end() && !isOne(*sv)) {
        *why = "\"schema_version\" is not 1";
        return false;
    }
    Line l;
    // The types are settled here for all four, so the get calls after the loop cannot throw on a
    // member of another type.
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
    uint64_t ignored;
    if (!parseUtc(l.time, &ignored)) {
        *why = "\"time\" is not UTC with milliseconds (YYYY-MM-DDTHH:MM:SS.mmmZ)";
        return false;
    }
    if (!isCommandName(l.command)) {
        *why = "\"command\" is not a command name";
        return false;
    }
    if (l.channel != "stub" && l.channel != "device") {
        *why = "\"channel\" is neither \"stub\" nor \"device\"";
        return false;
    }
    std::string hexWhy;
    if (!icctools::parseHex(j["request"].get<std::string>(), &l.request, &hexWhy) ||
        l.request.empty() || l.request.size() > pc::kMaxMessage) {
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
    // With this limit clampUs has nothing to cut: 4294967.295 ms is exactly the 4294967295
    // microseconds that its result can hold.
    if (!d->is_number() || !(d->get<double>() >= 0) || d->get<double>() > kMaxDurationMs) {
        *why = "\"duration_ms\" is not a number of milliseconds of 0 or more";
        return false;
    }
    l.durationMs = d->get<double>();
    *out = std::move(l);
    return true;
}

// Output gathered in pieces and written a chunk at a time.
class ChunkedWriter {
public:
    // Keeps a reference, so file must outlive the writer. Whoever uses it must call flush before
    // closing the file: the destructor writes nothing, and bytes still pending would be lost.
    explicit ChunkedWriter(icctools::OutputFile& file) : file_(file) {}
    bool add(const void* p, size_t n, std::string* why) {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        pending_.insert(pending_.end(), b, b + n);
        // Writes as soon as 262144 bytes or more are gathered. One add is never split, so a write
        // can be larger than that.
        return pending_.size() < kWriteChunk || flush(why);
    }
    bool flush(std::string* why) {
        if (pending_.empty()) return true;
        const bool ok = file_.write(pending_.data(), pending_.size(), why);
        pending_.clear();
        return ok;
    }

private:
    icctools::OutputFile& file_;
    std::vector<uint8_t> pending_;
};

// The record lines of a file, one at a time, blank lines skipped.
class RecordLines {
public:
    RecordLines(icctools::InputStream& in, const std::string& inName)
        : lines_(in, kMaxRecordLine), inName_(inName) {}
    // Next: a line read; End; Error with the message.
    icctools::LineReader::Next next(Line* l, std::string* error) {
        for (;;) {
            std::string raw, why;
            const auto n = lines_.next(&raw, &why);
            if (n == icctools::LineReader::Error) {
                *error = why.compare(0, 5, "line ") == 0 ? inName_ + " " + why : why;
                return n;
            }
            if (n == icctools::LineReader::End) return n;
            if (icctools::trim(raw).empty()) continue;
            if (!readLine(raw, l, &why)) {
                *error = inName_ + " line " + std::to_string(lines_.lineNumber()) + ": " + why;
                return icctools::LineReader::Error;
            }
            return n;
        }
    }
    bool rewind(std::string* why) { return lines_.rewind(why); }

private:
    icctools::LineReader lines_;
    std::string inName_;
};

// JSON lines to pcapng: every line checked first, so that a bad one writes
// nothing; then the file read again and written a chunk at a time.
int recordToCapture(const std::string& inName, icctools::InputStream& in, const std::string& out,
                    std::string* error) {
    RecordLines lines(in, inName);
    std::string why;
    size_t count = 0;
    for (;;) {
        Line l;
        const auto n = lines.next(&l, &why);
        if (n == icctools::LineReader::Error) return failConvert(error, why, kExitUsage);
        if (n == icctools::LineReader::End) break;
        ++count;
    }
    if (count == 0) return failConvert(error, inName + " holds no record line", kExitUsage);
    if (!lines.rewind(&why)) return failConvert(error, why, kExitUsage);

    icctools::OutputFile file;
    // Opened only now, when the whole input has passed, so that bad input leaves out untouched.
    if (!file.open(out, icctools::OutputFile::ReplaceOnWrite, &why))
        return failConvert(error, why, kExitUsage);
    ChunkedWriter writer(file);
    std::vector<uint8_t> head = pc::sectionHeader(kToolName);
    bool ok = writer.add(head.data(), head.size(), &why);
    // Indexed by the channel's value, which must therefore be 0 or 1; -1 means that the channel
    // has no interface yet. pcapng numbers interfaces by the order of their description blocks, so
    // next hands out the numbers in the order of writing: if the first line is of the device, the
    // device gets 0 and the stub, when it first appears, 1.
    int interfaces[2] = {-1, -1};
    int next = 0;
    // Runs to the count of the first pass and not to the end, so lines added to the file meanwhile
    // are left out; lines that are gone or spoilt make next fail.
    for (size_t done = 0; ok && done < count; ++done) {
        Line l;
        std::string lineError;
        if (lines.next(&l, &lineError) != icctools::LineReader::Line) {
            file.abandon();
            return failConvert(error,
                               inName + " changed while it was converted: " +
                                   (lineError.empty() ? "it ends early" : lineError),
                               kExitUsage);
        }
        const uint8_t channel = l.channel == "device" ? pc::Device : pc::Stub;
        if (interfaces[channel] < 0) {
            interfaces[channel] = next++;
            auto idb = pc::interfaceDescription(
                interfaceName(channel), std::string(kToolName) + ": " +
                                            (channel == pc::Device ? "the HECI device"
                                                                   : "the stub pipe") +
                                            ", converted from " + inName);
            ok = writer.add(idb.data(), idb.size(), &why);
        }
        uint64_t start = 0;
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
        ok = ok && writer.add(epb.data(), epb.size(), &why);
        if (l.answered) {
            pc::PseudoHeader r = q;
            r.direction = pc::Response;
            r.libStatus = l.status;
            r.durationUs = us;
            // The response is stamped with the request's time plus the duration: 1000000 and 2.5
            // ms give 1002500 microseconds.
            epb = pc::packet(static_cast<uint32_t>(interfaces[channel]), start + us, r,
                             l.response.data(), l.response.size(), std::string());
            ok = ok && writer.add(epb.data(), epb.size(), &why);
        }
    }
    // The order matters: what is pending goes out before the file is closed, and the first step
    // that fails leaves its reason in why.
    if (!ok || !writer.flush(&why) || !file.close(&why))
        return failConvert(error, why, kExitOutput);
    return kExitSuccess;
}

// Whether an exchange of a capture makes a record line that convert reads
// back as the same exchange; why not, naming its packet, otherwise.
bool convertible(const pc::Exchange& x, std::string* why) {
    const std::string name = "packet " + std::to_string(x.packet);
    if (!x.timeInRange || !utcRepresentable(x.startUs)) {
        *why = name + " has a time " +
               (x.timeInRange ? "after 9999-12-31T23:59:59.999Z"
                              : "before 1970 or past 2^64-1 microseconds (with if_tsoffset)") +
               ", which a record line cannot hold";
        return false;
    }
    // An empty name passes, because captureToRecord then takes one from the request's bytes.
    if (!x.command.empty() && !isCommandName(x.command)) {
        *why = name + " names a command of " + std::to_string(x.command.size()) +
               " bytes in its comment; a record line holds one of at most 64";
        return false;
    }
    if (x.request.empty()) {
        *why = name + " is a request of no bytes, which a record line cannot hold";
        return false;
    }
    for (const auto* m : {&x.request, &x.response}) {
        if (m->size() > pc::kMaxMessage) {
            *why = name + (m == &x.request ? "" : "'s response") + " holds a message of " +
                   std::to_string(m->size()) + " bytes, more than the " +
                   std::to_string(pc::kMaxMessage) + " a record line holds";
            return false;
        }
    }
    return true;
}

// pcapng to JSON lines, through the one writer of record lines: every
// exchange checked first, then the capture read again and written a chunk at
// a time.
int captureToRecord(const std::string& inName, icctools::InputStream& in, const std::string& out,
                    std::string* error) {
    icctools::pcapng::StreamSource source(in);
    std::string why;
    size_t count = 0;
    {
        pc::ExchangeReader reader(source);
        for (;;) {
            pc::Exchange x;
            const auto n = reader.next(&x, &why);
            if (n == pc::Reader::Error) return failConvert(error, inName + ": " + why, kExitUsage);
            // A capture without exchanges is no error here: count stays 0 and the second loop does
            // not run.
            if (n == pc::Reader::End) break;
            if (!convertible(x, &why)) return failConvert(error, inName + ": " + why, kExitUsage);
            ++count;
        }
    }
    if (!in.rewind(&why)) return failConvert(error, why, kExitUsage);
    icctools::OutputFile file;
    if (!file.open(out, icctools::OutputFile::ReplaceOnWrite, &why))
        return failConvert(error, why, kExitUsage);
    ChunkedWriter writer(file);
    pc::ExchangeReader reader(source);
    bool ok = true;
    for (size_t done = 0; ok && done < count; ++done) {
        pc::Exchange x;
        std::string readWhy;
        // Checked again, as the file may have been changed between the passes. An empty readWhy is
        // taken to mean that the capture just stopped, which gives the text "it ends early".
        if (reader.next(&x, &readWhy) != pc::Reader::Got || !convertible(x, &readWhy)) {
            file.abandon();
            return failConvert(error,
                               inName + " changed while it was converted: " +
                                   (readWhy.empty() ? "it ends early" : readWhy),
                               kExitUsage);
        }
        ExchangeBytes b;
        b.haveRequest = true;
        b.request = std::move(x.request);
        b.haveResponse = x.answered;
        b.response = std::move(x.response);
        // The name in the packet's comment wins; without one the bytes decide. They must be read
        // from b, since x.request has been moved away.
        const std::string command = x.command.empty() ? commandOf(b.request) : x.command;
        const std::string line =
            recordLine(command, x.channel == pc::Device ? "device" : "stub", b, x.libStatus,
                       formatUtc(x.startUs), x.durationUs / 1000.0);
        ok = writer.add(line.data(), line.size(), &why);
    }
    if (!ok || !writer.flush(&why) || !file.close(&why))
        return failConvert(error, why, kExitOutput);
    return kExitSuccess;
}

}  // namespace

bool PcapCapture::open(const std::string& path, const ChannelChoice& channel, std::string* why) {
    // EmptiedInPlace, where the converters use ReplaceOnWrite: this file has to hold each exchange
    // as soon as it is written.
    if (!file_.open(path, icctools::OutputFile::EmptiedInPlace, why)) return false;
    channel_ = channel.useStub ? pc::Stub : pc::Device;
    std::string description =
        channel.useStub
            ? std::string(kToolName) + ": the stub pipe " + stubPipePath()
            : std::string(kToolName) + ": the HECI device (" + deviceDirectory() +
                  "), firmware client " + icctools::formatGuid(channel.client);
    // Both blocks go out in one write. The interface is the first and only one, so exchange can
    // name it as 0.
    std::vector<uint8_t> head = pc::sectionHeader(kToolName);
    auto idb = pc::interfaceDescription(interfaceName(channel_), description);
    head.insert(head.end(), idb.begin(), idb.end());
    if (file_.write(head.data(), head.size(), why)) return true;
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
    std::string comment = "icctool " + command + staleNotes(trace);
    if (!bytes.haveResponse) {
        q.flags = pc::kFlagNoResponse;
        q.libStatus = status;
        q.durationUs = us;
        comment += std::string("\nno response: ") + IccLibStatusName(status);
        if (!failure.empty()) comment += ": " + failure;
    }
    std::vector<uint8_t> out = pc::packet(0, startUs, q, bytes.request.data(), bytes.request.size(),
                                          comment);
    if (bytes.haveResponse) {
        pc::PseudoHeader r = q;
        r.direction = pc::Response;
        r.libStatus = status;
        r.durationUs = us;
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
    icctools::InputStream stream;
    std::string why;
    if (!stream.open(in, &why)) return failConvert(error, why, kExitUsage);
    // got may be less than 4 for a short file, so it is passed on with the bytes to
    // looksLikePcapng.
    uint8_t head[4] = {};
    size_t got = 0;
    // Both converters start from the first byte, so the bytes read here have to be given back.
    if (!stream.read(head, sizeof(head), &got, &why) || !stream.rewind(&why))
        return failConvert(error, why, kExitUsage);
    const std::string inName = icctools::quoteEscaped(in);
    if (pc::looksLikePcapng(head, got)) return captureToRecord(inName, stream, out, error);
    return recordToCapture(inName, stream, out, error);
}

}  // namespace icctool
