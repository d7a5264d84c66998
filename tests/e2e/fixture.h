// The simulator and the tool in one private runtime directory, for the tests
// of icctool's sessions: batches, traces, records and messages.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.h"

namespace e2e {

class SimFixture {
public:
    explicit SimFixture(bool device = false) : device_(device) {}
    ~SimFixture() { stopSim(); }

    Workspace ws;
    bool device() const { return device_; }

    // Starts iccsim; false (with the log in *why) if it did not get ready.
    bool startSim(std::vector<std::string> args, std::string* why) {
        if (device_) args.push_back("--device");
        sim_.reset(new Background(ws, programPath("iccsim"), args, "sim" + std::to_string(++sims_) + ".log"));
        if (sim_->waitFor("ready", kStartMs)) return true;
        *why = "iccsim did not get ready:\n" + sim_->log();
        return false;
    }
    void stopSim() {
        if (sim_) sim_->stop();
    }
    std::string simLog() const { return sim_ ? sim_->log() : std::string(); }

    // icctool on this fixture's channel (--client for the device), with
    // stdinFile (a file of the workspace) as its standard input if given.
    Proc tool(std::vector<std::string> args, const std::string& stdinFile = std::string()) {
        if (device_) {
            args.insert(args.begin(), kClientGuid);
            args.insert(args.begin(), "--client");
        }
        return runProgram(ws, programPath("icctool"), args, 60000,
                          stdinFile.empty() ? std::string() : ws.file(stdinFile));
    }

private:
    bool device_;
    int sims_ = 0;
    std::unique_ptr<Background> sim_;
};

// Every line of text as a JSON value; a failure for a line that is not one.
inline std::vector<nlohmann::json> jsonLines(const std::string& text) {
    std::vector<nlohmann::json> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t eol = text.find('\n', at);
        if (eol == std::string::npos) eol = text.size();
        std::string line = text.substr(at, eol - at);
        at = eol + 1;
        if (line.empty()) continue;
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded()) {
            ADD_FAILURE() << "not a JSON line: " << line;
            continue;
        }
        out.push_back(j);
    }
    return out;
}

inline std::string joined(const std::vector<std::string>& args) {
    std::string s;
    for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
    return s;
}

struct Channel {
    const char* name;
    bool device;
};
inline void PrintTo(const Channel& c, std::ostream* os) { *os << c.name; }

// The channels this system serves: the stub pipe, and on Linux the device.
inline std::vector<Channel> everyChannel() {
#if defined(_WIN32)
    return {Channel{"stub", false}};
#else
    return {Channel{"stub", false}, Channel{"device", true}};
#endif
}
inline std::string channelName(const ::testing::TestParamInfo<Channel>& info) {
    return info.param.name;
}

}  // namespace e2e
