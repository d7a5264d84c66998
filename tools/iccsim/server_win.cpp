// Windows: the stub pipe "\\.\pipe\heci" as a real named pipe in message
// mode, one instance, local clients only, one client after another.
#include <windows.h>

#include "server.h"

namespace iccsim {

namespace {

constexpr const char* kPipeName = "\\\\.\\pipe\\heci";
// Passed as both the outgoing and the incoming buffer size. It does not limit a message:
// readMessage puts longer ones together from pieces.
constexpr DWORD kBufferSize = 65536;

#ifndef PIPE_REJECT_REMOTE_CLIENTS
#define PIPE_REJECT_REMOTE_CLIENTS 0x00000008
#endif

// "Access is denied (error 5)": a system error by name and number.
std::string errorText(DWORD code) {
    char text[256] = {};
    // FORMAT_MESSAGE_IGNORE_INSERTS is needed because no arguments are passed for placeholders
    // such as %1 in a system text.
    DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                               code, 0, text, sizeof(text), nullptr);
    std::string name(text, n < sizeof(text) ? n : 0);
    // System texts end in a full stop and a line break. Cutting them lets the number follow on the
    // same line: "Access is denied.\r\n" becomes "Access is denied".
    while (!name.empty() && (name.back() == '\r' || name.back() == '\n' || name.back() == ' ' ||
                             name.back() == '.'))
        name.pop_back();
    if (name.empty()) name = "system error";
    return name + " (error " + std::to_string(code) + ")";
}

HANDLE createPipe() {
    const DWORD mode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT;
    // FILE_FLAG_FIRST_PIPE_INSTANCE makes the call fail if a pipe of this name already exists, so
    // a second server gets an error instead of sharing the name.
    HANDLE p = ::CreateNamedPipeA(kPipeName, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                  mode | PIPE_REJECT_REMOTE_CLIENTS, 1, kBufferSize, kBufferSize,
                                  0, nullptr);
    if (p == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_INVALID_PARAMETER) {
        // A system that does not know the flag has no remote clients to reject.
        logLine("", "PIPE_REJECT_REMOTE_CLIENTS not supported here; creating the pipe without it");
        p = ::CreateNamedPipeA(kPipeName, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE, mode,
                               1, kBufferSize, kBufferSize, 0, nullptr);
    }
    // On failure the last error is still that of the latest creation attempt; runServer reads it
    // before doing anything else.
    return p;
}

// Reads one whole message; false when the client is gone.
bool readMessage(HANDLE pipe, std::vector<uint8_t>& msg) {
    msg.clear();
    for (;;) {
        uint8_t chunk[4096];
        DWORD n = 0;
        BOOL ok = ::ReadFile(pipe, chunk, sizeof(chunk), &n, nullptr);
        // Append before looking at ok: a read that stops with ERROR_MORE_DATA has still filled the
        // chunk. A message of 10000 bytes arrives as 4096, 4096 and 1808, and only the third read
        // returns TRUE.
        msg.insert(msg.end(), chunk, chunk + n);
        if (ok) return true;
        if (::GetLastError() != ERROR_MORE_DATA) return false;
    }
}

}  // namespace

// Returns 0 after a clean stop, 1 when the pipe, the wait for a client or the saving of the state
// failed, and 2 for the unsupported device mode.
int runServer(Sim& sim) {
    if (sim.options.device) {
        logLine("", "the device mode exists on Linux only");
        return 2;
    }
    HANDLE pipe = createPipe();
    if (pipe == INVALID_HANDLE_VALUE) {
        DWORD e = ::GetLastError();
        logLine("", std::string("cannot create ") + kPipeName + ": " + errorText(e) +
                        (e == ERROR_ACCESS_DENIED || e == ERROR_PIPE_BUSY
                             ? " (another server is serving it)"
                             : ""));
        return 1;
    }
    logLine("", std::string("serving the stub pipe ") + kPipeName);
    logLine("", "ready");
    std::vector<uint8_t> msg;
    bool failed = false;
    while (sim.options.exitAfter == 0 || sim.clientsDone < sim.options.exitAfter) {
        if (!::ConnectNamedPipe(pipe, nullptr)) {
            DWORD e = ::GetLastError();
            // ERROR_PIPE_CONNECTED means that the client came in before this call, so the
            // connection already stands.
            if (e != ERROR_PIPE_CONNECTED) {
                logLine("", std::string("cannot wait for a client on ") + kPipeName +
                                " (ConnectNamedPipe): " + errorText(e));
                // Leaving by break rather than return still closes the pipe and saves the state.
                failed = true;
                break;
            }
        }
        std::string who = "pipe #" + std::to_string(++sim.clientsSeen);
        logLine(who, "client connected");
        const char* why = "client disconnected";
        bool spoke = false;  // a client that sends nothing was not served
        while (readMessage(pipe, msg)) {
            spoke = true;
            Outcome o = serveMessage(sim, who, msg.data(), msg.size());
            if (o.hangup) {
                why = o.faultText.empty() ? "connection closed without an answer"
                                          : "connection closed without an answer (fault)";
                break;
            }
            // No answer without a hangup keeps the connection open and waits for the client's next
            // message.
            if (!o.answer) continue;
            if (o.delayMs > 0) ::Sleep(o.delayMs);
            logAnswer(sim, who, o.response);
            DWORD written = 0;
            if (!::WriteFile(pipe, o.response.data(), static_cast<DWORD>(o.response.size()),
                             &written, nullptr)) {
                why = "client gone";
                break;
            }
        }
        logLine(who, why);
        ::DisconnectNamedPipe(pipe);
        // Only clients that sent a message count towards exitAfter, while clientsSeen numbers
        // every connection.
        if (spoke) ++sim.clientsDone;
    }
    ::CloseHandle(pipe);
    bool saved = saveStateIfAsked(sim);
    logLine("", "stopped");
    return saved && !failed ? 0 : 1;
}

}  // namespace iccsim
