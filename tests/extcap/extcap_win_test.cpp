// iccheci-extcap.exe under Wine, run the way Wireshark runs it on Windows:
// its answers to Wireshark's questions, a capture of a C host through
// iccheci-run on a named pipe that the test serves in Wireshark's place (read
// back with the tools' pcapng reader), and the program ended with the extcap
// when Wireshark terminates it.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "pcapng.h"
#include "peer.h"

using namespace icctest;
namespace pc = icctools::pcapng;

namespace {

// Every wait: far longer than anything takes under Wine on a loaded machine.
constexpr DWORD kLongMs = 120000;

std::string besideMe(const std::string& name) {
    char self[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, self, sizeof(self));
    std::string dir(self, n);
    return dir.substr(0, dir.find_last_of("\\/") + 1) + name;
}

struct Extcap {
    HANDLE process = nullptr;
    HANDLE out = nullptr;  // the read end of its standard output
};

// Starts the extcap with the arguments given (already quoted), its standard
// output on a pipe.
Extcap start(const std::string& args) {
    Extcap r;
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE write = nullptr;
    if (!CreatePipe(&r.out, &write, &inherit, 0)) return r;
    SetHandleInformation(r.out, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = write;
    si.hStdError = write;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    std::string line = "\"" + besideMe("iccheci-extcap.exe") + "\" " + args;
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back('\0');
    PROCESS_INFORMATION pi{};
    // A start refused for a reason that passes on a loaded machine is tried
    // again, as the end-to-end harness does.
    for (int attempt = 1, waitMs = 200;; ++attempt, waitMs = waitMs < 1000 ? waitMs * 2 : 2000) {
        if (CreateProcessA(nullptr, buf.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                           &pi)) {
            CloseHandle(pi.hThread);
            r.process = pi.hProcess;
            break;
        }
        const DWORD error = GetLastError();
        if (!e2e::transientStartError(error) || attempt == e2e::kStartAttempts) {
            ADD_FAILURE() << "cannot start " << line << ": CreateProcess failed, Win32 error "
                          << error << " (" << attempt << " attempts)";
            break;
        }
        Sleep(waitMs);
    }
    CloseHandle(write);
    return r;
}

// Everything it writes until it ends, and its exit code.
std::string finish(Extcap& r, DWORD* code) {
    std::string text;
    char chunk[4096];
    DWORD n = 0;
    while (ReadFile(r.out, chunk, sizeof(chunk), &n, nullptr) && n > 0) text.append(chunk, n);
    CloseHandle(r.out);
    *code = 0xFFFFFFFF;
    if (WaitForSingleObject(r.process, kLongMs) == WAIT_OBJECT_0)
        GetExitCodeProcess(r.process, code);
    CloseHandle(r.process);
    return text;
}

// Wireshark's end of a capture: a pipe it serves, read to its end.
class WiresharkPipe {
public:
    WiresharkPipe() {
        name_ = "\\\\.\\pipe\\wireshark_extcap_iccheci_test_" +
                std::to_string(GetCurrentProcessId()) + "_" + std::to_string(counter_++);
        pipe_ = CreateNamedPipeA(name_.c_str(), PIPE_ACCESS_INBOUND,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65536, 65536,
                                 0, nullptr);
        thread_ = std::thread([this] {
            if (!ConnectNamedPipe(pipe_, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED)
                return;
            std::vector<uint8_t> buf(65536);
            DWORD n = 0;
            while (ReadFile(pipe_, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr) &&
                   n > 0)
                bytes_.insert(bytes_.end(), buf.data(), buf.data() + n);
        });
    }
    ~WiresharkPipe() { closeNow(); }
    bool ok() const { return pipe_ != INVALID_HANDLE_VALUE; }
    const std::string& name() const { return name_; }
    // Waits for the writer to go and gives what it wrote.
    Bytes all() {
        if (thread_.joinable()) thread_.join();
        return bytes_;
    }
    void closeNow() {
        if (thread_.joinable()) {
            // Still waiting for a writer: one that connects and goes ends it.
            HANDLE h = CreateFileA(name_.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                   nullptr);
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
            thread_.join();
        }
        if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
        pipe_ = INVALID_HANDLE_VALUE;
    }

private:
    static inline int counter_ = 0;
    std::string name_;
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    std::thread thread_;
    Bytes bytes_;
};

// Answers as the firmware would, on \\.\pipe\heci, for the C host.
Reply firmware(const Bytes& r) {
    if (r.size() < 20) return answer(hex("00 8c 00 2a 00 00 00 00"));
    const uint32_t command = getU32(r, 4);
    if (command == IccCmdSetClockEnables && r.size() > 28 && r[28] == 1) return silence();
    if (command == IccCmdGetProfile) return answer(iccMessage(command, 0, hex("02 00 00 00")));
    if (command == IccCmdGetClockEnablesMask)
        return answer(iccMessage(command, 0, hex("0f 00 00 00 00 00 00 00")));
    if (command == IccCmdGetDebugData) return answer(iccMessage(command, 0, Bytes(16, 7)));
    return answer(iccMessage(command, 0));
}

TEST(ExtcapWindows, AnswersWiresharksQuestions) {
    DWORD code = 0;
    Extcap r = start("--extcap-interfaces --extcap-version=4.0");
    ASSERT_NE(r.process, nullptr);
    std::string out = finish(r, &code);
    EXPECT_EQ(code, 0u);
    EXPECT_NE(out.find("interface {value=iccheci-run}"), std::string::npos) << out;
    EXPECT_NE(out.find("interface {value=iccheci-sim}"), std::string::npos) << out;
    r = start("--extcap-interface iccheci-run --extcap-config");
    out = finish(r, &code);
    EXPECT_EQ(code, 0u);
    EXPECT_NE(out.find("{call=--command}"), std::string::npos) << out;
}

TEST(ExtcapWindows, CapturesAHostThroughIccheciRun) {
    StubPeer peer(firmware);
    WiresharkPipe ws;
    ASSERT_TRUE(ws.ok());
    Extcap r = start("--capture --extcap-interface iccheci-run --fifo " + ws.name() +
                  " --command \"\\\"" + besideMe("capture_host.exe") + "\\\" --rounds 2\"");
    ASSERT_NE(r.process, nullptr);
    DWORD code = 0;
    const std::string text = finish(r, &code);
    EXPECT_EQ(code, 0u) << text;
    const Bytes got = ws.all();
    pc::Capture c;
    std::string why;
    ASSERT_TRUE(pc::readCapture(got.data(), got.size(), &c, &why)) << why;
    EXPECT_EQ(c.userAppl.rfind("iccheci-extcap ", 0), 0u) << c.userAppl;
    ASSERT_EQ(c.interfaces.size(), 1u);
    EXPECT_EQ(c.interfaces[0].name, "capture_host.exe:stub#1");
    std::vector<pc::Exchange> xs;
    ASSERT_TRUE(pc::exchangesOf(c, &xs, &why)) << why;
    // Two rounds of six calls; the clock enables await no answer.
    ASSERT_EQ(xs.size(), 12u);
    const std::vector<Bytes> sent = peer.requests();
    ASSERT_EQ(sent.size(), 12u);
    int answered = 0;
    for (size_t i = 0; i < xs.size(); ++i) {
        EXPECT_EQ(xs[i].request, sent[i]) << i;
        answered += xs[i].answered ? 1 : 0;
    }
    EXPECT_EQ(answered, 10);
}

TEST(ExtcapWindows, TheProgramEndsWhenWiresharkEndsTheExtcap) {
    StubPeer peer(firmware);
    WiresharkPipe ws;
    ASSERT_TRUE(ws.ok());
    Extcap r = start("--capture --extcap-interface iccheci-run --fifo " + ws.name() +
                  " --command \"\\\"" + besideMe("capture_host.exe") +
                  "\\\" --forever --pause-ms 50\"");
    ASSERT_NE(r.process, nullptr);
    ASSERT_TRUE(peer.waitForRequests(12, static_cast<int>(kLongMs)));
    // As Wireshark stops an extcap on Windows: at once, with no signal.
    TerminateProcess(r.process, 1);
    DWORD code = 0;
    finish(r, &code);
    // The job object ended the program with it: no request comes after.
    Sleep(1000);
    const size_t after = peer.requestCount();
    Sleep(1500);
    EXPECT_EQ(peer.requestCount(), after) << "the program outlived the extcap";
    ws.closeNow();
}

// Wireshark's end gone ends a capture well; a write that fails for any other
// reason is a failure, named in one line. Wine gives the Linux /dev/full as
// Z:\dev\full, a file that every write finds full.
TEST(ExtcapWindows, ACaptureThatCannotBeWrittenFailsAndSaysWhy) {
    const std::string full = "Z:\\dev\\full";
    HANDLE probe = CreateFileA(full.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(probe, INVALID_HANDLE_VALUE) << "cannot open " << full << ": error "
                                           << GetLastError();
    CloseHandle(probe);
    DWORD code = 0;
    Extcap r = start("--capture --extcap-interface iccheci-run --fifo " + full +
                     " --command \"cmd /c exit\"");
    ASSERT_NE(r.process, nullptr);
    const std::string out = finish(r, &code);
    EXPECT_EQ(code, 1u) << out;
    EXPECT_EQ(out, "iccheci-extcap: cannot write to Wireshark's pipe \"Z:\\\\dev\\\\full\": "
                   "Disk full (112)\r\n");
}

TEST(ExtcapWindows, WatchesIccsimThroughIccheciSim) {
    WiresharkPipe ws;
    ASSERT_TRUE(ws.ok());
    Extcap r = start("--capture --extcap-interface iccheci-sim --fifo " + ws.name() +
                     " --iccsim \"" + besideMe("iccsim.exe") + "\"");
    ASSERT_NE(r.process, nullptr);
    // iccsim serves the stub pipe once it has opened its capture (until then
    // each try prints "Could not open pipe.", kept here).
    TraceCapture quiet;
    HANDLE h = INVALID_HANDLE_VALUE;
    const ULONGLONG deadline = GetTickCount64() + kLongMs;
    while (HeciChannelOpenStub(&h) != IccLibSuccess) {
        ASSERT_LT(GetTickCount64(), deadline) << "iccsim does not serve the stub pipe";
        Sleep(50);
    }
    uint8_t byte, profile, flag, nibble;
    uint32_t icc = 1;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(IccHeciGetProfileCmd(1, h, 5000, 0, 0, 0, 0, &byte, &profile, &flag, &nibble,
                                       &icc),
                  IccLibSuccess);
    HeciChannelClose(h);
    // Wireshark stops the capture: iccsim goes with the extcap.
    Sleep(500);
    TerminateProcess(r.process, 1);
    DWORD code = 0;
    finish(r, &code);
    const Bytes got = ws.all();
    pc::Capture c;
    std::string why;
    ASSERT_TRUE(pc::readCapture(got.data(), got.size(), &c, &why)) << why;
    std::vector<pc::Exchange> xs;
    ASSERT_TRUE(pc::exchangesOf(c, &xs, &why)) << why;
    EXPECT_EQ(xs.size(), 3u);
    EXPECT_EQ(c.interfaces.at(0).name, "iccsim:stub");
    // The stub pipe is free again: iccsim ended with the extcap.
    for (int i = 0; i < 100 && HeciChannelOpenStub(&h) == IccLibSuccess; ++i) {
        HeciChannelClose(h);
        Sleep(50);
    }
    EXPECT_NE(HeciChannelOpenStub(&h), IccLibSuccess);
}

}  // namespace
