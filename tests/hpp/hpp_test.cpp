// The C++ wrapper against the simulator: every command through icc::Channel
// on the stub pipe (and on Linux the device), refusals and library failures
// as their exceptions, the out-of-step rule, and the trace sink.
#include <iccheci.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "sink_cases.h"

#if !defined(_WIN32)
#include <cstdlib>
#endif

using namespace e2e;

namespace {

// {135FEC96-EDF9-4043-B130-1CE9B171EB1B}: the simulator's default client.
const GUID kClient = {0x135FEC96, 0xEDF9, 0x4043, {0xB1, 0x30, 0x1C, 0xE9, 0xB1, 0x71, 0xEB, 0x1B}};

// The parameter of the EveryPath tests. `device` decides both how the simulator is started and
// which open call reaches it, and `name` becomes the last part of the test's name.
struct Path {
    const char* name;
    bool device;
};
// GoogleTest finds this by argument-dependent lookup and prints the path's name in its messages
// instead of the struct's raw bytes.
void PrintTo(const Path& p, std::ostream* os) { *os << p.name; }

// One simulator in a private runtime directory, which this process uses too.
class Sim {
public:
    // `args` is taken by value, so "--device" can be appended without touching the caller's list.
    // The result of the wait is kept in ready_ rather than asserted, since a constructor cannot
    // use ASSERT_TRUE; a test must check ready() before it opens a channel.
    Sim(bool device, std::vector<std::string> args) : device_(device) {
#if !defined(_WIN32)
        ::setenv("XDG_RUNTIME_DIR", ws.dir().c_str(), 1);
#endif
        if (device) args.push_back("--device");
        bg_.reset(new Background(ws, programPath("iccsim"), args, "sim.log"));
        ready_ = bg_->waitFor("ready", kStartMs);
    }
    // Tests declare their Sim before their Channel, so at the end of a test the channel goes first
    // and the simulator stops after it.
    ~Sim() { bg_->stop(); }
    bool ready() const { return ready_; }
    std::string log() const { return bg_->log(); }
    // Follows the flag the simulator was started with, so a test body written once runs over
    // either transport.
    icc::Channel open() const {
        return device_ ? icc::Channel::openDevice(kClient) : icc::Channel::openStub();
    }
    // Declared before bg_, so the directory exists before the process that logs and serves there,
    // and is destroyed after it.
    Workspace ws;

private:
    bool device_;
    bool ready_ = false;
    std::unique_ptr<Background> bg_;
};

class EveryPath : public ::testing::TestWithParam<Path> {};

// Packs each word as four bytes, lowest first, whatever the host's byte order: 0x12345678 becomes
// 78 56 34 12, and a list of three words gives 12 bytes.
std::vector<uint8_t> words(std::initializer_list<uint32_t> ws) {
    std::vector<uint8_t> out;
    for (uint32_t w : ws)
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
    return out;
}

// One channel and one simulator serve the whole test, so the order matters: each set is proved by
// a later get, and later expectations build on the state that earlier steps left.
TEST_P(EveryPath, EveryCommandAnswers) {
    Sim sim(GetParam().device, {});
    ASSERT_TRUE(sim.ready()) << sim.log();
    icc::Channel ch = sim.open();
    EXPECT_EQ(ch.kind(), GetParam().device ? icc::Channel::Kind::Device : icc::Channel::Kind::Stub);

    icc::Profile p = ch.getProfile();
    EXPECT_EQ(p.profileByte, 4);
    EXPECT_EQ(p.profile, 0);
    ch.setProfile(2);
    EXPECT_EQ(ch.getProfile().profile, 2);

    icc::ClockEnablesMask m = ch.getClockEnablesMask();
    EXPECT_EQ(m.word1, 0xFFu);
    EXPECT_EQ(m.word2, 1u);
    ch.setClockEnables(0xF0, 0);
    EXPECT_EQ(ch.getClockEnablesMask(1).word1, 0xF0u);
    // With noResponse there is no answer to check, so the read that follows is the proof that the
    // request arrived. It also shows that the next command still gets its own answer.
    ch.setClockEnables(0x0F, 0, /*noResponse=*/true);
    EXPECT_EQ(ch.getClockEnablesMask(1).word1, 0x0Fu);

    icc::RegisterLockList locks = ch.getLockList();
    EXPECT_EQ(locks.entries, std::vector<uint32_t>{0x3C});
    // The new list replaces the former one rather than adding to it: the 0x3C read above must be
    // gone afterwards.
    ch.setLockList({7, {0x10, 0x14}});
    locks = ch.getLockList();
    EXPECT_EQ(locks.high, 7);
    EXPECT_EQ(locks.entries, (std::vector<uint32_t>{0x10, 0x14}));

    icc::ClockCapabilities c = ch.getClockCapabilities();
    EXPECT_EQ(c.pair, 131088u);
    EXPECT_EQ(c.bits, 3);
    EXPECT_EQ(c.word, 100000000u);

    auto range = ch.getClockRange(0, 1);
    EXPECT_EQ(range[0], 0x00);
    EXPECT_EQ(range[1], 0x65);

    // The record's first byte matches its whole length, header included: 0x0c is 12, for 4 header
    // bytes and 8 data bytes.
    EXPECT_EQ(ch.getRecord(1, 0), (std::vector<uint8_t>{0x0c, 0, 0, 0, 0x11, 0x22, 0x33, 0x44,
                                                          0x55, 0x66, 0x77, 0x88}));
    // An index with no data behind it comes back as four zero bytes, not as an exception.
    EXPECT_EQ(ch.getRecord(1, 1), (std::vector<uint8_t>{0, 0, 0, 0}));
    // The record written here is read back, byte for byte, as record 0 of type 254 on the next
    // line.
    EXPECT_EQ(ch.writeUobRecord({0x08, 0, 0, 0, 0xaa, 0xbb, 0xcc, 0xdd}), 0);
    EXPECT_EQ(ch.getRecord(254, 0), (std::vector<uint8_t>{0x08, 0, 0, 0, 0xaa, 0xbb, 0xcc, 0xdd}));

    // The first word is the length of the whole buffer, 5 words or 20 bytes; register and value
    // pairs follow. A read returns the same layout with the values filled in, here for registers 8
    // and 12, so the zeros are placeholders.
    const std::vector<uint8_t> regs = words({20, 8, 0, 12, 0});
    EXPECT_EQ(ch.readRegisters(regs), words({20, 8, 0x12345678, 12, 0xFFFF}));
    icc::WriteOutcome w = ch.writeRegisters(words({12, 8, 0x04030201}));
    EXPECT_TRUE(w.responseExamined);
    EXPECT_EQ(w.writeResult, 1);
    EXPECT_EQ(ch.readRegisters(regs), words({20, 8, 0x04030201, 12, 0xFFFF}));
    // Without a response there is no result to report, which responseExamined says; reading
    // register 4 back shows that the 5 was stored.
    EXPECT_FALSE(ch.writeRegisters(words({12, 4, 5}), /*noResponse=*/true).responseExamined);
    EXPECT_EQ(ch.readRegisters(words({12, 4, 0})), words({12, 4, 5}));

    auto debug = ch.getDebugData();
    EXPECT_EQ(std::string(debug.begin(), debug.begin() + 6), "ICCSIM");
    EXPECT_EQ(ch.endOfPost(), 0);
    EXPECT_EQ(ch.endOfPost(), 1);  // a second end of POST is answered with result 1

    // The same 20 bytes that getProfile sends, as the dump in the Trace test shows, passed raw.
    // The answer comes back whole, all 24 bytes, instead of being decoded.
    std::vector<uint8_t> answer = ch.sendAndReceive(words({0x00030000, 4, 0, 0, 0}));
    EXPECT_EQ(answer.size(), 24u);
    ch.close();
    EXPECT_FALSE(ch.isOpen());
}

TEST_P(EveryPath, RefusalsAndFailuresAreTheirExceptions) {
    // The fault touches one command's answer, so the other commands in this test still meet normal
    // behaviour.
    Sim sim(GetParam().device, {"--fault", "get-debug-data:short=4"});
    ASSERT_TRUE(sim.ready()) << sim.log();
    icc::Channel ch = sim.open();
    try {
        // 9 is within the 0 to 15 that the wrapper lets through, so this refusal comes from the
        // simulator and carries its status, unlike the local check tested further down.
        ch.setProfile(9);
        ADD_FAILURE() << "a refused profile did not throw";
    } catch (const icc::FirmwareRefused& e) {
        EXPECT_EQ(e.iccStatus(), 4u);
    }
    try {
        ch.getDebugData();
        ADD_FAILURE() << "a short answer did not throw";
    } catch (const icc::LibError& e) {
        EXPECT_EQ(e.status(), IccLibInvalidResponseSize);
        EXPECT_STREQ(e.statusName(), "IccLibInvalidResponseSize");
    }
    // Neither puts the channel out of step.
    EXPECT_FALSE(ch.outOfStep());
    // An override that repeats the command's own header values must change nothing, so this call
    // has to succeed; an exception here would fail the test. The next call differs from it in the
    // command code alone.
    ch.getProfile({1000, icc::HeaderOverride{IccApiVersion, IccCmdGetProfile, 0}});
    try {
        ch.getProfile({1000, icc::HeaderOverride{IccApiVersion, IccCmdSetProfile, 0}});
        ADD_FAILURE() << "an overridden command code was not refused";
    } catch (const icc::FirmwareRefused& e) {
        EXPECT_EQ(e.iccStatus(), 3u);
    }
    // The first byte claims 0x20, or 32 bytes, while the buffer holds 4. The wrapper reports the
    // mismatch as a bad argument, not as a firmware or library failure.
    EXPECT_THROW(ch.writeUobRecord({0x20, 0, 0, 0}), std::invalid_argument);
}

// Counts requests by the text "request " in the simulator's log, so the tests that use it depend
// on that wording.
size_t requestsLogged(const Sim& sim) {
    const std::string log = sim.log();
    size_t n = 0;
    for (size_t at = log.find("request "); at != std::string::npos; at = log.find("request ", at + 1))
        ++n;
    return n;
}

TEST_P(EveryPath, AProfileOver15IsRefusedBeforeAnythingIsSent) {
    Sim sim(GetParam().device, {});
    ASSERT_TRUE(sim.ready()) << sim.log();
    icc::Channel ch = sim.open();
    // The request carries bits 0-3: 17 would select profile 1.
    for (int bad : {16, 17, 255}) {
        try {
            ch.setProfile(static_cast<uint8_t>(bad));
            ADD_FAILURE() << "profile " << bad << " was taken";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()),
                      "IccHeciSetProfileCmd: the profile is 0 to 15, not " + std::to_string(bad));
        }
    }
    // Checked before anything valid is sent, so a single request that slipped through would show.
    // The final count of 2 is the refused setProfile(15) and the getProfile after it.
    EXPECT_EQ(requestsLogged(sim), 0u) << sim.log();
    EXPECT_THROW(ch.setProfile(15), icc::FirmwareRefused);  // sent: the simulator has 4
    EXPECT_EQ(ch.getProfile().profile, 0);
    EXPECT_EQ(requestsLogged(sim), 2u) << sim.log();
}

// The names before they followed icctool's still compile (with a
// deprecation warning, silenced here) and do the same.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
TEST_P(EveryPath, TheFormerNamesStillWork) {
    Sim sim(GetParam().device, {});
    ASSERT_TRUE(sim.ready()) << sim.log();
    icc::Channel ch = sim.open();
    // Old and new names are compared with each other on the same channel, so the test does not
    // depend on the simulator's default list.
    EXPECT_EQ(ch.getRegisterLocks().entries, ch.getLockList().entries);
    ch.setRegisterLocks({0, {0x14}});
    EXPECT_EQ(ch.getLockList().entries, std::vector<uint32_t>{0x14});
    EXPECT_EQ(ch.getClockRangeDefinitionRecord(0, 1), ch.getClockRange(0, 1));
}
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

// The lambda supplies the readable suffix, giving names such as
// NamedPipe/EveryPath.EveryCommandAnswers/stub.
INSTANTIATE_TEST_SUITE_P(NamedPipe, EveryPath, ::testing::Values(Path{"stub", false}),
                         [](const auto& i) { return std::string(i.param.name); });
#if !defined(_WIN32)
INSTANTIATE_TEST_SUITE_P(Device, EveryPath, ::testing::Values(Path{"device", true}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Device, ReceiveErrorPutsTheChannelOutOfStepUntilReopened) {
    // The answer is held for 600 ms while the call below waits 200, so it would turn up after the
    // caller has given up.
    Sim sim(true, {"--fault", "get-profile:delay=600:1"});
    ASSERT_TRUE(sim.ready()) << sim.log();
    icc::Channel ch = sim.open();
    try {
        ch.getProfile({200, {}});
        ADD_FAILURE() << "a late answer did not fail";
    } catch (const icc::LibError& e) {
        EXPECT_EQ(e.status(), IccLibReceiveError);
    }
    EXPECT_TRUE(ch.outOfStep());
    // The late answer could otherwise be taken for this command's, so the channel refuses to send
    // until it is reopened.
    EXPECT_THROW(ch.getClockEnablesMask(), icc::OutOfStep);
    ch.reopen();
    EXPECT_FALSE(ch.outOfStep());
    EXPECT_EQ(ch.getClockEnablesMask().word1, 0xFFu);
}

TEST(Device, AFailedConnectLeavesTheDeviceFreeForTheNextOpen) {
    Sim sim(true, {});
    ASSERT_TRUE(sim.ready()) << sim.log();
    const GUID other = {0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};
    try {
        icc::Channel::openDevice(other);
        ADD_FAILURE() << "connected to a client the simulator does not serve";
    } catch (const icc::LibError& e) {
        EXPECT_EQ(e.status(), IccLibError);
    }
    // If the failed connect above had kept hold of the device, this open would be the one to fail.
    icc::Channel ch = sim.open();
    EXPECT_EQ(ch.getClockEnablesMask().word1, 0xFFu);
}
#endif

TEST(StubPipe, NoSimulatorIsALibErrorThatNamesThePipeAndWhatToDo) {
    Workspace ws;
#if !defined(_WIN32)
    ::setenv("XDG_RUNTIME_DIR", ws.dir().c_str(), 1);
    const std::string pipe = ws.dir() + "/heci";
    const std::string hint = "is iccsim running, with the same XDG_RUNTIME_DIR?";
#else
    const std::string pipe = "\\\\.\\pipe\\heci";
    const std::string hint = "is a stub peer serving \\\\.\\pipe\\heci?";
#endif
    std::vector<std::string> lines;
    icc::setTraceSink([&](std::string_view t) { lines.emplace_back(t); });
    try {
        icc::Channel::openStub();
        ADD_FAILURE() << "opened a pipe nobody serves";
    } catch (const icc::LibError& e) {
        EXPECT_EQ(e.status(), IccLibPipeOpenError);
        EXPECT_EQ(std::string(e.what()), "HeciChannelOpenStub: IccLibPipeOpenError: could not open "
                                         "the stub pipe " + pipe + "; " + hint);
    }
    // The sink holds a reference to `lines`, so it is removed before `lines` goes out of scope,
    // and before the texts are compared.
    icc::setTraceSink({});
    EXPECT_EQ(lines, std::vector<std::string>{"Could not open pipe.\n"});
}

#if !defined(_WIN32)
TEST(StubPipe, WithoutRuntimeDirTheMessageNamesTmp) {
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    // Copied because the setenv below may invalidate the pointer that getenv returned; afterwards
    // `saved` is used just to tell whether the variable was set.
    std::string keep = saved ? saved : "";
    ::setenv("XDG_RUNTIME_DIR", "", 1);
    // Swallows the trace line of the failed open, which would otherwise go to standard output.
    icc::setTraceSink([](std::string_view) {});
    try {
        icc::Channel::openStub();
    } catch (const icc::LibError& e) {
        EXPECT_NE(std::string(e.what()).find("the stub pipe /tmp/heci;"), std::string::npos)
            << e.what();
    } catch (...) {
    }
    icc::setTraceSink({});
    if (saved) ::setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
}

TEST(Device, NoDeviceIsALibErrorThatNamesTheInterfaceClientAndWhatToDo) {
    Workspace ws;
    ::setenv("XDG_RUNTIME_DIR", ws.dir().c_str(), 1);
    icc::setTraceSink([](std::string_view) {});
    try {
        icc::Channel::openDevice(kClient);
        ADD_FAILURE() << "opened a device nobody plays";
    } catch (const icc::LibError& e) {
        EXPECT_EQ(e.status(), IccLibError);
        EXPECT_EQ(std::string(e.what()),
                  "HeciChannelOpen: IccLibError: could not open a HECI device of interface "
                  "{E2D1FF34-3458-49A9-88DA-8E6915CE9BE5} (the sockets in " + ws.dir() +
                      "/heci-devices/{E2D1FF34-3458-49A9-88DA-8E6915CE9BE5}/) or connect it to "
                      "the firmware client {135FEC96-EDF9-4043-B130-1CE9B171EB1B}; is iccsim "
                      "--device running, with the same XDG_RUNTIME_DIR, and serving that client?");
    }
    icc::setTraceSink({});
}
#endif

// The sink's callers: nested replacement from inside the sink, the slot
// limit from inside a sink, and replacement from two threads at once.
class SinkCallers : public ::testing::Test {
protected:
    void SetUp() override {
#if !defined(_WIN32)
        ::setenv("XDG_RUNTIME_DIR", ws.dir().c_str(), 1);  // nothing serves the stub pipe
#endif
    }
    // The cases return early when something goes wrong and may leave a sink that refers to their
    // dead local variables. Removing it here keeps such a failure from spreading to the next test.
    void TearDown() override { icc::setTraceSink({}); }
    Workspace ws;
};

TEST_F(SinkCallers, ReplacedFromInsideItselfNested) {
    // A depth of 12 installs 13 sinks, levels 0 to 12, each from inside the one before.
    for (int depth : {1, 4, 12}) EXPECT_EQ(sinkcases::nestedReplacement(depth), "") << depth;
}

TEST_F(SinkCallers, SlotsRunOutInsideASinkThrowsAndChangesNothing) {
    EXPECT_EQ(sinkcases::slotsRunOutInsideASink(), "");
}

TEST_F(SinkCallers, ReplacedWhileAnotherThreadIsInsideAndReplacesItToo) {
    EXPECT_EQ(sinkcases::replacedWhileAnotherThreadIsInside(), "");
}

TEST_F(SinkCallers, ReplacedFromTwoThreadsWhileOneTracesThroughAReplacingSink) {
    EXPECT_EQ(sinkcases::replacedFromTwoThreads(5000), "");
}

// The library's slots filled as its own tests fill them: thread i, inside
// holder i's call, sets holder i + 1 and stays inside until released, until
// the library refuses. Then a thread inside a holder sets a function through
// the header: the library refuses the trampoline, and the header must say so
// and claim no sink.
struct SlotHolders {
    std::mutex lock;
    std::condition_variable changed;
    bool release = false;
    int entered = 0;
    // Holder i's entry is the status it got when it set holder i + 1, so the first entry that is
    // not a success marks where the library ran out.
    std::map<int, IccLibStatus> results;
    bool headerRefused = false;
    std::string headerMessage;
    int tableAfter = 0;
    std::atomic<int> headerSinkCalls{0};
};
// holdingSink is a plain function and captures nothing, so it reaches the test's local state
// through this pointer, which is set before the first trace and cleared at the end.
SlotHolders* holders = nullptr;
// Each thread has its own copy. The default of -1 makes holdingSink return at once on a thread
// that has not been given a part.
thread_local int holderIndex = -1;  // -2: the thread that sets through the header
constexpr int kHeaderThread = -2;
// Every holder shares one function, so a context address of its own is what tells one sink from
// the next.
intptr_t holderContexts[128];

void ICC_CDECL holdingSink(void* context, const char*, uint32_t) {
    SlotHolders& h = *holders;
    const int i = holderIndex;
    if (i == -1) return;
    if (i == kHeaderThread) {
        try {
            icc::setTraceSink([&h](std::string_view) { h.headerSinkCalls.fetch_add(1); });
        } catch (const icc::LibError& e) {
            std::lock_guard<std::mutex> hold(h.lock);
            h.headerRefused = e.status() == IccLibError;
            h.headerMessage = e.what();
        }
        // Read while still inside the sink, straight after the attempt; -1 means that the table
        // names no active sink.
        h.tableAfter = icc::detail::sinkTable.active.load();
    } else {
        // The library is called without h.lock held. The result is stored before `entered` is
        // raised, so once the test sees the new count, the result is there to read.
        const IccLibStatus st = IccSetTraceSink(&holdingSink, &holderContexts[i + 1]);
        std::lock_guard<std::mutex> hold(h.lock);
        h.results[i] = st;
    }
    (void)context;
    std::unique_lock<std::mutex> hold(h.lock);
    ++h.entered;
    h.changed.notify_all();
    // Staying here is what keeps the slot occupied. The wait gives up the lock, so other holders
    // can enter, and its 30 second limit stops a failed test from hanging for good.
    h.changed.wait_for(hold, std::chrono::seconds(30), [&] { return h.release; });
}

TEST_F(SinkCallers, ARefusalOfTheLibraryIsThrownAndTheTableClaimsNoSink) {
    SlotHolders h;
    holders = &h;
    icc::setTraceSink({});  // the header claims no sink
    // Goes to the library directly, past the header, whose table therefore still says that it has
    // no sink.
    ASSERT_EQ(IccSetTraceSink(&holdingSink, &holderContexts[0]), IccLibSuccess);
    std::vector<std::thread> threads;
    auto start = [&](int index) {
        threads.emplace_back([index] {
            holderIndex = index;
            sinkcases::traceOnce();
        });
        std::unique_lock<std::mutex> hold(h.lock);
        // Waits until the newest thread has done its setting and is parked inside its sink, so the
        // holders run strictly one after another.
        h.changed.wait_for(hold, std::chrono::seconds(30),
                           [&] { return h.entered == static_cast<int>(threads.size()); });
    };
    int held = 0;
    // With 16 slots, threads 0 to 14 succeed in setting holders 1 to 15, which makes `held` 15.
    // Thread 15, inside holder 15, is refused and ends the loop; 64 is just an upper bound.
    for (int i = 0; i < 64; ++i) {
        start(i);
        std::lock_guard<std::mutex> hold(h.lock);
        if (h.results.count(i) == 0 || h.results[i] != IccLibSuccess) break;
        ++held;
    }
    // The refused replacement left holder 15 in force, so this thread enters it too and meets the
    // same full set of slots, this time through the header.
    start(kHeaderThread);
    {
        std::lock_guard<std::mutex> hold(h.lock);
        h.release = true;
    }
    h.changed.notify_all();
    // After the joins no other thread touches `h`, so the checks below read it without the lock,
    // and `h` outlives its users.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(held, 15) << "the library's 16 slots: the one in force and 15 replaced";
    EXPECT_TRUE(h.headerRefused) << "the refusal was not thrown";
    EXPECT_NE(h.headerMessage.find("IccSetTraceSink: IccLibError: the library refused the sink"),
              std::string::npos)
        << h.headerMessage;
    EXPECT_EQ(h.tableAfter, -1) << "the header claims a sink that the library does not call";
    // Outside every sink the header's setter works again.
    std::vector<std::string> got;
    icc::setTraceSink([&](std::string_view t) { got.emplace_back(t); });
    sinkcases::traceOnce();
    icc::setTraceSink({});
    EXPECT_EQ(got, std::vector<std::string>{"Could not open pipe.\n"});
    EXPECT_EQ(h.headerSinkCalls.load(), 0);
    holders = nullptr;
}

TEST(Trace, SinkReceivesTheDumpsAndAnEmptyFunctionRestoresStdout) {
    Sim sim(false, {});
    ASSERT_TRUE(sim.ready()) << sim.log();
    std::vector<std::string> texts;
    icc::setTraceSink([&](std::string_view t) { texts.emplace_back(t); });
    icc::setVerboseLevel(1);
    {
        // The channel closes while the sink is still set and the level still 1, so the count of
        // two texts below also shows that open and close add none.
        icc::Channel ch = sim.open();
        ch.getProfile();
    }
    icc::setVerboseLevel(0);
    icc::setTraceSink({});
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0],
              "Func: HeciSendAndReceiveStub() is going to send [20] bytes of request:\n\n"
              "00 00 03 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 \n\n");
    // The request is compared in full, but the response by its opening line alone, so the test
    // does not fix the answer's bytes.
    EXPECT_EQ(texts[1].rfind("Func: HeciSendAndReceiveStub() received [24] bytes of response:", 0),
              0u);
    EXPECT_THROW(icc::setVerboseLevel(3), icc::LibError);
}

}  // namespace
