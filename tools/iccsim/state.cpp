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

// Working data of one parse: the state being filled, the current line number and the error text.
// parseState sets s and advances line before it calls entry. The helpers return false through
// fail, so a caller only has to pass the false on, and parseState stops at the first one.
struct Parser {
    State* s = nullptr;
    int line = 0;
    std::string error;

    // The constant false lets a caller record the error and leave in one statement, as in "return
    // fail(...)".
    bool fail(const std::string& why) {
        error = "line " + std::to_string(line) + ": " + why;
        return false;
    }
    bool number(const std::string& key, const std::string& text, uint64_t max, uint32_t* out) {
        uint64_t v = 0;
        std::string why;
        // The limit is left to parseNumber. No caller passes a max above 0xFFFFFFFF, so the cast
        // below loses nothing. On failure *out keeps its old value.
        if (!parseNumber(text, max, &v, &why)) return fail(key + ": " + why);
        *out = static_cast<uint32_t>(v);
        return true;
    }
    bool numbers(const std::string& key, const std::string& text, uint64_t max,
                 std::vector<uint32_t>* out) {
        std::istringstream in(text);
        std::string word;
        // Old contents are dropped first, and empty text yields an empty list with success. That
        // is how "lock_list =" means no locked registers; callers that need a certain count check
        // it themselves.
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
        // An empty value is accepted here because a record may be empty. The uob.N branch, which
        // needs content, rejects it after the call.
        if (out->empty()) return true;
        // This test must come before blockLength, which reads the leading word from the bytes.
        if (out->size() < 4) return fail(key + ": a block starts with a 4-byte leading word");
        // The length in the leading word counts that word too: 14000000 followed by four more
        // words is 20 bytes, and 0x14 is 20.
        uint32_t bl = icctools::blockLength(out->data());
        if (bl != out->size())
            return fail(key + ": the leading word gives a length of " + std::to_string(bl) +
                        ", but the block has " + std::to_string(out->size()) + " bytes");
        return true;
    }
    // "range.F.S" / "record.F.S"
    bool selectors(const std::string& key, size_t prefix, SelectorPair* pair) {
        // prefix is the length of the leading word with its dot, 6 for "range." and 7 for
        // "record.". From "range.0.1" the rest is "0.1", which splits at its dot into 0 and 1.
        std::string rest = key.substr(prefix);
        size_t dot = rest.find('.');
        if (dot == std::string::npos) return fail(key + ": expected PREFIX.FIRST.SECOND");
        uint32_t a = 0, b = 0;
        // The limit of 255 makes the casts to uint8_t below exact.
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

// Fills a local State and copies it to *state only after the last check, so a failed parse leaves
// the caller's state as it was and puts the reason in *why.
bool parseState(const std::string& text, State* state, std::string* why) {
    State s;
    // Set before the lines are read, so a file without client_guid still has a GUID. A client_guid
    // line overwrites it.
    icctools::parseGuid("{135FEC96-EDF9-4043-B130-1CE9B171EB1B}", &s.clientGuid, why);
    Parser p;
    p.s = &s;
    std::istringstream in(text);
    std::string raw;
    std::set<std::string> seen;
    while (std::getline(in, raw)) {
        // Blank and comment lines count too, so the numbers in error texts match the file.
        ++p.line;
        // The first '#' ends the line wherever it stands, so a value cannot contain one.
        size_t hash = raw.find('#');
        std::string l = trim(hash == std::string::npos ? raw : raw.substr(0, hash));
        if (l.empty()) continue;
        // Splits at the first '='; a later one stays part of the value.
        size_t eq = l.find('=');
        if (eq == std::string::npos) {
            *why = "line " + std::to_string(p.line) + ": expected 'key = value'";
            return false;
        }
        std::string key = trim(l.substr(0, eq)), value = trim(l.substr(eq + 1));
        // insert reports false in second when the key is already in the set.
        if (key != "fault" && !seen.insert(key).second) {
            *why = "line " + std::to_string(p.line) + ": '" + key + "' is given twice";
            return false;
        }
        if (!p.entry(key, value)) {
            *why = p.error;
            return false;
        }
    }
    // Returns its condition so that calls can be chained with ||. The chain stops at the first
    // failure, and *why keeps that message.
    auto check = [&](bool ok, const std::string& message) {
        if (!ok) *why = message;
        return ok;
    };
    // Profiles count from 0, so with profiles = 4 the highest valid index is 3.
    if (!check(s.profile < s.profiles, "profile " + std::to_string(s.profile) +
                                           " does not exist (profiles = " +
                                           std::to_string(s.profiles) + ")") ||
        !check(s.defaultProfile < s.profiles,
               "default_profile " + std::to_string(s.defaultProfile) + " does not exist") ||
        !check(s.uob.size() <= s.uobSlots, "more uob.N records than uob_slots"))
        return false;
    for (uint32_t addr : s.lockList)
        if (!check(s.registers.count(addr) != 0,
                   "lock_list names " + hex32(addr) + ", which is no register"))
            return false;
    *state = s;
    return true;
}

// Writes the state under the keys that entry accepts, for saveStateIfAsked to put in a file. A key
// added to one of the two functions needs its counterpart in the other. Comments from the file
// that was read are not kept.
std::string formatState(const State& s) {
    std::ostringstream o;
    auto words = [](const std::vector<uint8_t>& b) {
        std::string out;
        // Groups the bytes in fours, with a shorter last group if needed: 10 bytes give groups of
        // 4, 4 and 2. No bytes give an empty string, which block reads back as an empty record.
        for (size_t i = 0; i < b.size(); i += 4) {
            if (i) out += ' ';
            out += toHex(b.data() + i, std::min<size_t>(4, b.size() - i));
        }
        return out;
    };
    o << "# iccsim state\n";
    o << "client_guid = " << icctools::formatGuid(s.clientGuid) << "\n";
    o << "profiles = " << s.profiles << "\nprofile = " << s.profile
      << "\ndefault_profile = " << s.defaultProfile << "\nprofile_locked = " << s.profileLocked
      << "\n";
    o << "clock_enables = " << hex32(s.enables[0]) << " " << hex32(s.enables[1]) << "\n";
    o << "clock_enables_mask = " << hex32(s.enablesMask[0]) << " " << hex32(s.enablesMask[1])
      << "\n";
    // There is no space after '=' because each address brings its own; an empty list leaves a line
    // that parses as empty.
    o << "lock_list =";
    for (uint32_t a : s.lockList) o << " " << hex32(a);
    o << "\nlock_list_high = " << s.lockListHigh << "\n";
    o << "capabilities = " << s.capPairLow << " " << s.capPairHigh << " " << hex32(s.capBits)
      << " " << hex32(s.capWord) << "\n";
    // The selectors are byte-sized, and without the unsigned conversion the stream would print
    // them as characters.
    for (const auto& r : s.ranges)
        o << "range." << unsigned(r.first.first) << "." << unsigned(r.first.second) << " = "
          << words(std::vector<uint8_t>(r.second.begin(), r.second.end())) << "\n";
    for (const auto& r : s.records)
        o << "record." << unsigned(r.first.first) << "." << unsigned(r.first.second) << " = "
          << words(r.second) << "\n";
    o << "uob_selector = " << s.uobSelector << "\nuob_slots = " << s.uobSlots << "\n";
    // Counting up from 0 gives the order that the uob.N branch of entry demands.
    for (size_t i = 0; i < s.uob.size(); ++i) o << "uob." << i << " = " << words(s.uob[i]) << "\n";
    for (const auto& r : s.registers) {
        o << "register." << hex32(r.first) << " = " << hex32(r.second.value);
        // The second number appears only when it carries something: value 5 with reset value 1
        // writes both, equal values write one.
        if (r.second.resetValue != r.second.value) o << " " << hex32(r.second.resetValue);
        o << "\n";
    }
    o << "debug_data = "
      << words(std::vector<uint8_t>(s.debugData.begin(), s.debugData.end())) << "\n";
    o << "end_of_post = " << s.endOfPost << "\n";
    // Writes the text kept in each fault, one line apiece and in list order.
    for (const auto& f : s.faults) o << "fault = " << f.text << "\n";
    return o.str();
}

}  // namespace iccsim
