// End to end, the captures on every system the tools build for (Windows
// under Wine included): icctool --pcap and iccsim --pcap write pcapng that
// the tools' own reader takes back exchange by exchange, and iccsim
// --replay answers from such a capture as it does from JSON lines. The
// decoding by Wireshark itself is tests/capture (Linux).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "pcapng.h"

using namespace e2e;
namespace pc = icctools::pcapng;

namespace {

std::vector<uint8_t> hexBytes(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The capture's exchanges; a test failure when it does not read.
std::vector<pc::Exchange> readBack(const std::string& bytes, pc::Capture* capture) {
    std::string why;
    std::vector<pc::Exchange> list;
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    EXPECT_TRUE(pc::readCapture(data, bytes.size(), capture, &why) &&
                pc::exchangesOf(*capture, &list, &why))
        << why;
    return list;
}

class Captures : public ::testing::TestWithParam<Channel> {};

const std::vector<std::vector<std::string>> kSession = {
    {"get-profile"},
    {"set-profile", "9"},                                  // refused
    {"set-clock-enables", "0x0f", "0", "--no-response"},  // no answer awaited
    {"get-debug-data"},                                    // a wrong echo: a library failure
    {"end-of-post"},
};

TEST_P(Captures, BothToolsCaptureAndReplayReadsTheCapture) {
    const bool device = GetParam().device;
    SimFixture rec(device);
    std::string why;
    ASSERT_TRUE(rec.startSim({"--pcap", rec.ws.file("sim.pcapng"), "--fault",
                              "get-debug-data:echo"},
                             &why))
        << why;
    std::vector<std::string> outputs;
    for (size_t i = 0; i < kSession.size(); ++i) {
        std::vector<std::string> a{"--json", "--record", rec.ws.file("session.jsonl"), "--pcap",
                                   rec.ws.file("tool" + std::to_string(i) + ".pcapng")};
        a.insert(a.end(), kSession[i].begin(), kSession[i].end());
        outputs.push_back(rec.tool(a).out);
    }
    rec.stopSim();
    const auto records = jsonLines(rec.ws.read("session.jsonl"));
    ASSERT_EQ(records.size(), kSession.size());

    // icctool: one capture per run, each the exchange its record line holds.
    for (size_t i = 0; i < kSession.size(); ++i) {
        SCOPED_TRACE(joined(kSession[i]));
        pc::Capture capture;
        auto list = readBack(rec.ws.read("tool" + std::to_string(i) + ".pcapng"), &capture);
        ASSERT_EQ(list.size(), 1u);
        ASSERT_EQ(capture.interfaces.size(), 1u);
        EXPECT_EQ(capture.interfaces[0].linkType, pc::kLinkTypeUser0);
        EXPECT_EQ(capture.interfaces[0].name, device ? "icctool:device" : "icctool:stub");
        EXPECT_EQ(capture.userAppl.rfind("icctool ", 0), 0u) << capture.userAppl;
        const auto& x = list[0];
        const auto& r = records[i];
        EXPECT_EQ(x.channel, device ? pc::Device : pc::Stub);
        EXPECT_EQ(x.command, kSession[i][0]);
        EXPECT_EQ(x.request, hexBytes(r["request"].get<std::string>()));
        EXPECT_EQ(x.answered, !r["response"].is_null());
        if (x.answered) {
            EXPECT_EQ(x.response, hexBytes(r["response"].get<std::string>()));
        }
        EXPECT_EQ(x.libStatus, r["status"].get<uint32_t>());
    }
    EXPECT_EQ(records[3]["status"], 0x20000003u);  // the wrong echo, as the library saw it

    // iccsim: the whole session in one capture, on the channel it served.
    pc::Capture served;
    auto list = readBack(rec.ws.read("sim.pcapng"), &served);
    ASSERT_EQ(list.size(), kSession.size()) << rec.simLog();
    EXPECT_EQ(served.userAppl.rfind("iccsim ", 0), 0u) << served.userAppl;
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].request, hexBytes(records[i]["request"].get<std::string>()));
        EXPECT_EQ(list[i].channel, device ? pc::Device : pc::Stub);
        EXPECT_EQ(served.interfaces[served.packets[0].iface].name,
                  device ? "iccsim:device" : "iccsim:stub");
    }
    EXPECT_FALSE(list[2].answered);  // the no-response flag

    // Replay from iccsim's own capture: the same results as the first runs.
    SimFixture play(device);
    play.ws.write("sim.pcapng", rec.ws.read("sim.pcapng"));
    ASSERT_TRUE(play.startSim({"--replay", play.ws.file("sim.pcapng")}, &why)) << why;
    for (size_t i = 0; i < kSession.size(); ++i) {
        std::vector<std::string> a{"--json"};
        a.insert(a.end(), kSession[i].begin(), kSession[i].end());
        EXPECT_EQ(play.tool(a).out, outputs[i]) << joined(kSession[i]) << "\n" << play.simLog();
    }
    EXPECT_EQ(play.simLog().find("request differs"), std::string::npos) << play.simLog();
    EXPECT_NE(play.simLog().find("(packet 1, get-profile)"), std::string::npos) << play.simLog();
}

INSTANTIATE_TEST_SUITE_P(Channels, Captures, ::testing::ValuesIn(everyChannel()), channelName);

// convert, both ways, on every system: back to the same record lines.
TEST(Convert, RecordToCaptureAndBack) {
    SimFixture fx;
    std::string why;
    ASSERT_TRUE(fx.startSim({}, &why)) << why;
    for (const char* cmd : {"get-profile", "get-clock-capabilities"})
        fx.tool({"--record", fx.ws.file("a.jsonl"), cmd});
    fx.stopSim();
    Proc to = fx.tool({"convert", fx.ws.file("a.jsonl"), fx.ws.file("a.pcapng")});
    EXPECT_EQ(to.exitCode, 0) << to.err;
    Proc back = fx.tool({"convert", fx.ws.file("a.pcapng"), fx.ws.file("b.jsonl")});
    EXPECT_EQ(back.exitCode, 0) << back.err;
    EXPECT_EQ(fx.ws.read("b.jsonl"), fx.ws.read("a.jsonl"));
    // Something that is neither: exit 2, one line, nothing written.
    fx.ws.write("junk", "\x0a\x0d\x0d\x0a junk");
    Proc bad = fx.tool({"convert", fx.ws.file("junk"), fx.ws.file("c.jsonl")});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_NE(bad.err.find("icctool: error: convert: "), std::string::npos) << bad.err;
    EXPECT_EQ(fx.ws.read("c.jsonl"), "");
}

}  // namespace
