// The simulated firmware clock controller: its state, the faults to inject,
// and the answer to one request message.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "text.h"

namespace iccsim {

// Firmware statuses (IccStatus) of the simulation.
enum FwStatus : uint32_t {
    FwSuccess = 0x00,
    FwUnknownCommand = 0x01,   // IccCommand not served
    FwBadApiVersion = 0x02,    // ApiVersion other than 0x00030000
    FwBadLength = 0x03,        // size, BufferLength or block length inconsistent
    FwInvalidParameter = 0x04, // a value the command does not take
    FwNotFound = 0x05,         // no such clock range record or record
    FwRegisterLocked = 0x06,   // a register in the lock list was to be written
    FwNoSuchRegister = 0x07,   // an address the register file does not have
    FwNotPermitted = 0x08,     // clock enable outside the mask
    FwAfterEndOfPost = 0x09,   // no longer allowed once end of POST is signalled
    FwStorageFull = 0x0A,      // every UOB slot is written
    FwLockListFrozen = 0x1B,   // the lock list no longer changes (after end of POST)
};
const char* fwStatusName(uint32_t status);

// The requests the simulator tells apart, named as the host tool names them.
enum class Cmd {
    GetProfile,
    SetProfile,
    SetClockEnables,
    GetClockEnablesMask,
    GetLockList,
    SetLockList,
    GetClockCapabilities,
    GetClockRange,
    GetRecord,
    WriteUobRecord,
    ReadRegisters,
    WriteRegisters,
    GetDebugData,
    EndOfPost,
    Other,  // unknown command code, or a message that is not an ICC request
};
const char* cmdName(Cmd c);
bool cmdFromName(const std::string& name, Cmd* c);

enum class FaultKind { Status, Drop, Hangup, Delay, Echo, Short, Long };

// One fault rule: which requests it hits, what it does, how often.
struct Fault {
    enum class Match { Command, Code, Any } match = Match::Any;
    Cmd cmd = Cmd::Other;  // Match::Command
    uint32_t code = 0;     // Match::Code: IccCommand value
    FaultKind kind = FaultKind::Drop;
    uint32_t value = 0;    // status, delay in ms, echo code, byte count
    bool hasValue = false;
    int remaining = -1;    // requests it still hits; -1: all
    std::string text;      // as written, for the log
    uint32_t id = 0;       // names it on the control channel (from 1; 0: none given yet)
};
// "TARGET:KIND[=VALUE][:COUNT]", e.g. "get-profile:status=5", "9:short=2:1".
bool parseFault(const std::string& rule, Fault* fault, std::string* why);

struct Register {
    uint32_t value = 0;
    uint32_t resetValue = 0;
};

using SelectorPair = std::pair<uint8_t, uint8_t>;

struct State {
    icctools::Guid clientGuid;
    // Profiles
    uint32_t profiles = 1;        // profiles that exist: 0 .. profiles-1
    uint32_t profile = 0;         // selected profile
    uint32_t defaultProfile = 0;  // profile the platform starts with
    bool profileLocked = false;   // selection no longer changes
    // Clock enables, two 32-bit words each (clocks 0-31 and 32-63)
    uint32_t enables[2] = {0, 0};
    uint32_t enablesMask[2] = {0, 0};  // clocks the host may switch
    // Register lock list
    std::vector<uint32_t> lockList;  // register addresses
    uint32_t lockListHigh = 0;       // bits 16-31 of the list's head word
    // Clock capabilities
    uint32_t capPairLow = 0, capPairHigh = 0, capBits = 0, capWord = 0;
    // Clock range definition records, 64 bytes each
    std::map<SelectorPair, std::array<uint8_t, 64>> ranges;
    // Records (length-prefixed blocks; an empty vector is an empty record)
    std::map<SelectorPair, std::vector<uint8_t>> records;
    // UOB records written, readable as records (uobSelector, slot)
    uint32_t uobSelector = 0xFE;
    uint32_t uobSlots = 4;
    std::vector<std::vector<uint8_t>> uob;
    // Register file by address
    std::map<uint32_t, Register> registers;
    std::array<uint8_t, 16> debugData{};
    bool endOfPost = false;
    // Faults given in the state file
    std::vector<Fault> faults;
};

// Parses a state file's text. On error returns false with "line N: why".
bool parseState(const std::string& text, State* state, std::string* why);
// Where a state file's text is wrong: the line (0 for the state as a whole),
// the key of the entry at fault (empty for a line that is no entry), and why.
struct StateError {
    int line = 0;
    std::string key;
    std::string why;
};
bool parseState(const std::string& text, State* state, StateError* error);
// The state's entries, key and value, in the order the format writes them
// (the faults of the state file last, under the key "fault").
std::vector<std::pair<std::string, std::string>> stateEntries(const State& state);
// The state in the same format, loadable again.
std::string formatState(const State& state);
// The keys under which the state file holds each record, register and slot.
std::string rangeKey(const SelectorPair& pair);
std::string recordKey(const SelectorPair& pair);
std::string uobKey(size_t slot);
std::string registerKey(uint32_t address);
// A key as stateEntries writes it: the numbers of a range., record., uob. or
// register. key in their one spelling (register.8 is register.0x00000008);
// any other key, or one whose numbers do not parse, as it is.
std::string canonicalStateKey(const std::string& key);
// The built-in state, as text in the state file format.
const char* defaultStateText();

// What to do with one request.
struct Outcome {
    Cmd cmd = Cmd::Other;
    uint32_t command = 0;     // IccCommand of the request (0 for end of POST)
    bool answer = true;       // false: no answer (no-response flag, or a fault)
    bool hangup = false;      // close the client's connection after this request
    uint32_t delayMs = 0;     // wait this long before answering
    std::vector<uint8_t> response;
    std::string summary;      // what the firmware did, for the log
    std::string faultText;    // the fault that hit the request, if any
    uint32_t faultId = 0;     // and its id
};

// What a request is, as far as the shape of its answer goes: the command,
// its IccCommand (0 for end of POST) and whether it asks for no answer.
struct RequestKind {
    Cmd cmd = Cmd::Other;
    uint32_t command = 0;
    bool noResponse = false;
};
RequestKind describeRequest(const uint8_t* request, size_t size);
// The answer with which the firmware refuses this request with status: the
// same shape as any refusal of its command (end of POST: result byte status).
std::vector<uint8_t> refusalAnswer(const uint8_t* request, size_t size, uint32_t status);

// Carries out one request on state (unless a status fault refuses it) and
// applies the first matching fault of faults, counting it down.
Outcome handleRequest(State& state, std::vector<Fault>& faults, const uint8_t* request,
                      size_t size);

}  // namespace iccsim
