// The exchange log and the step shared by every server: one message in, the
// firmware's verdict and (perhaps) one message out.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#if defined(_WIN32)
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "../../include/iccheci.h"
#include "input_file.h"
#include "pcap_capture.h"
#include "server.h"

namespace iccsim {

namespace {

const auto kStart = std::chrono::steady_clock::now();

std::string dump(const uint8_t* bytes, size_t size) {
    const size_t shown = size > 96 ? 96 : size;
    std::string s = icctools::toHexSpaced(bytes, shown);
    if (shown < size) s += " ... (" + std::to_string(size - shown) + " more)";
    return s;
}

}  // namespace

std::string versionText() {
    // The simulator is versioned with the library it is built beside; it
    // does not load the library, so the library version is the one whose
    // messages it answers.
    return std::string("iccsim ") + ICCHECI_VERSION_STRING + "\n" +
           "iccheci library " + ICCHECI_VERSION_STRING +
           " (the version whose messages it answers; iccsim does not load the library)";
}

void logLine(const std::string& who, const std::string& text) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - kStart)
                  .count();
    std::string line = "iccsim: " + std::to_string(ms / 1000) + "." +
                       std::to_string(1000 + ms % 1000).substr(1) + " ";
    if (!who.empty()) line += "[" + who + "] ";
    line += text + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

Outcome serveMessage(Sim& sim, const std::string& who, const uint8_t* message, size_t size,
                     uint64_t* exchange) {
    std::vector<std::string> notes;
    Outcome o = sim.replay.active ? replayRequest(sim.replay, message, size, &notes)
                                  : handleRequest(sim.state, sim.faults, message, size);
    *exchange = ExchangeLog::kNone;
    if (!sim.options.controlPath.empty()) {
        *exchange = sim.exchanges.begin(who, message, size, o);
        if (o.hangup || !o.answer) sim.exchanges.end(*exchange, false, {});
    }
    if (!sim.options.quiet) {
        std::string what = cmdName(o.cmd);
        if (o.cmd != Cmd::EndOfPost && size >= 8) what += " (IccCommand " + std::to_string(o.command) + ")";
        logLine(who, "request " + std::to_string(size) + " bytes, " + what + ": " +
                         dump(message, size));
    }
    if (sim.capture != nullptr) sim.capture->request(who, message, size, o, notes);
    // What replay found wrong comes before the verdict, even when quiet.
    for (const std::string& note : notes) logLine(who, "  " + note);
    if (!sim.options.quiet) {
        logLine(who, (sim.replay.active ? "  replay: " : "  firmware: ") + o.summary);
        if (!o.faultText.empty()) {
            std::string effect;
            if (o.hangup) {
                effect = "no answer, connection closed";
            } else if (!o.answer) {
                effect = "no answer";
            } else if (o.delayMs) {
                effect = "answer in " + std::to_string(o.delayMs) + " ms";
            } else {
                effect = "answer altered";
            }
            logLine(who, "  fault " + o.faultText + ": " + effect);
        }
    }
    return o;
}

void logAnswer(Sim& sim, const std::string& who, const std::vector<uint8_t>& response,
               uint64_t exchange) {
    if (exchange != ExchangeLog::kNone) sim.exchanges.end(exchange, true, response);
    if (sim.capture != nullptr) sim.capture->answer(who, response);
    if (sim.options.quiet) return;
    logLine(who, "response " + std::to_string(response.size()) + " bytes: " +
                     dump(response.data(), response.size()));
}

void endWithoutAnswer(Sim& sim, uint64_t exchange) {
    if (exchange != ExchangeLog::kNone) sim.exchanges.end(exchange, false, {});
}

namespace {

std::string parentDir(const std::string& path) {
#if defined(_WIN32)
    size_t slash = path.find_last_of("/\\");
#else
    size_t slash = path.find_last_of('/');
#endif
    if (slash == std::string::npos) return ".";
    if (slash == 0) return path.substr(0, 1);
    return path.substr(0, slash);
}

// The new file that the state is written to before it replaces the target.
std::string tempPathFor(const std::string& path) {
#if defined(_WIN32)
    int pid = ::_getpid();
#else
    int pid = static_cast<int>(::getpid());
#endif
    return path + ".iccsim-" + std::to_string(pid) + ".tmp";
}

// Moves from over to, replacing to if it exists; the system error on failure.
int replaceFile(const std::string& from, const std::string& to) {
#if defined(_WIN32)
    if (::MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return 0;
    DWORD e = ::GetLastError();
    return e == ERROR_ACCESS_DENIED ? EACCES : e == ERROR_PATH_NOT_FOUND ? ENOENT : EIO;
#else
    if (::rename(from.c_str(), to.c_str()) == 0) return 0;
    return errno;
#endif
}

}  // namespace

bool checkSaveTarget(const std::string& path, std::string* why) {
    using icctools::quoteEscaped;
    using icctools::systemError;
    const std::string name = quoteEscaped(path);
    const std::string failed = "cannot save the state to " + name + ": ";
    if (path.empty()) {
        *why = "the state file path is empty";
        return false;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if ((st.st_mode & S_IFMT) == S_IFDIR) {
            *why = failed + "it is a directory";
            return false;
        }
        if ((st.st_mode & S_IFMT) != S_IFREG) {
            *why = failed + "it is not a regular file";
            return false;
        }
#if defined(_WIN32)
        if (::_access(path.c_str(), 2) != 0) {
#else
        if (::access(path.c_str(), W_OK) != 0) {
#endif
            int e = errno;
            *why = failed + systemError(e);
            return false;
        }
    } else if (errno != ENOENT) {
        int e = errno;
        *why = failed + systemError(e);
        return false;
    }
    const std::string dir = parentDir(path);
    if (::stat(dir.c_str(), &st) != 0) {
        int e = errno;
        *why = failed + "the directory " + quoteEscaped(dir) + ": " + systemError(e);
        return false;
    }
    if ((st.st_mode & S_IFMT) != S_IFDIR) {
        *why = failed + quoteEscaped(dir) + " is not a directory";
        return false;
    }
    // The state is saved through a new file beside the target: make one now.
    const std::string temp = tempPathFor(path);
#if defined(_WIN32)
    int fd = ::_open(temp.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
#endif
    if (fd < 0) {
        int e = errno;
        *why = failed + "cannot create " + quoteEscaped(temp) + ": " + systemError(e);
        return false;
    }
#if defined(_WIN32)
    ::_close(fd);
#else
    ::close(fd);
#endif
    std::remove(temp.c_str());
    return true;
}

bool saveStateIfAsked(const Sim& sim) {
    const std::string& path = sim.options.saveState;
    if (path.empty()) return true;
    const std::string name = icctools::quoteEscaped(path);
    const std::string temp = tempPathFor(path);
    const std::string text = formatState(sim.state);
    int error = 0;
    std::FILE* f = std::fopen(temp.c_str(), "wb");
    if (f == nullptr) {
        error = errno;
    } else {
        errno = 0;
        if (std::fwrite(text.data(), 1, text.size(), f) != text.size()) error = errno ? errno : EIO;
        if (std::fclose(f) != 0 && error == 0) error = errno;
        if (error == 0) error = replaceFile(temp, path);
        if (error != 0) std::remove(temp.c_str());
    }
    if (error != 0) {
        logLine("", "cannot save the state to " + name + ": " + icctools::systemError(error));
        return false;
    }
    logLine("", "state written to " + name);
    return true;
}

}  // namespace iccsim
