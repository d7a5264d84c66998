#include "replay.h"

#include <nlohmann/json.hpp>

#include "input_file.h"
#include "pcap_capture.h"
#include "pcapng.h"

#include <algorithm>
#include <cstdio>

namespace iccsim {

namespace {

using nlohmann::json;

// The largest message either path carries, and so the largest request or
// response that a recording can hold.
constexpr size_t kMaxMessage = 65536 + 16;
// The most bytes of one message shown in a log line.
constexpr size_t kMaxShown = 4096;

// Long messages are cut to kMaxShown bytes: one of 5000 bytes shows 4096 and ends in "... (904
// more)".
std::string hexOf(const std::vector<uint8_t>& bytes) {
    const size_t shown = std::min(bytes.size(), kMaxShown);
    std::string s = icctools::toHexSpaced(bytes.data(), shown);
    if (shown < bytes.size()) s += " ... (" + std::to_string(bytes.size() - shown) + " more)";
    return s.empty() ? "(none)" : s;
}

std::string statusText(uint32_t status) {
    char buf[16];
    // Two digits are the minimum, not a limit: 5 prints as 0x05, and a full 32-bit status takes 10
    // characters, which fits the buffer with its terminator.
    std::snprintf(buf, sizeof(buf), "0x%02X", static_cast<unsigned>(status));
    return std::string(buf) + " " + fwStatusName(status);
}

// Text that holds bytes from the file, safe for a message: bytes other than
// printable ASCII as \xHH, and cut short when long.
std::string safe(const std::string& text) { return icctools::shortEscaped(text, 120, false); }

// A value from the file as JSON, for a message. An array or an object is
// named, not written out: writing one nested a million deep would take as
// many stack frames.
std::string shown(const json& value) {
    if (value.is_array()) return "an array";
    if (value.is_object()) return "an object";
    // The replace handler matters here: with the default one, dump throws on a string that is not
    // valid UTF-8. The true argument keeps the output to ASCII.
    return safe(value.dump(-1, ' ', true, json::error_handler_t::replace));
}

// A missing key is an error even when nullable is set, since a recording has to say null to mean
// that there was no answer. For null, *present becomes false and *bytes is left as it was. True
// therefore means either null or between 1 and kMaxMessage bytes.
bool readHex(const json& object, const char* key, bool nullable, bool* present,
             std::vector<uint8_t>* bytes, std::string* why) {
    auto it = object.find(key);
    if (it == object.end()) {
        *why = std::string("no \"") + key + "\"";
        return false;
    }
    if (it->is_null() && nullable) {
        *present = false;
        return true;
    }
    if (!it->is_string()) {
        *why = std::string("\"") + key + "\" is a " + it->type_name() + ", not a hex string" +
               (nullable ? " or null" : "");
        return false;
    }
    std::string hexWhy;
    if (!icctools::parseHex(it->get_ref<const std::string&>(), bytes, &hexWhy)) {
        *why = std::string("\"") + key + "\": " + safe(hexWhy);
        return false;
    }
    // An empty string is refused rather than read as "no answer", which is what null stands for.
    if (bytes->empty()) {
        *why = std::string("\"") + key + "\" holds no bytes";
        return false;
    }
    if (bytes->size() > kMaxMessage) {
        *why = std::string("\"") + key + "\" holds " + std::to_string(bytes->size()) +
               " bytes, more than the " + std::to_string(kMaxMessage) + " a message can carry";
        return false;
    }
    *present = true;
    return true;
}

// A member that need not be there, but has this kind of value when it is.
bool checkOptional(const json& object, const char* key, json::value_t kind, std::string* text,
                   std::string* why) {
    // An absent key passes and leaves *text alone, so the caller's default, the empty string,
    // stays in place.
    auto it = object.find(key);
    if (it == object.end()) return true;
    bool ok = false;
    const char* wanted = "";
    // The kind selects a rule, not an exact JSON type: number_float lands in the default case,
    // which also takes integers, so a duration of 3 passes as well as 3.5, and -1 is refused.
    switch (kind) {
        case json::value_t::string:
            ok = it->is_string();
            wanted = "a string";
            // A null text pointer means that the value is checked but not kept, as for "time" and
            // "status_name".
            if (ok && text != nullptr) *text = it->get<std::string>();
            break;
        case json::value_t::number_integer:
            ok = it->is_number_integer();
            wanted = "an integer";
            break;
        default:  // a duration: any number of 0 or more
            ok = it->is_number() && it->get<double>() >= 0;
            wanted = "a number of 0 or more";
            break;
    }
    if (!ok) *why = std::string("\"") + key + "\" is " + shown(*it) + ", not " + wanted;
    return ok;
}

bool parseLineObject(const std::string& line, RecordedExchange* e, std::string* why) {
    json object;
    try {
        object = json::parse(line);
    } catch (const json::exception& ex) {
        *why = "not JSON: " + icctools::jsonParseError(ex);
        return false;
    }
    if (!object.is_object()) {
        *why = std::string("a JSON ") + object.type_name() + ", not an object";
        return false;
    }
    // "schema_version" is what icctool writes since it versions all of its
    // JSON; "version" what the first recordings carry. Either will do, and
    // each that is there must be 1.
    bool versioned = false;
    for (const char* key : {"schema_version", "version"}) {
        auto version = object.find(key);
        if (version == object.end()) continue;
        if (!version->is_number_integer() || version->get<long long>() != 1) {
            *why = std::string("\"") + key + "\" is " + shown(*version) +
                   "; only version 1 is read";
            return false;
        }
        versioned = true;
    }
    if (!versioned) {
        *why = "no \"schema_version\" or \"version\"";
        return false;
    }
    bool present = false;
    if (!readHex(object, "request", false, &present, &e->request, why)) return false;
    if (!readHex(object, "response", true, &e->answered, &e->response, why)) return false;
    if (!checkOptional(object, "channel", json::value_t::string, &e->channel, why) ||
        !checkOptional(object, "command", json::value_t::string, &e->command, why) ||
        !checkOptional(object, "time", json::value_t::string, nullptr, why) ||
        !checkOptional(object, "status_name", json::value_t::string, nullptr, why) ||
        !checkOptional(object, "status", json::value_t::number_integer, nullptr, why) ||
        !checkOptional(object, "duration_ms", json::value_t::number_float, nullptr, why))
        return false;
    if (!e->channel.empty() && e->channel != "stub" && e->channel != "device") {
        *why = "\"channel\" is " + shown(object["channel"]) + ", not \"stub\" or \"device\"";
        return false;
    }
    return true;
}

}  // namespace

// *status is set for mismatch and both forms of refuse; hangup and answer leave it unchanged. On
// failure neither *mode nor *status is touched.
bool parseMismatchMode(const std::string& text, MismatchMode* mode, uint32_t* status,
                       std::string* why) {
    if (text == "mismatch") {
        *mode = MismatchMode::Mismatch;
        *status = kReplayMismatch;
        return true;
    }
    if (text == "hangup") {
        *mode = MismatchMode::Hangup;
        return true;
    }
    if (text == "answer") {
        *mode = MismatchMode::Answer;
        return true;
    }
    if (text == "refuse") {
        *mode = MismatchMode::Refuse;
        *status = FwInvalidParameter;
        return true;
    }
    // Matches only at the start of the text. The 7 in the substr below is the length of "refuse=",
    // and the upper limit given to parseNumber lets the value fit the 32-bit status.
    if (text.rfind("refuse=", 0) == 0) {
        uint64_t v = 0;
        std::string numWhy;
        if (!icctools::parseNumber(text.substr(7), 0xFFFFFFFFu, &v, &numWhy)) {
            *why = "refuse=STATUS: " + safe(numWhy);
            return false;
        }
        *mode = MismatchMode::Refuse;
        *status = static_cast<uint32_t>(v);
        return true;
    }
    *why = "'" + safe(text) + "' is not mismatch, refuse, refuse=STATUS, hangup or answer";
    return false;
}

std::string formatMismatchMode(MismatchMode mode, uint32_t status) {
    switch (mode) {
        case MismatchMode::Hangup: return "hangup";
        case MismatchMode::Answer: return "answer";
        case MismatchMode::Mismatch: return "mismatch (IccStatus 0x5245504C, replay mismatch)";
        case MismatchMode::Refuse: break;
    }
    // Refuse leaves the switch by its break and is the one mode that prints the status it was
    // given.
    return "refuse (status " + statusText(status) + ")";
}

bool parseRecordingLine(const std::string& line, RecordedExchange* e, std::string* why) {
    return parseLineObject(line, e, why);
}

struct Recording::Reading {
    icctools::InputStream in;
    bool capture = false;
    // JSON lines
    icctools::LineReader lines{in, kMaxRecordingLine};
    // A capture
    icctools::pcapng::StreamSource source{in};
    std::unique_ptr<icctools::pcapng::ExchangeReader> exchanges;

    // The next exchange; false at the end (*why empty) or on an error.
    bool next(RecordedExchange* e, std::string* why) {
        why->clear();
        if (capture) {
            icctools::pcapng::Exchange x;
            const auto n = exchanges->next(&x, why);
            if (n != icctools::pcapng::Reader::Got) return false;
            return fromCaptureExchange(x, e, why);
        }
        for (;;) {
            std::string line;
            const auto n = lines.next(&line, why);
            if (n == icctools::LineReader::Error) return false;
            if (n == icctools::LineReader::End) return false;
            if (line.find_first_not_of(" \t") == std::string::npos) continue;
            *e = RecordedExchange{};
            e->line = lines.lineNumber();
            std::string lineWhy;
            if (!parseLineObject(line, e, &lineWhy)) {
                *why = "line " + std::to_string(e->line) + ": " + lineWhy;
                return false;
            }
            return true;
        }
    }

    bool rewind(std::string* why) {
        if (!capture) return lines.rewind(why);
        if (!in.rewind(why)) return false;
        exchanges.reset(new icctools::pcapng::ExchangeReader(source));
        return true;
    }
};

Recording::Recording() = default;
Recording::~Recording() = default;

bool Recording::open(const std::string& path, std::string* why) {
    count_ = 0;
    reading_.reset(new Reading);
    Reading& r = *reading_;
    if (!r.in.open(path, why)) return false;
    uint8_t head[4] = {};
    size_t got = 0;
    if (!r.in.read(head, sizeof(head), &got, why)) return false;
    r.capture = icctools::pcapng::looksLikePcapng(head, got);
    if (!r.rewind(why)) return false;
    // Once through: every exchange must read, and they are counted.
    RecordedExchange e;
    while (r.next(&e, why)) ++count_;
    if (!why->empty()) return false;
    if (count_ == 0) {
        *why = "the recording holds no exchange";
        return false;
    }
    return r.rewind(why);
}

bool Recording::next(RecordedExchange* e, std::string* why) {
    if (!reading_) {
        *why = "no recording is open";
        return false;
    }
    if (reading_->next(e, why)) return true;
    if (why->empty()) *why = "it ends early";
    return false;
}

bool Recording::rewind(std::string* why) { return reading_ && reading_->rewind(why); }

bool openReplay(const std::string& path, const std::string& mode, Replay* replay,
                std::string* why) {
    std::string reason;
    if (!parseMismatchMode(mode, &replay->mismatch, &replay->refuseStatus, &reason)) {
        *why = "--replay-mismatch: " + reason;
        return false;
    }
    replay->source = icctools::quoteEscaped(path);
    std::unique_ptr<Recording> recording(new Recording);
    if (!recording->open(path, &reason)) {
        // A file that cannot be read names itself; a recording that does not
        // read is named here.
        const bool named = reason.compare(0, 7, "cannot ") == 0 ||
                           reason.compare(0, replay->source.size(), replay->source) == 0;
        *why = named ? "--replay: " + reason : "--replay " + replay->source + ": " + reason;
        return false;
    }
    replay->count = recording->count();
    replay->next = 0;
    replay->recording = std::move(recording);
    replay->active = true;
    return true;
}

Outcome replayRequest(Replay& replay, const uint8_t* request, size_t size,
                      std::vector<std::string>* notes) {
    const RequestKind kind = describeRequest(request, size);
    Outcome o;
    o.cmd = kind.cmd;
    o.command = kind.command;
    const std::vector<uint8_t> received(request, request + size);

    RecordedExchange recorded;
    const RecordedExchange* e = nullptr;
    if (replay.next < replay.count) {
        std::string why;
        if (replay.recording->next(&recorded, &why)) {
            e = &recorded;
            ++replay.next;
        } else {
            // The file changed under the simulator: what is left of it is
            // taken as the end.
            notes->push_back("the recording " + replay.source +
                             " no longer reads as it did at start-up: " + safe(why) +
                             "; taken as its end after " + std::to_string(replay.next) +
                             " exchanges");
            replay.count = replay.next;
        }
    }
    const size_t count = replay.count;
    if (e != nullptr) {
        const std::string which = "exchange " + std::to_string(replay.next) + " of " +
                                  std::to_string(count) + (e->packet ? " (packet " : " (line ") +
                                  std::to_string(e->line) +
                                  (e->command.empty() ? "" : ", " + e->command) + ")";
        if (e->request == received) {
            o.answer = e->answered;
            o.response = e->response;
            o.summary = "replayed " + which +
                        (e->answered ? "" : ": recorded without an answer, not answered");
            if (replay.next == count)
                notes->push_back("the last recorded exchange has been replayed");
            return o;
        }
        ++replay.mismatches;
        size_t at = 0;
        while (at < size && at < e->request.size() && e->request[at] == received[at]) ++at;
        notes->push_back("request differs from the recorded " + which + ", first at byte " +
                         std::to_string(at) + ":");
        notes->push_back("  recorded " + std::to_string(e->request.size()) +
                         " bytes: " + hexOf(e->request));
        notes->push_back("  received " + std::to_string(size) + " bytes: " + hexOf(received));
    } else {
        ++replay.mismatches;
        notes->push_back("request after the last of the " + std::to_string(count) +
                         " recorded exchanges: " + hexOf(received));
    }

    switch (replay.mismatch) {
        case MismatchMode::Mismatch:
            if (kind.cmd == Cmd::EndOfPost) {
                // Its answer is one result byte: no value there is unmistakable.
                o.answer = false;
                o.hangup = true;
                o.summary = "connection closed without an answer (--replay-mismatch mismatch, "
                            "end of POST)";
                break;
            }
            o.response = refusalAnswer(request, size, kReplayMismatch);
            o.summary = "answered with IccStatus 0x5245504C, replay mismatch"
                        " (--replay-mismatch mismatch)";
            if (kind.noResponse) {
                o.answer = false;
                o.summary += "; the request asks for no answer: not answered";
            }
            break;
        case MismatchMode::Refuse:
            o.response = refusalAnswer(request, size, replay.refuseStatus);
            o.summary = "refused with status " + statusText(replay.refuseStatus) +
                        " (--replay-mismatch refuse)";
            if (kind.noResponse) {
                o.answer = false;
                o.summary += "; the request asks for no answer: not answered";
            }
            break;
        case MismatchMode::Hangup:
            o.answer = false;
            o.hangup = true;
            o.summary = "connection closed without an answer (--replay-mismatch hangup)";
            break;
        case MismatchMode::Answer:
            if (e == nullptr) {
                // Nothing is left to answer with, and a client waiting for
                // an answer that never comes would wait without end.
                o.answer = false;
                o.hangup = true;
                o.summary = "nothing recorded to answer with: connection closed "
                            "(--replay-mismatch answer)";
            } else {
                o.answer = e->answered;
                o.response = e->response;
                o.summary = std::string(e->answered ? "answered as recorded all the same"
                                                    : "recorded without an answer: not answered") +
                            " (--replay-mismatch answer)";
            }
            break;
    }
    if (e != nullptr && replay.next == count)
        notes->push_back("the last recorded exchange has been replayed");
    return o;
}

}  // namespace iccsim
