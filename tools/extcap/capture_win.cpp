// iccheci-extcap's capture on Windows.
//
// - Wireshark's end is a named pipe it serves ("\\.\pipe\wireshark_extcap_...");
//   the extcap opens it as a client and writes the capture there.
// - iccheci-run serves a message-mode named pipe of its own
//   ("\\.\pipe\iccheci-extcap-PID-N") and starts the program with
//   ICCHECI_CAPTURE naming it: each process of the program that loads the
//   library connects once per capture it opens, one pipe instance each.
// - iccheci-sim serves such a pipe for iccsim's --pcap in the same way.
// - The program runs in a job object that ends it when the job's last handle
//   closes: when the capture ends, and also when Wireshark ends the extcap
//   (on Windows it terminates the process, with no signal first).
// - One WaitForMultipleObjects waits for everything: the program, the next
//   connection, each connection's read, Ctrl+C. Nothing waits on a timer.
// - What comes is checked and merged (relay.h) and written to Wireshark's
//   pipe; a write that fails (Wireshark gone) ends the capture.
#include "capture.h"

#include <windows.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "iccheci_version.h"
#include "input_file.h"
#include "relay.h"

namespace iccextcap {

namespace {

// How long Wireshark's pipe may take to appear.
constexpr DWORD kFifoOpenWaitMs = 30000;
// What one read takes; a longer message comes in several reads.
constexpr DWORD kReadSize = 1u << 20;
// Connections taken at once: WaitForMultipleObjects waits for 64 handles.
constexpr size_t kMaxConnections = 56;
// After the program has ended, how long what it sent may take to arrive.
constexpr DWORD kDrainMs = 2000;

// Manual-reset event, created in run(). Once set it stays set, so both the retry wait in
// openWireshark() and the wait in loop() see a Ctrl+C whenever it came.
HANDLE stopEvent = nullptr;

// The system calls this on a thread of its own, so it only sets the event and leaves all Session
// state to the main thread. Returning TRUE keeps the default handler from ending the process on
// Ctrl+C, which would skip cleanUp().
BOOL WINAPI onConsoleCtrl(DWORD) {
    SetEvent(stopEvent);
    return TRUE;
}

int failed(const std::string& text) {
    std::cerr << "iccheci-extcap: " << text << "\n";
    return kExitFailed;
}

std::string quoted(const std::string& s) { return icctools::quoteEscaped(s); }

// Gives the system's text with the number after it, or "error (N)" when the system has no text for
// the code. Messages end in a full stop and a line break, which are trimmed so that the number can
// follow on the same line. IGNORE_INSERTS is needed because a message may hold %1 and no arguments
// are passed for it.
std::string winError(DWORD code) {
    char text[256] = {};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, text, sizeof(text), nullptr);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == '.')) --n;
    std::string out(text, n);
    return (out.empty() ? std::string("error") : out) + " (" + std::to_string(code) + ")";
}

bool isPipe(const std::string& path) {
    // The prefix is 9 characters long, so a path that is only the prefix, with no pipe name after
    // it, does not count. Case is ignored, as in Windows pipe names.
    return path.size() > 9 && _strnicmp(path.c_str(), "\\\\.\\pipe\\", 9) == 0;
}

// A command-line argument as CreateProcess's parser reads it back.
std::string quoteArg(const std::string& a) {
    // An empty argument must still be quoted, or it would vanish from the command line.
    // Backslashes alone need no quoting, since the parser takes them literally unless a quote
    // follows.
    if (!a.empty() && a.find_first_of(" \t\"") == std::string::npos) return a;
    std::string out = "\"";
    size_t slashes = 0;
    for (char c : a) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        // Backslashes are special only before a quote: n of them are doubled and one more escapes
        // the quote itself. For x\"y, slashes is 1 at the quote, so 3 backslashes go out before
        // it. Before any other character the n backslashes go out unchanged.
        out.append(c == '"' ? 2 * slashes + 1 : slashes, '\\');
        slashes = 0;
        out += c;
    }
    out.append(2 * slashes, '\\');
    return out + "\"";
}

// One client of the served pipe. While a read is pending the system writes to ovl and buffer, so
// neither may move or be freed; that is why Session holds these through unique_ptr.
struct Connection {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    OVERLAPPED ovl{};
    std::vector<uint8_t> buffer;
    int source = -1;
    // True from a successful postRead() until completed() takes the result; loop() waits only on
    // connections that have it set.
    bool reading = false;
};

// Holds one capture from start to end, on a single thread. loop() hands each finished read to
// completed(), which passes the bytes through relay_ and sends what comes out to Wireshark. Any
// method can end the capture by setting stopping_, and error_ holds the reason where there is one
// to report.
class Session {
public:
    explicit Session(const Capture& c) : c_(c) {}
    // run() has normally cleaned up already; cleanUp() resets each handle it closes, so a second
    // call does nothing.
    ~Session() { cleanUp(); }
    int run();

private:
    bool openWireshark();
    bool listen();
    bool startProgram();
    void loop(bool draining);
    bool postRead(Connection& conn);
    void completed(Connection& conn);
    void connected();
    bool send(const std::vector<uint8_t>& bytes);
    void cleanUp();

    // A reference, so the Capture must outlive the Session.
    const Capture& c_;
    Relay relay_;
    HANDLE wireshark_ = INVALID_HANDLE_VALUE;
    std::string pipeName_;
    HANDLE listening_ = INVALID_HANDLE_VALUE;
    // Shared by every pipe instance in turn. That works because only one instance at a time waits
    // for a client.
    OVERLAPPED connectOvl_{};
    std::vector<std::unique_ptr<Connection>> connections_;
    HANDLE job_ = nullptr;
    HANDLE process_ = nullptr;
    HANDLE outputFile_ = INVALID_HANDLE_VALUE;
    bool exited_ = false;
    bool stopping_ = false;
    std::string error_;
};

bool Session::openWireshark() {
    const ULONGLONG deadline = GetTickCount64() + kFifoOpenWaitMs;
    for (;;) {
        if (isPipe(c_.fifo)) {
            wireshark_ = CreateFileA(c_.fifo.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                     nullptr);
        } else {
            // A plain file (a run by hand): written as it goes.
            wireshark_ = CreateFileA(c_.fifo.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        }
        if (wireshark_ != INVALID_HANDLE_VALUE) break;
        const DWORD e = GetLastError();
        // These two errors mean that the pipe is not there yet or that its instances are all
        // taken, so they are worth another try until the deadline. A plain file is never retried.
        if ((e != ERROR_PIPE_BUSY && e != ERROR_FILE_NOT_FOUND) || !isPipe(c_.fifo) ||
            GetTickCount64() >= deadline) {
            error_ = "cannot open Wireshark's pipe " + quoted(c_.fifo) + ": " + winError(e);
            return false;
        }
        // The 50 ms pause between tries waits on the stop event, so Ctrl+C ends it at once. error_
        // stays empty here, and run() then reports that the capture was stopped before it started.
        if (WaitForSingleObject(stopEvent, 50) == WAIT_OBJECT_0) {
            stopping_ = true;
            return false;
        }
    }
    return send(Relay::sectionHeader(std::string("iccheci-extcap ") + ICCHECI_VERSION_STRING));
}

// Serves the next instance of the pipe the program's library connects to.
bool Session::listen() {
    // The name is made once and kept, so later instances serve the same name the program was
    // given. In process 4711 the first session gets \\.\pipe\iccheci-extcap-4711-1.
    if (pipeName_.empty()) {
        static LONG counter = 0;
        pipeName_ = "\\\\.\\pipe\\iccheci-extcap-" + std::to_string(GetCurrentProcessId()) + "-" +
                    std::to_string(InterlockedIncrement(&counter));
    }
    listening_ = CreateNamedPipeA(pipeName_.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
                                  PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT |
                                      PIPE_REJECT_REMOTE_CLIENTS,
                                  PIPE_UNLIMITED_INSTANCES, 1u << 20, 1u << 20, 0, nullptr);
    if (listening_ == INVALID_HANDLE_VALUE) {
        error_ = "cannot serve the pipe " + quoted(pipeName_) + ": " + winError(GetLastError());
        return false;
    }
    // The event is manual-reset and still set from the previous connection; left that way it would
    // announce a client that has not come.
    ResetEvent(connectOvl_.hEvent);
    if (!ConnectNamedPipe(listening_, &connectOvl_)) {
        const DWORD e = GetLastError();
        // A client got in between the two calls. No operation is pending then, so nothing else
        // would set the event and wake loop().
        if (e == ERROR_PIPE_CONNECTED) {
            SetEvent(connectOvl_.hEvent);
        } else if (e != ERROR_IO_PENDING) {
            error_ = "cannot serve the pipe " + quoted(pipeName_) + ": " + winError(e);
            return false;
        }
    }
    return true;
}

bool Session::startProgram() {
    job_ = CreateJobObjectA(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job_ == nullptr || !SetInformationJobObject(job_, JobObjectExtendedLimitInformation,
                                                    &limits, sizeof(limits))) {
        error_ = "cannot make a job object: " + winError(GetLastError());
        return false;
    }
    // Marks the output and input handles as inheritable; CreateProcessA below is told to inherit,
    // and the child gets them as its standard handles.
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    // With no output file the program writes to the NUL device, which is opened as existing, while
    // a named file is created or emptied.
    const char* outPath = c_.output.empty() ? "NUL" : c_.output.c_str();
    outputFile_ = CreateFileA(outPath, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              c_.output.empty() ? OPEN_EXISTING : CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE in = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            OPEN_EXISTING, 0, nullptr);
    if (outputFile_ == INVALID_HANDLE_VALUE || in == INVALID_HANDLE_VALUE) {
        error_ = "--output " + quoted(outPath) + ": " + winError(GetLastError());
        if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
        return false;
    }
    std::string command, what;
    if (c_.kind == Interface::Run) {
        // Goes to CreateProcess as it stands, with the user's own quoting and no shell in between;
        // quoteArg() serves only the command lines built here.
        command = c_.command;
        what = "the program " + quoted(c_.command);
    } else {
        // No channel option is added, since runCapture() lets only the stub channel through on
        // Windows.
        command = quoteArg(c_.iccsim) + " -q --pcap " + quoteArg(pipeName_);
        if (!c_.simState.empty()) command += " --state " + quoteArg(c_.simState);
        for (const std::string& f : c_.simFaults) command += " --fault " + quoteArg(f);
        what = "iccsim " + quoted(c_.iccsim);
    }
    // The child takes the variable from this process's environment.
    if (c_.kind == Interface::Run)
        SetEnvironmentVariableA("ICCHECI_CAPTURE", pipeName_.c_str());
    STARTUPINFOA si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = outputFile_;
    si.hStdError = outputFile_;
    PROCESS_INFORMATION pi{};
    // CreateProcess wants a writable, null-terminated buffer for the command line, so it gets a
    // copy.
    std::vector<char> line(command.begin(), command.end());
    line.push_back('\0');
    // Started suspended so that it runs no code before it is in the job; a child it started
    // earlier would be outside the job and would outlive the capture.
    const BOOL ok = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE,
                                   CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr,
                                   c_.workdir.empty() ? nullptr : c_.workdir.c_str(), &si, &pi);
    // Saved before CloseHandle, which may change the last error.
    const DWORD e = ok ? 0 : GetLastError();
    CloseHandle(in);
    if (!ok) {
        error_ = "cannot start " + what +
                 (c_.workdir.empty() ? "" : " in " + quoted(c_.workdir)) + ": " + winError(e);
        return false;
    }
    if (!AssignProcessToJobObject(job_, pi.hProcess)) {
        const DWORD je = GetLastError();
        // The process is not in the job, so closing the job would leave it suspended for good; it
        // has to be ended directly.
        TerminateProcess(pi.hProcess, 1);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        error_ = "cannot put " + what + " into its job object: " + winError(je);
        return false;
    }
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    return true;
}

// Starts the next read on a connection. True means that its event is or will be set and
// completed() will take the result, even when the data was there at once. On false nothing is
// pending and the caller closes the pipe.
bool Session::postRead(Connection& conn) {
    ResetEvent(conn.ovl.hEvent);
    DWORD n = 0;
    if (ReadFile(conn.pipe, conn.buffer.data(), kReadSize, &n, &conn.ovl)) {
        SetEvent(conn.ovl.hEvent);  // completed at once: taken by completed()
    } else {
        const DWORD e = GetLastError();
        if (e != ERROR_IO_PENDING && e != ERROR_MORE_DATA) return false;
        if (e == ERROR_MORE_DATA) SetEvent(conn.ovl.hEvent);
    }
    conn.reading = true;
    return true;
}

void Session::completed(Connection& conn) {
    DWORD n = 0;
    const BOOL ok = GetOverlappedResult(conn.pipe, &conn.ovl, &n, FALSE);
    const DWORD e = ok ? 0 : GetLastError();
    conn.reading = false;
    // The read is still running, so the buffer stays the system's and the connection goes back to
    // waiting.
    if (!ok && e == ERROR_IO_INCOMPLETE) {
        conn.reading = true;
        return;
    }
    std::string why;
    // ERROR_MORE_DATA is a good read of part of a message. With kReadSize at 1 MiB, a message of
    // 2.5 MiB comes as 1, 1 and 0.5 MiB, the first two with this error, and each part is fed to
    // the relay as it comes.
    if (ok || e == ERROR_MORE_DATA) {
        std::vector<uint8_t> out;
        if (!relay_.feed(conn.source, conn.buffer.data(), n, &out, &why)) {
            std::cerr << "iccheci-extcap: a capture connection sent " << why << "; it is dropped\n";
        } else if ((out.empty() || send(out)) && postRead(conn)) {
            return;
        }
    } else if (!relay_.end(conn.source, &why)) {
        std::cerr << "iccheci-extcap: a capture connection " << why << "\n";
    }
    CloseHandle(conn.pipe);
    // Marks the connection for the sweep at the end of the loop() pass, which closes its event and
    // frees it.
    conn.pipe = INVALID_HANDLE_VALUE;
}

// Turns the instance that got a client into a Connection, which takes over the handle, and serves
// a new one. Past kMaxConnections the client is closed again, but serving goes on, so later
// clients get in once others have ended.
void Session::connected() {
    DWORD ignored = 0;
    if (!GetOverlappedResult(listening_, &connectOvl_, &ignored, FALSE) &&
        GetLastError() != ERROR_PIPE_CONNECTED) {
        CloseHandle(listening_);
    } else if (connections_.size() >= kMaxConnections) {
        CloseHandle(listening_);
    } else {
        auto conn = std::make_unique<Connection>();
        conn->pipe = listening_;
        conn->ovl.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        conn->buffer.resize(kReadSize);
        conn->source = relay_.addSource();
        if (conn->ovl.hEvent != nullptr && postRead(*conn)) {
            connections_.push_back(std::move(conn));
        } else {
            if (conn->ovl.hEvent != nullptr) CloseHandle(conn->ovl.hEvent);
            CloseHandle(conn->pipe);
        }
    }
    // The handle now belongs to the connection or is closed; cleared here so that cleanUp() can't
    // close it a second time.
    listening_ = INVALID_HANDLE_VALUE;
    if (!listen()) stopping_ = true;
}

// Writes all the bytes or ends the capture. The handle is not opened for overlapped I/O, so
// WriteFile blocks while Wireshark is behind, and loop() handles nothing else in the meantime.
bool Session::send(const std::vector<uint8_t>& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        DWORD n = 0;
        const BOOL ok = WriteFile(wireshark_, bytes.data() + at,
                                  static_cast<DWORD>(bytes.size() - at), &n, nullptr);
        const DWORD e = ok ? ERROR_SUCCESS : GetLastError();
        // A write that succeeds with 0 bytes counts as a failure too, or this loop could run
        // forever.
        if (!ok || n == 0) {
            // Wireshark gone ends the capture; any other failure (a full
            // disk, an I/O error) ends it as a failure.
            if (!ok && e != ERROR_BROKEN_PIPE && e != ERROR_NO_DATA &&
                e != ERROR_PIPE_NOT_CONNECTED && error_.empty())
                error_ = "cannot write to Wireshark's pipe " + quoted(c_.fifo) + ": " + winError(e);
            stopping_ = true;
            return false;
        }
        at += n;
    }
    return true;
}

// Waits for the program, a connection, a read or Ctrl+C; once the program has
// ended (draining), for what it sent, for up to kDrainMs without news.
void Session::loop(bool draining) {
    while (!stopping_) {
        // Rebuilt on each pass because connections come and go. owners runs parallel to handles,
        // with null for those that are no connection's. At most 3 + 56 = 59 handles are waited on,
        // under the limit of 64.
        std::vector<HANDLE> handles;
        std::vector<Connection*> owners;
        handles.push_back(stopEvent);
        owners.push_back(nullptr);
        // A process handle stays signalled after the exit, so while draining it would end every
        // wait at once.
        if (!draining) {
            handles.push_back(process_);
            owners.push_back(nullptr);
        }
        const size_t connectAt = handles.size();
        handles.push_back(connectOvl_.hEvent);
        owners.push_back(nullptr);
        for (auto& conn : connections_) {
            if (conn->pipe == INVALID_HANDLE_VALUE || !conn->reading) continue;
            handles.push_back(conn->ovl.hEvent);
            owners.push_back(conn.get());
        }
        if (draining && handles.size() == connectAt + 1) return;  // every connection ended
        // When several handles are set the lowest index is returned, so stopping comes first, then
        // the program's end, then a new client, then reads. With two connections reading, the
        // indexes are 0, 1, 2 and 3 to 4; while draining they are 0, 1 and 2 to 3.
        const DWORD r = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(),
                                               FALSE, draining ? kDrainMs : INFINITE);
        if (r == WAIT_TIMEOUT) return;
        if (r == WAIT_FAILED || r >= WAIT_OBJECT_0 + handles.size()) {
            error_ = "waiting failed: " + winError(GetLastError());
            stopping_ = true;
            return;
        }
        const size_t i = r - WAIT_OBJECT_0;
        if (i == 0) {
            stopping_ = true;
        } else if (!draining && i == 1) {
            exited_ = true;
            return;
        } else if (i == connectAt) {
            connected();
        } else {
            completed(*owners[i]);
        }
        // Drops the connections that completed() closed. Moving the unique_ptrs leaves the
        // Connection objects where they are, so their pending reads are not disturbed.
        std::vector<std::unique_ptr<Connection>> open;
        for (auto& conn : connections_) {
            if (conn->pipe != INVALID_HANDLE_VALUE) {
                open.push_back(std::move(conn));
            } else {
                CloseHandle(conn->ovl.hEvent);
            }
        }
        connections_.swap(open);
    }
}

void Session::cleanUp() {
    // Closing the job ends the program and whatever it started.
    if (job_ != nullptr) {
        TerminateJobObject(job_, 1);
        CloseHandle(job_);
        job_ = nullptr;
    }
    if (process_ != nullptr) CloseHandle(process_);
    process_ = nullptr;
    for (auto& conn : connections_) {
        if (conn->pipe != INVALID_HANDLE_VALUE) {
            // Cancelling only asks for the read to end; the wait that follows makes sure the
            // system is done with ovl and buffer before clear() frees them.
            CancelIoEx(conn->pipe, &conn->ovl);
            DWORD n = 0;
            GetOverlappedResult(conn->pipe, &conn->ovl, &n, TRUE);
            CloseHandle(conn->pipe);
        }
        CloseHandle(conn->ovl.hEvent);
    }
    connections_.clear();
    if (listening_ != INVALID_HANDLE_VALUE) {
        // The same order for the pending connect: cancel, wait, and only then close the pipe and
        // the event it uses.
        CancelIoEx(listening_, &connectOvl_);
        DWORD n = 0;
        GetOverlappedResult(listening_, &connectOvl_, &n, TRUE);
        CloseHandle(listening_);
    }
    listening_ = INVALID_HANDLE_VALUE;
    if (connectOvl_.hEvent != nullptr) CloseHandle(connectOvl_.hEvent);
    connectOvl_.hEvent = nullptr;
    if (outputFile_ != INVALID_HANDLE_VALUE) CloseHandle(outputFile_);
    outputFile_ = INVALID_HANDLE_VALUE;
    if (wireshark_ != INVALID_HANDLE_VALUE) CloseHandle(wireshark_);
    wireshark_ = INVALID_HANDLE_VALUE;
}

int Session::run() {
    stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    connectOvl_.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (stopEvent == nullptr || connectOvl_.hEvent == nullptr)
        return failed("cannot make an event: " + winError(GetLastError()));
    // Installed only after stopEvent exists, since the handler sets it without a check.
    SetConsoleCtrlHandler(onConsoleCtrl, TRUE);
    // The order matters: the pipe must be served before the program starts, because the program is
    // given its name and may connect at once.
    if (!openWireshark() || !listen() || !startProgram()) {
        cleanUp();
        return failed(error_.empty() ? "stopped before the capture started" : error_);
    }
    loop(false);
    // Drains only when the program ended by itself. After Ctrl+C or a failed write stopping_ is
    // set, and what is still on its way is dropped.
    if (exited_) loop(true);
    DWORD status = 0;
    // Read before cleanUp(), which closes process_.
    const bool ended = exited_ && GetExitCodeProcess(process_, &status);
    cleanUp();
    if (!error_.empty()) return failed(error_);
    // iccsim is expected to serve until the capture is stopped, so its own exit is a failure even
    // with status 0.
    if (c_.kind == Interface::Sim && ended)
        return failed("iccsim exited with status " + std::to_string(status));
    return kExitOk;
}

}  // namespace

int runCapture(const Capture& c) {
    if (c.kind == Interface::Sim && c.simChannel != "stub")
        return failed("--sim-channel " + c.simChannel +
                      ": on Windows iccsim serves the stub pipe only");
    Session s(c);
    return s.run();
}

std::string findIccsim(const char* argv0) {
    (void)argv0;
    char self[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, self, sizeof(self));
    // A result equal to the buffer size means that the path was cut short, so it is not used.
    if (n > 0 && n < sizeof(self)) {
        std::string dir(self, n);
        // Keeps the last separator, so C:\tools\x.exe gives C:\tools\. Without one, npos + 1 is 0
        // and dir becomes empty.
        dir.erase(dir.find_last_of("\\/") + 1);
        const std::string beside = dir + "iccsim.exe";
        if (GetFileAttributesA(beside.c_str()) != INVALID_FILE_ATTRIBUTES) return beside;
    }
    // A bare name leaves the search to CreateProcess.
    return "iccsim.exe";
}

}  // namespace iccextcap
