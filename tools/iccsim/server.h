// What the platform servers share: the simulation, its options, the log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "control.h"
#include "model.h"
#include "replay.h"

namespace iccsim {

struct Options {
    bool pipe = true;             // serve the stub pipe
    bool device = false;          // serve the HECI device (Linux)
    std::string deviceName = "iccsim";
    uint32_t exitAfter = 0;       // stop after this many clients (0: not given, never)
    bool quiet = false;           // log connections and errors only
    std::string saveState;        // write the state here when stopping
    std::string controlPath;      // --control: where the control channel is served (empty: none)
    uint32_t maxClients = 8;      // host clients at once on each of the stub pipe and the device
};

class Capture;

struct Sim {
    State state;
    std::vector<Fault> faults;  // command-line faults first, then the state file's
    Options options;
    Replay replay;              // when active, answers come from a recording
    Capture* capture = nullptr; // --pcap: every exchange is captured here
    uint32_t clientsSeen = 0;
    uint32_t clientsDone = 0;
    ExchangeLog exchanges;      // kept when the control channel is served
    StartState start;           // what reset goes back to
    uint32_t nextFaultId = 1;
};

// What --version prints: the simulator's version and the library's.
std::string versionText();

// One line on standard error, led by "iccsim: " and the client's tag.
void logLine(const std::string& who, const std::string& text);

// Logs one request, hands it to the model and logs what the firmware did.
// With the control channel the exchange enters its log: *exchange is its seq
// there (ExchangeLog::kNone without), which the answer or its end names.
Outcome serveMessage(Sim& sim, const std::string& who, const uint8_t* message, size_t size,
                     uint64_t* exchange);
// Logs the answer that is now sent.
void logAnswer(Sim& sim, const std::string& who, const std::vector<uint8_t>& response,
               uint64_t exchange);
// An exchange whose answer will not be sent after all (the client went away
// before a late answer).
void endWithoutAnswer(Sim& sim, uint64_t exchange);

// Checks at start-up that the state can be saved to path when the simulator
// stops: path is a regular file or does not exist yet, in a directory where
// a file can be created. False with a one-line reason naming the path.
bool checkSaveTarget(const std::string& path, std::string* why);
// Writes the state file given with --save-state, if any: to a new file beside
// it, renamed over it once complete. False (and logged) if it could not.
bool saveStateIfAsked(const Sim& sim);

// Checks the --control path before anything is served (empty: no channel):
// a named pipe's name on Windows, a socket path that fits on Linux.
bool checkControlPath(const std::string& path, std::string* why);

// Serves until stopped; returns the process exit code.
int runServer(Sim& sim);

}  // namespace iccsim
