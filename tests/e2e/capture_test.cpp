// End to end, the captures on every system the tools build for (Windows
// under Wine included): icctool --pcap and iccsim --pcap write pcapng that
// the tools' own reader takes back exchange by exchange, and iccsim
// --replay answers from such a capture as it does from JSON lines. The
// decoding by Wireshark itself is tests/capture (Linux).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fixture.h"
#include "pcapng.h"
#include "text.h"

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

// ---- What a capture may hold, converted to record lines and back ----------------

std::string asText(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

void appendOption(std::vector<uint8_t>& out, uint16_t code, const std::vector<uint8_t>& value) {
    out.push_back(static_cast<uint8_t>(code));
    out.push_back(static_cast<uint8_t>(code >> 8));
    out.push_back(static_cast<uint8_t>(value.size()));
    out.push_back(static_cast<uint8_t>(value.size() >> 8));
    out.insert(out.end(), value.begin(), value.end());
    while (out.size() % 4 != 0) out.push_back(0);
}

std::vector<uint8_t> block(uint32_t type, std::vector<uint8_t> body) {
    while (body.size() % 4 != 0) body.push_back(0);
    std::vector<uint8_t> out;
    icctools::appendU32(out, type);
    icctools::appendU32(out, static_cast<uint32_t>(12 + body.size()));
    out.insert(out.end(), body.begin(), body.end());
    icctools::appendU32(out, static_cast<uint32_t>(12 + body.size()));
    return out;
}

// An interface on LINKTYPE_USER0 with if_tsresol (when not 6) and
// if_tsoffset (when not 0).
std::vector<uint8_t> interfaceBlock(uint8_t tsresol = 6, int64_t tsoffset = 0) {
    std::vector<uint8_t> body = {147, 0, 0, 0, 0, 0, 0, 0};
    if (tsresol != 6) appendOption(body, 9, {tsresol});
    if (tsoffset != 0) {
        std::vector<uint8_t> v;
        icctools::appendU32(v, static_cast<uint32_t>(static_cast<uint64_t>(tsoffset)));
        icctools::appendU32(v, static_cast<uint32_t>(static_cast<uint64_t>(tsoffset) >> 32));
        appendOption(body, 14, v);
    }
    appendOption(body, 0, {});
    return block(1, body);
}

// A packet as the tools' writer would make it, but for a message of any
// size and a timestamp in the interface's own units.
std::vector<uint8_t> packetBlock(uint64_t ts, uint8_t direction, uint8_t flags,
                                 const std::vector<uint8_t>& message,
                                 const std::string& comment = std::string()) {
    std::vector<uint8_t> data = {1, direction, 0, flags, 0, 0, 0, 0, 0x10, 0, 0, 0};
    data.insert(data.end(), message.begin(), message.end());
    std::vector<uint8_t> body;
    icctools::appendU32(body, 0);
    icctools::appendU32(body, static_cast<uint32_t>(ts >> 32));
    icctools::appendU32(body, static_cast<uint32_t>(ts));
    icctools::appendU32(body, static_cast<uint32_t>(data.size()));
    icctools::appendU32(body, static_cast<uint32_t>(data.size()));
    body.insert(body.end(), data.begin(), data.end());
    while (body.size() % 4 != 0) body.push_back(0);
    if (!comment.empty()) {
        appendOption(body, 1, std::vector<uint8_t>(comment.begin(), comment.end()));
        appendOption(body, 0, {});
    }
    return block(6, body);
}

const std::vector<uint8_t> kGetProfile = {0, 0, 3, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const std::vector<uint8_t> kProfileAnswer = {0, 0, 3, 0, 4, 0, 0, 0, 0, 0, 0, 0, 4, 0,
                                             0, 0, 0, 0, 0, 0, 1, 1, 0, 0};

// A capture of one get-profile exchange (or of the request given), on an
// interface of the given time resolution and offset.
std::string captureOf(uint64_t ts, const std::string& comment = "icctool get-profile",
                      const std::vector<uint8_t>& request = kGetProfile, uint8_t tsresol = 6,
                      int64_t tsoffset = 0) {
    std::vector<uint8_t> out = pc::sectionHeader("test");
    for (const auto& b : {interfaceBlock(tsresol, tsoffset), packetBlock(ts, 0, 0, request, comment),
                          packetBlock(ts, 1, 0, kProfileAnswer)})
        out.insert(out.end(), b.begin(), b.end());
    return asText(out);
}

struct ConvertCase {
    const char* what;
    std::string capture;
    int exit;               // of the conversion to record lines
    std::string expect;     // exit 0: in the record line; else in the message
};

// A capture converts to record lines that convert back to the same
// exchanges, or it is refused with a message that names why: convert never
// writes a line it would refuse to read.
TEST(Convert, EveryCaptureConvertsBackOrIsRefused) {
    const uint64_t lastUs = 253402300799999999ull;  // 9999-12-31T23:59:59.999999Z
    const uint64_t newYear2026 = 1767225600;        // 2026-01-01T00:00:00Z, in seconds
    const std::vector<ConvertCase> cases = {
        {"an ordinary capture", captureOf(newYear2026 * 1000000 + 123456), 0,
         "\"time\":\"2026-01-01T00:00:00.123Z\""},
        {"the last microsecond of 9999", captureOf(lastUs), 0,
         "\"time\":\"9999-12-31T23:59:59.999Z\""},
        {"a microsecond later", captureOf(lastUs + 1), 2, "packet 1 has a time after 9999-12-31"},
        {"the largest timestamp", captureOf(UINT64_MAX), 2, "packet 1 has a time after 9999-12-31"},
        {"a time in seconds", captureOf(newYear2026, "icctool get-profile", kGetProfile, 0), 0,
         "\"time\":\"2026-01-01T00:00:00.000Z\""},
        // In seconds, 2^45 is past what microseconds since 1970 can count.
        {"a time in seconds beyond the microseconds",
         captureOf(1ull << 45, "icctool get-profile", kGetProfile, 0), 2,
         "packet 1 has a time before 1970 or past 2^64-1 microseconds"},
        {"a time in milliseconds", captureOf(newYear2026 * 1000 + 5, "icctool get-profile",
                                             kGetProfile, 3), 0,
         "\"time\":\"2026-01-01T00:00:00.005Z\""},
        {"if_tsoffset moves every time", captureOf(123000, "icctool get-profile", kGetProfile, 6,
                                                   static_cast<int64_t>(newYear2026)), 0,
         "\"time\":\"2026-01-01T00:00:00.123Z\""},
        {"an if_tsoffset before 1970", captureOf(0, "icctool get-profile", kGetProfile, 6, -1), 2,
         "packet 1 has a time before 1970"},
        {"a command name of 64 bytes", captureOf(0, "icctool " + std::string(64, 'c')), 0,
         "\"command\":\"" + std::string(64, 'c') + "\""},
        {"a command name of 65 bytes", captureOf(0, "icctool " + std::string(65, 'c')), 2,
         "packet 1 names a command of 65 bytes in its comment; a record line holds one of at "
         "most 64"},
        // The name ends at the first blank, a tab as well as a space.
        {"a tab after the command's name", captureOf(0, "icctool get-profile\tthen more"), 0,
         "\"command\":\"get-profile\""},
        {"a message of 65552 bytes", captureOf(0, "icctool raw", std::vector<uint8_t>(65552, 7)),
         0, "\"command\":\"raw\""},
        {"a message of 65553 bytes", captureOf(0, "icctool raw", std::vector<uint8_t>(65553, 7)),
         2, "packet 1 holds a message of 65553 bytes, more than the 65552 a record line holds"},
        {"a request of no bytes", captureOf(0, "icctool raw", {}), 2,
         "packet 1 is a request of no bytes"},
    };
    Workspace ws;
    for (const ConvertCase& c : cases) {
        SCOPED_TRACE(c.what);
        ws.write("in.pcapng", c.capture);
        ws.write("out.jsonl", "before\n");
        Proc r = runProgram(ws, programPath("icctool"),
                            {"convert", ws.file("in.pcapng"), ws.file("out.jsonl")});
        EXPECT_EQ(r.exitCode, c.exit) << r.err;
        if (c.exit != 0) {
            EXPECT_NE(r.err.find(c.expect), std::string::npos) << r.err;
            EXPECT_EQ(ws.read("out.jsonl"), "before\n");  // left as it was
            continue;
        }
        const std::string lines = ws.read("out.jsonl");
        EXPECT_NE(lines.find(c.expect), std::string::npos) << lines.substr(0, 300);
        // And back: the same exchange, and the same line once more.
        Proc back = runProgram(ws, programPath("icctool"),
                               {"convert", ws.file("out.jsonl"), ws.file("back.pcapng")});
        ASSERT_EQ(back.exitCode, 0) << back.err;
        Proc again = runProgram(ws, programPath("icctool"),
                                {"convert", ws.file("back.pcapng"), ws.file("again.jsonl")});
        ASSERT_EQ(again.exitCode, 0) << again.err;
        EXPECT_EQ(ws.read("again.jsonl"), lines);
        pc::Capture first, second;
        auto a = readBack(c.capture, &first);
        auto b = readBack(ws.read("back.pcapng"), &second);
        ASSERT_EQ(a.size(), 1u);
        ASSERT_EQ(b.size(), 1u);
        EXPECT_EQ(b[0].request, a[0].request);
        EXPECT_EQ(b[0].response, a[0].response);
        EXPECT_EQ(b[0].startUs / 1000, a[0].startUs / 1000);  // to the millisecond
    }
}

// The longest duration a capture holds, 2^32-1 us, is a record line's too.
TEST(Convert, TheLongestDurationConvertsBack) {
    std::vector<uint8_t> out = pc::sectionHeader("test");
    pc::PseudoHeader q, r;
    r.direction = pc::Response;
    r.durationUs = 0xFFFFFFFFu;
    for (const auto& b : {pc::interfaceDescription("stub", ""),
                          pc::packet(0, 0, q, kGetProfile.data(), kGetProfile.size(),
                                     "icctool get-profile"),
                          pc::packet(0, 0, r, kProfileAnswer.data(), kProfileAnswer.size(), "")})
        out.insert(out.end(), b.begin(), b.end());
    Workspace ws;
    ws.write("in.pcapng", asText(out));
    Proc to = runProgram(ws, programPath("icctool"),
                         {"convert", ws.file("in.pcapng"), ws.file("a.jsonl")});
    ASSERT_EQ(to.exitCode, 0) << to.err;
    EXPECT_NE(ws.read("a.jsonl").find("\"duration_ms\":4294967.295"), std::string::npos)
        << ws.read("a.jsonl");
    Proc back = runProgram(ws, programPath("icctool"),
                           {"convert", ws.file("a.jsonl"), ws.file("b.pcapng")});
    ASSERT_EQ(back.exitCode, 0) << back.err;
    pc::Capture c;
    auto list = readBack(ws.read("b.pcapng"), &c);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].durationUs, 0xFFFFFFFFu);
}

// A record line's time is read as the record writer gives it, and as the
// record schema's pattern has it: anything else is refused, not shifted.
TEST(Convert, RecordTimesAreReadStrictly) {
    const std::string line =
        "{\"schema_version\":1,\"version\":1,\"time\":\"@\",\"command\":\"get-profile\","
        "\"channel\":\"stub\",\"request\":\"0000030004000000000000000000000000000000\","
        "\"response\":null,\"status\":536870917,\"status_name\":\"IccLibReceiveError\","
        "\"duration_ms\":1.5}\n";
    const struct {
        const char* time;
        bool accepted;
    } cases[] = {
        {"2026-12-23T22:10:00.123Z", true},
        {"2024-02-29T23:59:59.999Z", true},
        {"1970-01-01T00:00:00.000Z", true},
        {"9999-12-31T23:59:59.999Z", true},
        {"2026-12-23T22:10:00.-99Z", false},
        {"2026- 1- 1T 1: 1: 1.  1Z", false},
        {"2026-12-23T22:10:00.+12Z", false},
        {"2026-02-29T00:00:00.000Z", false},
        {"2026-04-31T00:00:00.000Z", false},
        {"2026-12-23T24:00:00.000Z", false},
        {"2026-12-23T22:60:00.000Z", false},
        {"2026-12-23T22:10:60.000Z", false},
        {"1969-12-31T23:59:59.999Z", false},
        {"2026-12-23T22:10:00.123", false},
        {"2026-12-23 22:10:00.123Z", false},
        {"+026-12-23T22:10:00.123Z", false},
    };
    Workspace ws;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time);
        std::string text = line;
        text.replace(text.find('@'), 1, c.time);
        ws.write("in.jsonl", text);
        Proc r = runProgram(ws, programPath("icctool"),
                            {"convert", ws.file("in.jsonl"), ws.file("out.pcapng")});
        EXPECT_EQ(r.exitCode, c.accepted ? 0 : 2) << r.err;
        if (!c.accepted) {
            EXPECT_NE(r.err.find("line 1: \"time\" is not UTC with milliseconds"),
                      std::string::npos)
                << r.err;
            continue;
        }
        Proc back = runProgram(ws, programPath("icctool"),
                               {"convert", ws.file("out.pcapng"), ws.file("back.jsonl")});
        EXPECT_EQ(back.exitCode, 0) << back.err;
        EXPECT_EQ(ws.read("back.jsonl"), text);
    }
}

// The writer keeps at most the largest message of a packet, and says how
// long the message was.
TEST(Convert, APacketCutByTheWriterKeepsItsOriginalLength) {
    const std::vector<uint8_t> message(pc::kMaxMessage + 100, 1);
    pc::PseudoHeader q;
    std::vector<uint8_t> out = pc::sectionHeader("test");
    for (const auto& b : {pc::interfaceDescription("stub", ""),
                          pc::packet(0, 0, q, message.data(), message.size(), "")})
        out.insert(out.end(), b.begin(), b.end());
    pc::Capture c;
    std::string why;
    ASSERT_TRUE(pc::readCapture(out.data(), out.size(), &c, &why)) << why;
    ASSERT_EQ(c.packets.size(), 1u);
    EXPECT_EQ(c.packets[0].data.size(), pc::kPseudoHeaderSize + pc::kMaxMessage);
    EXPECT_EQ(c.packets[0].originalLength, pc::kPseudoHeaderSize + message.size());
    std::vector<pc::Exchange> list;
    EXPECT_FALSE(pc::exchangesOf(c, &list, &why));
    EXPECT_NE(why.find("packet 1 holds 65564 of its 65664 bytes (cut short)"), std::string::npos)
        << why;
}

#if !defined(_WIN32)
// A request the library refused to send (longer than the device takes) is
// no exchange: neither the capture nor the record holds it.
TEST(Captures, ARequestThatWasNotSentIsNotCaptured) {
    SimFixture fx(true);
    std::string why;
    ASSERT_TRUE(fx.startSim({}, &why)) << why;
    Proc r = fx.tool({"--pcap", fx.ws.file("a.pcapng"), "--record", fx.ws.file("a.jsonl"), "raw",
                      std::string(2 * 5000, '0')});
    EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
    pc::Capture c;
    ASSERT_TRUE(pc::readCapture(reinterpret_cast<const uint8_t*>(fx.ws.read("a.pcapng").data()),
                                fx.ws.read("a.pcapng").size(), &c, &why))
        << why;
    EXPECT_EQ(c.interfaces.size(), 1u);
    EXPECT_EQ(c.packets.size(), 0u);
    EXPECT_EQ(fx.ws.read("a.jsonl"), "");
    // What was sent is captured as ever.
    fx.tool({"--pcap", fx.ws.file("b.pcapng"), "--record", fx.ws.file("a.jsonl"), "get-profile"});
    auto list = readBack(fx.ws.read("b.pcapng"), &c);
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(jsonLines(fx.ws.read("a.jsonl")).size(), 1u);
}
#endif

}  // namespace
