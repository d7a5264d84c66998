// iccheci-extcap's capture: what to run and where Wireshark reads, and the
// one call that runs it (capture_posix.cpp, capture_win.cpp).
#pragma once

#include <string>
#include <vector>

namespace iccextcap {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // the capture could not start or went wrong
constexpr int kExitUsage = 2;   // the arguments are not a capture this runs

enum class Interface { Run, Sim };

struct Capture {
    Interface kind = Interface::Run;
    std::string fifo;  // Wireshark's end
    // iccheci-run: the program's command line (run by the shell) and its
    // working directory ("" keeps the extcap's).
    std::string command;
    std::string workdir;
    // iccheci-sim: iccsim and its options.
    std::string iccsim;       // the program ("" finds it)
    std::string simChannel;   // stub, device or both
    std::string simState;     // --state FILE, or ""
    std::vector<std::string> simFaults;  // each one --fault RULE
    // Both: a file for the program's standard output and error ("" drops it).
    std::string output;
};

// Runs the capture until the program ends, Wireshark stops it (SIGTERM on
// Linux) or Wireshark's end goes away. Prints a one-line reason on standard
// error for anything that goes wrong, and returns the exit code.
int runCapture(const Capture& c);

// The iccsim to start when none is named: beside this program, then in the
// directory the tools are installed to, then the system's search.
std::string findIccsim(const char* argv0);

}  // namespace iccextcap
