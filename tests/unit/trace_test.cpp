// Trace output: the text of a dump, where the text goes (standard output or
// the host's sink), in what pieces, in what order with the host's own output,
// and what IccSetTraceSink promises while other threads are tracing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "peer.h"
#include "sys.h"
#include "trace.h"

using namespace icctest;
using namespace std::chrono_literals;

namespace {

using Pieces = std::vector<std::string>;

// Collects the pieces a sink receives.
struct Collector {
    std::mutex lock;
    Pieces pieces;
    static void ICC_CDECL sink(void* context, const char* text, uint32_t length) {
        auto* self = static_cast<Collector*>(context);
        std::lock_guard<std::mutex> hold(self->lock);
        self->pieces.emplace_back(text, length);
    }
    Pieces taken() {
        std::lock_guard<std::mutex> hold(lock);
        return pieces;
    }
};

// Collects the pieces written to standard output through the seam.
std::mutex writtenOutLock;
Pieces* writtenOut = nullptr;
void writeOutInto(const char* text, size_t length) {
    std::lock_guard<std::mutex> hold(writtenOutLock);
    if (writtenOut != nullptr) writtenOut->emplace_back(text, length);
}

// The seam's standard output goes to `into` while alive; the sink is cleared
// and the seam reset afterwards.
class OutputPieces {
public:
    explicit OutputPieces(Pieces& into) {
        writtenOut = &into;
        icc::sys::calls().WriteOut = writeOutInto;
    }
    ~OutputPieces() {
        IccSetTraceSink(nullptr, nullptr);
        writtenOut = nullptr;
    }

private:
    SeamGuard guard_;
};

std::string join(const Pieces& pieces) {
    std::string all;
    for (const std::string& p : pieces) all += p;
    return all;
}

// What the dump of `bytes` reads as, made with printf as the reference.
std::string referenceDump(const std::string& head, const Bytes& bytes) {
    std::string text = head;
    char cell[4];
    for (uint8_t b : bytes) {
        std::snprintf(cell, sizeof(cell), "%02x ", b);
        text += cell;
    }
    return text + "\n\n";
}

Bytes patterned(size_t count, unsigned seed) {
    Bytes b(count);
    for (size_t i = 0; i < count; ++i) b[i] = static_cast<uint8_t>(i * 37 + seed * 11 + 5);
    return b;
}

// ---- The text of a dump -----------------------------------------------------

TEST(TraceDump, EveryLengthAndByteReadsAsPrintfWouldInOnePiece) {
    Pieces out;
    OutputPieces seam(out);
    IccSetVerboseLevel(1);
    // Lengths around the 32-byte blocks of the wide path, and up to the
    // largest dump that goes out in one piece.
    const size_t lengths[] = {0, 1, 2, 15, 16, 31, 32, 33, 63, 64, 65, 95, 96, 97, 255, 256, 257,
                              2047, 2048, 4095, 4096};
    for (size_t length : lengths) {
        for (unsigned seed = 0; seed < 3; ++seed) {
            Bytes bytes = patterned(length, seed);
            std::string n = std::to_string(length);
            struct {
                std::string head;
                void (*dump)(const Bytes&);
            } kinds[] = {
                {"Func: HeciSendAndReceiveWin() is going to send [" + n + "] bytes of request:\n\n",
                 [](const Bytes& b) {
                     icc::traceDump("HeciSendAndReceiveWin", true, b.data(),
                                    static_cast<uint32_t>(b.size()));
                 }},
                {"Func: HeciSendAndReceiveStub() received [" + n + "] bytes of response:\n\n",
                 [](const Bytes& b) {
                     icc::traceDump("HeciSendAndReceiveStub", false, b.data(),
                                    static_cast<uint32_t>(b.size()));
                 }},
                {"Func: HeciSendAndReceiveWin() discarded [" + n +
                     "] bytes of a stale message:\n\n",
                 [](const Bytes& b) {
                     icc::traceDiscarded("HeciSendAndReceiveWin", b.data(),
                                         static_cast<uint32_t>(b.size()));
                 }},
            };
            for (const auto& kind : kinds) {
                out.clear();
                kind.dump(bytes);
                ASSERT_EQ(out.size(), 1u) << length << " bytes";
                ASSERT_EQ(out[0], referenceDump(kind.head, bytes)) << length << " bytes";
            }
        }
    }
    // Every byte value, starting at an address that is not aligned.
    Bytes all(257);
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i - 1);
    out.clear();
    icc::traceDump("F", true, all.data() + 1, 256);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], referenceDump("Func: F() is going to send [256] bytes of request:\n\n",
                                    Bytes(all.begin() + 1, all.end())));
}

TEST(TraceDump, MoreThan4096BytesGoOutIn4096BytePiecesInOrder) {
    Pieces out;
    OutputPieces seam(out);
    IccSetVerboseLevel(1);
    const std::string head = "Func: F() received [";
    for (size_t length : {4097, 8192, 8193, 12345}) {
        Bytes bytes = patterned(length, 1);
        out.clear();
        icc::traceDump("F", false, bytes.data(), static_cast<uint32_t>(length));
        std::string expected =
            referenceDump(head + std::to_string(length) + "] bytes of response:\n\n", bytes);
        EXPECT_EQ(join(out), expected) << length << " bytes";
        ASSERT_EQ(out.size(), (length + 4095) / 4096) << length << " bytes";
        // Each piece but the last holds the text of 4096 bytes exactly.
        for (size_t i = 1; i + 1 < out.size(); ++i) EXPECT_EQ(out[i].size(), 3u * 4096);
    }
}

TEST(TraceDump, PrintedOnlyFromItsLevel) {
    Pieces out;
    OutputPieces seam(out);
    Bytes bytes = patterned(8, 0);
    struct Case {
        uint8_t level;
        size_t pieces;  // a dump, a step line, a value line, an always line
    } cases[] = {{0, 1}, {1, 2}, {2, 4}};
    for (const Case& c : cases) {
        IccSetVerboseLevel(c.level);
        out.clear();
        icc::traceDump("F", true, bytes.data(), 8);
        icc::traceStep("F", "step");
        icc::traceValue("F", "value", 0xAB);
        icc::traceAlways("always\n");
        EXPECT_EQ(out.size(), c.pieces) << "level " << int(c.level);
        if (c.level == 2) {
            EXPECT_EQ(out[1], "[F] step[F] \n");
            EXPECT_EQ(out[2], "[F] value [0xAB]\n");
        }
        EXPECT_EQ(out.back(), "always\n");
    }
}

// ---- Through the sink: the same bytes in the same pieces --------------------

enum class Path { Stub, Device };
enum class Outcome { Answered, Failed };

// One exchange on a fresh peer; the trace goes wherever the caller set it.
IccLibStatus exchangeOnce(Path path, Outcome outcome) {
    Bytes request = iccMessage(4, 0, patterned(40, 2));
    Bytes reply = iccMessage(4, 0, patterned(60, 3));
    std::vector<Reply> replies;
    if (outcome == Outcome::Answered)
        replies.push_back(answer(reply));
    else if (path == Path::Stub)
        replies.push_back(hangUp());  // "Failed to fetch message response"
    // The device stays silent: "Failed to wait for recv to complete".
    uint8_t response[2048];
    uint32_t reqSize = static_cast<uint32_t>(request.size()), respSize = sizeof(response);
    if (path == Path::Stub) {
        StubPeer peer(replies);
        HANDLE h = nullptr;
        if (HeciChannelOpenStub(&h) != IccLibSuccess) return IccLibPipeWaitError;
        IccLibStatus st = HeciSendAndReceive(1, h, 100, request.data(), &reqSize, response,
                                             &respSize);
        icc::sys::defaultCalls().CloseHandle(h);
        return st;
    }
    FakeDevice device(script(replies), "trace-sink");
    HANDLE h = device.open(true);
    if (h == INVALID_HANDLE_VALUE) return IccLibError;
    IccLibStatus st =
        HeciSendAndReceive(0, h, 100, request.data(), &reqSize, response, &respSize);
    icc::sys::defaultCalls().CloseHandle(h);
    return st;
}

TEST(TraceSink, SameBytesInTheSamePiecesAsStandardOutputAtEachLevel) {
    privateRuntimeDir();
    for (Path path : {Path::Stub, Path::Device}) {
        for (Outcome outcome : {Outcome::Answered, Outcome::Failed}) {
            for (uint8_t level : {0, 1, 2}) {
                std::string what = std::string(path == Path::Stub ? "stub" : "device") +
                                   (outcome == Outcome::Answered ? ", answered" : ", failed") +
                                   ", level " + std::to_string(level);
                Pieces out;
                OutputPieces seam(out);
                IccSetVerboseLevel(level);
                IccLibStatus plain = exchangeOnce(path, outcome);
                Pieces printed = out;

                out.clear();
                Collector collector;
                IccSetTraceSink(&Collector::sink, &collector);
                IccLibStatus sunk = exchangeOnce(path, outcome);
                IccSetTraceSink(nullptr, nullptr);

                EXPECT_EQ(plain, sunk) << what;
                EXPECT_EQ(plain == IccLibSuccess, outcome == Outcome::Answered) << what;
                EXPECT_TRUE(out.empty()) << what << ": nothing reaches standard output";
                EXPECT_EQ(collector.taken(), printed) << what;
                // Silent at level 0, but for the stub's failure line, which
                // prints at every level.
                bool alwaysLine = path == Path::Stub && outcome == Outcome::Failed;
                EXPECT_EQ(printed.empty(), level == 0 && !alwaysLine) << what;
                if (level >= 1) {
                    EXPECT_EQ(printed.at(0).rfind("Func: HeciSendAndReceive", 0), 0u) << what;
                }

                // Standard output again once the sink is cleared.
                out.clear();
                EXPECT_EQ(exchangeOnce(path, outcome), plain) << what;
                EXPECT_EQ(out, printed) << what;
            }
        }
    }
}

// Standard output goes into a pipe while alive: descriptor 1 on Linux, the
// standard output handle on Windows. read() then has everything written to
// it; closeReader() makes every later write to it fail.
class StdoutPipe {
public:
    StdoutPipe() {
        std::fflush(stdout);
#if defined(_WIN32)
        if (!::CreatePipe(&reader_, &writer_, nullptr, 1 << 16)) throw std::runtime_error("pipe");
        saved_ = ::GetStdHandle(STD_OUTPUT_HANDLE);
        ::SetStdHandle(STD_OUTPUT_HANDLE, writer_);
#else
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        reader_ = fds[0];
        ::fcntl(reader_, F_SETFL, O_NONBLOCK);
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[1]);
#endif
    }
    ~StdoutPipe() {
        restore();
        closeReader();
    }
    std::string read() {
        restore();
        std::string all;
        char buf[4096];
#if defined(_WIN32)
        DWORD n = 0;
        while (reader_ != nullptr && ::ReadFile(reader_, buf, sizeof(buf), &n, nullptr) && n > 0)
            all.append(buf, n);
#else
        ssize_t n;
        while ((n = ::read(reader_, buf, sizeof(buf))) > 0) all.append(buf, static_cast<size_t>(n));
#endif
        return all;
    }
    void closeReader() {
#if defined(_WIN32)
        if (reader_ != nullptr) ::CloseHandle(reader_);
        reader_ = nullptr;
#else
        if (reader_ >= 0) ::close(reader_);
        reader_ = -1;
#endif
    }

private:
    void restore() {
        std::fflush(stdout);
#if defined(_WIN32)
        if (writer_ == nullptr) return;
        ::SetStdHandle(STD_OUTPUT_HANDLE, saved_);
        ::CloseHandle(writer_);  // the reader then sees the end
        writer_ = nullptr;
#else
        if (saved_ < 0) return;
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        saved_ = -1;
#endif
    }
#if defined(_WIN32)
    HANDLE reader_ = nullptr, writer_ = nullptr, saved_ = nullptr;
#else
    int reader_ = -1, saved_ = -1;
#endif
};

#if !defined(_WIN32)
TEST(TraceOrder, LinesComeOutBetweenTheHostsOwnOutputOnAPipe) {
    privateRuntimeDir();
    SeamGuard guard;
    // The text that the exchange prints, taken once through a sink.
    IccSetVerboseLevel(1);
    Collector collector;
    IccSetTraceSink(&Collector::sink, &collector);
    ASSERT_EQ(exchangeOnce(Path::Stub, Outcome::Answered), IccLibSuccess);
    IccSetTraceSink(nullptr, nullptr);
    std::string traced = join(collector.taken());
    ASSERT_FALSE(traced.empty());

    // The host's text stays in its stdout buffer (no newline, so even a line
    // buffered stdout holds it) until the library's first line goes out.
    StdoutPipe pipe;
    std::printf("before");
    IccLibStatus st = exchangeOnce(Path::Stub, Outcome::Answered);
    std::printf("after");
    std::string seen = pipe.read();
    EXPECT_EQ(st, IccLibSuccess);
    EXPECT_EQ(seen, "before" + traced + "after");
}
#endif

TEST(TraceSink, NothingReachesStandardOutputWhileSet) {
    privateRuntimeDir();
    SeamGuard guard;
    IccSetVerboseLevel(2);
    Collector collector;
    StdoutPipe pipe;
    IccSetTraceSink(&Collector::sink, &collector);
    IccLibStatus answered = exchangeOnce(Path::Device, Outcome::Answered);
    IccLibStatus failed = exchangeOnce(Path::Stub, Outcome::Failed);
    IccSetTraceSink(nullptr, nullptr);
    EXPECT_EQ(pipe.read(), "");
    EXPECT_EQ(answered, IccLibSuccess);
    EXPECT_EQ(failed, IccLibReceiveError);
    EXPECT_NE(join(collector.taken()).find("Failed to fetch message response\n"),
              std::string::npos);
}

// What the seam's own WriteOut does with a standard output that works and
// with one whose reader has gone: the text arrives whole, and a failed write
// leaves the caller's error code as it was.
TEST(TraceOutput, StandardOutputGetsTheTextAndAFailureChangesNoErrorCode) {
    const std::string text = "Func: F() received [2] bytes of response:\n\n01 02 \n\n";
    {
        StdoutPipe pipe;
        icc::sys::defaultCalls().WriteOut(text.data(), text.size());
        EXPECT_EQ(pipe.read(), text);
    }
#if !defined(_WIN32)
    // A host that writes to a closed pipe asks not to be stopped by SIGPIPE.
    struct sigaction ignore {}, saved {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &saved);
#endif
    {
        StdoutPipe pipe;
        pipe.closeReader();
        for (int i = 0; i < 2; ++i) {
#if defined(_WIN32)
            ::SetLastError(ERROR_IO_PENDING);
            icc::sys::defaultCalls().WriteOut(text.data(), text.size());
            EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
#else
            errno = EINPROGRESS;
            icc::sys::defaultCalls().WriteOut(text.data(), text.size());
            EXPECT_EQ(errno, EINPROGRESS);
#endif
        }
    }
#if !defined(_WIN32)
    ::sigaction(SIGPIPE, &saved, nullptr);
    std::clearerr(stdout);
#endif
}

// ---- Swapping the sink ------------------------------------------------------

// A sink whose context says whether the library may still call it.
struct Watched {
    std::atomic<bool> retired{false};
    std::atomic<int> calls{0};
    std::atomic<int> late{0};     // calls after the setter that replaced it returned
    std::atomic<int> broken{0};   // pieces that are not a whole dump
    static void ICC_CDECL sink(void* context, const char* text, uint32_t length) {
        auto* self = static_cast<Watched*>(context);
        if (self->retired.load()) ++self->late;
        std::string piece(text, length);
        bool whole = piece.rfind("Func: HeciSendAndReceiveWin() ", 0) == 0 && length >= 2 &&
                     piece.compare(length - 2, 2, "\n\n") == 0;
        if (!whole) ++self->broken;
        ++self->calls;
    }
};

TEST(TraceSink, SwappedWhileOtherThreadsExchange) {
    privateRuntimeDir();
    SeamGuard guard;
    Pieces out;
    OutputPieces seam(out);
    constexpr int kThreads = 4;
    std::vector<std::unique_ptr<FakeDevice>> devices;
    std::vector<HANDLE> handles;
    for (int i = 0; i < kThreads; ++i) {
        devices.emplace_back(new FakeDevice([](const Bytes& r) { return answer(r); },
                                            "swap" + std::to_string(i)));
        handles.push_back(devices.back()->open(true));
        ASSERT_NE(handles.back(), INVALID_HANDLE_VALUE);
    }
    IccSetVerboseLevel(1);
    std::atomic<bool> stop{false};
    std::atomic<int> exchanges{0}, failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            Bytes request = iccMessage(4, 0, patterned(64, static_cast<unsigned>(i)));
            while (!stop.load()) {
                uint8_t response[2048];
                uint32_t reqSize = static_cast<uint32_t>(request.size());
                uint32_t respSize = sizeof(response);
                IccLibStatus st = HeciSendAndReceive(0, handles[i], 2000, request.data(),
                                                     &reqSize, response, &respSize);
                if (st != IccLibSuccess || respSize != request.size() ||
                    std::memcmp(response, request.data(), respSize) != 0)
                    ++failures;
                ++exchanges;
            }
        });
    }
    // Swap among many sinks (now and then standard output) while the threads
    // trace; each sink is retired the moment its setter returns.
    constexpr int kSwaps = 400;
    std::vector<std::unique_ptr<Watched>> sinks;
    Watched* current = nullptr;
    auto until = std::chrono::steady_clock::now() + 20s;
    for (int swap = 0; swap < kSwaps && std::chrono::steady_clock::now() < until; ++swap) {
        Watched* next = nullptr;
        if (swap % 10 != 9) {
            sinks.emplace_back(new Watched);
            next = sinks.back().get();
        }
        IccSetTraceSink(next != nullptr ? &Watched::sink : nullptr, next);
        if (current != nullptr) current->retired = true;
        current = next;
        if (swap % 50 == 0) std::this_thread::sleep_for(1ms);
    }
    IccSetTraceSink(nullptr, nullptr);
    if (current != nullptr) current->retired = true;
    // Let the threads trace a little longer, to standard output, then stop.
    std::this_thread::sleep_for(20ms);
    stop = true;
    for (std::thread& t : threads) t.join();
    for (HANDLE h : handles) icc::sys::defaultCalls().CloseHandle(h);

    EXPECT_EQ(failures.load(), 0) << "of " << exchanges.load() << " exchanges";
    EXPECT_GT(exchanges.load(), kThreads);
    int calls = 0, late = 0, broken = 0;
    for (const auto& s : sinks) {
        calls += s->calls;
        late += s->late;
        broken += s->broken;
    }
    EXPECT_GT(calls, 0);
    EXPECT_EQ(late, 0) << "a replaced sink was called after its setter returned";
    EXPECT_EQ(broken, 0) << "a sink got part of a dump";
}

TEST(TraceSink, SetterWaitsForACallOfTheOldSinkUnderWay) {
    SeamGuard guard;
    IccSetVerboseLevel(0);
    struct Held {
        std::mutex lock;
        std::condition_variable changed;
        bool entered = false, release = false;
        static void ICC_CDECL sink(void* context, const char*, uint32_t) {
            auto* self = static_cast<Held*>(context);
            std::unique_lock<std::mutex> hold(self->lock);
            self->entered = true;
            self->changed.notify_all();
            self->changed.wait_for(hold, 60s, [self] { return self->release; });
        }
    } held;
    Collector next;
    IccSetTraceSink(&Held::sink, &held);
    std::thread tracer([] { icc::traceAlways("held\n"); });
    {
        std::unique_lock<std::mutex> hold(held.lock);
        ASSERT_TRUE(held.changed.wait_for(hold, 30s, [&] { return held.entered; }));
    }
    std::atomic<bool> returned{false};
    std::thread setter([&] {
        IccSetTraceSink(&Collector::sink, &next);
        returned = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(returned.load()) << "the setter returned while the old sink was still running";
    // Text made meanwhile already goes to the new sink.
    icc::traceAlways("new\n");
    {
        std::lock_guard<std::mutex> hold(held.lock);
        held.release = true;
    }
    held.changed.notify_all();
    tracer.join();
    setter.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(next.taken(), Pieces{"new\n"});
    IccSetTraceSink(nullptr, nullptr);
}

// A sink that hands the trace on to another sink from inside its own call.
struct Relay {
    Relay* next = nullptr;
    Pieces got;
    static void ICC_CDECL sink(void* context, const char* text, uint32_t length) {
        auto* self = static_cast<Relay*>(context);
        self->got.emplace_back(text, length);
        if (self->next != nullptr) IccSetTraceSink(&Relay::sink, self->next);
    }
};

TEST(TraceSink, ReplacedFromInsideASinkWithoutWaitingForItself) {
    Pieces out;
    OutputPieces seam(out);
    // A chain longer than the library keeps sinks for at once: the slots of
    // sinks replaced from inside themselves must come free again.
    constexpr int kChain = 40;
    std::vector<Relay> relays(kChain);
    for (int i = 0; i + 1 < kChain; ++i) relays[i].next = &relays[i + 1];
    IccSetTraceSink(&Relay::sink, &relays[0]);
    for (int i = 0; i < kChain; ++i) {
        icc::traceAlways("line\n");
        // A setter outside any sink frees what was left behind; setting the
        // sink in force again changes nothing else.
        if (i % 3 == 2) IccSetTraceSink(&Relay::sink, &relays[i + 1 < kChain ? i + 1 : i]);
    }
    IccSetTraceSink(nullptr, nullptr);
    for (int i = 0; i < kChain; ++i) EXPECT_EQ(relays[i].got, Pieces{"line\n"}) << "sink " << i;
    EXPECT_TRUE(out.empty());
}

// Runs body on a thread of its own and fails, leaving the process, should it
// not end within the limit: a setter that spins would otherwise hold the
// whole run.
void endsWithin(std::chrono::milliseconds limit, const char* what, std::function<void()> body) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread worker([body, done] {
        body();
        *done = true;
    });
    auto until = std::chrono::steady_clock::now() + limit;
    while (!*done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    if (!*done) {
        std::fprintf(stderr, "%s: still running after %lld ms\n", what,
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(1);
    }
    worker.join();
}

// A sink that replaces the sink with a fresh one of its own kind from inside
// its call, and traces again, nested as deep as `levels`: each level is its
// own sink in force, then replaced while its call is still under way.
struct Nester {
    int level = 0;
    int levels = 0;
    std::vector<Nester>* all = nullptr;
    Pieces got;
    std::vector<IccLibStatus> results;
    static void ICC_CDECL sink(void* context, const char* text, uint32_t length) {
        auto* self = static_cast<Nester*>(context);
        self->got.emplace_back(text, length);
        if (self->level + 1 >= self->levels) return;
        Nester& next = (*self->all)[static_cast<size_t>(self->level + 1)];
        self->results.push_back(IccSetTraceSink(&Nester::sink, &next));
        icc::traceAlways("deeper\n");
    }
};

TEST(TraceSink, ReplacedFromInsideSinksNestedFarPastTheSlots) {
    Pieces out;
    OutputPieces seam(out);
    for (int levels : {8, 9, 17, 100}) {
        SCOPED_TRACE(levels);
        std::vector<Nester> nest(static_cast<size_t>(levels));
        for (int i = 0; i < levels; ++i) {
            nest[static_cast<size_t>(i)].level = i;
            nest[static_cast<size_t>(i)].levels = levels;
            nest[static_cast<size_t>(i)].all = &nest;
        }
        endsWithin(60s, "nested sink replacement", [&] {
            IccSetTraceSink(&Nester::sink, &nest[0]);
            icc::traceAlways("first\n");
            // The innermost sink is in force; a setter outside any sink
            // frees what the nesting left and never waits for long.
            icc::traceAlways("after\n");
            IccSetTraceSink(nullptr, nullptr);
        });
        EXPECT_EQ(nest[0].got, (Pieces{"first\n"}));
        for (int i = 1; i + 1 < levels; ++i)
            EXPECT_EQ(nest[static_cast<size_t>(i)].got, Pieces{"deeper\n"}) << "level " << i;
        EXPECT_EQ(nest.back().got, (Pieces{"deeper\n", "after\n"}));
        for (int i = 0; i + 1 < levels; ++i)
            EXPECT_EQ(nest[static_cast<size_t>(i)].results, std::vector<IccLibStatus>{IccLibSuccess})
                << "level " << i;
    }
    EXPECT_TRUE(out.empty());
}

// Where every slot is held (the sink in force, and replaced sinks whose calls
// are still under way on other threads), a setter inside a sink cannot take
// one and must not wait: it returns IccLibError and leaves the sink as it
// was. Once those calls end, setting works again.
constexpr int kHolderThreads = 40;  // more than there can be slots

struct Holders;
struct Holder {
    Holders* all = nullptr;
    int index = 0;
};
struct Holders {
    std::mutex lock;
    std::condition_variable changed;
    bool release = false;
    int entered = 0;
    Holder holder[kHolderThreads + 1];
    Pieces got[kHolderThreads + 1];
    IccLibStatus result[kHolderThreads];
};
// Which holder thread this is; -1 on the test's own thread.
thread_local int holderThread = -1;

void ICC_CDECL holdingSink(void* context, const char* text, uint32_t length) {
    auto* self = static_cast<Holder*>(context);
    Holders& all = *self->all;
    {
        std::lock_guard<std::mutex> hold(all.lock);
        all.got[self->index].emplace_back(text, length);
    }
    const int t = holderThread;
    if (t < 0) return;
    // Thread t sets holder t + 1, then stays inside its call until released.
    IccLibStatus result = IccSetTraceSink(&holdingSink, &all.holder[t + 1]);
    std::unique_lock<std::mutex> hold(all.lock);
    all.result[t] = result;
    ++all.entered;
    all.changed.notify_all();
    all.changed.wait_for(hold, 60s, [&] { return all.release; });
}

TEST(TraceSink, SetterInsideASinkWithEverySlotHeldFailsAtOnce) {
    Pieces out;
    OutputPieces seam(out);
    auto all = std::make_unique<Holders>();
    for (int i = 0; i <= kHolderThreads; ++i) all->holder[i] = Holder{all.get(), i};
    ASSERT_EQ(IccSetTraceSink(&holdingSink, &all->holder[0]), IccLibSuccess);
    std::vector<std::thread> threads;
    endsWithin(60s, "setters inside sinks with every slot held", [&] {
        for (int i = 0; i < kHolderThreads; ++i) {
            // One at a time, so that each enters the sink in force.
            threads.emplace_back([i] {
                holderThread = i;
                icc::traceAlways("held\n");
            });
            std::unique_lock<std::mutex> hold(all->lock);
            all->changed.wait_for(hold, 30s, [&] { return all->entered == i + 1; });
        }
    });
    ASSERT_EQ(all->entered, kHolderThreads);
    int succeeded = 0, refused = 0, last = -1;
    for (int i = 0; i < kHolderThreads; ++i) {
        if (all->result[i] == IccLibSuccess) {
            ++succeeded;
            last = i;
        }
        if (all->result[i] == IccLibError) ++refused;
    }
    EXPECT_EQ(succeeded + refused, kHolderThreads) << "every setter returned a documented status";
    // The header promises 16 slots: the one in force and one for each of the
    // 15 replaced sinks that the holders keep running, one holder each.
    EXPECT_EQ(succeeded, 15) << "16 slots: the sink in force and 15 replaced ones";
    EXPECT_GT(refused, 0);
    EXPECT_EQ(last, succeeded - 1) << "once full, every later setter is refused";
    // A refusal changed nothing: the sink in force is the last one set.
    icc::traceAlways("still\n");
    {
        std::lock_guard<std::mutex> hold(all->lock);
        all->release = true;
    }
    all->changed.notify_all();
    for (std::thread& t : threads) t.join();
    const Pieces& inForce = all->got[last + 1];
    ASSERT_FALSE(inForce.empty());
    EXPECT_EQ(inForce.back(), "still\n");
    Collector after;
    EXPECT_EQ(IccSetTraceSink(&Collector::sink, &after), IccLibSuccess);
    icc::traceAlways("again\n");
    EXPECT_EQ(after.taken(), Pieces{"again\n"});
    EXPECT_EQ(IccSetTraceSink(nullptr, nullptr), IccLibSuccess);
    EXPECT_TRUE(out.empty());
}

}  // namespace
