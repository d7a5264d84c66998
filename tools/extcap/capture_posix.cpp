// iccheci-extcap's capture on Linux.
//
// - iccheci-run listens on a SOCK_SEQPACKET socket in a private directory and
//   starts the program (through /bin/sh -c, in its own process group) with
//   ICCHECI_CAPTURE naming it: each process of the program that loads the
//   library connects once per capture it opens.
// - iccheci-sim makes a FIFO there, opens its reading end (and a writing end
//   of its own, so that the FIFO never reads as ended while iccsim has not
//   opened it or has closed it), and starts iccsim with --pcap naming it.
// - One poll() waits for everything: the signals (through a pipe), new
//   connections, their packets, the FIFO, the program's output. Nothing is
//   polled on a timer: an idle capture sleeps.
// - What comes is checked and merged (relay.h) and written to Wireshark's
//   FIFO; a write waits for Wireshark (or a signal), never spins.
// - The end: SIGTERM, SIGINT or SIGHUP (Wireshark stopping the capture), or
//   Wireshark's FIFO gone, stops the program (SIGTERM to its group, SIGKILL
//   after kStopWaitMs); the program's end drains what it sent and ends the
//   capture. The private directory is removed.
#include "capture.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "iccheci_version.h"
#include "input_file.h"
#include "relay.h"

#ifndef ICC_EXTCAP_BINDIR
#define ICC_EXTCAP_BINDIR ""
#endif

namespace iccextcap {

namespace {

// How long Wireshark's FIFO may take to be opened by its reader.
constexpr int kFifoOpenWaitMs = 30000;
// How long the program has to end after SIGTERM before SIGKILL.
constexpr int kStopWaitMs = 3000;
// What is kept of the program's output, to say why it failed.
constexpr size_t kOutputTail = 4096;
// Connections taken at once.
constexpr size_t kMaxConnections = 256;

int signalPipe[2] = {-1, -1};

void onSignal(int sig) {
    const int saved = errno;
    const unsigned char c = static_cast<unsigned char>(sig);
    (void)!::write(signalPipe[1], &c, 1);
    errno = saved;
}

long long nowMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

int failed(const std::string& text) {
    std::cerr << "iccheci-extcap: " << text << "\n";
    return kExitFailed;
}

std::string quoted(const std::string& s) { return icctools::quoteEscaped(s); }

class Session {
public:
    explicit Session(const Capture& c) : c_(c) {}
    ~Session() { cleanUp(); }
    int run();

private:
    bool setUpSignals();
    bool openWireshark();
    bool makeDirectory();
    bool startProgram();
    void loop();
    // Reads the signals that came: false once the capture is to stop.
    bool takeSignals();
    void accept();
    void readConnection(size_t i);
    void readSimFifo();
    void readOutput();
    // Writes to Wireshark; false (and stopping) once it is gone.
    bool send(const std::vector<uint8_t>& bytes);
    void drain();
    void stopProgram();
    void reap(bool wait);
    void cleanUp();

    const Capture& c_;
    Relay relay_;
    int wireshark_ = -1;
    std::string dir_, socketPath_, simFifoPath_;
    int listen_ = -1;
    int simFifo_ = -1;
    int simFifoWriter_ = -1;
    int simSource_ = -1;
    struct Connection {
        int fd;
        int source;
    };
    std::vector<Connection> connections_;
    int output_ = -1;      // the program's output, read here
    int outputFile_ = -1;  // --output
    std::string tail_;
    pid_t child_ = -1;
    int status_ = 0;
    bool exited_ = false;
    bool stopping_ = false;
    bool wiresharkGone_ = false;
    std::string error_;  // the first thing that went wrong
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kMaxBlock + 65536);
};

bool Session::setUpSignals() {
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        error_ = "cannot make the pipe that carries signals: " + icctools::systemError(errno);
        return false;
    }
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) ::sigaction(s, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}

// Waits for Wireshark to open its end, polling nothing but the signals.
bool Session::openWireshark() {
    const long long deadline = nowMs() + kFifoOpenWaitMs;
    for (;;) {
        wireshark_ = ::open(c_.fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (wireshark_ >= 0) break;
        const int e = errno;
        if (e != ENXIO || nowMs() >= deadline) {
            error_ = "cannot open Wireshark's FIFO " + quoted(c_.fifo) + ": " +
                     (e == ENXIO ? "no reader within 30 s" : icctools::systemError(e));
            return false;
        }
        pollfd p{signalPipe[0], POLLIN, 0};
        if (::poll(&p, 1, 50) > 0 && !takeSignals()) return false;
    }
    struct stat st {};
    if (::fstat(wireshark_, &st) == 0 && S_ISREG(st.st_mode)) {
        // A plain file (a test, or a run by hand): written as it goes.
        ::fcntl(wireshark_, F_SETFL, ::fcntl(wireshark_, F_GETFL) & ~O_NONBLOCK);
    }
    return send(Relay::sectionHeader(std::string("iccheci-extcap ") + ICCHECI_VERSION_STRING));
}

bool Session::makeDirectory() {
    const char* base = std::getenv("XDG_RUNTIME_DIR");
    std::string templ = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") +
                        "/iccheci-extcap-XXXXXX";
    std::vector<char> t(templ.begin(), templ.end());
    t.push_back('\0');
    if (::mkdtemp(t.data()) == nullptr) {
        error_ = "cannot make a private directory " + quoted(templ) + ": " +
                 icctools::systemError(errno);
        return false;
    }
    dir_ = t.data();
    if (c_.kind == Interface::Run) {
        socketPath_ = dir_ + "/capture.sock";
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (socketPath_.size() >= sizeof(addr.sun_path)) {
            error_ = "the socket path " + quoted(socketPath_) + " is too long";
            return false;
        }
        std::memcpy(addr.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
        listen_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            ::listen(listen_, 64) != 0) {
            error_ = "cannot listen on " + quoted(socketPath_) + ": " +
                     icctools::systemError(errno);
            return false;
        }
    } else {
        simFifoPath_ = dir_ + "/iccsim.pcapng";
        if (::mkfifo(simFifoPath_.c_str(), 0600) != 0 ||
            (simFifo_ = ::open(simFifoPath_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) < 0 ||
            (simFifoWriter_ = ::open(simFifoPath_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) <
                0) {
            error_ = "cannot make the FIFO " + quoted(simFifoPath_) + ": " +
                     icctools::systemError(errno);
            return false;
        }
        simSource_ = relay_.addSource();
    }
    return true;
}

bool Session::startProgram() {
    if (!c_.output.empty()) {
        outputFile_ = ::open(c_.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (outputFile_ < 0) {
            error_ = "--output " + quoted(c_.output) + ": " + icctools::systemError(errno);
            return false;
        }
    }
    int out[2], report[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) {
        error_ = "cannot make a pipe: " + icctools::systemError(errno);
        return false;
    }
    std::vector<std::string> args;
    std::string what;
    if (c_.kind == Interface::Run) {
        args = {"/bin/sh", "-c", c_.command};
        what = "the program " + quoted(c_.command);
    } else {
        args = {c_.iccsim, "-q", "--pcap", simFifoPath_};
        if (c_.simChannel == "device") args.push_back("--device");
        if (c_.simChannel == "both") {
            args.push_back("--device");
            args.push_back("--pipe");
        }
        if (!c_.simState.empty()) {
            args.push_back("--state");
            args.push_back(c_.simState);
        }
        for (const std::string& f : c_.simFaults) {
            args.push_back("--fault");
            args.push_back(f);
        }
        what = "iccsim " + quoted(c_.iccsim);
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const std::string env = "ICCHECI_CAPTURE=" + socketPath_;

    child_ = ::fork();
    if (child_ < 0) {
        error_ = "cannot start " + what + ": " + icctools::systemError(errno);
        return false;
    }
    if (child_ == 0) {
        // The child: its own process group, the output pipe, no input.
        ::setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGPIPE}) ::signal(s, SIG_DFL);
        int in = ::open("/dev/null", O_RDONLY);
        auto report_ = [&](const char* step) {
            const int e = errno;
            char line[64];
            int n = std::snprintf(line, sizeof(line), "%s %d", step, e);
            (void)!::write(report[1], line, static_cast<size_t>(n));
            ::_exit(127);
        };
        if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(out[1], 2) < 0)
            report_("redirect");
        if (!c_.workdir.empty() && ::chdir(c_.workdir.c_str()) != 0) report_("chdir");
        if (c_.kind == Interface::Run && ::putenv(const_cast<char*>(env.c_str())) != 0)
            report_("putenv");
        ::execvp(argv[0], argv.data());
        report_("exec");
    }
    ::setpgid(child_, child_);  // also here: whichever runs first
    ::close(out[1]);
    ::close(report[1]);
    output_ = out[0];
    ::fcntl(output_, F_SETFL, ::fcntl(output_, F_GETFL) | O_NONBLOCK);
    char line[64] = {};
    ssize_t n;
    do {
        n = ::read(report[0], line, sizeof(line) - 1);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n > 0) {
        char step[16] = {};
        int e = 0;
        std::sscanf(line, "%15s %d", step, &e);
        const std::string where = std::string(step) == "chdir" ? "the working directory " +
                                                                       quoted(c_.workdir) + ": "
                                                               : std::string();
        error_ = "cannot start " + what + ": " + where + icctools::systemError(e);
        reap(true);
        return false;
    }
    return true;
}

bool Session::takeSignals() {
    unsigned char sigs[64];
    ssize_t n;
    while ((n = ::read(signalPipe[0], sigs, sizeof(sigs))) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            if (sigs[i] == SIGCHLD) {
                reap(false);
            } else {
                stopping_ = true;
            }
        }
    }
    return !stopping_;
}

void Session::reap(bool wait) {
    if (child_ <= 0 || exited_) return;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(child_, &status, wait ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == child_) {
        exited_ = true;
        status_ = status;
    }
    // Other children of ours (none) and the program's own are not reaped.
}

bool Session::send(const std::vector<uint8_t>& bytes) {
    if (wiresharkGone_) return false;
    size_t at = 0;
    int err = 0;
    while (at < bytes.size()) {
        ssize_t n = ::write(wireshark_, bytes.data() + at, bytes.size() - at);
        if (n > 0) {
            at += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Wireshark is behind: wait for it, or for a signal to stop.
            pollfd p[2] = {{wireshark_, POLLOUT, 0}, {signalPipe[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0 && errno != EINTR) {
                err = errno;
                break;
            }
            if ((p[1].revents & POLLIN) != 0 && !takeSignals()) break;
            if ((p[0].revents & (POLLERR | POLLHUP)) != 0 && (p[0].revents & POLLOUT) == 0) break;
            continue;
        }
        err = n < 0 ? errno : EIO;
        break;
    }
    if (at == bytes.size()) return true;
    // Wireshark gone (EPIPE), or stopped while waiting, ends the capture; any
    // other failure (a full disk, an I/O error) ends it as a failure.
    if (err != 0 && err != EPIPE && error_.empty())
        error_ = "cannot write to Wireshark's FIFO " + quoted(c_.fifo) + ": " +
                 icctools::systemError(err);
    wiresharkGone_ = true;
    stopping_ = true;
    return false;
}

void Session::accept() {
    for (;;) {
        int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        if (connections_.size() >= kMaxConnections) {
            ::close(fd);
            continue;
        }
        connections_.push_back({fd, relay_.addSource()});
    }
}

void Session::readConnection(size_t i) {
    Connection& conn = connections_[i];
    for (;;) {
        ssize_t n = ::recv(conn.fd, buffer_.data(), buffer_.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        std::string why;
        if (n <= 0) {
            if (!relay_.end(conn.source, &why))
                std::cerr << "iccheci-extcap: a capture connection " << why << "\n";
            ::close(conn.fd);
            conn.fd = -1;
            return;
        }
        std::vector<uint8_t> out;
        if (!relay_.feed(conn.source, buffer_.data(), static_cast<size_t>(n), &out, &why)) {
            std::cerr << "iccheci-extcap: a capture connection sent " << why
                      << "; it is dropped\n";
            ::close(conn.fd);
            conn.fd = -1;
            return;
        }
        if (!out.empty() && !send(out)) return;
    }
}

void Session::readSimFifo() {
    for (;;) {
        ssize_t n = ::read(simFifo_, buffer_.data(), buffer_.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;  // EAGAIN: nothing more now
        std::string why;
        if (n == 0) {  // not while the extcap holds a writing end
            relay_.end(simSource_, &why);
            ::close(simFifo_);
            simFifo_ = -1;
            return;
        }
        std::vector<uint8_t> out;
        if (!relay_.feed(simSource_, buffer_.data(), static_cast<size_t>(n), &out, &why)) {
            std::cerr << "iccheci-extcap: iccsim's capture holds " << why << "\n";
            ::close(simFifo_);
            simFifo_ = -1;
            return;
        }
        if (!out.empty() && !send(out)) return;
    }
}

void Session::readOutput() {
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(output_, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) {
                ::close(output_);
                output_ = -1;
            }
            return;
        }
        if (outputFile_ >= 0) (void)!::write(outputFile_, buf, static_cast<size_t>(n));
        tail_.append(buf, static_cast<size_t>(n));
        if (tail_.size() > kOutputTail) tail_.erase(0, tail_.size() - kOutputTail);
    }
}

void Session::loop() {
    std::vector<pollfd> fds;
    while (!stopping_ && !exited_) {
        fds.clear();
        fds.push_back({signalPipe[0], POLLIN, 0});
        if (listen_ >= 0) fds.push_back({listen_, POLLIN, 0});
        if (simFifo_ >= 0) fds.push_back({simFifo_, POLLIN, 0});
        if (output_ >= 0) fds.push_back({output_, POLLIN, 0});
        // Wireshark closing its end ends the capture too.
        fds.push_back({wireshark_, 0, 0});
        const size_t firstConnection = fds.size();
        for (const Connection& conn : connections_) fds.push_back({conn.fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            error_ = std::string("poll: ") + icctools::systemError(errno);
            stopping_ = true;
            break;
        }
        size_t k = 0;
        if (fds[k++].revents != 0 && !takeSignals()) break;
        if (listen_ >= 0 && fds[k++].revents != 0) accept();
        if (simFifo_ >= 0 && fds[k++].revents != 0) readSimFifo();
        if (output_ >= 0 && fds[k++].revents != 0) readOutput();
        if ((fds[k++].revents & (POLLERR | POLLHUP)) != 0) {
            wiresharkGone_ = true;
            stopping_ = true;
            break;
        }
        for (size_t i = 0; i < connections_.size(); ++i)
            if (fds[firstConnection + i].revents != 0) readConnection(i);
        std::vector<Connection> open;
        for (const Connection& conn : connections_)
            if (conn.fd >= 0) open.push_back(conn);
        connections_.swap(open);
    }
}

// The program has ended: what it sent before is in the socket buffers.
void Session::drain() {
    if (listen_ >= 0) accept();
    for (size_t i = 0; i < connections_.size(); ++i)
        if (connections_[i].fd >= 0) readConnection(i);
    if (simFifo_ >= 0) readSimFifo();
    if (output_ >= 0) readOutput();
}

void Session::stopProgram() {
    if (child_ <= 0 || exited_) return;
    ::kill(-child_, SIGTERM);
    const long long deadline = nowMs() + kStopWaitMs;
    while (!exited_) {
        reap(false);
        if (exited_) break;
        const long long left = deadline - nowMs();
        if (left <= 0) {
            ::kill(-child_, SIGKILL);
            reap(true);
            break;
        }
        pollfd p{signalPipe[0], POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left));
        unsigned char sigs[64];
        while (::read(signalPipe[0], sigs, sizeof(sigs)) > 0) {
        }
    }
}

void Session::cleanUp() {
    stopProgram();
    for (Connection& conn : connections_)
        if (conn.fd >= 0) ::close(conn.fd);
    connections_.clear();
    if (listen_ >= 0) ::close(listen_);
    if (simFifo_ >= 0) ::close(simFifo_);
    if (simFifoWriter_ >= 0) ::close(simFifoWriter_);
    simFifoWriter_ = -1;
    if (output_ >= 0) ::close(output_);
    if (outputFile_ >= 0) ::close(outputFile_);
    if (wireshark_ >= 0) ::close(wireshark_);
    listen_ = simFifo_ = output_ = outputFile_ = wireshark_ = -1;
    if (!socketPath_.empty()) ::unlink(socketPath_.c_str());
    if (!simFifoPath_.empty()) ::unlink(simFifoPath_.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
    dir_.clear();
}

int Session::run() {
    if (!setUpSignals() || !openWireshark() || !makeDirectory() || !startProgram()) {
        cleanUp();
        return failed(error_.empty() ? "stopped before the capture started" : error_);
    }
    loop();
    if (exited_) {
        drain();
    } else {
        stopProgram();
        drain();
    }
    if (!error_.empty()) return failed(error_);
    // iccsim serves until it is stopped: an end of its own is a failure.
    if (c_.kind == Interface::Sim && !stopping_) {
        std::string why = WIFEXITED(status_) ? "exited with status " +
                                                   std::to_string(WEXITSTATUS(status_))
                                             : "was ended by signal " +
                                                   std::to_string(WTERMSIG(status_));
        while (!tail_.empty() && (tail_.back() == '\n' || tail_.back() == '\r')) tail_.pop_back();
        return failed("iccsim " + why + (tail_.empty() ? "" : ": " + tail_));
    }
    return kExitOk;
}

}  // namespace

int runCapture(const Capture& c) {
    Session s(c);
    return s.run();
}

std::string findIccsim(const char* argv0) {
    char self[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    (void)argv0;
    if (n > 0) {
        self[n] = '\0';
        std::string dir(self);
        dir.erase(dir.find_last_of('/') + 1);
        if (::access((dir + "iccsim").c_str(), X_OK) == 0) return dir + "iccsim";
    }
    const std::string installed = std::string(ICC_EXTCAP_BINDIR) + "/iccsim";
    if (ICC_EXTCAP_BINDIR[0] != '\0' && ::access(installed.c_str(), X_OK) == 0) return installed;
    return "iccsim";
}

}  // namespace iccextcap
