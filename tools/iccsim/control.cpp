/*
 * Answers the simulator's control channel, in which each request and each answer is one line of
 * JSON. LineSplitter cuts the incoming bytes into lines, controlRequest() checks and carries out
 * one line against the shared Sim, and a wait request is handed back as pending, to be answered
 * through waitAnswer(). ExchangeLog records exchanges as they begin and end, and supplies the
 * numbers that exchanges and wait report. startControl() has to run before the first request,
 * since it numbers the start-up faults and stores what reset returns to.
 */
#include "control.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <set>

#include "input_file.h"
#include "server.h"
#include "text.h"

namespace iccsim {

using json = nlohmann::ordered_json;

namespace {

// The zero point of nowUs(): times in the log count from the start of the program, not from a
// calendar date.
const auto kStart = std::chrono::steady_clock::now();

// The most entries one exchanges answer carries unless asked for fewer.
constexpr size_t kDefaultExchangeLimit = 1000;
// The most nested arrays and objects a request may hold: far more than any
// request has, and a bound on what parsing it can cost.
constexpr int kMaxDepth = 32;

// Shown to clients in error texts only. Requests are matched against requestMembers(), so a new
// one has to be added in both places.
constexpr const char* kRequests = "state, set, fault-add, fault-clear, exchanges, wait, reset";

// A request that cannot be carried out: the member (or state field) at
// fault, and why.
struct Refusal {
    std::string field;  // empty: the line as a whole
    std::string why;
};

// Used for text that a client sent and that is repeated in an answer or a log line, so a long key
// or name cannot flood either.
std::string printable(const std::string& text) { return icctools::shortEscaped(text, 120, false); }

// Starts every answer. The JSON type keeps insertion order, so these members lead the line. An
// empty request name or a null tag is left out, which is what happens when a line fails before
// either is known.
json base(const std::string& request, const json* tag) {
    json a = json::object();
    a["schema_version"] = 1;
    if (!request.empty()) a["request"] = request;
    if (tag != nullptr) a["tag"] = *tag;
    return a;
}

// Without an indent the output holds no line breaks, which the one-line answers depend on. The
// replace handler matters because dump() would otherwise throw on text that is not valid UTF-8.
std::string dumpLine(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string errorLine(const std::string& request, const json* tag, const Refusal& r) {
    json a = base(request, tag);
    a["ok"] = false;
    // An empty field is written as null, which tells the client that the line as a whole was at
    // fault.
    a["error"] = {{"field", r.field.empty() ? json(nullptr) : json(r.field)}, {"why", r.why}};
    return dumpLine(a);
}

// Deeper nesting than kMaxDepth, found before the line is parsed.
bool tooDeep(const std::string& line) {
    // Brackets inside strings do not count: {"a":"[[["} has depth 1. Surplus closing brackets can
    // take the depth below zero, but the parser then rejects the line anyway.
    int depth = 0;
    bool inString = false, escaped = false;
    for (char c : line) {
        if (inString) {
            // The character after a backslash is passed over, so an escaped quote does not end the
            // string and an escaped backslash does not escape what follows it.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // 32 open levels are accepted; the opening bracket of the 33rd ends the scan.
            if (++depth > kMaxDepth) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

std::string typeName(const json& v) {
    if (v.is_number_integer() || v.is_number_unsigned()) return "an integer";
    if (v.is_number_float()) return "a number with a fraction";
    if (v.is_string()) return "a string";
    if (v.is_boolean()) return "a boolean";
    if (v.is_null()) return "null";
    if (v.is_array()) return "an array";
    return "an object";
}

// A whole number of 0 .. max from member key of request.
bool wholeNumber(const json& request, const char* key, uint64_t max, uint64_t* out,
                 Refusal* r) {
    // at() throws when the member is missing, so callers check that it is there first.
    const json& v = request.at(key);
    // The parser stores 5 as unsigned, -5 as a signed integer and 5.0 as a float. Only the first
    // passes here from a parsed line; the other two get different reasons. A signed value that is
    // not negative would pass too.
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0)) {
        r->field = key;
        r->why = v.is_number_integer() ? "negative numbers are not accepted"
                                       : "a whole number of 0 or more, not " + typeName(v);
        return false;
    }
    uint64_t n = v.get<uint64_t>();
    if (n > max) {
        r->field = key;
        r->why = "at most " + std::to_string(max);
        return false;
    }
    *out = n;
    return true;
}

// ---- The state as JSON ----------------------------------------------------------

json bytesJson(const uint8_t* b, size_t n) { return icctools::toHex(b, n); }

// Keys of ranges, records, UOB slots and registers are made by the key helpers, so those members
// exist only as far as the state holds such entries. Faults are not included: the answers that
// show them carry them in a separate member.
json stateJson(const State& s) {
    json j = json::object();
    j["client_guid"] = icctools::formatGuid(s.clientGuid);
    j["profiles"] = s.profiles;
    j["profile"] = s.profile;
    j["default_profile"] = s.defaultProfile;
    j["profile_locked"] = s.profileLocked;
    j["clock_enables"] = {s.enables[0], s.enables[1]};
    j["clock_enables_mask"] = {s.enablesMask[0], s.enablesMask[1]};
    j["lock_list"] = s.lockList;
    j["lock_list_high"] = s.lockListHigh;
    j["capabilities"] = {s.capPairLow, s.capPairHigh, s.capBits, s.capWord};
    for (const auto& r : s.ranges) j[rangeKey(r.first)] = bytesJson(r.second.data(), r.second.size());
    for (const auto& r : s.records) j[recordKey(r.first)] = bytesJson(r.second.data(), r.second.size());
    j["uob_selector"] = s.uobSelector;
    j["uob_slots"] = s.uobSlots;
    for (size_t i = 0; i < s.uob.size(); ++i) j[uobKey(i)] = bytesJson(s.uob[i].data(), s.uob[i].size());
    for (const auto& r : s.registers) j[registerKey(r.first)] = {r.second.value, r.second.resetValue};
    j["debug_data"] = bytesJson(s.debugData.data(), s.debugData.size());
    j["end_of_post"] = s.endOfPost;
    return j;
}

json faultJson(const Fault& f) {
    return {{"id", f.id},
            {"rule", f.text},
            {"remaining", f.remaining < 0 ? json(nullptr) : json(f.remaining)}};
}

json faultsJson(const std::vector<Fault>& faults) {
    json list = json::array();
    for (const Fault& f : faults) list.push_back(faultJson(f));
    return list;
}

// A JSON value of a set request as the value of a state file line.
bool valueText(const std::string& field, const json& v, std::string* text, Refusal* r) {
    // Fills in the refusal and returns false, so that a check can end with return bad(...).
    auto bad = [&](const std::string& why) {
        r->field = field;
        r->why = why;
        return false;
    };
    // Booleans become 1 or 0, whole numbers become decimal text, and strings are passed on as
    // written, leaving their meaning to the state parser.
    auto scalar = [&](const json& x, std::string* out) {
        if (x.is_boolean()) {
            *out = x.get<bool>() ? "1" : "0";
        } else if (x.is_number_unsigned()) {
            *out = std::to_string(x.get<uint64_t>());
        } else if (x.is_number_integer()) {
            return bad("negative numbers are not accepted");
        } else if (x.is_number_float()) {
            return bad("a whole number, not a number with a fraction");
        } else if (x.is_string()) {
            *out = x.get<std::string>();
            // The value is one line of the state file: nothing may end it
            // early or start a comment in it.
            for (char c : *out) {
                const unsigned char u = static_cast<unsigned char>(c);
                // The text is about to be pasted into a state file. A string such as "1\nprofile =
                // 2" would otherwise set a second field that the request never named, and a '#'
                // would cut the value short. A tab is let through.
                if (c == '#' || (u < 0x20 && c != '\t') || u == 0x7F)
                    return bad("a value cannot hold '#', a line end or another control "
                               "character: " + printable(*out));
            }
        } else {
            return bad("a number, a string, a boolean or an array of them, not " + typeName(x));
        }
        return true;
    };
    if (!v.is_array()) return scalar(v, text);
    // Items are joined with single spaces: [1, true, "ff"] becomes "1 1 ff". An empty array gives
    // empty text, and whether that is a valid value is decided by the state parser.
    text->clear();
    for (const json& item : v) {
        if (item.is_array()) return bad("an array of numbers or strings, not of arrays");
        std::string one;
        if (!scalar(item, &one)) return false;
        *text += (text->empty() ? "" : " ") + one;
    }
    return true;
}

// Changes fields of the state, all or none, as the state file would give
// them: the state as it is, written as a state file, with the fields
// replaced, added or (null) taken out, read back with the state file's checks.
bool setFields(Sim& sim, const json& fields, Refusal* r) {
    if (!fields.is_object()) {
        r->field = "fields";
        r->why = "an object of state fields, not " + typeName(fields);
        return false;
    }
    if (fields.empty()) {
        r->field = "fields";
        r->why = "no field to set";
        return false;
    }
    // The current state as key and value pairs in file order. Fault entries are left out because
    // faults do not go through this rewrite; they are carried over at the end.
    std::vector<std::pair<std::string, std::string>> entries;
    for (auto& e : stateEntries(sim.state))
        if (e.first != "fault") entries.push_back(std::move(e));
    std::map<std::string, std::string> asGiven;  // canonical key -> the key the request gave
    std::vector<std::pair<std::string, std::string>> added;
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        const std::string& key = it.key();
        bool plain = !key.empty();
        for (char c : key) {
            const unsigned char u = static_cast<unsigned char>(c);
            // Each key is written as "key = value" on a line of its own, so blanks, '=', '#',
            // control characters and bytes outside ASCII are refused before they can change how
            // that line reads.
            if (u <= 0x20 || u >= 0x7F || c == '=' || c == '#') plain = false;
        }
        if (!plain) {
            r->field = printable(key);
            r->why = "not a field of the state file";
            return false;
        }
        if (key == "fault") {
            r->field = key;
            r->why = "faults are added with fault-add and cleared with fault-clear";
            return false;
        }
        const std::string canonical = canonicalStateKey(key);
        // Two spellings of one field in the same request are refused instead of letting the later
        // one win. The map also remembers the client's spelling for error answers.
        if (!asGiven.emplace(canonical, key).second) {
            r->field = key;
            r->why = "names the same field as " + asGiven[canonical];
            return false;
        }
        auto at = std::find_if(entries.begin(), entries.end(),
                               [&](const auto& e) { return e.first == canonical; });
        if (it->is_null()) {
            // Taking out a field that is not there is no error; the request goes on.
            if (at != entries.end()) entries.erase(at);
            continue;
        }
        std::string text;
        if (!valueText(key, *it, &text, r)) return false;
        // A field that exists is replaced in place, so the order of the entries stays as it was. A
        // new one is collected separately and appended later.
        if (at != entries.end()) {
            at->second = text;
        } else {
            added.emplace_back(canonical, text);
        }
    }
    // New UOB slots in the order of their numbers, as the format wants them.
    auto slotOf = [](const std::string& key, uint64_t* slot) {
        std::string why;
        return key.rfind("uob.", 0) == 0 && icctools::parseNumber(key.substr(4), 255, slot, &why);
    };
    std::stable_sort(added.begin(), added.end(), [&](const auto& a, const auto& b) {
        uint64_t sa = 0, sb = 0;
        return slotOf(a.first, &sa) && slotOf(b.first, &sb) && sa < sb;
    });
    entries.insert(entries.end(), added.begin(), added.end());
    std::string text;
    for (const auto& e : entries) text += e.first + " = " + e.second + "\n";
    // Parsing goes into a separate object, and sim.state is assigned only once it has succeeded. A
    // refusal at any point above therefore leaves the state untouched.
    State next;
    StateError error;
    if (!parseState(text, &next, &error)) {
        // The parser knows only canonical keys, so the key is turned back into what the client
        // wrote. A key that is not in the map belongs to a field the request did not touch, for
        // example one that no longer fits the new values, and is reported as it stands.
        auto given = asGiven.find(error.key);
        r->field = given != asGiven.end() ? given->second : error.key;
        r->why = error.why;
        // The parser's reasons start with the key; the field says it already.
        const std::string lead = error.key + ": ";
        // With the key "profile", a reason "profile: too large" is shortened to "too large".
        if (r->why.rfind(lead, 0) == 0) r->why = r->why.substr(lead.size());
        return false;
    }
    // The faults were left out of the text that was parsed, so they have to be copied across or
    // the assignment would lose them.
    next.faults = sim.state.faults;
    sim.state = next;
    return true;
}

json exchangeJson(const ExchangeLog& log, const LoggedExchange& e) {
    json j = json::object();
    j["index"] = log.indexOf(e);
    j["client"] = e.client;
    j["channel"] = e.channel;
    j["command"] = e.command;
    j["request"] = icctools::toHex(e.request);
    // A null response has two meanings, told apart by "complete": false while the exchange is
    // still open, true when it ended without an answer.
    j["response"] = e.answered ? json(icctools::toHex(e.response)) : json(nullptr);
    j["fault"] = e.fault.empty() ? json(nullptr) : json({{"id", e.faultId}, {"rule", e.fault}});
    j["summary"] = e.summary;
    j["request_us"] = e.requestUs;
    j["response_us"] = e.answered ? json(e.responseUs) : json(nullptr);
    j["complete"] = e.complete;
    return j;
}

// The members each request takes besides "schema_version", "request" and "tag".
const std::map<std::string, std::set<std::string>>& requestMembers() {
    // This table decides which names are known and which members they may have. A name listed here
    // without a branch in carryOut() would be answered with ok and no result.
    static const std::map<std::string, std::set<std::string>> members = {
        {"state", {}},
        {"set", {"fields"}},
        {"fault-add", {"fault"}},
        {"fault-clear", {"id"}},
        {"exchanges", {"since", "limit"}},
        {"wait", {"count", "timeout_ms"}},
        {"reset", {}},
    };
    return members;
}

}  // namespace

// Taken from a steady clock, so a change of the system time cannot make a response appear earlier
// than its request.
uint64_t nowUs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now() - kStart)
                                     .count());
}

// ---- The exchange log -----------------------------------------------------------

uint64_t ExchangeLog::begin(const std::string& client, const uint8_t* request, size_t size,
                            const Outcome& o) {
    LoggedExchange e;
    // Sequence numbers rise by one for each exchange and are not restarted by clear(). The entries
    // held are therefore consecutive, which is what lets find() and since() compute a position
    // instead of searching.
    e.seq = nextSeq_++;
    e.client = client;
    // The channel is derived from the client's name: a name that starts with "device" is the
    // device, and any other counts as the stub.
    e.channel = client.compare(0, 6, "device") == 0 ? "device" : "stub";
    e.command = cmdName(o.cmd);
    e.request.assign(request, request + size);
    e.fault = o.faultText;
    e.faultId = o.faultId;
    e.summary = o.summary;
    e.requestUs = nowUs();
    entries_.push_back(std::move(e));
    while (entries_.size() > kMaxLoggedExchanges) entries_.pop_front();
    // Trimming takes entries from the front, so the one just added is still at the back. The
    // caller keeps this number for end().
    return entries_.back().seq;
}

LoggedExchange* ExchangeLog::find(uint64_t seq) {
    if (entries_.empty() || seq < entries_.front().seq || seq > entries_.back().seq) return nullptr;
    // If the oldest entry held is 40, number 43 is at position 3.
    return &entries_[static_cast<size_t>(seq - entries_.front().seq)];
}

void ExchangeLog::end(uint64_t seq, bool answered, const std::vector<uint8_t>& response) {
    // An exchange begun before a reset, or let go, is no longer reported.
    if (seq < base_) return;
    LoggedExchange* e = find(seq);
    // The exchange belongs to the current count but has been pushed out of the log by newer ones.
    // It is still counted, or a wait for a number of completed exchanges could miss it.
    if (e == nullptr) {
        ++completed_;
        return;
    }
    // A second end for the same exchange changes nothing, so it is not counted twice.
    if (e->complete) return;
    e->answered = answered;
    if (answered) {
        e->response = response;
        e->responseUs = nowUs();
    }
    e->complete = true;
    ++completed_;
}

void ExchangeLog::clear() {
    entries_.clear();
    // Moves the origin of the indexes instead of restarting the sequence. With nextSeq_ at 120,
    // the next exchange gets index 0, and a late end() for number 119 falls below base_ and is
    // ignored.
    base_ = nextSeq_;
    completed_ = 0;
}

uint64_t ExchangeLog::first() const {
    // With nothing logged the first index equals the next one, so the reported range is empty.
    return entries_.empty() ? next() : entries_.front().seq - base_;
}

std::vector<const LoggedExchange*> ExchangeLog::since(uint64_t index, size_t limit) const {
    std::vector<const LoggedExchange*> out;
    if (entries_.empty()) return out;
    // Entries already dropped are skipped: with base_ 100, index 5 means number 105, but if the
    // oldest entry held is 110 the list starts there. An index past the newest entry gives an
    // empty list.
    const uint64_t from = std::max(index + base_, entries_.front().seq);
    for (uint64_t seq = from; seq < nextSeq_ && out.size() < limit; ++seq)
        out.push_back(&entries_[static_cast<size_t>(seq - entries_.front().seq)]);
    return out;
}

// ---- Lines ----------------------------------------------------------------------

void LineSplitter::feed(const char* bytes, size_t size, std::deque<Item>* out) {
    // Bytes may arrive cut at any point. An unfinished line waits in held_ for the next call, and
    // one call can complete several lines.
    size_t at = 0;
    while (at < size) {
        const void* found = std::memchr(bytes + at, '\n', size - at);
        const size_t end = found ? static_cast<size_t>(static_cast<const char*>(found) - bytes) : size;
        // Inside a line already reported as too long: everything up to its newline is thrown away,
        // and normal reading resumes after it.
        if (skipping_) {
            if (found == nullptr) return;
            skipping_ = false;
            at = end + 1;
            continue;
        }
        held_.append(bytes + at, end - at);
        if (found == nullptr) {
            // Checked without waiting for the newline, so a client that never sends one cannot
            // make held_ grow from call to call. The line yields a single item, as the skipping
            // state adds none.
            if (held_.size() > kMaxControlLine) {
                // Answered now; the rest of it, up to its end, is not kept.
                out->push_back({true, {}});
                held_.clear();
                skipping_ = true;
            }
            return;
        }
        Item item;
        // A carriage return before the newline is a line ending and not part of the request; it is
        // removed before the length is checked.
        if (!held_.empty() && held_.back() == '\r') held_.pop_back();
        if (held_.size() > kMaxControlLine) {
            item.tooLong = true;
        } else {
            item.line.swap(held_);
        }
        held_.clear();
        out->push_back(std::move(item));
        at = end + 1;
    }
}

// ---- Requests -------------------------------------------------------------------

void startControl(Sim& sim) {
    // The faults are numbered before they are copied, so a reset brings them back with the same
    // ids. nextFaultId is not part of the copy and keeps rising, so a fault added after a reset
    // does not reuse an earlier id.
    for (Fault& f : sim.faults) f.id = sim.nextFaultId++;
    sim.start.state = sim.state;
    sim.start.faults = sim.faults;
}

namespace {

// Checks run from the outside in: the form of the line, the tag, the version, the name, the member
// names, and then the values in the branch for that request. Whatever fails first returns its
// refusal. A wait returns a pending entry and no line.
ControlAnswer carryOut(Sim& sim, const std::string& line) {
    ControlAnswer answer;
    json request;
    if (tooDeep(line)) {
        answer.line = errorLine("", nullptr,
                                {"", "nested deeper than " + std::to_string(kMaxDepth) + " levels"});
        return answer;
    }
    try {
        request = json::parse(line);
    } catch (const std::exception& e) {
        answer.line = errorLine("", nullptr, {"", "not JSON: " + icctools::jsonParseError(e)});
        return answer;
    }
    if (!request.is_object()) {
        answer.line = errorLine("", nullptr, {"", "a request is a JSON object, not " + typeName(request)});
        return answer;
    }
    // Points into the parsed request, so it is valid only while that object lives; a wait has to
    // store the tag as text.
    const json* tag = nullptr;
    auto tagIt = request.find("tag");
    if (tagIt != request.end()) tag = &*tagIt;
    // Captures tag by reference, so a refusal echoes whatever tag is set to at that moment.
    auto refuse = [&](const std::string& name, const Refusal& r) {
        answer.line = errorLine(name, tag, r);
        return answer;
    };
    if (tag != nullptr && !tag->is_string() && !tag->is_number_integer() &&
        !tag->is_number_unsigned()) {
        // A tag of the wrong type is not echoed, so the pointer is cleared before refusing. The
        // copy keeps the value for naming its type in the reason.
        const json copy = *tag;
        tag = nullptr;
        return refuse("", {"tag", "a string or an integer, not " + typeName(copy)});
    }
    auto versionIt = request.find("schema_version");
    // The version is optional; it is refused only when present and not equal to 1.
    if (versionIt != request.end() && *versionIt != 1)
        return refuse("", {"schema_version", "this simulator speaks schema_version 1"});
    auto nameIt = request.find("request");
    if (nameIt == request.end()) return refuse("", {"request", "missing: one of " + std::string(kRequests)});
    if (!nameIt->is_string())
        return refuse("", {"request", "a string, not " + typeName(*nameIt)});
    const std::string name = nameIt->get<std::string>();
    auto kind = requestMembers().find(name);
    if (kind == requestMembers().end())
        return refuse("", {"request", "unknown request '" + printable(name) + "' (" + kRequests + ")"});
    for (auto it = request.begin(); it != request.end(); ++it) {
        const std::string& key = it.key();
        if (key == "schema_version" || key == "request" || key == "tag") continue;
        // A misspelt member is refused, not ignored: a fault-clear with "ids" in place of "id"
        // would otherwise clear every fault.
        if (kind->second.count(key) == 0)
            return refuse(name, {printable(key), "not a member of a " + name + " request"});
    }
    // The two exceptions only read the exchange log, so they work during a replay as well. A reset
    // counts as stateful, although it clears the log too.
    const bool stateful = name != "exchanges" && name != "wait";
    if (stateful && sim.replay.active)
        return refuse(name, {"request", "iccsim is replaying a recording: it has no firmware "
                                        "state or faults to read or change"});

    // The success answer is begun before the work is done. A branch that fails returns through
    // refuse(), which builds its own line, so this one is dropped.
    json a = base(name, tag);
    a["ok"] = true;
    Refusal r;
    if (name == "state") {
        a["state"] = stateJson(sim.state);
        a["faults"] = faultsJson(sim.faults);
    } else if (name == "set") {
        if (!request.contains("fields"))
            return refuse(name, {"fields", "missing: an object of state fields to change"});
        if (!setFields(sim, request["fields"], &r)) return refuse(name, r);
        a["state"] = stateJson(sim.state);
    } else if (name == "fault-add") {
        if (!request.contains("fault"))
            return refuse(name, {"fault", "missing: TARGET:KIND[=VALUE][:COUNT], as for --fault"});
        const json& rule = request["fault"];
        if (!rule.is_string()) return refuse(name, {"fault", "a string, not " + typeName(rule)});
        Fault f;
        std::string why;
        if (!parseFault(rule.get<std::string>(), &f, &why)) return refuse(name, {"fault", printable(why)});
        // The id is drawn after the rule has parsed, so a refused rule uses none up.
        f.id = sim.nextFaultId++;
        sim.faults.push_back(f);
        logLine("", "fault armed by the control channel: " + printable(f.text) + " (id " +
                        std::to_string(f.id) + ")");
        a["fault"] = faultJson(f);
    } else if (name == "fault-clear") {
        // The difference in size is the number reported: 1 when an id was given, the whole list
        // otherwise. Clearing an empty list without an id succeeds with 0, but an unknown id is
        // refused.
        size_t before = sim.faults.size();
        if (request.contains("id")) {
            uint64_t id = 0;
            if (!wholeNumber(request, "id", 0xFFFFFFFFu, &id, &r)) return refuse(name, r);
            auto it = std::find_if(sim.faults.begin(), sim.faults.end(),
                                   [&](const Fault& f) { return f.id == id; });
            if (it == sim.faults.end())
                return refuse(name, {"id", "no fault has the id " + std::to_string(id)});
            sim.faults.erase(it);
        } else {
            sim.faults.clear();
        }
        a["cleared"] = before - sim.faults.size();
    } else if (name == "exchanges") {
        uint64_t since = 0, limit = kDefaultExchangeLimit;
        // The limit is half the 64-bit range, because since() adds the log's base to this value
        // and a larger one could wrap round to old entries.
        if (request.contains("since") && !wholeNumber(request, "since", ~uint64_t(0) >> 1, &since, &r))
            return refuse(name, r);
        if (request.contains("limit") && !wholeNumber(request, "limit", kMaxLoggedExchanges, &limit, &r))
            return refuse(name, r);
        // A limit of 0 would give an empty page whose next index does not move on, so a client
        // reading page by page would never finish.
        if (limit == 0) return refuse(name, {"limit", "at least 1"});
        json list = json::array();
        const auto entries = sim.exchanges.since(since, static_cast<size_t>(limit));
        for (const LoggedExchange* e : entries) list.push_back(exchangeJson(sim.exchanges, *e));
        a["exchanges"] = list;
        a["first"] = sim.exchanges.first();
        // The index to send as "since" for the following page. If entries 5 and 6 are returned, it
        // is 7. With nothing to return, it stays at the client's index, or moves up to the oldest
        // entry held if that is later.
        a["next"] = entries.empty() ? std::max(since, sim.exchanges.first())
                                    : sim.exchanges.indexOf(*entries.back()) + 1;
        a["end"] = sim.exchanges.next();
        a["completed"] = sim.exchanges.completed();
    } else if (name == "wait") {
        uint64_t count = 0, timeout = 0;
        if (!request.contains("count")) return refuse(name, {"count", "missing: how many exchanges to wait for"});
        if (!wholeNumber(request, "count", ~uint64_t(0) >> 1, &count, &r)) return refuse(name, r);
        if (!request.contains("timeout_ms"))
            return refuse(name, {"timeout_ms", "missing: how long to wait at most, in milliseconds"});
        if (!wholeNumber(request, "timeout_ms", kMaxWaitMs, &timeout, &r)) return refuse(name, r);
        // Nothing is answered yet: the caller holds the pending entry and gets the line from
        // waitAnswer() once the count is reached or the time is up.
        answer.wait = true;
        answer.pending.count = count;
        answer.pending.timeoutMs = static_cast<uint32_t>(timeout);
        // Stored as JSON text, which keeps the difference between the integer 7 and the string "7"
        // until the answer is written.
        if (tag != nullptr) answer.pending.tag = tag->dump();
        return answer;
    } else if (name == "reset") {
        sim.state = sim.start.state;
        sim.faults = sim.start.faults;
        // The log starts again with the state, so indexes and the completed count begin at 0, and
        // exchanges still open from before the reset are not counted when they end.
        sim.exchanges.clear();
        logLine("", "reset by the control channel: the start-up state and faults again");
        a["state"] = stateJson(sim.state);
        a["faults"] = faultsJson(sim.faults);
    }
    answer.line = dumpLine(a);
    return answer;
}

}  // namespace

ControlAnswer controlRequest(Sim& sim, const std::string& line) {
    try {
        return carryOut(sim, line);
    } catch (const std::exception& e) {
        // Nothing above throws for a request it has checked; should a check
        // be missing, the request fails and the simulator goes on.
        ControlAnswer answer;
        // The answer names neither the request nor its tag, as both are local to the call that
        // threw.
        answer.line = errorLine("", nullptr, {"", "cannot carry out the request: " + printable(e.what())});
        logLine("", "control request failed: " + printable(e.what()));
        return answer;
    }
}

std::string waitAnswer(const Sim& sim, const PendingWait& wait, bool timedOut) {
    json tag;
    const json* tagPtr = nullptr;
    if (!wait.tag.empty()) {
        // The text was produced by dump() when the wait was accepted, so it parses back to the
        // client's own tag.
        tag = json::parse(wait.tag);
        tagPtr = &tag;
    }
    json a = base("wait", tagPtr);
    a["ok"] = !timedOut;
    // The count is read when the answer is made and appears on success too, where it may be higher
    // than the count asked for.
    a["completed"] = sim.exchanges.completed();
    if (timedOut) {
        // A timeout reads, for example, "3 of 5 exchanges after 200 ms".
        a["error"] = {{"field", "timeout_ms"},
                      {"why", std::to_string(sim.exchanges.completed()) + " of " +
                                  std::to_string(wait.count) + " exchanges after " +
                                  std::to_string(wait.timeoutMs) + " ms"}};
    }
    return dumpLine(a);
}

std::string lineTooLongAnswer() {
    // The line was discarded unread, so there is no request name or tag to echo.
    return errorLine("", nullptr,
                     {"", "the line is longer than " + std::to_string(kMaxControlLine) +
                              " bytes: skipped to its end"});
}

std::string tooManyClientsAnswer() {
    // Has the form of any other refusal, so a client can parse it although it has sent no request.
    return errorLine("", nullptr,
                     {"", "already " + std::to_string(kMaxControlClients) +
                              " control clients: this one is closed"});
}

}  // namespace iccsim
