// The state file: "key = value" lines that give the simulated platform.
#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>

#include "model.h"

namespace iccsim {

using icctools::hex32;
using icctools::parseHex;
using icctools::parseNumber;
using icctools::toHex;
using icctools::trim;

namespace {

// This text goes through the same parser as a user's file, so edits must keep its rules. For
// example, record.1.0 opens with 0c000000 and holds three 4-byte words, 12 bytes in all, and the
// address in lock_list needs a register line of its own.
const char kDefaultState[] = R"(# iccsim state: the firmware clock controller that the simulator plays.
# "key = value" lines; '#' starts a comment. Numbers are decimal or 0x hex.
# Byte strings are hex digits; spaces between bytes are allowed.

# The firmware client that the device mode accepts in the connect request.
client_guid = {135FEC96-EDF9-4043-B130-1CE9B171EB1B}

# Profiles 0 .. profiles-1 exist; profile is the selected one.
profiles = 4
profile = 0
default_profile = 0
profile_locked = 0

# Clock enables (clocks 0-31, clocks 32-63) and the clocks the host may switch.
clock_enables = 0x0000000f 0x00000000
clock_enables_mask = 0x000000ff 0x00000001

# Register lock list: addresses of registers that can no longer be written,
# and bits 16-31 of the list's head word.
lock_list = 0x3c
lock_list_high = 0

# Clock capabilities: first and second 16-bit value, the word at offset 24
# (the host reads its bits 0-1), the 32-bit value.
capabilities = 0x0010 0x0002 0x00000003 0x05f5e100

# Clock range definition records by selector pair, 64 bytes each.
range.0.0 = 00e1f505 0084d717 80f0fa02 10270000 01000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000
range.0.1 = 0065cd1d 00ca9a3b 00e1f505 20a10700 02000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000

# Records by selector pair: whole length-prefixed blocks (the leading word's
# bits 0-10 give the block's length), or nothing for an empty record.
record.1.0 = 0c000000 11223344 55667788
record.1.1 =
record.2.0 = 14000000 01000000 02000000 03000000 04000000

# UOB records written are kept in uob_slots slots and read back as records
# (uob_selector, slot). uob.N = block gives slot N already written.
uob_selector = 0xfe
uob_slots = 4

# Register file: register.ADDRESS = VALUE [RESET_VALUE]
register.0x00 = 0x00000001
register.0x04 = 0x00000000
register.0x08 = 0x12345678
register.0x0c = 0x0000ffff
register.0x10 = 0x00000000
register.0x14 = 0x00000000
register.0x38 = 0xa5a5a5a5
register.0x3c = 0xc0ffee00

# The 16 bytes of debug data.
debug_data = 49434353 494d0001 00000000 00000000

# 1: end of POST has been signalled.
end_of_post = 0
)";

struct Parser {
    State* s = nullptr;
    int line = 0;
    std::string key;  // of the entry being read
    std::string error;

    bool fail(const std::string& why) {
        error = why;
        return false;
    }
    bool number(const std::string& key, const std::string& text, uint64_t max, uint32_t* out) {
        uint64_t v = 0;
        std::string why;
        if (!parseNumber(text, max, &v, &why)) return fail(key + ": " + why);
        *out = static_cast<uint32_t>(v);
        return true;
    }
    bool numbers(const std::string& key, const std::string& text, uint64_t max,
                 std::vector<uint32_t>* out) {
        std::istringstream in(text);
        std::string word;
        out->clear();
        while (in >> word) {
            uint32_t v = 0;
            if (!number(key, word, max, &v)) return false;
            out->push_back(v);
        }
        return true;
    }
    bool exactly(const std::string& key, const std::string& text, size_t count, uint64_t max,
                 std::vector<uint32_t>* out) {
        if (!numbers(key, text, max, out)) return false;
        if (out->size() != count)
            return fail(key + " takes " + std::to_string(count) + " numbers, got " +
                        std::to_string(out->size()));
        return true;
    }
    bool block(const std::string& key, const std::string& text, std::vector<uint8_t>* out) {
        std::string why;
        if (!parseHex(text, out, &why)) return fail(key + ": " + why);
        if (out->empty()) return true;
        if (out->size() < 4) return fail(key + ": a block starts with a 4-byte leading word");
        uint32_t bl = icctools::blockLength(out->data());
        if (bl != out->size())
            return fail(key + ": the leading word gives a length of " + std::to_string(bl) +
                        ", but the block has " + std::to_string(out->size()) + " bytes");
        return true;
    }
    // "range.F.S" / "record.F.S"
    bool selectors(const std::string& key, size_t prefix, SelectorPair* pair) {
        std::string rest = key.substr(prefix);
        size_t dot = rest.find('.');
        if (dot == std::string::npos) return fail(key + ": expected PREFIX.FIRST.SECOND");
        uint32_t a = 0, b = 0;
        if (!number(key, rest.substr(0, dot), 255, &a) ||
            !number(key, rest.substr(dot + 1), 255, &b))
            return false;
        *pair = {static_cast<uint8_t>(a), static_cast<uint8_t>(b)};
        return true;
    }

    // Stores one key's value straight into *s. A failure can leave *s partly changed, which does
    // no harm because parseState then drops its local copy. Rules that join several keys are not
    // checked here, since the lines may come in any order; parseState checks them after the last
    // line.
    bool entry(const std::string& key, const std::string& value) {
        std::vector<uint32_t> v;
        uint32_t n = 0;
        if (key == "client_guid") {
            std::string why;
            if (!icctools::parseGuid(value, &s->clientGuid, &why)) return fail(why);
        } else if (key == "profiles") {
            if (!number(key, value, 16, &s->profiles)) return false;
            if (s->profiles == 0) return fail("profiles: at least 1");
        } else if (key == "profile") {
            // 15 is the highest index when all 16 allowed profiles exist. Whether the index is
            // below the actual profiles value is checked at the end of parseState.
            return number(key, value, 15, &s->profile);
        } else if (key == "default_profile") {
            return number(key, value, 15, &s->defaultProfile);
        } else if (key == "profile_locked") {
            if (!number(key, value, 1, &n)) return false;
            s->profileLocked = n != 0;
        } else if (key == "clock_enables" || key == "clock_enables_mask") {
            // Both keys take two words, the first for clocks 0-31 and the second for clocks 32-63,
            // so they share the parsing and differ only in the destination.
            if (!exactly(key, value, 2, 0xFFFFFFFFu, &v)) return false;
            uint32_t* dst = key == "clock_enables" ? s->enables : s->enablesMask;
            dst[0] = v[0];
            dst[1] = v[1];
        } else if (key == "lock_list") {
            // The addresses are not looked up yet, because the register lines may follow later, as
            // they do in the default text.
            if (!numbers(key, value, 0xFFFFFFFFu, &s->lockList)) return false;
            if (s->lockList.size() > 56) return fail("lock_list: at most 56 entries");
        } else if (key == "lock_list_high") {
            return number(key, value, 0xFFFF, &s->lockListHigh);
        } else if (key == "capabilities") {
            if (!numbers(key, value, 0xFFFFFFFFu, &v)) return false;
            // numbers applies one limit to the whole line, so the narrower 16-bit limit of the
            // first two values is tested here.
            if (v.size() != 4 || v[0] > 0xFFFF || v[1] > 0xFFFF)
                return fail("capabilities takes four numbers: 16-bit, 16-bit, 32-bit, 32-bit");
            s->capPairLow = v[0];
            s->capPairHigh = v[1];
            s->capBits = v[2];
            s->capWord = v[3];
        } else if (key.rfind("range.", 0) == 0) {
            // rfind with position 0 can match only at the start of the key, so the branch
            // condition above is a "starts with" test.
            SelectorPair p;
            std::vector<uint8_t> bytes;
            std::string why;
            if (!selectors(key, 6, &p)) return false;
            if (!parseHex(value, &bytes, &why)) return fail(key + ": " + why);
            // The copy below has no bounds check of its own and relies on this one.
            if (bytes.size() != 64)
                return fail(key + ": a clock range definition record is 64 bytes, got " +
                            std::to_string(bytes.size()));
            std::copy(bytes.begin(), bytes.end(), s->ranges[p].begin());
        } else if (key.rfind("record.", 0) == 0) {
            SelectorPair p;
            if (!selectors(key, 7, &p)) return false;
            // records[p] creates the entry before the value is parsed, so "record.1.1 =" leaves a
            // record that exists and is empty, which differs from having no such line.
            return block(key, value, &s->records[p]);
        } else if (key == "uob_selector") {
            return number(key, value, 255, &s->uobSelector);
        } else if (key == "uob_slots") {
            return number(key, value, 256, &s->uobSlots);
        } else if (key.rfind("uob.", 0) == 0) {
            if (!number(key, key.substr(4), 255, &n)) return false;
            // A slot's number is its position in the list, so gaps and reordering cannot be
            // stored. With one record read, only uob.1 is accepted next.
            if (n != s->uob.size())
                return fail(key + ": UOB slots are given in order, next is uob." +
                            std::to_string(s->uob.size()));
            std::vector<uint8_t> b;
            if (!block(key, value, &b)) return false;
            if (b.empty()) return fail(key + ": a UOB record cannot be empty");
            s->uob.push_back(b);
        } else if (key.rfind("register.", 0) == 0) {
            uint32_t addr = 0;
            if (!number(key, key.substr(9), 0xFFFFFFFFu, &addr)) return false;
            if (!numbers(key, value, 0xFFFFFFFFu, &v)) return false;
            if (v.empty() || v.size() > 2) return fail(key + " takes VALUE [RESET_VALUE]");
            // With a single number the reset value equals the current one. formatState relies on
            // this when it leaves out an equal reset value.
            s->registers[addr] = Register{v[0], v.size() == 2 ? v[1] : v[0]};
        } else if (key == "debug_data") {
            std::vector<uint8_t> bytes;
            std::string why;
            if (!parseHex(value, &bytes, &why)) return fail(key + ": " + why);
            if (bytes.size() != 16)
                return fail("debug_data is 16 bytes, got " + std::to_string(bytes.size()));
            std::copy(bytes.begin(), bytes.end(), s->debugData.begin());
        } else if (key == "end_of_post") {
            if (!number(key, value, 1, &n)) return false;
            s->endOfPost = n != 0;
        } else if (key == "fault") {
            Fault f;
            std::string why;
            if (!parseFault(value, &f, &why)) return fail(why);
            // Faults are appended in file order; this is the one key that parseState lets appear
            // more than once.
            s->faults.push_back(f);
        } else {
            return fail("unknown key '" + key + "'");
        }
        return true;
    }
};

}  // namespace

const char* defaultStateText() { return kDefaultState; }

bool parseState(const std::string& text, State* state, StateError* error) {
    State s;
    std::string ignored;
    icctools::parseGuid("{135FEC96-EDF9-4043-B130-1CE9B171EB1B}", &s.clientGuid, &ignored);
    Parser p;
    p.s = &s;
    std::istringstream in(text);
    std::string raw;
    std::set<std::string> seen;
    auto failed = [&](const std::string& key, const std::string& why) {
        error->line = p.line;
        error->key = key;
        error->why = why;
        return false;
    };
    while (std::getline(in, raw)) {
        ++p.line;
        size_t hash = raw.find('#');
        std::string l = trim(hash == std::string::npos ? raw : raw.substr(0, hash));
        if (l.empty()) continue;
        size_t eq = l.find('=');
        if (eq == std::string::npos) return failed("", "expected 'key = value'");
        std::string key = trim(l.substr(0, eq)), value = trim(l.substr(eq + 1));
        if (key != "fault" && !seen.insert(key).second)
            return failed(key, "'" + key + "' is given twice");
        p.key = key;
        if (!p.entry(key, value)) return failed(key, p.error);
    }
    p.line = 0;  // what follows concerns the state as a whole
    if (s.profile >= s.profiles)
        return failed("profile", "profile " + std::to_string(s.profile) +
                                     " does not exist (profiles = " + std::to_string(s.profiles) +
                                     ")");
    if (s.defaultProfile >= s.profiles)
        return failed("default_profile",
                      "default_profile " + std::to_string(s.defaultProfile) + " does not exist");
    if (s.uob.size() > s.uobSlots) return failed("uob_slots", "more uob.N records than uob_slots");
    for (uint32_t addr : s.lockList)
        if (s.registers.count(addr) == 0)
            return failed("lock_list", "lock_list names " + hex32(addr) + ", which is no register");
    *state = s;
    return true;
}

bool parseState(const std::string& text, State* state, std::string* why) {
    StateError e;
    if (parseState(text, state, &e)) return true;
    *why = e.line > 0 ? "line " + std::to_string(e.line) + ": " + e.why : e.why;
    return false;
}

std::string rangeKey(const SelectorPair& pair) {
    return "range." + std::to_string(pair.first) + "." + std::to_string(pair.second);
}

std::string recordKey(const SelectorPair& pair) {
    return "record." + std::to_string(pair.first) + "." + std::to_string(pair.second);
}

std::string uobKey(size_t slot) { return "uob." + std::to_string(slot); }

std::string registerKey(uint32_t address) { return "register." + hex32(address); }

std::string canonicalStateKey(const std::string& key) {
    auto number = [](const std::string& text, uint64_t max, uint64_t* v) {
        std::string why;
        return parseNumber(text, max, v, &why);
    };
    auto pair = [&](size_t prefix, SelectorPair* p) {
        std::string rest = key.substr(prefix);
        size_t dot = rest.find('.');
        uint64_t a = 0, b = 0;
        if (dot == std::string::npos || !number(rest.substr(0, dot), 255, &a) ||
            !number(rest.substr(dot + 1), 255, &b))
            return false;
        *p = {static_cast<uint8_t>(a), static_cast<uint8_t>(b)};
        return true;
    };
    SelectorPair p;
    uint64_t n = 0;
    if (key.rfind("range.", 0) == 0 && pair(6, &p)) return rangeKey(p);
    if (key.rfind("record.", 0) == 0 && pair(7, &p)) return recordKey(p);
    if (key.rfind("uob.", 0) == 0 && number(key.substr(4), 255, &n)) return uobKey(n);
    if (key.rfind("register.", 0) == 0 && number(key.substr(9), 0xFFFFFFFFu, &n))
        return registerKey(static_cast<uint32_t>(n));
    return key;
}

std::vector<std::pair<std::string, std::string>> stateEntries(const State& s) {
    std::vector<std::pair<std::string, std::string>> e;
    auto words = [](const uint8_t* b, size_t size) {
        std::string out;
        for (size_t i = 0; i < size; i += 4) {
            if (i) out += ' ';
            out += toHex(b + i, std::min<size_t>(4, size - i));
        }
        return out;
    };
    auto add = [&](const std::string& key, const std::string& value) { e.emplace_back(key, value); };
    add("client_guid", icctools::formatGuid(s.clientGuid));
    add("profiles", std::to_string(s.profiles));
    add("profile", std::to_string(s.profile));
    add("default_profile", std::to_string(s.defaultProfile));
    add("profile_locked", s.profileLocked ? "1" : "0");
    add("clock_enables", hex32(s.enables[0]) + " " + hex32(s.enables[1]));
    add("clock_enables_mask", hex32(s.enablesMask[0]) + " " + hex32(s.enablesMask[1]));
    std::string list;
    for (uint32_t a : s.lockList) list += (list.empty() ? "" : " ") + hex32(a);
    add("lock_list", list);
    add("lock_list_high", std::to_string(s.lockListHigh));
    add("capabilities", std::to_string(s.capPairLow) + " " + std::to_string(s.capPairHigh) + " " +
                            hex32(s.capBits) + " " + hex32(s.capWord));
    for (const auto& r : s.ranges) add(rangeKey(r.first), words(r.second.data(), r.second.size()));
    for (const auto& r : s.records) add(recordKey(r.first), words(r.second.data(), r.second.size()));
    add("uob_selector", std::to_string(s.uobSelector));
    add("uob_slots", std::to_string(s.uobSlots));
    for (size_t i = 0; i < s.uob.size(); ++i) add(uobKey(i), words(s.uob[i].data(), s.uob[i].size()));
    for (const auto& r : s.registers) {
        std::string v = hex32(r.second.value);
        if (r.second.resetValue != r.second.value) v += " " + hex32(r.second.resetValue);
        add(registerKey(r.first), v);
    }
    add("debug_data", words(s.debugData.data(), s.debugData.size()));
    add("end_of_post", s.endOfPost ? "1" : "0");
    for (const auto& f : s.faults) add("fault", f.text);
    return e;
}

std::string formatState(const State& s) {
    std::string out = "# iccsim state\n";
    for (const auto& entry : stateEntries(s)) {
        out += entry.first + " =";
        if (!entry.second.empty()) out += " " + entry.second;
        out += "\n";
    }
    return out;
}

}  // namespace iccsim
