/*
 * Answers one host request at a time against a simulated clock controller, and can distort the
 * answer according to fault rules. A request is first classified from its raw bytes, then matched
 * against the faults, then either refused with an injected status or carried out on the state.
 * Carrying it out checks version and lengths before the command's own rules, and fills an outcome
 * with the reply bytes and a log summary. The remaining faults alter that outcome afterwards, so
 * the state has already changed when an answer is dropped, delayed or damaged. End of POST is the
 * one request that freezes parts of the state for those that follow.
 */
#include "model.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace iccsim {

using icctools::getU16;
using icctools::getU32;
using icctools::hex32;
using icctools::putU16;
using icctools::putU32;

namespace {

constexpr uint32_t kApiVersion = 0x00030000u;
// Requests and replies share this header size, so parameters and reply bodies both start at offset
// 20. Where a command carries a block, that block starts at 24, after 4 bytes of parameters.
constexpr uint32_t kHeader = 20;
constexpr uint32_t kMaxLockEntries = 56;  // what one get-lock-list answer can carry

struct NameEntry {
    Cmd cmd;
    const char* name;
};

// Read in both directions, by cmdName for messages and by cmdFromName for fault targets. A new Cmd
// without an entry is logged as "other" and cannot be named in a fault rule.
const NameEntry kCmdNames[] = {
    {Cmd::GetProfile, "get-profile"},
    {Cmd::SetProfile, "set-profile"},
    {Cmd::SetClockEnables, "set-clock-enables"},
    {Cmd::GetClockEnablesMask, "get-clock-enables-mask"},
    {Cmd::GetLockList, "get-lock-list"},
    {Cmd::SetLockList, "set-lock-list"},
    {Cmd::GetClockCapabilities, "get-clock-capabilities"},
    {Cmd::GetClockRange, "get-clock-range"},
    {Cmd::GetRecord, "get-record"},
    {Cmd::WriteUobRecord, "write-uob-record"},
    {Cmd::ReadRegisters, "read-registers"},
    {Cmd::WriteRegisters, "write-registers"},
    {Cmd::GetDebugData, "get-debug-data"},
    {Cmd::EndOfPost, "end-of-post"},
    {Cmd::Other, "other"},
};

// Narrows a size so that it matches the %u conversions passed to fmt.
unsigned U(size_t v) { return static_cast<unsigned>(v); }

// The attribute lets the compiler check the arguments against the format string, which a plain
// variadic function would not get.
std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Output is cut at 511 characters. Text of open length, such as the list of written registers, is
// therefore appended to the result with + and not passed through here.
std::string fmt(const char* format, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    return buf;
}

// A request as the simulator sees it before carrying it out.
struct Request {
    Cmd cmd = Cmd::Other;
    uint32_t code = 0;
    bool isIcc = false;      // at least a header long (and not end of POST)
    bool noResponse = false;
    // Points into the caller's buffer and is not owned, so a Request must not outlive the message
    // it was made from.
    const uint8_t* bytes = nullptr;
    size_t size = 0;
};

// Decides from length and leading bytes alone what a message is, without looking at version or
// BufferLength. Each read is guarded by a length test, because execute has not yet checked
// anything. A wrong length still yields the command, so that the refusal can take that command's
// shape.
Request classify(const uint8_t* req, size_t n) {
    Request r;
    r.bytes = req;
    r.size = n;
    // Tested before the header length, since these 4 bytes would otherwise count as a message too
    // short to be an ICC request.
    if (n == 4 && req[0] == 0xFF && req[1] == 0x0C) {
        r.cmd = Cmd::EndOfPost;
        return r;
    }
    if (n < kHeader) {
        // A truncated message still reports its command code if bytes 4-7 arrived; below 8 bytes
        // the code is 0.
        r.code = n >= 8 ? getU32(req + 4) : 0;
        return r;
    }
    r.isIcc = true;
    r.code = getU32(req + 4);
    switch (r.code) {
        case 2:
            // One command code serves both directions, and byte 20 tells them apart. Any other
            // action, or no byte 20, leaves Cmd::Other with code 2, which the default case of
            // execute answers with its own status.
            if (n > 20 && req[20] == 1) r.cmd = Cmd::GetLockList;
            if (n > 20 && req[20] == 0) r.cmd = Cmd::SetLockList;
            // The no-response flag sits at a different place in each command that has one: bit 0
            // of byte 21 here, of the word at 28 for clock enables, of byte 22 for register
            // writes.
            r.noResponse = r.cmd == Cmd::SetLockList && n > 21 && (req[21] & 1);
            break;
        case 3:
            r.cmd = Cmd::SetClockEnables;
            r.noResponse = n >= 32 && (getU32(req + 28) & 1);
            break;
        case 4: r.cmd = Cmd::GetProfile; break;
        case 5: r.cmd = Cmd::SetProfile; break;
        case 6: r.cmd = Cmd::GetClockCapabilities; break;
        case 7: r.cmd = Cmd::GetClockRange; break;
        case 8: r.cmd = Cmd::GetRecord; break;
        case 9: r.cmd = Cmd::ReadRegisters; break;
        case 10:
            r.cmd = Cmd::WriteRegisters;
            r.noResponse = n > 22 && (req[22] & 1);
            break;
        case 11: r.cmd = Cmd::WriteUobRecord; break;
        case 12: r.cmd = Cmd::GetClockEnablesMask; break;
        case 13: r.cmd = Cmd::GetDebugData; break;
        default: break;
    }
    return r;
}

// Builds a zeroed reply and fills in the header, so callers write only the body bytes that differ
// from zero. The body size also goes into the header: a 4-byte body gives a 24-byte reply with 4
// at offset 12.
std::vector<uint8_t> iccReply(uint32_t code, uint32_t status, size_t bodySize) {
    std::vector<uint8_t> r(kHeader + bodySize, 0);
    putU32(r.data(), kApiVersion);
    putU32(r.data() + 4, code);
    putU32(r.data() + 8, status);
    putU32(r.data() + 12, static_cast<uint32_t>(bodySize));
    return r;
}

std::vector<uint8_t> endOfPostReply(uint8_t result) {
    // The second byte is the request's 0x0C with the top bit set, and the result travels in the
    // fourth byte.
    return {0xFF, 0x8C, 0x00, result, 0x00, 0x00, 0x00, 0x00};
}

// The answer of a refused request: what each command's host expects of a
// refusal (a header alone for most; header and 4 bytes where the answer is
// always 24 bytes; an empty list for the lock list query).
std::vector<uint8_t> refusal(const Request& r, uint32_t status) {
    switch (r.cmd) {
        case Cmd::EndOfPost: return endOfPostReply(static_cast<uint8_t>(status));
        case Cmd::SetLockList:
        case Cmd::WriteRegisters:
        case Cmd::WriteUobRecord: return iccReply(r.code, status, 4);
        // The 8 zeroed body bytes include the list's head word at offset 24, so the host reads a
        // count of 0.
        case Cmd::GetLockList: return iccReply(r.code, status, 8);
        default: return iccReply(r.code, status, 0);
    }
}

// Fills response and summary only and leaves the state alone. Callers must return right after it,
// or later code would overwrite the refusal.
void refuse(Outcome& o, const Request& r, uint32_t status, const std::string& why) {
    o.response = refusal(r, status);
    o.summary = fmt("refused with status 0x%02X %s: ", status, fwStatusName(status)) + why;
}

bool isLocked(const State& s, uint32_t addr) {
    return std::find(s.lockList.begin(), s.lockList.end(), addr) != s.lockList.end();
}

// Checks a register block at offset 24: a leading word whose BlockLength is
// the rest of the request, then (address, value) pairs.
bool checkRegisterBlock(Outcome& o, const Request& r, const State& s, uint32_t* length) {
    if (r.size < 28) {
        refuse(o, r, FwBadLength, "the request carries no register block");
        return false;
    }
    uint32_t bl = icctools::blockLength(r.bytes + 24);
    if (r.size != 24 + bl) {
        refuse(o, r, FwBadLength,
               fmt("block length %u does not match the %u bytes after offset 24", bl,
                   U(r.size - 24)));
        return false;
    }
    // A block length of 4 passes: it is the leading word with no pairs, and the command then
    // succeeds on zero registers.
    if (bl < 4 || (bl - 4) % 8 != 0) {
        refuse(o, r, FwBadLength,
               fmt("block length %u: a register block is a leading word and 8-byte "
                   "(address, value) pairs",
                   bl));
        return false;
    }
    for (uint32_t off = 28; off < 24 + bl; off += 8) {
        uint32_t addr = getU32(r.bytes + off);
        if (s.registers.find(addr) == s.registers.end()) {
            refuse(o, r, FwNoSuchRegister, "no register at address " + hex32(addr));
            return false;
        }
    }
    *length = bl;
    return true;
}

// Carries out one request, leaving either a success or a refusal in o. The checks on version and
// length come first, so the command cases can rely on a full header. Within a case, state is
// changed only after the last check that can refuse, so a refused request leaves it as it was.
void execute(State& s, const Request& r, Outcome& o) {
    const uint8_t* q = r.bytes;
    const size_t n = r.size;
    if (r.cmd == Cmd::EndOfPost) {
        // Taken before the flag is set, so the first signal answers 0 and each repeat answers 1.
        uint8_t result = s.endOfPost ? 1 : 0;
        o.summary = s.endOfPost ? "end of POST was already signalled: result 1"
                                : "end of POST: result 0; profile selection, lock list and "
                                  "UOB records are now frozen";
        s.endOfPost = true;
        // Profile selection has a flag of its own, while the lock list and UOB cases test
        // endOfPost directly.
        s.profileLocked = true;
        o.response = endOfPostReply(result);
        return;
    }
    if (!r.isIcc) {
        refuse(o, r, FwBadLength, fmt("%u bytes is neither an ICC request nor end of POST", U(n)));
        return;
    }
    if (getU32(q) != kApiVersion) {
        refuse(o, r, FwBadApiVersion, "ApiVersion " + hex32(getU32(q)) + ", expected " +
                                          hex32(kApiVersion));
        return;
    }
    // The subtraction cannot wrap, because isIcc guarantees at least 20 bytes. A 24-byte request
    // must state 4 here.
    if (getU32(q + 12) != n - kHeader) {
        refuse(o, r, FwBadLength,
               fmt("BufferLength %u, but %u bytes follow the header", getU32(q + 12), U(n - kHeader)));
        return;
    }
    // For commands of fixed size. It writes the refusal itself, so a case only has to return when
    // it yields false.
    auto needSize = [&](size_t size) {
        if (n == size) return true;
        refuse(o, r, FwBadLength, fmt("%s takes %u bytes, got %u", cmdName(r.cmd), U(size), U(n)));
        return false;
    };
    switch (r.cmd) {
        case Cmd::GetProfile: {
            if (!needSize(20)) return;
            o.response = iccReply(r.code, FwSuccess, 4);
            o.response[20] = static_cast<uint8_t>(s.profiles);
            // The low four bits hold the profile and bit 7 the lock: profile 2 with the selection
            // locked reads 0x82.
            o.response[21] = static_cast<uint8_t>((s.profile & 0x0F) | (s.profileLocked ? 0x80 : 0));
            o.response[22] = static_cast<uint8_t>(s.defaultProfile & 0x0F);
            o.summary = fmt("profile %u of %u, default %u%s", s.profile, s.profiles,
                            s.defaultProfile, s.profileLocked ? ", selection locked" : "");
            return;
        }
        case Cmd::SetProfile: {
            if (!needSize(24)) return;
            uint32_t p = q[20];
            // Comes before the lock test, so a byte above 15 is an invalid parameter even when
            // locked. A value of 15 or less on a locked selection gets the lock status, whether or
            // not that profile exists.
            if (p > 0x0F) return refuse(o, r, FwInvalidParameter, fmt("profile byte 0x%02X", p));
            if (s.profileLocked)
                return refuse(o, r, FwAfterEndOfPost, "the profile selection is locked");
            if (p >= s.profiles)
                return refuse(o, r, FwInvalidParameter,
                              fmt("profile %u does not exist (profiles 0-%u)", p, s.profiles - 1));
            s.profile = p;
            o.response = iccReply(r.code, FwSuccess, 0);
            o.summary = fmt("profile %u selected", p);
            return;
        }
        case Cmd::SetClockEnables: {
            if (!needSize(32)) return;
            uint32_t w[2] = {getU32(q + 20), getU32(q + 24)};
            // XOR finds the clocks that would change, and the inverted mask keeps those the host
            // may not switch. With enables 0x0F and mask 0x03, writing 0x0E changes only bit 0 and
            // passes, while 0x07 changes bit 3 and is refused with 0x08. Repeating the current
            // value of a masked-out clock is allowed.
            uint32_t bad[2] = {(w[0] ^ s.enables[0]) & ~s.enablesMask[0],
                               (w[1] ^ s.enables[1]) & ~s.enablesMask[1]};
            if (bad[0] | bad[1])
                return refuse(o, r, FwNotPermitted,
                              "clocks outside the mask would change: " + hex32(bad[0]) + " " +
                                  hex32(bad[1]));
            // Both words are stored together after both were checked, so a refusal never leaves
            // half of the request applied.
            s.enables[0] = w[0];
            s.enables[1] = w[1];
            o.response = iccReply(r.code, FwSuccess, 0);
            o.summary = "clock enables now " + hex32(w[0]) + " " + hex32(w[1]);
            return;
        }
        case Cmd::GetClockEnablesMask: {
            if (!needSize(24)) return;
            const uint32_t* words;
            if (q[20] == 0) {
                words = s.enablesMask;
            } else if (q[20] == 1) {
                words = s.enables;
            } else {
                return refuse(o, r, FwInvalidParameter,
                              fmt("query byte %u (0: mask, 1: enables)", q[20]));
            }
            o.response = iccReply(r.code, FwSuccess, 8);
            putU32(o.response.data() + 20, words[0]);
            putU32(o.response.data() + 24, words[1]);
            o.summary = std::string(q[20] == 0 ? "mask " : "enables ") + hex32(words[0]) + " " +
                        hex32(words[1]);
            return;
        }
        case Cmd::GetLockList: {
            if (!needSize(24)) return;
            uint32_t count = static_cast<uint32_t>(s.lockList.size());
            o.response = iccReply(r.code, FwSuccess, 8 + 4 * count);
            // The head word holds the count in its low half and, in its high half, the bits the
            // host supplied when it set the list. Three entries with high bits 0x0001 give
            // 0x00010003.
            putU32(o.response.data() + 24, count | s.lockListHigh << 16);
            for (uint32_t i = 0; i < count; ++i)
                putU32(o.response.data() + 28 + 4 * i, s.lockList[i]);
            o.summary = fmt("lock list of %u entries", count);
            return;
        }
        case Cmd::SetLockList: {
            if (n < 28) return refuse(o, r, FwBadLength, "the request carries no lock list");
            uint32_t count = getU16(q + 24);
            // The size must fit the count exactly: 3 entries take 40 bytes. This is what makes the
            // reads in the loop below stay inside the request.
            if (n != 28 + 4 * static_cast<size_t>(count))
                return refuse(o, r, FwBadLength,
                              fmt("a list of %u entries takes %u bytes, got %u", count,
                                  28 + 4 * count, U(n)));
            // After end of POST a well-formed list gets the frozen status even if it is too long
            // or names unknown registers, because those checks follow.
            if (s.endOfPost)
                return refuse(o, r, FwLockListFrozen, "end of POST has frozen the lock list");
            if (count > kMaxLockEntries)
                return refuse(o, r, FwInvalidParameter,
                              fmt("%u entries, at most %u", count, kMaxLockEntries));
            // Collected apart from the state, so an unknown address halfway through leaves the old
            // list in force. A count of 0 passes and clears the list.
            std::vector<uint32_t> list;
            for (uint32_t i = 0; i < count; ++i) {
                uint32_t addr = getU32(q + 28 + 4 * i);
                if (s.registers.find(addr) == s.registers.end())
                    return refuse(o, r, FwNoSuchRegister, "no register at address " + hex32(addr));
                list.push_back(addr);
            }
            s.lockList = list;
            s.lockListHigh = getU32(q + 24) >> 16;
            o.response = iccReply(r.code, FwSuccess, 4);
            o.summary = fmt("lock list set: %u entries, flags byte 0x%02X", count, q[21]);
            return;
        }
        case Cmd::GetClockCapabilities: {
            if (!needSize(20)) return;
            o.response = iccReply(r.code, FwSuccess, 12);
            // These two fields travel as 16 bits, so only the low half of each state value is
            // sent.
            putU16(o.response.data() + 20, static_cast<uint16_t>(s.capPairLow));
            putU16(o.response.data() + 22, static_cast<uint16_t>(s.capPairHigh));
            putU32(o.response.data() + 24, s.capBits);
            putU32(o.response.data() + 28, s.capWord);
            o.summary = "clock capabilities";
            return;
        }
        case Cmd::GetClockRange: {
            if (!needSize(24)) return;
            // A lookup with find, since indexing the map would create an empty record for each
            // pair asked about.
            auto it = s.ranges.find({q[20], q[21]});
            if (it == s.ranges.end())
                return refuse(o, r, FwNotFound,
                              fmt("no clock range definition record %u.%u", q[20], q[21]));
            o.response = iccReply(r.code, FwSuccess, 64);
            std::memcpy(o.response.data() + 20, it->second.data(), 64);
            o.summary = fmt("clock range definition record %u.%u", q[20], q[21]);
            return;
        }
        case Cmd::GetRecord: {
            if (!needSize(24)) return;
            const std::vector<uint8_t>* rec = nullptr;
            // The UOB selector is tested first, so a record under the same selector in s.records
            // is not reachable through this command.
            if (q[20] == s.uobSelector) {
                if (q[21] < s.uob.size()) rec = &s.uob[q[21]];
            } else {
                auto it = s.records.find({q[20], q[21]});
                if (it != s.records.end()) rec = &it->second;
            }
            // Null means no such record. An empty record is found and answered with success and a
            // zero-length body.
            if (rec == nullptr)
                return refuse(o, r, FwNotFound, fmt("no record %u.%u", q[20], q[21]));
            o.response = iccReply(r.code, FwSuccess, rec->size());
            std::copy(rec->begin(), rec->end(), o.response.begin() + 20);
            o.summary = rec->empty() ? fmt("record %u.%u is empty", q[20], q[21])
                                     : fmt("record %u.%u, %u bytes", q[20], q[21], U(rec->size()));
            return;
        }
        case Cmd::WriteUobRecord: {
            if (n < 28) return refuse(o, r, FwBadLength, "the request carries no record");
            uint32_t bl = icctools::blockLength(q + 24);
            if (n != 24 + bl || bl < 4)
                return refuse(o, r, FwBadLength,
                              fmt("block length %u does not match the %u bytes after offset 24",
                                  bl, U(n - 24)));
            if (s.endOfPost)
                return refuse(o, r, FwAfterEndOfPost, "UOB records are frozen after end of POST");
            // Slots are only appended, never rewritten or freed. With 4 slots, the fifth write is
            // refused.
            if (s.uob.size() >= s.uobSlots)
                return refuse(o, r, FwStorageFull, fmt("all %u UOB slots are written", s.uobSlots));
            // The size before appending is the new record's index, which the host later passes as
            // the second selector byte to read it back.
            uint32_t slot = static_cast<uint32_t>(s.uob.size());
            // The copy starts at the length word, so the stored record keeps its prefix and reads
            // back byte for byte as sent.
            s.uob.emplace_back(q + 24, q + 24 + bl);
            o.response = iccReply(r.code, FwSuccess, 4);
            putU16(o.response.data() + 20, static_cast<uint16_t>(slot));
            o.summary = fmt("UOB record of %u bytes stored in slot %u (record %u.%u)", bl, slot,
                            s.uobSelector, slot);
            return;
        }
        case Cmd::ReadRegisters: {
            uint32_t bl = 0;
            if (!checkRegisterBlock(o, r, s, &bl)) return;
            if (q[20] > 1)
                return refuse(o, r, FwInvalidParameter,
                              fmt("read option %u (0: current values, 1: reset values)", q[20]));
            o.response = iccReply(r.code, FwSuccess, 4 + bl);
            // The request's block is copied whole, which keeps the leading word and the addresses;
            // the loop then overwrites each value field. Whatever the host put in those fields is
            // ignored.
            std::memcpy(o.response.data() + 24, q + 24, bl);
            for (uint32_t off = 28; off < 24 + bl; off += 8) {
                // Indexing would insert a missing address, but checkRegisterBlock has already
                // found each one in the map.
                const Register& reg = s.registers[getU32(q + off)];
                putU32(o.response.data() + off + 4, q[20] == 1 ? reg.resetValue : reg.value);
            }
            o.summary = fmt("%u registers read%s", (bl - 4) / 8, q[20] == 1 ? " (reset values)" : "");
            return;
        }
        case Cmd::WriteRegisters: {
            uint32_t bl = 0;
            if (!checkRegisterBlock(o, r, s, &bl)) return;
            // A separate pass before the first write makes the request all or nothing: one locked
            // register leaves the others unwritten too.
            for (uint32_t off = 28; off < 24 + bl; off += 8) {
                uint32_t addr = getU32(q + off);
                if (isLocked(s, addr))
                    return refuse(o, r, FwRegisterLocked, "register " + hex32(addr) + " is locked");
            }
            std::string what;
            for (uint32_t off = 28; off < 24 + bl; off += 8) {
                uint32_t addr = getU32(q + off), value = getU32(q + off + 4);
                // Pairs apply in request order, so for an address given twice the last value
                // stays, though both count towards the number reported. The reset value is left
                // alone.
                s.registers[addr].value = value;
                // Bounds the log line. Past about 200 characters further pairs are still written
                // but no longer listed.
                if (what.size() < 200) what += " " + hex32(addr) + "=" + hex32(value);
            }
            uint32_t count = (bl - 4) / 8;
            o.response = iccReply(r.code, FwSuccess, 4);
            putU16(o.response.data() + 20, static_cast<uint16_t>(count));
            o.summary = fmt("%u registers written:", count) + what;
            return;
        }
        case Cmd::GetDebugData: {
            if (!needSize(20)) return;
            // Only the first 16 of the 36 body bytes come from the state; the rest stay zero.
            o.response = iccReply(r.code, FwSuccess, 36);
            std::memcpy(o.response.data() + 20, s.debugData.data(), 16);
            o.summary = "debug data";
            return;
        }
        default:
            if (r.code == 2)
                return refuse(o, r, FwInvalidParameter, fmt("lock action %u (0: set, 1: get)",
                                                            n > 20 ? q[20] : 0));
            return refuse(o, r, FwUnknownCommand, fmt("command %u is not served", r.code));
    }
}

// A rule by number applies only to messages with a full header. Otherwise a rule for code 0 would
// also hit end of POST, whose code is 0.
bool faultMatches(const Fault& f, const Request& r) {
    switch (f.match) {
        case Fault::Match::Any: return true;
        case Fault::Match::Command: return f.cmd == r.cmd;
        case Fault::Match::Code: return r.isIcc && f.code == r.code;
    }
    return false;
}

}  // namespace

const char* fwStatusName(uint32_t status) {
    switch (status) {
        case FwSuccess: return "Success";
        case FwUnknownCommand: return "UnknownCommand";
        case FwBadApiVersion: return "BadApiVersion";
        case FwBadLength: return "BadLength";
        case FwInvalidParameter: return "InvalidParameter";
        case FwNotFound: return "NotFound";
        case FwRegisterLocked: return "RegisterLocked";
        case FwNoSuchRegister: return "NoSuchRegister";
        case FwNotPermitted: return "NotPermitted";
        case FwAfterEndOfPost: return "AfterEndOfPost";
        case FwStorageFull: return "StorageFull";
        case FwLockListFrozen: return "LockListFrozen";
        // Reached for numbers outside the simulation's own set, which a status fault can inject.
        default: return "(injected)";
    }
}

const char* cmdName(Cmd c) {
    for (const auto& e : kCmdNames)
        if (e.cmd == c) return e.name;
    return "other";
}

bool cmdFromName(const std::string& name, Cmd* c) {
    for (const auto& e : kCmdNames) {
        // "other" is not accepted as a target, since it stands for whatever was not recognised.
        // The output is written only on a match.
        if (name == e.name && e.cmd != Cmd::Other) {
            *c = e.cmd;
            return true;
        }
    }
    return false;
}

// Splits the rule at colons, then settles target, kind, value and count in that order.
// "9:short=2:1" becomes command code 9, two bytes cut off, one request. The result is built in a
// local and copied out at the end, so a failed parse leaves the caller's fault unchanged and sets
// only why.
bool parseFault(const std::string& rule, Fault* fault, std::string* why) {
    Fault f;
    f.text = rule;
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t colon = rule.find(':', start);
        parts.push_back(rule.substr(start, colon == std::string::npos ? std::string::npos
                                                                      : colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    if (parts.size() < 2 || parts.size() > 3) {
        *why = "fault '" + rule + "' is not of the form TARGET:KIND[=VALUE][:COUNT]";
        return false;
    }
    const std::string& target = parts[0];
    uint64_t num = 0;
    std::string numWhy;
    if (target == "any") {
        f.match = Fault::Match::Any;
    } else if (cmdFromName(target, &f.cmd)) {
        f.match = Fault::Match::Command;
    } else if (icctools::parseNumber(target, 0xFFFFFFFFu, &num, &numWhy)) {
        f.match = Fault::Match::Code;
        f.code = static_cast<uint32_t>(num);
    } else {
        *why = "fault '" + rule + "': unknown target '" + target +
               "' (a command name such as get-profile, an IccCommand number, or any)";
        return false;
    }
    std::string kind = parts[1], value;
    size_t eq = kind.find('=');
    if (eq != std::string::npos) {
        value = kind.substr(eq + 1);
        kind = kind.substr(0, eq);
        f.hasValue = true;
    }
    static const struct {
        const char* name;
        FaultKind kind;
        bool needsValue;
        bool takesValue;
    } kinds[] = {
        {"status", FaultKind::Status, true, true}, {"drop", FaultKind::Drop, false, false},
        {"hangup", FaultKind::Hangup, false, false}, {"delay", FaultKind::Delay, true, true},
        {"echo", FaultKind::Echo, false, true},     {"short", FaultKind::Short, false, true},
        {"long", FaultKind::Long, false, true},
    };
    bool found = false;
    for (const auto& k : kinds) {
        if (kind != k.name) continue;
        found = true;
        f.kind = k.kind;
        if (k.needsValue && !f.hasValue) {
            *why = "fault '" + rule + "': " + kind + " needs a value (" + kind + "=N)";
            return false;
        }
        if (!k.takesValue && f.hasValue) {
            *why = "fault '" + rule + "': " + kind + " takes no value";
            return false;
        }
    }
    if (!found) {
        *why = "fault '" + rule + "': unknown kind '" + kind +
               "' (status, drop, hangup, delay, echo, short, long)";
        return false;
    }
    if (f.hasValue) {
        // Short and long values are byte counts, and long makes the answer grow by that much, so
        // they get a far lower limit than a status or a delay.
        uint64_t max = f.kind == FaultKind::Short || f.kind == FaultKind::Long ? 65536 : 0xFFFFFFFFu;
        if (!icctools::parseNumber(value, max, &num, &numWhy)) {
            *why = "fault '" + rule + "': " + numWhy;
            return false;
        }
        f.value = static_cast<uint32_t>(num);
    } else if (f.kind == FaultKind::Short || f.kind == FaultKind::Long) {
        // Without a value, short and long change the answer by one byte. Echo keeps hasValue false
        // instead, because its default depends on the request it hits.
        f.value = 1;
    }
    if (parts.size() == 3) {
        // Zero is refused because a remaining count of 0 marks a rule as used up, and the upper
        // limit keeps the number within an int. Without a count, remaining stays at -1.
        if (!icctools::parseNumber(parts[2], 0x7FFFFFFF, &num, &numWhy) || num == 0) {
            *why = "fault '" + rule + "': the count must be a number of 1 or more";
            return false;
        }
        f.remaining = static_cast<int>(num);
    }
    *fault = f;
    return true;
}

// Works from the bytes alone, with no state or fault list, so asking has no side effects.
RequestKind describeRequest(const uint8_t* request, size_t size) {
    Request r = classify(request, size);
    RequestKind k;
    k.cmd = r.cmd;
    k.command = r.code;
    k.noResponse = r.noResponse;
    return k;
}

// Builds the refusal without running the request, so neither state nor fault counts change.
std::vector<uint8_t> refusalAnswer(const uint8_t* request, size_t size, uint32_t status) {
    return refusal(classify(request, size), status);
}

// Applies at most one fault per request. A status fault replaces execution, while the others let
// it run and then alter the outcome. The fault list is modified, since counted rules are used up.
Outcome handleRequest(State& state, std::vector<Fault>& faults, const uint8_t* request,
                      size_t size) {
    Request r = classify(request, size);
    Outcome o;
    o.cmd = r.cmd;
    o.command = r.code;

    Fault* hit = nullptr;
    for (Fault& f : faults) {
        // The first live match wins, so the order of the rules matters. A used-up rule is passed
        // over, which lets a later one take effect: after "any:drop:1" has hit once, the next rule
        // gets its turn.
        if (f.remaining == 0 || !faultMatches(f, r)) continue;
        // A request that is never answered has only its verdict to lose.
        if (r.noResponse && f.kind != FaultKind::Status) continue;
        hit = &f;
        break;
    }
    if (hit != nullptr) {
        // A count of 2 goes to 1 and then 0, after which the rule is skipped. The -1 of an
        // unlimited rule is never decremented.
        if (hit->remaining > 0) --hit->remaining;
        o.faultText = hit->text;
        o.faultId = hit->id;
    }

    if (hit != nullptr && hit->kind == FaultKind::Status) {
        // The state is not touched here, whatever the status. An injected 0 gives a reply marked
        // as success although nothing was carried out.
        o.response = refusal(r, hit->value);
        o.summary = fmt("not carried out: injected status 0x%X", hit->value);
    } else {
        execute(state, r, o);
    }
    // Applies to refusals as well, so a failed request with this flag shows up only in the
    // summary. The response bytes stay filled in although they are not to be sent.
    if (r.noResponse) {
        o.answer = false;
        o.summary += " (no-response flag: not answered)";
        return o;
    }
    if (hit == nullptr) return o;
    switch (hit->kind) {
        case FaultKind::Status: break;
        case FaultKind::Drop: o.answer = false; break;
        case FaultKind::Hangup:
            o.answer = false;
            o.hangup = true;
            break;
        case FaultKind::Delay: o.delayMs = hit->value; break;
        case FaultKind::Echo:
            if (r.cmd == Cmd::EndOfPost) {
                // The default puts back the request's own second byte, without the reply's top
                // bit.
                o.response[1] = static_cast<uint8_t>(hit->hasValue ? hit->value : 0x0C);
            } else {
                // Overwrites the command code in the reply header; the default is the next code,
                // so a reply to command 4 claims to be for 5.
                putU32(o.response.data() + 4, hit->hasValue ? hit->value : r.code + 1);
            }
            break;
        case FaultKind::Short:
            // The cut is limited to the answer's size, so the subtraction cannot wrap: cutting 30
            // bytes from a 24-byte answer leaves it empty.
            o.response.resize(o.response.size() - std::min<size_t>(hit->value, o.response.size()));
            break;
        // Adds zero bytes at the end and leaves the length in the header as it was, so header and
        // actual size disagree, as they do after a short fault.
        case FaultKind::Long: o.response.resize(o.response.size() + hit->value, 0); break;
    }
    return o;
}

}  // namespace iccsim
