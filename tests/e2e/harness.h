// What the end-to-end tests need around the two programs: a private runtime
// directory, processes run to their end or kept in the background, and a
// small JSON reader for icctool's --json output.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace e2e {

// How long a simulator may take to get ready.
#if defined(_WIN32)
constexpr int kStartMs = 60000;  // the first program under Wine may take a while
#else
constexpr int kStartMs = 30000;  // a sanitizer's build on a loaded machine may take a while
#endif

// The firmware client the simulator serves by default.
constexpr const char* kClientGuid = "{135FEC96-EDF9-4043-B130-1CE9B171EB1B}";

// ---- JSON -------------------------------------------------------------------

struct Json {
    enum Type { Null, Bool, Number, String, Array, Object } type = Null;
    bool boolean = false;
    double number = 0;
    std::string text;  // String; for Number the literal as written
    std::vector<Json> items;
    std::map<std::string, Json> members;

    bool has(const std::string& key) const { return members.count(key) != 0; }
    const Json& operator[](const std::string& key) const;
    // The value as it would be written back: numbers as their literal,
    // strings without quotes, booleans as true/false.
    std::string str() const;
};

// Parses one JSON value; false on malformed input.
bool parseJson(const std::string& text, Json* out, std::string* why);

// ---- Processes ---------------------------------------------------------------

struct Proc {
    int exitCode = -1;
    bool timedOut = false;
    std::string out;
    std::string err;
    long long elapsedMs = 0;
    // How many attempts the start took, and the system's error code that
    // kept the program from starting (0 once it started).
    int startAttempts = 0;
    unsigned long startError = 0;
};

// Starting a program: the system's refusal is reported with its error code
// (a Win32 error from CreateProcess on Windows, errno from fork on Linux), and
// a refusal for a reason that passes, such as a moment's shortage of memory
// or of process slots on a loaded machine, is tried again, at most
// kStartAttempts times in all, 200 ms apart at first and doubling up to 2 s.
constexpr int kStartAttempts = 6;
// Whether a start that failed with this code is tried again (see harness.cpp
// for the list and the reasons).
bool transientStartError(unsigned long error);
// For the harness's own tests: the next `count` starts fail as if the system
// had refused them with `error`, before anything is started; and the waits
// between attempts, firstMs doubling up to maxMs (0, 0: the usual 200 ms up
// to 2 s).
void failNextStarts(int count, unsigned long error);
void setStartRetryWaits(int firstMs, int maxMs);

// Where the programs under test are: beside the test program.
std::string programPath(const std::string& name);

class Workspace {
public:
    Workspace();  // a fresh private directory
    ~Workspace();
    const std::string& dir() const { return dir_; }
    std::string file(const std::string& name) const;
    void write(const std::string& name, const std::string& bytes) const;
    std::string read(const std::string& name) const;

private:
    std::string dir_;
};

// Runs a program to its end with XDG_RUNTIME_DIR set to the workspace, and
// the file stdinPath (none when empty) as its standard input.
Proc runProgram(const Workspace& ws, const std::string& program,
               const std::vector<std::string>& args, int timeoutMs = 60000,
               const std::string& stdinPath = std::string());

// A program kept running in the background, its standard error in a file.
class Background {
public:
    Background(const Workspace& ws, const std::string& program, const std::vector<std::string>& args,
               const std::string& logName);
    ~Background();
    // Waits until the log holds text; false after timeoutMs or if the program ended.
    bool waitFor(const std::string& text, int timeoutMs);
    bool running();
    // Stops the program (terminates it) and waits for its end.
    void stop();
    // Waits for the program to end by itself; its exit code, or -1 after timeoutMs.
    int wait(int timeoutMs);
    // The program's standard error; after a failed start, the line that says
    // why ("cannot start PROGRAM: ...").
    std::string log() const;
    // As for Proc.
    int startAttempts() const;
    unsigned long startError() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string logPath_;
};

void sleepMs(int ms);

}  // namespace e2e
