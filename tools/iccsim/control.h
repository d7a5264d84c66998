// The control channel (--control PATH): JSON Lines requests that read and
// change the simulation while it serves, and the log of exchanges that they
// read. What is here knows nothing of sockets or pipes: a server hands it
// each line a control client sent and sends back the answer it gets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "model.h"

namespace iccsim {

struct Sim;

// The longest request line a control client may send (its line end not
// counted). A longer one is answered with an error and skipped.
constexpr size_t kMaxControlLine = 1u << 20;
// The most control clients at once; the one past it is told so and closed.
constexpr size_t kMaxControlClients = 16;
// The most exchanges the log holds; the oldest go first.
constexpr size_t kMaxLoggedExchanges = 100000;
// The longest wait a control client may ask for.
constexpr uint32_t kMaxWaitMs = 3600u * 1000u;

// Microseconds since the simulator started, the clock of the exchange log.
uint64_t nowUs();

// One exchange as the control channel reports it.
struct LoggedExchange {
    uint64_t seq = 0;           // counts every exchange since the start
    std::string client;         // "pipe #1", "device #2"
    std::string channel;        // "stub" or "device"
    std::string command;        // as icctool names it; "other"
    std::vector<uint8_t> request;
    bool answered = false;
    std::vector<uint8_t> response;
    std::string fault;          // the rule that hit it, empty if none
    uint32_t faultId = 0;
    std::string summary;        // what the firmware (or the replay) did
    uint64_t requestUs = 0;
    uint64_t responseUs = 0;    // when answered
    bool complete = false;      // answered, or no answer will come
};

// The exchanges since the start or the last reset, each entry from the
// request on; an exchange is complete once its answer has been sent or it is
// known that none will be.
class ExchangeLog {
public:
    static constexpr uint64_t kNone = ~uint64_t(0);

    // A request and what the simulation made of it; returns its seq.
    uint64_t begin(const std::string& client, const uint8_t* request, size_t size,
                   const Outcome& outcome);
    // The answer now sent, or (answered false) the end without one.
    void end(uint64_t seq, bool answered, const std::vector<uint8_t>& response);
    // Forgets every exchange: indexes start again from 0.
    void clear();

    // Index of an entry for the control channel: 0 for the first since the
    // start or the last reset.
    uint64_t indexOf(const LoggedExchange& e) const { return e.seq - base_; }
    // The index after the last exchange begun.
    uint64_t next() const { return nextSeq_ - base_; }
    // Exchanges complete since the start or the last reset.
    uint64_t completed() const { return completed_; }
    // The entries from index since (those still held), at most limit.
    std::vector<const LoggedExchange*> since(uint64_t index, size_t limit) const;
    // Index of the oldest entry held (entries before it were let go).
    uint64_t first() const;

private:
    LoggedExchange* find(uint64_t seq);

    std::deque<LoggedExchange> entries_;
    uint64_t nextSeq_ = 0;
    uint64_t base_ = 0;  // seq of index 0
    uint64_t completed_ = 0;
};

// What the simulation was at start-up, for reset.
struct StartState {
    State state;
    std::vector<Fault> faults;
};

// A wait that a control request asked for, to be answered by the server once
// the log has `count` complete exchanges or when `timeoutMs` have passed.
struct PendingWait {
    uint64_t count = 0;
    uint32_t timeoutMs = 0;
    std::string tag;  // the request's "tag", as JSON text; empty if none
};

// The answer to one control request.
struct ControlAnswer {
    std::string line;  // without its line end; empty when wait is set
    bool wait = false;
    PendingWait pending;
};

// Splits what a control client sends into request lines, with the bound on
// their length: a line longer than kMaxControlLine becomes one tooLong item
// and is skipped to its end.
class LineSplitter {
public:
    struct Item {
        bool tooLong = false;
        std::string line;  // without its line end ("\n" or "\r\n")
    };
    void feed(const char* bytes, size_t size, std::deque<Item>* out);
    // Bytes of a line whose end has not come yet (a line being skipped too).
    bool midLine() const { return skipping_ || !held_.empty(); }
    size_t held() const { return held_.size(); }
    void drop() {
        held_.clear();
        skipping_ = false;
    }

private:
    std::string held_;
    bool skipping_ = false;
};

// Gives every fault an id and remembers the start-up state for reset. Called
// by the server once, before it serves.
void startControl(Sim& sim);

// Carries out one request line (its line end removed). Everything it changes
// is changed before it returns.
ControlAnswer controlRequest(Sim& sim, const std::string& line);
// The answer to a wait: reached, or timed out.
std::string waitAnswer(const Sim& sim, const PendingWait& wait, bool timedOut);
// The answer to a line longer than kMaxControlLine.
std::string lineTooLongAnswer();
// The answer to a client past kMaxControlClients, before it is closed.
std::string tooManyClientsAnswer();

}  // namespace iccsim
