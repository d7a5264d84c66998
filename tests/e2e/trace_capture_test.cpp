// icctool's reading of the library's trace: which texts a -v level shows,
// and which dumps are the request and the response of an exchange.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "session.h"

using namespace icctool;

namespace {

const std::string kRequest =
    "Func: HeciSendAndReceiveWin() is going to send [4] bytes of request:\n\n01 02 03 04 \n\n";
const std::string kResponse =
    "Func: HeciSendAndReceiveWin() received [2] bytes of response:\n\naa bb \n\n";
const std::string kStale =
    "Func: HeciSendAndReceiveWin() discarded [3] bytes of a stale message:\n\n0e 0f 10 \n\n";
const std::string kStep = "[HeciSendAndReceiveWin] Sending message[HeciSendAndReceiveWin] \n";
const std::string kValue = "[HeciSendAndReceiveWin] Received bytes [0x2]\n";
const std::string kAlways = "HeciSendAndReceive invalid response len error\n";

// What a capture that shows `level` writes for texts given one by one; the
// lines it keeps for the result's message in *always.
std::string shown(int level, const std::vector<std::string>& texts, std::string* always = nullptr) {
    FILE* f = std::tmpfile();
    TraceCapture capture;
    capture.show(level, f, nullptr);
    for (const auto& t : texts)
        TraceCapture::take(&capture, t.data(), static_cast<uint32_t>(t.size()));
    if (always != nullptr) *always = capture.alwaysText();
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

TEST(TraceCapture, EachLevelShowsWhatTheLibraryWouldPrintAtIt) {
    const std::vector<std::string> texts = {kStale, kRequest, kStep, kValue, kResponse, kAlways,
                                            "Failed to fetch message response\n"};
    // Level 0 shows nothing: the lines the library prints at every level are
    // told in the result's message, one after another.
    std::string always;
    EXPECT_EQ(shown(0, texts, &always), "");
    EXPECT_EQ(always,
              "HeciSendAndReceive invalid response len error; Failed to fetch message response");
    const std::string kLast = kAlways + "Failed to fetch message response\n";
    EXPECT_EQ(shown(1, texts), kStale + kRequest + kResponse + kLast);
    EXPECT_EQ(shown(2, texts), kStale + kRequest + kStep + kValue + kResponse + kLast);
}

TEST(TraceCapture, ADumpInSeveralPiecesIsOneDump) {
    // 3000 bytes: more than one buffer of the library's output.
    std::string hex;
    for (int i = 0; i < 3000; ++i) hex += "5b ";  // '[' as a byte, to tempt a wrong reading
    const std::string dump = "Func: HeciSendAndReceiveStub() received [3000] bytes of response:\n\n" +
                             hex + "\n\n";
    std::vector<std::string> texts = {dump.substr(0, 8192), dump.substr(8192, 700),
                                      dump.substr(8892), kStep, kAlways};
    EXPECT_EQ(shown(1, texts), dump + kAlways);
    std::string always;
    EXPECT_EQ(shown(0, texts, &always), "");
    EXPECT_EQ(always, "HeciSendAndReceive invalid response len error");
    EXPECT_EQ(shown(2, texts), dump + kStep + kAlways);
}

TEST(ParseDumps, TheExchangesBytesAndNothingElse) {
    struct Case {
        const char* what;
        std::string trace;
        bool request;
        std::vector<uint8_t> req;
        bool response;
        std::vector<uint8_t> resp;
    };
    const std::vector<Case> cases = {
        {"request and response", kRequest + kStep + kValue + kResponse, true, {1, 2, 3, 4}, true,
         {0xaa, 0xbb}},
        {"a stale message is not the response", kStale + kRequest + kResponse, true,
         {1, 2, 3, 4}, true, {0xaa, 0xbb}},
        {"no response after a failed write", kRequest + kAlways, true, {1, 2, 3, 4}, false, {}},
        {"a response before any request is not one", kResponse + kRequest, true, {1, 2, 3, 4},
         false, {}},
        {"a dump cut short counts for nothing",
         "Func: HeciSendAndReceiveStub() is going to send [4] bytes of request:\n\n01 02 ", false,
         {}, false, {}},
        {"an empty response", kRequest +
                                  "Func: HeciSendAndReceiveStub() received [0] bytes of response:\n\n\n\n",
         true, {1, 2, 3, 4}, true, {}},
        {"no dumps", kStep + kAlways, false, {}, false, {}},
    };
    for (const Case& c : cases) {
        ExchangeBytes x = parseDumps(c.trace);
        EXPECT_EQ(x.haveRequest, c.request) << c.what;
        EXPECT_EQ(x.request, c.req) << c.what;
        EXPECT_EQ(x.haveResponse, c.response) << c.what;
        EXPECT_EQ(x.response, c.resp) << c.what;
    }
}

}  // namespace
