// The capture tap: IccSetCapture and ICCHECI_CAPTURE. What it writes is read
// back with the tools' own pcapng reader, and its blocks are compared byte for
// byte with the tools' writer. Its faults (paths that cannot be opened, a
// reader that goes away or does not keep up) never change what a call returns.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "capture_blocks.h"
#include "pcapng.h"
#include "peer.h"
#include "sys.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

using namespace icctest;
using namespace icc::sys;
namespace pc = icctools::pcapng;
namespace fs = std::filesystem;

namespace {

// The device test connects with this GUID and then expects its text form,
// {135FEC96-EDF9-4043-B130-1CE9B171EB1B}, in the interface description, so the two have to be
// changed together.
const GUID kClient = {0x135FEC96, 0xEDF9, 0x4043, {0xB1, 0x30, 0x1C, 0xE9, 0xB1, 0x71, 0xEB, 0x1B}};

// The file name of the test executable, which the tests expect at the start of the capture's
// application string, interface names and descriptions. Renaming the test program without changing
// this breaks those comparisons.
std::string programName() {
#if defined(_WIN32)
    return "iccheci_tests.exe";
#else
    return "iccheci_tests";
#endif
}

// A directory of its own for each test.
fs::path freshDir() {
    // The process id and this counter together name the folder, so two tests in one process, or
    // two test processes running side by side, do not write into the same one.
    static std::atomic<int> n{0};
#if defined(_WIN32)
    fs::path base = fs::temp_directory_path();
    const std::string pid = std::to_string(::GetCurrentProcessId());
#else
    fs::path base = privateRuntimeDir();
    const std::string pid = std::to_string(::getpid());
#endif
    fs::path dir = base / ("capture-" + pid + "-" + std::to_string(n++));
    fs::create_directories(dir);
    return dir;
}

// A file that cannot be opened gives an empty result, not an error, because the iterators of a
// closed stream are at their end from the start.
Bytes readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Uses EXPECT because ASSERT needs a function that returns void. After a parse failure the test is
// marked failed with the reader's reason but goes on with whatever was filled in, so callers
// assert the sizes before they index.
pc::Capture readCapture(const Bytes& bytes) {
    pc::Capture c;
    std::string why;
    EXPECT_TRUE(pc::readCapture(bytes.data(), bytes.size(), &c, &why)) << why;
    return c;
}

// Answers every ICC request with a header-only or profile answer; a request
// whose Reserved word is 0xBAD gets the wrong echo.
Reply firmware(const Bytes& r) {
    // Fields are read only from a request that holds the whole 20-byte header: the last one used
    // here, the word at offset 16, ends at byte 19.
    if (r.size() < 20) return answer(hex("00 8c 00 2a 00 00 00 00"));
    const uint32_t command = getU32(r, 4);
    if (getU32(r, 16) == 0xBAD) return answer(iccMessage(command + 1, 0));
    // Clock enables sent with the no-response flag get none.
    if (command == IccCmdSetClockEnables && r.size() > 28 && r[28] == 1) return silence();
    // Four body bytes after the 20-byte header make a 24-byte response. The session test compares
    // the captured response with this same message, so a change here needs one there.
    if (command == IccCmdGetProfile) return answer(iccMessage(command, 0, hex("07 82 05 00")));
    return answer(iccMessage(command, 0));
}

// What a profile call hands back to its caller, comparable as a whole. The fault tests take one
// such value as the baseline and demand that later calls equal it while the capture is failing.
struct ProfileCall {
    IccLibStatus status;
    uint8_t byte = 0, profile = 0, flag = 0, nibble = 0;
    uint32_t iccStatus = 0;
    bool operator==(const ProfileCall& o) const {
        return status == o.status && byte == o.byte && profile == o.profile && flag == o.flag &&
               nibble == o.nibble && iccStatus == o.iccStatus;
    }
};

// Without `reserved` this goes through the profile command, which checks the response. With it, a
// raw exchange is sent that carries the value in the Reserved word; then just `status` is
// meaningful and the other fields keep their presets.
ProfileCall getProfile(BOOLEAN useStub, HANDLE h, uint32_t reserved = 0) {
    ProfileCall c{};
    // The outputs start from values that the firmware's answer does not produce together, so an
    // output that a call leaves untouched shows up as a difference when two results are compared.
    c.byte = c.profile = c.flag = c.nibble = 0xEE;
    c.iccStatus = 0xDEADBEEF;
    // The header override puts `reserved` nowhere; a raw request is simpler:
    // the command export with its own header, or the wrong-echo marker.
    if (reserved == 0) {
        c.status = IccHeciGetProfileCmd(useStub, h, 2000, 0, 0, 0, 0, &c.byte, &c.profile,
                                        &c.flag, &c.nibble, &c.iccStatus);
    } else {
        Bytes request = iccMessage(IccCmdGetProfile, 0);
        putU32(request, 16, reserved);
        uint32_t reqSize = static_cast<uint32_t>(request.size());
        uint8_t response[64];
        // In and out: the room in `response` going in, the length received coming back.
        uint32_t respSize = sizeof(response);
        c.status = HeciSendAndReceive(useStub, h, 2000, request.data(), &reqSize, response,
                                      &respSize);
    }
    return c;
}

// Gives a test its own folder and a tap in its initial state. The seam guard is a member, so it
// puts the platform calls back after TearDown has run; a test may replace calls and need not
// restore them itself.
class CaptureTap : public ::testing::Test {
protected:
    void SetUp() override {
        privateRuntimeDir();
        // Puts back the state in which the next open reads ICCHECI_CAPTURE. Without it, an earlier
        // test's open or IccSetCapture call would decide what this test's first open does.
        icc::capture::resetForTests();
        dir_ = freshDir();
    }
    void TearDown() override {
        // The capture is ended before its folder is removed, since Windows does not normally
        // delete a file that is still open. The error code overload keeps a failed removal from
        // throwing out of the teardown.
        IccSetCapture(nullptr);
        icc::capture::resetForTests();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    SeamGuard guard_;
    fs::path dir_;
};

// ---- The blocks, against the tools' writer --------------------------------------

TEST(CaptureBlocks, AreTheToolsBytesForTheSameFields) {
    uint8_t buffer[8192];
    icc::capture::Blocks b(buffer, sizeof(buffer));
    // Compares one block and then empties the buffer, so that the next comparison starts at offset
    // 0. The ASSERT leaves just this lambda, not the test: later blocks are still compared.
    auto same = [&](const std::vector<uint8_t>& tools, const char* what) {
        ASSERT_FALSE(b.failed()) << what;
        EXPECT_EQ(toHex(b.data(), b.size()), toHex(tools)) << what;
        b.clear();
    };
    // pcapng pads option values to four bytes, so the lengths run around that boundary: "abc"
    // needs one byte of padding, "abcd" none and "abcde" three. The empty string covers the option
    // without a value.
    for (const std::string appl : {"", "a", "abc", "abcd", "abcde", "icctool 0.2.0"}) {
        b.sectionHeader(appl.data(), appl.size());
        same(pc::sectionHeader(appl), ("section header " + appl).c_str());
    }
    const std::pair<std::string, std::string> interfaces[] = {
        {"", ""},
        {"x", ""},
        {"", "yy"},
        {"prog:stub#1", "prog (iccheci 0.2.0): the stub pipe /tmp/heci"},
        {"abcd", "efgh"}};
    for (const auto& i : interfaces) {
        b.interfaceDescription(i.first.data(), i.first.size(), i.second.data(), i.second.size());
        same(pc::interfaceDescription(i.first, i.second), ("interface " + i.first).c_str());
    }
    Bytes message(2048);
    // Neighbouring bytes differ and the pattern repeats only after 256 bytes, so a dropped or
    // shifted byte shows. For example index 0 gives 1, index 1 gives 14 and index 20 gives 261,
    // stored as 5.
    for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i * 13 + 1);
    struct Case {
        uint32_t size;
        std::string comment;
        icc::capture::PseudoHeader ph;
    };
    // The sizes 0 to 3, 20 and 24 cover the padding of the packet data with and without a
    // remainder, and the comments do the same for the option behind it. A size of 0 is a packet
    // with no message bytes after its pseudo-header.
    const Case cases[] = {
        {0, "", {0, 0, 0, 0, 0}},
        {1, "c", {1, 1, 0, 0x20000003, 77}},
        {2, "no response: IccLibReceiveError", {0, 1, 1, 0x20000005, 200000}},
        {3, "abcd", {0, 0, 0, 0, 0}},
        {20, "", {1, 0, 0, 0, 0xFFFFFFFF}},
        {24, "a stale message of 24 bytes was discarded before this request", {0, 1, 0, 0, 0}},
        {2048, "", {1, 0, 0, 0, 12}},
    };
    for (const Case& c : cases) {
        // pcapng stores a timestamp as two 32-bit words, high word first. Both halves are non-zero
        // and different here (0x00061234 and 0x56789ABC), so swapped or truncated halves would not
        // compare equal.
        const uint64_t ts = 0x0006123456789ABCull + c.size;
        b.packet(3, ts, c.ph, message.data(), c.size, c.comment.data(), c.comment.size());
        pc::PseudoHeader tools;
        tools.direction = c.ph.direction;
        tools.channel = c.ph.channel;
        tools.flags = c.ph.flags;
        tools.libStatus = c.ph.libStatus;
        tools.durationUs = c.ph.durationUs;
        same(pc::packet(3, ts, tools, message.data(), c.size, c.comment),
             ("packet of " + std::to_string(c.size) + " bytes").c_str());
    }
}

TEST(CaptureBlocks, ABlockThatDoesNotFitIsNotWritten) {
    // The message alone is as long as the whole buffer and the section header already takes part
    // of it, so the packet cannot fit. The size must then be exactly what it was before: a
    // half-written block would make the rest of a capture unreadable.
    uint8_t buffer[64];
    icc::capture::Blocks b(buffer, sizeof(buffer));
    b.sectionHeader("abc", 3);
    const size_t header = b.size();
    Bytes message(64, 1);
    b.packet(0, 0, {0, 0, 0, 0, 0}, message.data(), 64, "", 0);
    EXPECT_TRUE(b.failed());
    EXPECT_EQ(b.size(), header) << "nothing of the block that did not fit";
}

// ---- What a session captures -------------------------------------------------------

TEST_F(CaptureTap, EveryExchangeOfACommandSessionWithTheCallersStatus) {
    StubPeer peer(firmware);
    const std::string file = path("session.pcapng");
    // The capture is turned on before the channel is opened and turned off before the file is
    // read, so the file covers the whole session and is no longer being written.
    ASSERT_EQ(IccSetCapture(file.c_str()), IccLibSuccess);
    HANDLE h = INVALID_HANDLE_VALUE;
    ASSERT_EQ(HeciChannelOpenStub(&h), IccLibSuccess);
    EXPECT_EQ(getProfile(1, h).status, IccLibSuccess);
    uint32_t iccStatus = 1;
    // The stub stays silent when byte 28 of this request, offset 8 of the body behind the 20-byte
    // header, is 1. The command must still succeed without waiting for an answer.
    EXPECT_EQ(IccHeciSetClockEnablesCmd(1, h, 2000, 0, 0, 0, 0, 0x0F, 0, 1, &iccStatus),
              IccLibSuccess);  // awaits no answer
    // A raw exchange checks nothing: the wrong echo is its success.
    EXPECT_EQ(getProfile(1, h, 0xBAD).status, IccLibSuccess);
    EXPECT_EQ(HeciChannelClose(h), IccLibSuccess);
    ASSERT_EQ(IccSetCapture(nullptr), IccLibSuccess);

    pc::Capture c = readCapture(readFile(file));
    EXPECT_EQ(c.userAppl, programName() + " (iccheci " ICCHECI_VERSION_STRING ")");
    ASSERT_EQ(c.interfaces.size(), 1u);
    EXPECT_EQ(c.interfaces[0].name, programName() + ":stub#1");
    EXPECT_EQ(c.interfaces[0].linkType, pc::kLinkTypeUser0);
    // A search that may match only at position 0 is a test for a prefix. The pipe's path that
    // follows differs between platforms and is not compared.
    EXPECT_EQ(c.interfaces[0].description.rfind(programName() + " (iccheci " ICCHECI_VERSION_STRING
                                                                 "): the stub pipe ",
                                                 0),
              0u)
        << c.interfaces[0].description;
    std::vector<pc::Exchange> xs;
    std::string why;
    ASSERT_TRUE(pc::exchangesOf(c, &xs, &why)) << why;
    ASSERT_EQ(xs.size(), 3u);
    // The peer's log is a second record of the same traffic, taken at the other end of the pipe.
    // Comparing against it shows that the capture holds the bytes that were really sent.
    const std::vector<Bytes> sent = peer.requests();
    ASSERT_EQ(sent.size(), 3u);
    for (size_t i = 0; i < xs.size(); ++i) {
        SCOPED_TRACE("exchange " + std::to_string(i));
        EXPECT_EQ(xs[i].request, sent[i]);
        EXPECT_EQ(xs[i].channel, pc::Stub);
    }
    EXPECT_TRUE(xs[0].answered);
    EXPECT_EQ(xs[0].response, iccMessage(IccCmdGetProfile, 0, hex("07 82 05 00")));
    EXPECT_EQ(xs[0].libStatus, IccLibSuccess);
    EXPECT_FALSE(xs[1].answered);
    EXPECT_EQ(xs[1].libStatus, IccLibSuccess);
    EXPECT_TRUE(xs[2].answered);
    EXPECT_EQ(xs[2].response, iccMessage(IccCmdGetProfile + 1, 0));
    EXPECT_EQ(xs[2].libStatus, IccLibSuccess);
    // Two packets for each of the two answered exchanges and one for the request without an
    // answer: 2 + 1 + 2. Packet 2 is therefore the clock enables request.
    ASSERT_EQ(c.packets.size(), 5u);
    // The request that awaited nothing says so; the first answered one has
    // no comment.
    EXPECT_EQ(c.packets[0].comment, "");
    EXPECT_EQ(c.packets[2].comment, "no response: IccLibSuccess");
    // As these tests read it, a packet's data starts with a pseudo-header: direction in byte 1,
    // channel in byte 2, flags in byte 3, library status at offset 4 and duration in microseconds
    // at offset 8. The message follows after kPseudoHeaderSize bytes.
    EXPECT_EQ(c.packets[2].data[3], pc::kFlagNoResponse);
    // A response is stamped when its exchange ended.
    EXPECT_EQ(c.packets[1].timestampUs, c.packets[0].timestampUs + getU32(c.packets[1].data, 8));
}

TEST_F(CaptureTap, ARefusedResponseCarriesTheCommandsStatus) {
    // This peer echoes the wrong command, which the profile command rejects. The raw exchange in
    // the session test gets the same kind of answer and records success, so the status in the
    // capture is that of the call the program made, not of the transfer below it.
    StubPeer peer([](const Bytes& r) { return answer(iccMessage(getU32(r, 4) + 1, 0)); });
    const std::string file = path("refused.pcapng");
    ASSERT_EQ(IccSetCapture(file.c_str()), IccLibSuccess);
    HANDLE h = INVALID_HANDLE_VALUE;
    ASSERT_EQ(HeciChannelOpenStub(&h), IccLibSuccess);
    EXPECT_EQ(getProfile(1, h).status, IccLibResponseMismatch);
    EXPECT_EQ(HeciChannelClose(h), IccLibSuccess);
    IccSetCapture(nullptr);
    pc::Capture c = readCapture(readFile(file));
    ASSERT_EQ(c.packets.size(), 2u);
    // The response is still captured although the command refused it, with the refusal in its
    // status field and the status name as its comment.
    EXPECT_EQ(getU32(c.packets[1].data, 4), IccLibResponseMismatch);
    EXPECT_EQ(c.packets[1].comment, "IccLibResponseMismatch");
}

#if !defined(_WIN32)
TEST_F(CaptureTap, ADeviceChannelNamesItsClientAndTheStaleMessages) {
    FakeDevice device(firmware, "captured");
    const std::string file = path("device.pcapng");
    ASSERT_EQ(IccSetCapture(file.c_str()), IccLibSuccess);
    HANDLE h = device.open(true);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    uint8_t properties[8];
    uint32_t error = 0;
    // The GUID given here is what the interface description later names, so the connect has to
    // come before the exchange that makes the tap describe the channel.
    ASSERT_EQ(HeciConnectClient(h, kClient, properties, &error), 0xFF);
    // The header and four body bytes make 24 bytes, the number in the first stale message comment
    // below.
    device.push(iccMessage(IccCmdGetProfile, 0, hex("01 02 03 04")));
    device.push(Bytes(5000, 0x22));  // longer than the receive buffer
    // Both messages have to be waiting before the request goes out. One that arrived later would
    // not be discarded beforehand and could be taken for the answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(getProfile(0, h).status, IccLibSuccess);
    EXPECT_EQ(HeciChannelClose(h), IccLibSuccess);
    IccSetCapture(nullptr);
    pc::Capture c = readCapture(readFile(file));
    ASSERT_EQ(c.interfaces.size(), 1u);
    EXPECT_EQ(c.interfaces[0].name, programName() + ":device#1");
    EXPECT_NE(c.interfaces[0].description.find(
                  ": the HECI device, firmware client {135FEC96-EDF9-4043-B130-1CE9B171EB1B}"),
              std::string::npos)
        << c.interfaces[0].description;
    // The discarded messages get no packets of their own: the request and its response are the two
    // packets, and the request's comment tells of the rest.
    ASSERT_EQ(c.packets.size(), 2u);
    EXPECT_EQ(c.packets[0].data[2], pc::Device);
    // One line per discarded message, in the order they were sent. The 5000-byte message is
    // reported as 4096 bytes, the part the receive buffer took, and its remainder does not appear
    // as a third message.
    EXPECT_EQ(c.packets[0].comment,
              "a stale message of 24 bytes was discarded before this request\n"
              "a stale message of 4096 bytes was discarded before this request");
}
#endif

TEST_F(CaptureTap, EachChannelHasAnInterfaceOfItsOwn) {
    StubPeer peer(firmware);
    const std::string file = path("channels.pcapng");
    ASSERT_EQ(IccSetCapture(file.c_str()), IccLibSuccess);
    // Closed and opened again, a channel is a new one even on a handle of the
    // same value.
    for (int i = 0; i < 3; ++i) {
        HANDLE h = INVALID_HANDLE_VALUE;
        ASSERT_EQ(HeciChannelOpenStub(&h), IccLibSuccess);
        EXPECT_EQ(getProfile(1, h).status, IccLibSuccess);
        EXPECT_EQ(getProfile(1, h).status, IccLibSuccess);
        EXPECT_EQ(HeciChannelClose(h), IccLibSuccess);
        ASSERT_TRUE(peer.waitForRequests(static_cast<size_t>(2 * (i + 1))));
    }
    IccSetCapture(nullptr);
    pc::Capture c = readCapture(readFile(file));
    ASSERT_EQ(c.interfaces.size(), 3u);
    ASSERT_EQ(c.packets.size(), 12u);
    // Two exchanges of two packets make four packets per channel, so packets 0 to 3 belong to
    // interface 0, 4 to 7 to interface 1 and 8 to 11 to interface 2.
    for (size_t i = 0; i < c.packets.size(); ++i)
        EXPECT_EQ(c.packets[i].iface, i / 4) << "packet " << i;
    // The number in the name counts from 1 while the interface index counts from 0, hence #3 at
    // index 2.
    EXPECT_EQ(c.interfaces[2].name, programName() + ":stub#3");
}

TEST_F(CaptureTap, AChannelOpenedAgainAfterACloseOutsideTheLibraryIsANewOne) {
    StubPeer peer(firmware);
    const std::string file = path("reopened.pcapng");
    ASSERT_EQ(IccSetCapture(file.c_str()), IccLibSuccess);
    for (int i = 0; i < 2; ++i) {
        HANDLE h = INVALID_HANDLE_VALUE;
        ASSERT_EQ(HeciChannelOpenStub(&h), IccLibSuccess);
        EXPECT_EQ(getProfile(1, h).status, IccLibSuccess);
        icc::sys::calls().CloseHandle(h);  // as a host may, past the library
        ASSERT_TRUE(peer.waitForRequests(static_cast<size_t>(i + 1)));
    }
    IccSetCapture(nullptr);
    pc::Capture c = readCapture(readFile(file));
    // The tap did not see the close, and the second open may return the same handle value, so the
    // open itself has to start a new interface. Otherwise both sessions would run together under
    // one.
    EXPECT_EQ(c.interfaces.size(), 2u);
    ASSERT_EQ(c.packets.size(), 4u);
    EXPECT_EQ(c.packets[3].iface, 1u);
}

TEST_F(CaptureTap, ANewPathStartsANewCaptureAndTheOldOneStaysWhole) {
    StubPeer peer(firmware);
    const std::string first = path("first.pcapng"), second = path("second.pcapng");
    ASSERT_EQ(IccSetCapture(first.c_str()), IccLibSuccess);
    HANDLE h = INVALID_HANDLE_VALUE;
    ASSERT_EQ(HeciChannelOpenStub(&h), IccLibSuccess);
    EXPECT_EQ(getProfile(1, h).status, IccLibSuccess);
    // The switch happens while the channel is open. A pcapng packet refers to its interface by an
    // index within its own section, so the second file has to describe the channel again before
    // that channel's next packet.
    ASSERT_EQ(IccSetCapture(second.c_str()), IccLibSuccess);
    EXPECT_EQ(getProfile(1, h).status, IccLibSuccess);
    EXPECT_EQ(getProfile(1, h).status, IccLibSuccess);
    EXPECT_EQ(HeciChannelClose(h), IccLibSuccess);
    IccSetCapture(nullptr);
    pc::Capture a = readCapture(readFile(first)), b = readCapture(readFile(second));
    // One exchange before the switch and two after it, at two packets each. The first file is read
    // only at the end, so it has to have been complete when the second began.
    EXPECT_EQ(a.packets.size(), 2u);
    EXPECT_EQ(b.interfaces.size(), 1u) << "the channel described again in the new capture";
    EXPECT_EQ(b.packets.size(), 4u);
}

// Several threads, each on a channel of its own, with the tap on: every
// block is whole, and each interface's packets are its own thread's, in turn.
TEST_F(CaptureTap, SeveralThreadsOnSeveralChannelsKeepEachBlockWhole) {
    constexpr int kThreads = 4, kRounds = 150;
    std::vector<std::unique_ptr<FakeDevice>> devices;
    std::vector<HANDLE> handles;
    for (int i = 0; i < kThreads; ++i) {
        // This device answers with the request itself, so a thread can tell from the bytes alone
        // whether it received its own response or another thread's.
        devices.push_back(std::make_unique<FakeDevice>(
            [](const Bytes& r) { return answer(r); }, "tapthreads" + std::to_string(i)));
        HANDLE h = devices.back()->open(true);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        handles.push_back(h);
    }
    const std::string file = path("threads.pcapng");
    ASSERT_EQ(IccSetCapture(file.c_str()), IccLibSuccess);
    // One element per thread, written by that thread alone and read after the join, so no lock is
    // needed. A mismatch is counted here and asserted later on the main thread.
    std::vector<int> failures(kThreads, 0);
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int round = 0; round < kRounds; ++round) {
                    // The body is 8 to 47 bytes long, so requests run from 28 to 67 bytes: the
                    // padding varies from block to block and the response buffer of 128 is large
                    // enough. The first two words name the thread and the round.
                    Bytes body(8 + (round % 40));
                    putU32(body, 0, static_cast<uint32_t>(t));
                    putU32(body, 4, static_cast<uint32_t>(round));
                    Bytes request = iccMessage(IccCmdGetProfile, 0, body);
                    uint32_t reqSize = static_cast<uint32_t>(request.size());
                    uint8_t response[128];
                    uint32_t respSize = sizeof(response);
                    if (HeciSendAndReceive(0, handles[t], 5000, request.data(), &reqSize, response,
                                           &respSize) != IccLibSuccess ||
                        Bytes(response, response + respSize) != request)
                        ++failures[t];
                }
            });
        for (auto& t : threads) t.join();
    }
    IccSetCapture(nullptr);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0);
        EXPECT_EQ(HeciChannelClose(handles[t]), IccLibSuccess);
    }
    pc::Capture c = readCapture(readFile(file));
    ASSERT_EQ(c.interfaces.size(), static_cast<size_t>(kThreads));
    // 2 packets x 4 threads x 150 rounds = 1200. The count is even, which is what lets the loop
    // below take packets in pairs and read i + 1 without a further check.
    ASSERT_EQ(c.packets.size(), static_cast<size_t>(2 * kThreads * kRounds));
    std::vector<int> next(kThreads, 0);
    // Interfaces are numbered in the order the tap meets the channels, which depends on how the
    // threads are scheduled. The owner is therefore learned from an interface's first packet and
    // held against the later ones.
    std::vector<int> owner(kThreads, -1);  // interface -> thread
    // Stepping by two demands that a request and its response stand next to each other, even with
    // four threads capturing at once. An exchange written in two separate steps could have another
    // thread's packet in between.
    for (size_t i = 0; i < c.packets.size(); i += 2) {
        const pc::Packet& q = c.packets[i];
        const pc::Packet& r = c.packets[i + 1];
        ASSERT_EQ(q.iface, r.iface) << "a request and its response apart at packet " << i;
        ASSERT_EQ(q.data[1], pc::Request);
        ASSERT_EQ(r.data[1], pc::Response);
        const Bytes msg(q.data.begin() + pc::kPseudoHeaderSize, q.data.end());
        // The body starts at offset 20 of the message, so the thread's number is at 20 and the
        // round at 24, as the sending thread put them there.
        const int t = static_cast<int>(getU32(msg, 20));
        ASSERT_LT(t, kThreads);
        if (owner[q.iface] < 0) owner[q.iface] = t;
        EXPECT_EQ(owner[q.iface], t) << "interface " << q.iface << " carries two threads";
        // Rounds must count up from 0 without a gap within a thread, so a lost, repeated or
        // reordered exchange fails at the first packet that is out of turn.
        EXPECT_EQ(getU32(msg, 24), static_cast<uint32_t>(next[t]++)) << "thread " << t;
        EXPECT_EQ(Bytes(r.data.begin() + pc::kPseudoHeaderSize, r.data.end()), msg);
    }
}

// ---- Turning it on: ICCHECI_CAPTURE, read once at the first open --------------------

// The environment as the library sees it, through the seam.
std::string fakeEnvironment;
// Stands in for the real call through the seam and answers for ICCHECI_CAPTURE alone; other names
// go to the default call. An empty `fakeEnvironment` plays a variable that is not set.
DWORD ICC_WINAPI fakeGetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size) {
    if (std::string(name) != "ICCHECI_CAPTURE")
        return icc::sys::defaultCalls().GetEnvironmentVariableA(name, buffer, size);
    if (fakeEnvironment.empty()) {
        icc::sys::calls().SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    // Follows the Windows rule for a buffer that is too small: nothing is written and the size
    // needed, with the terminator, is returned. A value of 30 characters with size 30 returns 31;
    // with size 31 it is copied and 30 is returned.
    if (fakeEnvironment.size() >= size) return static_cast<DWORD>(fakeEnvironment.size() + 1);
    std::memcpy(buffer, fakeEnvironment.c_str(), fakeEnvironment.size() + 1);
    return static_cast<DWORD>(fakeEnvironment.size());
}

TEST_F(CaptureTap, TheEnvironmentIsReadOnceAtTheFirstOpen) {
    StubPeer peer(firmware);
    icc::sys::calls().GetEnvironmentVariableA = fakeGetEnvironmentVariableA;
    const std::string first = path("env.pcapng"), later = path("later.pcapng");
    fakeEnvironment = first;
    HANDLE h = INVALID_HANDLE_VALUE;
    ASSERT_EQ(HeciChannelOpenStub(&h), IccLibSuccess);
    EXPECT_TRUE(icc::capture::on());
    EXPECT_EQ(getProfile(1, h).status, IccLibSuccess);
    EXPECT_EQ(HeciChannelClose(h), IccLibSuccess);
    fakeEnvironment = later;  // not read again
    ASSERT_EQ(HeciChannelOpenStub(&h), IccLibSuccess);
    EXPECT_EQ(getProfile(1, h).status, IccLibSuccess);
    EXPECT_EQ(HeciChannelClose(h), IccLibSuccess);
    IccSetCapture(nullptr);
    EXPECT_FALSE(fs::exists(later));
    // One exchange from each of the two sessions, at two packets each. Closing the channel did not
    // end the capture, and the second open went on with it in spite of the changed variable.
    EXPECT_EQ(readCapture(readFile(first)).packets.size(), 4u);

    // Once the program has set the capture itself, the variable is not read.
    icc::capture::resetForTests();
    // Turning the capture off explicitly also counts as the program's own choice, so the next open
    // must leave the variable unread even though the tap was just reset.
    ASSERT_EQ(IccSetCapture(nullptr), IccLibSuccess);
    fakeEnvironment = later;
    ASSERT_EQ(HeciChannelOpenStub(&h), IccLibSuccess);
    EXPECT_FALSE(icc::capture::on());
    EXPECT_EQ(HeciChannelClose(h), IccLibSuccess);
    EXPECT_FALSE(fs::exists(later));
    // A global that the seam guard does not restore, so the test clears it for those that follow.
    fakeEnvironment.clear();
}

// ---- Paths that cannot take a capture ---------------------------------------------

struct BadPath {
    const char* name;
    // The path depends on the test's own folder, so it is made when the case runs. The entries are
    // lambdas without captures, which convert to this plain function pointer.
    std::string (*make)(const fs::path& dir);
    const char* line;  // what the trace line says after the quoted path
};

// The expected errors follow the platform: a missing directory is 0x3 on Windows but 0x2
// elsewhere. A new entry needs the exact text of the trace line, from the colon to the line break,
// because the test compares it whole.
const BadPath kBadPaths[] = {
    {"a directory", [](const fs::path& d) { return d.string(); },
     ": ERROR_ACCESS_DENIED (0x5); no capture\n"},
#if defined(_WIN32)
    {"a missing directory", [](const fs::path& d) { return (d / "missing" / "x.pcapng").string(); },
     ": ERROR_PATH_NOT_FOUND (0x3); no capture\n"},
    {"a pipe that no process serves",
     [](const fs::path&) { return std::string("\\\\.\\pipe\\iccheci-no-such-capture"); },
     ": ERROR_FILE_NOT_FOUND (0x2); no capture\n"},
#else
    {"a missing directory", [](const fs::path& d) { return (d / "missing" / "x.pcapng").string(); },
     ": ERROR_FILE_NOT_FOUND (0x2); no capture\n"},
    {"/dev/full", [](const fs::path&) { return std::string("/dev/full"); },
     ": ERROR_DISK_FULL (0x70); no capture\n"},
    {"a FIFO that no process reads",
     [](const fs::path& d) {
         // With no process at the reading end, an ordinary open for writing would wait for one.
         // The expected error requires the library to refuse the path instead of holding its
         // caller.
         const std::string p = (d / "fifo").string();
         ::mkfifo(p.c_str(), 0600);
         return p;
     },
     ": ERROR_PIPE_NOT_CONNECTED (0xE9); no capture\n"},
    {"a socket that no process serves",
     [](const fs::path& d) {
         // Binding creates the socket's file and closing leaves it behind, so the path exists but
         // a connection to it is refused.
         const std::string p = (d / "socket").string();
         int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::strncpy(addr.sun_path, p.c_str(), sizeof(addr.sun_path) - 1);
         ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
         ::close(fd);  // the socket file stays; nothing listens
         return p;
     },
     ": ERROR_FILE_NOT_FOUND (0x2); no capture\n"},
#endif
};

TEST_F(CaptureTap, APathThatCannotBeOpenedIsOneLineAndChangesNoCall) {
    StubPeer peer(firmware);
    HANDLE h = INVALID_HANDLE_VALUE;
    ASSERT_EQ(HeciChannelOpenStub(&h), IccLibSuccess);
    // The baseline, taken with no capture involved. Later calls in this test are compared with it
    // field by field, not just by status.
    const ProfileCall clean = getProfile(1, h);
    ASSERT_EQ(clean.status, IccLibSuccess);
    ASSERT_EQ(HeciChannelClose(h), IccLibSuccess);
    for (const BadPath& bad : kBadPaths) {
        SCOPED_TRACE(bad.name);
        const std::string p = bad.make(dir_);
        // Set by the program: refused at once.
        {
            // The channel is opened before the trace is collected, so that the comparison below
            // sees nothing but what follows the capture request.
            ASSERT_EQ(HeciChannelOpenStub(&h), IccLibSuccess);
            TraceCapture trace;
            EXPECT_EQ(IccSetCapture(p.c_str()), IccLibError);
            EXPECT_FALSE(icc::capture::on());
            EXPECT_EQ(getProfile(1, h), clean);
            // /dev/full opens without an error and refuses the first write, so its line says
            // "writing" where the others say "could not open". The case is picked out by the
            // DISK_FULL in its expected text.
            const std::string verb = std::string(bad.line).find("DISK_FULL") != std::string::npos
                                         ? "writing"
                                         : "could not open";
            EXPECT_EQ(trace.text(), "IccSetCapture: " + verb + " \"" + p + "\"" + bad.line);
            EXPECT_EQ(HeciChannelClose(h), IccLibSuccess);
        }
        // From the environment at the first open: the open goes on as if
        // nothing was asked.
        {
            // Without the reset the variable would not be read again, because the capture has just
            // been set by the program.
            icc::capture::resetForTests();
            icc::sys::calls().GetEnvironmentVariableA = fakeGetEnvironmentVariableA;
            fakeEnvironment = p;
            TraceCapture trace;
            ASSERT_EQ(HeciChannelOpenStub(&h), IccLibSuccess);
            EXPECT_FALSE(icc::capture::on());
            EXPECT_EQ(getProfile(1, h), clean);
            const std::string text = trace.text();
            // One line for the failure and none for the exchange after it: the path is not tried
            // again on later calls. The wording is left open here, but the path must appear in
            // quotes.
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
            EXPECT_NE(text.find("\"" + p + "\""), std::string::npos) << text;
            EXPECT_EQ(HeciChannelClose(h), IccLibSuccess);
            fakeEnvironment.clear();
            icc::sys::calls().GetEnvironmentVariableA =
                icc::sys::defaultCalls().GetEnvironmentVariableA;
        }
    }
}

// A sink that, given the capture's failure line at the first open, uses the
// library itself: the line comes once the tap holds nothing.
std::atomic<int> nestedCalls{0};
// The library calls this from inside the outer open. Opening a channel and setting the capture
// from here would hang if the tap still held its lock while it reported the failure.
void ICC_CDECL nestingSink(void*, const char* text, uint32_t length) {
    // Reacts to the capture's own lines and ignores the rest, so trace output from the nested
    // calls does not start another round of them.
    if (std::string(text, length).rfind("IccSetCapture: ", 0) != 0) return;
    HANDLE h = INVALID_HANDLE_VALUE;
    if (HeciChannelOpenStub(&h) == IccLibSuccess) {
        if (getProfile(1, h).status == IccLibSuccess) ++nestedCalls;
        HeciChannelClose(h);
    }
    IccSetCapture(nullptr);
}

TEST_F(CaptureTap, ASinkMayCallTheLibraryFromTheFailureLine) {
    StubPeer peer(firmware);
    icc::sys::calls().GetEnvironmentVariableA = fakeGetEnvironmentVariableA;
    fakeEnvironment = dir_.string();  // a directory: the first open's line
    nestedCalls = 0;
    IccSetTraceSink(nestingSink, nullptr);
    HANDLE h = INVALID_HANDLE_VALUE;
    EXPECT_EQ(HeciChannelOpenStub(&h), IccLibSuccess);
    IccSetTraceSink(nullptr, nullptr);
    // Exactly one: the failure was reported once, and the nested open neither read the variable
    // again nor reported it again, which would have called the sink a second time.
    EXPECT_EQ(nestedCalls.load(), 1);
    if (h != INVALID_HANDLE_VALUE) {
        EXPECT_EQ(HeciChannelClose(h), IccLibSuccess);
    }
    fakeEnvironment.clear();
}

TEST_F(CaptureTap, APathTooLongIsRefusedWithoutReadingPastIt) {
    // The terminator is at index 1024, one byte past the longest path accepted, so the library has
    // to recognise the length without finding an end within its limit.
    std::string p(1024, 'a');
    TraceCapture trace;
    EXPECT_EQ(IccSetCapture(p.c_str()), IccLibError);
    EXPECT_EQ(trace.text(), "IccSetCapture: the path is longer than 1023 bytes; no capture\n");
    EXPECT_EQ(IccSetCapture(""), IccLibSuccess);
    EXPECT_FALSE(icc::capture::on());
}

// ---- Readers that go away or do not keep up ------------------------------------------

#if !defined(_WIN32)
// Runs exchanges against a capture whose reader misbehaves: every call keeps
// its result and the thread its last error, and the tap goes off with one
// line.
void expectCallsUnchanged(HANDLE h, const ProfileCall& clean, const std::string& capturePath,
                          const std::function<void(int round)>& reader, const char* expected) {
    // Collecting starts after the caller has opened the channel and taken the baseline, so the
    // text compared at the end is the tap's single line and nothing else.
    TraceCapture trace;
    for (int round = 0; round < 200; ++round) {
        reader(round);
        // A marker value that the capture's own failed write would overwrite. Finding it again
        // after the call shows that the tap puts the thread's last error back.
        icc::sys::calls().SetLastError(0x1234);
        ProfileCall c = getProfile(1, h);
        EXPECT_EQ(icc::sys::calls().GetLastError(), 0x1234u);
        ASSERT_EQ(c, clean) << "round " << round;
    }
    EXPECT_FALSE(icc::capture::on());
    // The whole text is compared, so the rounds that run after the tap has gone off must not add a
    // line of their own.
    EXPECT_EQ(trace.text(), "IccSetCapture: writing \"" + capturePath + "\": " + expected);
}

TEST_F(CaptureTap, AFifoWhoseReaderGoesAway) {
    StubPeer peer(firmware);
    const std::string fifo = path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opened first and without blocking: a nonblocking open for reading returns at once even with
    // no writer, and the capture needs a reader to be there when it opens the path.
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(IccSetCapture(fifo.c_str()), IccLibSuccess);
    HANDLE h = INVALID_HANDLE_VALUE;
    ASSERT_EQ(HeciChannelOpenStub(&h), IccLibSuccess);
    expectCallsUnchanged(h, getProfile(1, h), fifo,
                         [&](int round) {
                             // The pipe is drained before each exchange while the reader is open,
                             // so the tap cannot fail for want of room. The read returns -1 once
                             // the pipe is empty, which ends the loop.
                             uint8_t buf[65536];
                             while (reader >= 0 && ::read(reader, buf, sizeof(buf)) > 0) {
                             }
                             // Rounds 0 to 4 are captured normally. From round 5 on the pipe has
                             // no reader, so the tap's next write fails. Setting `reader` to -1
                             // keeps the drain loop off the closed descriptor.
                             if (round == 5) {
                                 ::close(reader);  // SIGPIPE would end the test here
                                 reader = -1;
                             }
                         },
                         "ERROR_NO_DATA (0xE8); the capture is off\n");
    EXPECT_EQ(HeciChannelClose(h), IccLibSuccess);
}

TEST_F(CaptureTap, AFifoWhoseReaderDoesNotKeepUp) {
    StubPeer peer(firmware);
    const std::string fifo = path("slow");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ::fcntl(reader, F_SETPIPE_SZ, 4096);  // full after a few exchanges
    ASSERT_EQ(IccSetCapture(fifo.c_str()), IccLibSuccess);
    HANDLE h = INVALID_HANDLE_VALUE;
    ASSERT_EQ(HeciChannelOpenStub(&h), IccLibSuccess);
    // An exchange takes at least 108 bytes: two packet blocks with 32 bytes of framing each, plus
    // messages of 20 and 24 bytes. A pipe of 4096 bytes that nobody reads is therefore full within
    // 40 exchanges, well inside the 200 rounds.
    expectCallsUnchanged(h, getProfile(1, h), fifo, [](int) {},
                         "ERROR_PIPE_BUSY (0xE7) (the reader does not keep up: the write would "
                         "block); the capture is off\n");
    EXPECT_EQ(HeciChannelClose(h), IccLibSuccess);
    // What the reader got is whole blocks: the blocks that did not fit were
    // not begun.
    Bytes got;
    uint8_t buf[65536];
    // Ends at 0, when the writer has closed, as well as at -1, when the nonblocking pipe is merely
    // empty.
    for (ssize_t n; (n = ::read(reader, buf, sizeof(buf))) > 0;)
        got.insert(got.end(), buf, buf + n);
    ::close(reader);
    // Parsing is the real check here: readCapture fails the test on bytes it cannot read as a
    // capture, as a block cut off at the end would be.
    EXPECT_FALSE(readCapture(got).packets.empty());
}

TEST_F(CaptureTap, ASocketTakesOneWriteAsOnePacketUntilItsReaderGoes) {
    StubPeer peer(firmware);
    const std::string sock = path("tap.sock");
    // A SEQPACKET socket keeps the bounds between writes, which lets the test count the tap's
    // writes by the packets it receives.
    int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(IccSetCapture(sock.c_str()), IccLibSuccess);
    // The connection waits in the listener's queue, so IccSetCapture can return before this accept
    // and one thread can play both ends.
    int conn = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    HANDLE h = INVALID_HANDLE_VALUE;
    ASSERT_EQ(HeciChannelOpenStub(&h), IccLibSuccess);
    ASSERT_EQ(getProfile(1, h).status, IccLibSuccess);
    ASSERT_EQ(getProfile(1, h).status, IccLibSuccess);
    // The section header, then one packet per exchange: the first with the
    // channel's description.
    std::vector<size_t> sizes;
    Bytes all;
    // Has to be larger than any packet expected here, because what does not fit in the buffer of
    // one receive is discarded on such a socket.
    uint8_t buf[200000];
    for (int i = 0; i < 3; ++i) {
        pollfd p{conn, POLLIN, 0};
        // A packet that does not come fails the test after five seconds; a bare receive would wait
        // for it without end.
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
        ssize_t n = ::recv(conn, buf, sizeof(buf), 0);
        ASSERT_GT(n, 0);
        sizes.push_back(static_cast<size_t>(n));
        all.insert(all.end(), buf, buf + n);
    }
    pc::Capture c = readCapture(all);
    EXPECT_EQ(c.interfaces.size(), 1u);
    EXPECT_EQ(c.packets.size(), 4u);
    EXPECT_GT(sizes[1], sizes[2]) << "the first exchange's packet holds the interface too";
    const ProfileCall clean = getProfile(1, h);
    // Gone with that exchange unread: the connection is reset.
    ::close(conn);
    expectCallsUnchanged(h, clean, sock, [](int) {},
                         "ERROR_BROKEN_PIPE (0x6D); the capture is off\n");
    EXPECT_EQ(HeciChannelClose(h), IccLibSuccess);
    ::close(listener);
}
#else
// A named pipe server that reads every message into `got`, until told to
// stop reading or to go away.
class PipeReader {
public:
    explicit PipeReader(const std::string& name) : name_(name) {
        // The pipe is made in the constructor, so it exists before a test names it to
        // IccSetCapture. Overlapped mode lets a wait for data be broken off by the stop event, and
        // message mode keeps one write as one message.
        pipe_ = ::CreateNamedPipeA(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096,
                                   4096, 0, nullptr);
        // Manual reset, so that once set it stays set for whichever wait or check in run() comes
        // next.
        stop_ = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
        thread_ = std::thread([this] { run(); });
    }
    ~PipeReader() { goAway(); }
    bool ok() const { return pipe_ != INVALID_HANDLE_VALUE; }
    // Takes effect between reads. A read that is already waiting still takes one more message
    // before the thread begins to idle, with its end of the pipe left open.
    void pause() { paused_ = true; }
    // Signals, joins and only then closes the handles, because the thread uses them until it
    // returns. The joinable check makes a second call do nothing, so a test may call this before
    // the destructor does.
    void goAway() {
        if (!thread_.joinable()) return;
        ::SetEvent(stop_);
        thread_.join();
        ::CloseHandle(pipe_);
        ::CloseHandle(stop_);
    }
    size_t messages() const { return messages_; }

private:
    void run() {
        OVERLAPPED o{};
        o.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
        HANDLE both[2] = {o.hEvent, stop_};
        // A client that connected before this call makes it fail with ERROR_PIPE_CONNECTED, which
        // skips the wait and goes straight on to reading. A pending connect is given ten seconds
        // or until the stop event.
        if (!::ConnectNamedPipe(pipe_, &o) && ::GetLastError() == ERROR_IO_PENDING)
            if (::WaitForMultipleObjects(2, both, FALSE, 10000) != WAIT_OBJECT_0) return;
        std::vector<uint8_t> buf(1 << 18);
        while (::WaitForSingleObject(stop_, 0) != WAIT_OBJECT_0) {
            if (paused_) {
                ::Sleep(5);
                continue;
            }
            ::ResetEvent(o.hEvent);
            DWORD n = 0;
            if (!::ReadFile(pipe_, buf.data(), static_cast<DWORD>(buf.size()), &n, &o)) {
                if (::GetLastError() != ERROR_IO_PENDING) break;
                // The read's event comes first in the array, so when both are set the finished
                // read is counted before the stop is noticed at the top of the loop.
                if (::WaitForMultipleObjects(2, both, FALSE, INFINITE) != WAIT_OBJECT_0) {
                    ::CancelIoEx(pipe_, &o);
                    ::GetOverlappedResult(pipe_, &o, &n, TRUE);
                    // The read has been cancelled and waited for by now. It writes to `o` and
                    // `buf`, which are local to this function, so leaving earlier would let it
                    // write to memory that is gone.
                    break;
                }
                if (!::GetOverlappedResult(pipe_, &o, &n, FALSE)) break;
            }
            ++messages_;
        }
        ::CloseHandle(o.hEvent);
    }
    std::string name_;
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    HANDLE stop_ = nullptr;
    std::atomic<bool> paused_{false};
    std::atomic<size_t> messages_{0};
    std::thread thread_;
};

std::string pipeName(const char* what) {
    // The process id keeps two test programs running at the same time from meeting on one pipe
    // name.
    return "\\\\.\\pipe\\iccheci-capture-" + std::string(what) + "-" +
           std::to_string(::GetCurrentProcessId());
}

// The Windows form of the check compares the results and the single trace line, but not the
// thread's last error.
void expectCallsUnchanged(HANDLE h, const ProfileCall& clean, const std::string& capturePath,
                          const std::function<void(int round)>& reader, const char* expected) {
    TraceCapture trace;
    for (int round = 0; round < 200; ++round) {
        reader(round);
        ProfileCall c = getProfile(1, h);
        ASSERT_EQ(c, clean) << "round " << round;
    }
    EXPECT_FALSE(icc::capture::on());
    EXPECT_EQ(trace.text(), "IccSetCapture: writing \"" + capturePath + "\": " + expected);
}

TEST_F(CaptureTap, ANamedPipeTakesOneMessagePerWriteUntilItsReaderGoes) {
    StubPeer peer(firmware);
    const std::string name = pipeName("gone");
    PipeReader reader(name);
    ASSERT_TRUE(reader.ok());
    ASSERT_EQ(IccSetCapture(name.c_str()), IccLibSuccess);
    HANDLE h = INVALID_HANDLE_VALUE;
    ASSERT_EQ(HeciChannelOpenStub(&h), IccLibSuccess);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(getProfile(1, h).status, IccLibSuccess);
    EXPECT_TRUE(icc::capture::on());
    // Reading happens on the reader's thread, so the count may lag behind the calls. Up to 500
    // waits of 10 ms give it five seconds to reach six: the section header and five exchanges.
    for (int i = 0; i < 500 && reader.messages() < 6; ++i) ::Sleep(10);
    EXPECT_EQ(reader.messages(), 6u) << "the section header and one message per exchange";
    const ProfileCall clean = getProfile(1, h);
    reader.goAway();
    expectCallsUnchanged(h, clean, name, [](int) {}, "ERROR_NO_DATA (0xE8); the capture is off\n");
    EXPECT_EQ(HeciChannelClose(h), IccLibSuccess);
}

TEST_F(CaptureTap, ANamedPipeWhoseReaderDoesNotKeepUp) {
    StubPeer peer(firmware);
    const std::string name = pipeName("slow");
    PipeReader reader(name);
    ASSERT_TRUE(reader.ok());
    ASSERT_EQ(IccSetCapture(name.c_str()), IccLibSuccess);
    HANDLE h = INVALID_HANDLE_VALUE;
    ASSERT_EQ(HeciChannelOpenStub(&h), IccLibSuccess);
    // Taken while the reader still reads, so the baseline comes from a call whose capture went
    // through.
    const ProfileCall clean = getProfile(1, h);
    // The reader stays connected but stops taking messages, so the writes run into a full pipe and
    // end with a timeout, not with the error of a reader that has gone.
    reader.pause();
    expectCallsUnchanged(h, clean, name, [](int) {},
                         "WAIT_TIMEOUT (0x102) (the reader does not keep up: the write would "
                         "block); the capture is off\n");
    EXPECT_EQ(HeciChannelClose(h), IccLibSuccess);
}
#endif

}  // namespace
