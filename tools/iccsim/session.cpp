// The exchange log and the step shared by every server: one message in, the
// firmware's verdict and (perhaps) one message out.
#include <chrono>
#include <cstdio>
#include <fstream>

#include "server.h"

namespace iccsim {

namespace {

const auto kStart = std::chrono::steady_clock::now();

std::string dump(const uint8_t* bytes, size_t size) {
    const size_t shown = size > 96 ? 96 : size;
    std::string s = icctools::toHexSpaced(bytes, shown);
    if (shown < size) s += " ... (" + std::to_string(size - shown) + " more)";
    return s;
}

}  // namespace

void logLine(const std::string& who, const std::string& text) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - kStart)
                  .count();
    std::string line = "iccsim: " + std::to_string(ms / 1000) + "." +
                       std::to_string(1000 + ms % 1000).substr(1) + " ";
    if (!who.empty()) line += "[" + who + "] ";
    line += text + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

Outcome serveMessage(Sim& sim, const std::string& who, const uint8_t* message, size_t size) {
    Outcome o = handleRequest(sim.state, sim.faults, message, size);
    if (!sim.options.quiet) {
        std::string what = cmdName(o.cmd);
        if (o.cmd != Cmd::EndOfPost && size >= 8) what += " (IccCommand " + std::to_string(o.command) + ")";
        logLine(who, "request " + std::to_string(size) + " bytes, " + what + ": " +
                         dump(message, size));
        logLine(who, "  firmware: " + o.summary);
        if (!o.faultText.empty()) {
            std::string effect;
            if (o.hangup) {
                effect = "no answer, connection closed";
            } else if (!o.answer) {
                effect = "no answer";
            } else if (o.delayMs) {
                effect = "answer in " + std::to_string(o.delayMs) + " ms";
            } else {
                effect = "answer altered";
            }
            logLine(who, "  fault " + o.faultText + ": " + effect);
        }
    }
    return o;
}

void logAnswer(const Sim& sim, const std::string& who, const std::vector<uint8_t>& response) {
    if (sim.options.quiet) return;
    logLine(who, "response " + std::to_string(response.size()) + " bytes: " +
                     dump(response.data(), response.size()));
}

void saveStateIfAsked(const Sim& sim) {
    if (sim.options.saveState.empty()) return;
    std::ofstream out(sim.options.saveState, std::ios::binary | std::ios::trunc);
    out << formatState(sim.state);
    if (!out) {
        logLine("", "cannot write the state to " + sim.options.saveState);
    } else {
        logLine("", "state written to " + sim.options.saveState);
    }
}

}  // namespace iccsim
