// A client of iccsim's control channel for the tests: one JSON line out, one
// line back, every wait bounded. Linux: the AF_UNIX stream socket; Windows:
// the byte-mode named pipe.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#else
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

namespace simtest {

class ControlClient {
public:
    ControlClient() = default;
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;
    ~ControlClient() { close(); }

    // Connects to path; false with the system error in *why. On Windows a
    // pipe whose instances are all taken is waited for, as the library waits
    // for the stub pipe, up to busyWaitMs.
    bool connect(const std::string& path, std::string* why, int busyWaitMs = 10000) {
#if defined(_WIN32)
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(busyWaitMs);
        for (;;) {
            h_ = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
            if (h_ != INVALID_HANDLE_VALUE) break;
            const DWORD e = ::GetLastError();
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (e != ERROR_PIPE_BUSY || left <= 0 ||
                (!::WaitNamedPipeA(path.c_str(), static_cast<DWORD>(left)) &&
                 ::GetLastError() != ERROR_PIPE_BUSY)) {
                *why = "CreateFile " + path + ": error " + std::to_string(e);
                return false;
            }
        }
        ev_ = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
        return true;
#else
        (void)busyWaitMs;  // a socket's connect does not wait
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path.size() >= sizeof(addr.sun_path)) {
            *why = "path too long";
            return false;
        }
        std::strcpy(addr.sun_path, path.c_str());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            *why = "connect " + path + ": " + std::strerror(errno);
            close();
            return false;
        }
        return true;
#endif
    }

    void close() {
#if defined(_WIN32)
        if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
        if (ev_ != nullptr) ::CloseHandle(ev_);
        h_ = INVALID_HANDLE_VALUE;
        ev_ = nullptr;
#else
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
#endif
    }

    // Sends bytes as they are; false if the channel is gone.
    bool send(const std::string& bytes) {
#if defined(_WIN32)
        OVERLAPPED ov{};
        ov.hEvent = ev_;
        DWORD n = 0;
        if (!::WriteFile(h_, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &ov) &&
            ::GetLastError() != ERROR_IO_PENDING)
            return false;
        if (::WaitForSingleObject(ev_, 30000) != WAIT_OBJECT_0) {
            ::CancelIo(h_);
            ::GetOverlappedResult(h_, &ov, &n, TRUE);
            return false;
        }
        return ::GetOverlappedResult(h_, &ov, &n, FALSE) && n == bytes.size();
#else
        size_t at = 0;
        while (at < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<size_t>(n);
        }
        return true;
#endif
    }

    // The next line, without its end; false after timeoutMs or when the
    // channel closes (*closed then true).
    bool readLine(std::string* line, int timeoutMs, bool* closed = nullptr) {
        if (closed) *closed = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                *line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) return false;
            char chunk[65536];
            long got = readSome(chunk, sizeof(chunk), static_cast<int>(left));
            if (got == 0) {
                if (closed) *closed = true;
                return false;
            }
            if (got > 0) buffer_.append(chunk, static_cast<size_t>(got));
        }
    }

    // Sends one request object and parses its answer (null JSON on failure).
    nlohmann::json ask(const nlohmann::json& request, int timeoutMs = 30000) {
        return askLine(request.dump(), timeoutMs);
    }
    nlohmann::json askLine(const std::string& line, int timeoutMs = 30000) {
        std::string answer;
        if (!send(line + "\n") || !readLine(&answer, timeoutMs)) return nullptr;
        return nlohmann::json::parse(answer, nullptr, false);
    }

private:
    // >0 bytes read, 0 closed, -1 nothing within timeoutMs.
    long readSome(char* buf, size_t size, int timeoutMs) {
#if defined(_WIN32)
        OVERLAPPED ov{};
        ov.hEvent = ev_;
        DWORD n = 0;
        if (!::ReadFile(h_, buf, static_cast<DWORD>(size), nullptr, &ov)) {
            DWORD e = ::GetLastError();
            if (e != ERROR_IO_PENDING) return 0;
            if (::WaitForSingleObject(ev_, static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0) {
                ::CancelIo(h_);
                if (::GetOverlappedResult(h_, &ov, &n, TRUE) && n > 0) return static_cast<long>(n);
                return -1;
            }
        }
        if (!::GetOverlappedResult(h_, &ov, &n, FALSE)) return 0;
        return n == 0 ? -1 : static_cast<long>(n);
#else
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, timeoutMs);
        if (r <= 0) return -1;
        ssize_t n = ::recv(fd_, buf, size, 0);
        return n < 0 ? 0 : static_cast<long>(n);
#endif
    }

#if defined(_WIN32)
    HANDLE h_ = INVALID_HANDLE_VALUE;
    HANDLE ev_ = nullptr;
#else
    int fd_ = -1;
#endif
    std::string buffer_;
};

}  // namespace simtest
