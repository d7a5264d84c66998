// Peers that tests run on a thread of their own: StubPeer serves the stub
// pipe in the firmware's place; FakeDevice plays a HECI device with its
// driver and firmware client. Both answer each request through a handler.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace icctest {

struct Reply {
    enum Kind { Answer, Silent, HangUp } kind = Answer;
    Bytes bytes;
    int delayMs = 0;
};

inline Reply answer(Bytes bytes, int delayMs = 0) { return {Reply::Answer, std::move(bytes), delayMs}; }
inline Reply silence() { return {Reply::Silent, {}, 0}; }
inline Reply hangUp() { return {Reply::HangUp, {}, 0}; }

using Handler = std::function<Reply(const Bytes& request)>;

// Answers with the replies in order, then stays silent.
Handler script(std::vector<Reply> replies);

// What both peers share: the handler, the log of requests and the thread.
class Peer {
public:
    virtual ~Peer();
    std::vector<Bytes> requests() const;
    size_t requestCount() const;
    // Waits until at least n requests have arrived.
    bool waitForRequests(size_t n, int timeoutMs = 5000) const;

protected:
    explicit Peer(Handler handler);
    Reply handle(const Bytes& request);
    void start();
    void stop();
    virtual void serve() = 0;
    virtual void wake() = 0;

    std::atomic<bool> stopping_{false};

private:
    Handler handler_;
    mutable std::mutex lock_;
    mutable std::condition_variable arrived_;
    std::vector<Bytes> requests_;
    std::thread thread_;
};

class StubPeer : public Peer {
public:
    explicit StubPeer(Handler handler);
    explicit StubPeer(std::vector<Reply> replies) : StubPeer(script(std::move(replies))) {}
    ~StubPeer() override;

private:
    void serve() override;
    void wake() override;
    struct Impl;
    Impl* impl_;
};

class FakeDevice : public Peer {
public:
    explicit FakeDevice(Handler handler, const std::string& name = "dev0");
    explicit FakeDevice(std::vector<Reply> replies) : FakeDevice(script(std::move(replies))) {}
    ~FakeDevice() override;

    // A client handle to this device through the platform seam, as a
    // connected HECI device handle would be.
    HANDLE open(bool overlapped = true);
    // Sends a message to the client unasked.
    void push(const Bytes& message);
    // Waits until the client's side holds a message to read (or time runs out).
    std::string name() const;

#if !defined(_WIN32)
    // Error code that the device answers open requests with (0 opens).
    void setOpenError(uint32_t code);
    // Error code for device control requests (0 accepts).
    void setControlError(uint32_t code);
    struct ControlRequest {
        uint32_t code;
        uint32_t outSize;
        Bytes input;
    };
    struct OpenRequest {
        uint32_t access, share, flags;
    };
    std::vector<ControlRequest> controlRequests() const;
    std::vector<OpenRequest> openRequests() const;
    std::string path() const;
#endif

private:
    void serve() override;
    void wake() override;
    struct Impl;
    Impl* impl_;
};

#if !defined(_WIN32)
// The path of a device socket called `name` in the private runtime
// directory, where the library's device discovery looks; its folders are made.
std::string fakeDevicePath(const std::string& name);
#endif

}  // namespace icctest
