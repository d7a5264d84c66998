// A session recorded with icctool --record and replayed by iccsim --replay
// gives the same results, command by command, on both channels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"

using namespace e2e;

namespace {

// Each test runs once per entry of everyChannel(), in two phases. The first drives a live
// simulator and keeps the tool's JSON output while the session file grows; the second starts a
// fresh simulator from a copy of that file and compares output as exact text. Commands must be
// issued in the same order in both phases, single runs first and then the batch.
class RecordReplay : public ::testing::TestWithParam<Channel> {};

bool simulatorReplays() {
    Workspace ws;
    return runProgram(ws, programPath("iccsim"), {"--help"}).out.find("--replay") !=
           std::string::npos;
}

TEST_P(RecordReplay, ReplayGivesTheRecordedResults) {
    if (!simulatorReplays()) GTEST_SKIP() << "this iccsim has no --replay";
    const bool device = GetParam().device;
    std::vector<std::vector<std::string>> session = {
        {"get-profile"},
        {"set-profile", "3"},
        {"get-profile"},
        {"set-profile", "9"},                                     // refused
        {"get-debug-data"},                                       // a wrong echo: a library failure
        {"set-clock-enables", "0x0f", "0", "--no-response"},     // no answer awaited
        {"read-registers", "--hex", "14000000 08000000 00000000 0c000000 00000000"},
        {"get-record", "1", "0"},
    };
    // Appended only for the device channel, making nine commands there instead of eight.
    if (device) session.push_back({"-t", "200", "get-lock-list"});  // no answer within the limit

    SimFixture rec(device);
    std::string why;
    // Faults are set on this simulator only; during replay the wrong echo and the missing answer
    // have to come from the file.
    ASSERT_TRUE(rec.startSim({"--fault", "get-debug-data:echo", "--fault", "get-lock-list:drop"}, &why))
        << why;
    const std::string file = rec.ws.file("session.jsonl");
    std::vector<std::string> recorded;
    for (const auto& args : session) {
        std::vector<std::string> a{"--json", "--record", file};
        a.insert(a.end(), args.begin(), args.end());
        recorded.push_back(rec.tool(a).out);
    }
    // The same lines as one batch, recorded after the single runs.
    std::string script;
    for (const auto& args : session) {
        // An argument with spaces, such as the register hex, is quoted so that it stays one
        // argument in the script.
        for (const auto& a : args)
            script += (a.find(' ') != std::string::npos ? "'" + a + "'" : a) + " ";
        script += "\n";
    }
    rec.ws.write("script", script);
    // Without --keep-going, the refused "set-profile 9" could end the batch before the later
    // commands are recorded.
    Proc batch = rec.tool({"--json", "--record", file, "batch", "--keep-going", rec.ws.file("script")});
    rec.stopSim();
    // One line per command from the single runs and one from the batch: 16 for eight commands, 18
    // for nine.
    ASSERT_EQ(jsonLines(rec.ws.read("session.jsonl")).size(), 2 * session.size());

    SimFixture play(device);
    play.ws.write("session.jsonl", rec.ws.read("session.jsonl"));
    play.ws.write("script", script);
    ASSERT_TRUE(play.startSim({"--replay", play.ws.file("session.jsonl")}, &why)) << why;
    for (size_t i = 0; i < session.size(); ++i) {
        std::vector<std::string> a{"--json"};
        a.insert(a.end(), session[i].begin(), session[i].end());
        Proc r = play.tool(a);
        EXPECT_EQ(r.out, recorded[i]) << joined(session[i]) << "\n" << play.simLog();
    }
    Proc replayed = play.tool({"--json", "batch", "--keep-going", play.ws.file("script")});
    EXPECT_EQ(replayed.out, batch.out) << play.simLog();
    EXPECT_EQ(replayed.exitCode, batch.exitCode);
    // Equal output alone is not enough; the replaying simulator must not have logged a mismatched
    // request either.
    EXPECT_EQ(play.simLog().find("request differs"), std::string::npos) << play.simLog();
}

INSTANTIATE_TEST_SUITE_P(Channels, RecordReplay, ::testing::ValuesIn(everyChannel()), channelName);

}  // namespace
