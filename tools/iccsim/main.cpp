// iccsim: plays the firmware clock controller on the stub pipe (and, on
// Linux, the HECI device) so that host tools can run without the hardware.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "server.h"

namespace {

constexpr int kExitUsage = 2;

bool readFile(const std::string& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    *text = s.str();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "iccsim: a simulated firmware clock controller (ICC) that serves the stub pipe "
        "\"\\\\.\\pipe\\heci\" and, with --device on Linux, the HECI device. Every "
        "exchange is logged on standard error."};
    std::string statePath, clientGuid, deviceName = "iccsim";
    std::vector<std::string> faultRules;
    bool device = false, pipe = false, printDefault = false;
    iccsim::Options opt;
    app.add_option("-s,--state", statePath,
                   "Load the initial state from this file (default: the built-in state; see "
                   "--print-default-state)");
    app.add_option("-f,--fault", faultRules,
                   "Inject a fault: TARGET:KIND[=VALUE][:COUNT]. TARGET is a command name "
                   "(get-profile, ..., end-of-post), an IccCommand number or 'any'; KIND is "
                   "status=N, drop, hangup, delay=MS, echo[=CODE], short[=N] or long[=N]; COUNT "
                   "limits how many requests it hits. Repeatable; the first match wins")
        ->take_all();
    app.add_flag("--device", device,
                 "Serve the HECI device (Linux only) instead of the stub pipe; add --pipe to "
                 "serve both");
    app.add_flag("--pipe", pipe, "Serve the stub pipe (the default without --device)");
    app.add_option("--device-name", deviceName,
                   "Name of the device interface socket (default iccsim)");
    app.add_option("--client-guid", clientGuid,
                   "The firmware client GUID that the device accepts (overrides client_guid of "
                   "the state)");
    app.add_option("--exit-after", opt.exitAfter, "Stop after serving this many clients");
    app.add_option("--save-state", opt.saveState, "Write the state to this file when stopping");
    app.add_flag("-q,--quiet", opt.quiet, "Log connections and errors only, not each exchange");
    app.add_flag("--print-default-state", printDefault,
                 "Print the built-in state in the state file format and exit");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return kExitUsage;
    }

    if (printDefault) {
        std::fputs(iccsim::defaultStateText(), stdout);
        return 0;
    }
    if (!std::all_of(deviceName.begin(), deviceName.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
        }) || deviceName.empty() || deviceName[0] == '.') {
        std::cerr << "iccsim: --device-name: letters, digits, '-', '_' and '.' only\n";
        return kExitUsage;
    }

    iccsim::Sim sim;
    std::string text = iccsim::defaultStateText(), why;
    if (!statePath.empty() && !readFile(statePath, &text)) {
        std::cerr << "iccsim: cannot read the state file " << statePath << "\n";
        return kExitUsage;
    }
    if (!iccsim::parseState(text, &sim.state, &why)) {
        std::cerr << "iccsim: " << (statePath.empty() ? "built-in state" : statePath) << ": "
                  << why << "\n";
        return kExitUsage;
    }
    if (!clientGuid.empty() && !icctools::parseGuid(clientGuid, &sim.state.clientGuid, &why)) {
        std::cerr << "iccsim: --client-guid: " << why << "\n";
        return kExitUsage;
    }
    for (const std::string& rule : faultRules) {
        iccsim::Fault f;
        if (!iccsim::parseFault(rule, &f, &why)) {
            std::cerr << "iccsim: --fault: " << why << "\n";
            return kExitUsage;
        }
        sim.faults.push_back(f);
    }
    sim.faults.insert(sim.faults.end(), sim.state.faults.begin(), sim.state.faults.end());
    for (const auto& f : sim.faults) iccsim::logLine("", "fault armed: " + f.text);

    opt.device = device;
    opt.pipe = pipe || !device;
    opt.deviceName = deviceName;
    sim.options = opt;
    return iccsim::runServer(sim);
}
