// iccsim: plays the firmware clock controller on the stub pipe (and, on
// Linux, the HECI device) so that host tools can run without the hardware.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "completion.h"
#include "completion_values.h"
#include "input_file.h"
#include "pcap_capture.h"
#include "pcapng.h"
#include "server.h"

namespace {

constexpr int kExitCannotServe = 1;  // also: standard output did not take what was asked
// The code for a refused option, input file or capture target; fail returns it for everything that
// stops main before the server runs.
constexpr int kExitUsage = 2;
// The largest state file read: far more than any platform needs.
constexpr size_t kMaxStateFile = 16u << 20;

// One line on standard error, led by the program's name.
int fail(const std::string& text) {
    // Returns the exit code so that a caller can write the message and leave main in one
    // statement. The text is written as it stands, so anything from outside has to be escaped
    // before it gets here.
    std::cerr << "iccsim: " << text << "\n";
    return kExitUsage;
}

// Writes text that the user asked for to standard output; kExitCannotServe
// with one line when standard output does not take it.
int printText(const std::string& text, const char* what) {
    // Cleared first so that the number read after a failure comes from this write and not from
    // some earlier call.
    errno = 0;
    std::fputs(text.c_str(), stdout);
    // fputs may only fill the buffer, so a full disk or a closed reader can show up as late as the
    // flush. ferror also catches an error that fputs already met, after which the flush may have
    // nothing left to report.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        // The stream can be marked as failed while errno is still 0; EIO then keeps the message
        // from describing an error as success.
        const int error = errno != 0 ? errno : EIO;
        std::cerr << "iccsim: " << what
                  << ": cannot write standard output: " << icctools::systemError(error) << "\n";
        return kExitCannotServe;
    }
    return 0;
}

// The first code that is not 0 wins; sizes are not compared. worse(0, 1) is 1 and worse(2, 1) is
// 2, so a failed print shows only when the code before it was 0.
int worse(int a, int b) { return a != 0 ? a : b; }

// Text from outside (a file's contents, an argument) made safe to print:
// other bytes than printable ASCII escaped, and cut short when long.
std::string printable(const std::string& text) { return icctools::shortEscaped(text, 200, true); }

// A count of 1 or more (at most max) for option.
bool parseCount(const std::string& option, const std::string& text, uint32_t* out,
                std::string* why, uint64_t max = 0xFFFFFFFFu,
                const char* zeroWhy = "without the option the simulator serves until stopped") {
    // Read as 64 bits and narrowed at the end. The narrowing loses nothing only while max fits in
    // 32 bits, so a caller must not pass a larger one.
    uint64_t v = 0;
    std::string numWhy;
    if (!icctools::parseNumber(text, max, &v, &numWhy)) {
        *why = option + ": " + printable(numWhy);
        return false;
    }
    // Zero is refused apart from other bad numbers so that the message can give the option's own
    // reason in zeroWhy. As with a number that does not parse, *out keeps its value.
    if (v == 0) {
        *why = option + ": at least 1 (" + zeroWhy + ")";
        return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

// Registers the options, parses them, serves the requests that only print, then checks and loads
// everything the simulation needs before runServer takes over. Each step returns at its first
// failure, so nothing is served on a partly valid command line. The option variables are bound by
// reference and must outlive app.parse.
int main(int argc, char** argv) {
    CLI::App app{
#if defined(_WIN32)
        "iccsim: a simulated firmware clock controller (ICC) that serves the stub pipe "
        "\"\\\\.\\pipe\\heci\". Every exchange is logged on standard error.",
#else
        "iccsim: a simulated firmware clock controller (ICC) that serves the stub pipe, the "
        "socket $XDG_RUNTIME_DIR/heci (/tmp/heci when XDG_RUNTIME_DIR is unset or empty), "
        "and with --device the HECI device. Every exchange is logged on standard error.",
#endif
        "iccsim"};
    app.set_version_flag("--version", iccsim::versionText(),
                         "Print the simulator's version and the library version it speaks");
    // The counts are taken as text and read by parseCount after parsing, which words its own
    // refusals.
    std::string statePath, clientGuid, deviceName = "iccsim", exitAfter;
    std::vector<std::string> faultRules;
    bool device = false, pipe = false, printDefault = false;
    iccsim::Options opt;
    // The option pointers are kept because count() tells an option that was given from one that
    // was not, even when its value is an empty string.
    CLI::Option* stateOpt =
        app.add_option("-s,--state", statePath,
                       "Load the initial state from this file (default: the built-in state; see "
                       "--print-default-state)")
            ->type_name("FILE");
    // Repeated rules gather in faultRules in the order given, and that order decides which one
    // matches first.
    app.add_option("-f,--fault", faultRules,
                   "Inject a fault: TARGET:KIND[=VALUE][:COUNT]. TARGET is a command name "
                   "(get-profile, ..., end-of-post), an IccCommand number or 'any'; KIND is "
                   "status=N, drop, hangup, delay=MS, echo[=CODE], short[=N] or long[=N]; COUNT "
                   "limits how many requests it hits. Repeatable; the first match wins")
        ->take_all()
        ->type_name("FAULT");
    app.add_flag("--device", device,
                 "Serve the HECI device (Linux only) instead of the stub pipe; add --pipe to "
                 "serve both");
    app.add_flag("--pipe", pipe, "Serve the stub pipe (the default without --device)");
    app.add_option("--device-name", deviceName,
                   "Name of the device interface socket (default iccsim)")
        ->type_name("NAME");
    CLI::Option* guidOpt = app.add_option("--client-guid", clientGuid,
                   "The firmware client GUID that the device accepts (overrides client_guid of "
                   "the state)")
        ->type_name("GUID");
    CLI::Option* exitOpt =
        app.add_option("--exit-after", exitAfter,
                       "Stop after serving this many clients, 1 or more (default: serve until "
                       "stopped)")
            ->type_name("COUNT");
    CLI::Option* saveOpt =
        app.add_option("--save-state", opt.saveState,
                       "Write the state to this file when stopping (the path is checked at "
                       "start-up)")
            ->type_name("FILE");
    app.add_flag("-q,--quiet", opt.quiet, "Log connections and errors only, not each exchange");
    std::string maxClients;
    CLI::Option* maxClientsOpt =
        app.add_option("--max-clients", maxClients,
                       "Serve at most this many host clients at once on each of the stub pipe "
                       "and the device, 1 to 254 (default 8); the next finds the pipe busy")
            ->type_name("N");
    CLI::Option* controlOpt = app.add_option("--control", opt.controlPath,
#if defined(_WIN32)
                   "Serve the control channel (JSON lines that read and change the state, add "
                   "and clear faults, read the exchanges and wait for them) on this named pipe, "
                   "\\\\.\\pipe\\NAME"
#else
                   "Serve the control channel (JSON lines that read and change the state, add "
                   "and clear faults, read the exchanges and wait for them) on an AF_UNIX "
                   "stream socket at this path"
#endif
                   )
        ->type_name("PATH");
    std::string replayPath, mismatchText = "mismatch";
    // The recording supplies the answers, so options that load, save or disturb the simulated
    // firmware are refused beside it as parse errors.
    CLI::Option* replayOpt =
        app.add_option("--replay", replayPath,
                       "Answer each request from this recording of a session (JSON lines, as "
                       "icctool --record writes them, or a pcapng capture of icctool --pcap or "
                       "iccsim --pcap), in order, instead of by the simulated firmware")
            ->type_name("FILE")
            ->excludes(stateOpt)
            ->excludes(saveOpt);
    // Looked up by name, which throws when the option is not registered, so this has to come after
    // --fault was added.
    CLI::Option* faultOpt = app.get_option("--fault");
    replayOpt->excludes(faultOpt);
    // Without --replay this is a parse error; with --replay alone, mismatchText keeps its default
    // and is used all the same.
    app.add_option("--replay-mismatch", mismatchText,
                   "What a request that differs from the recorded one gets (as does one after "
                   "the last): mismatch (the refusal shape of its command with IccStatus "
                   "0x5245504C, which no firmware uses and icctool names 'replay mismatch'; end "
                   "of POST: hangup), refuse (the refusal of its command with IccStatus 0x04, or "
                   "refuse=STATUS), hangup (no answer, the connection closed) or answer (the "
                   "recorded answer all the same). Default mismatch")
        ->type_name("MODE")
        ->needs(replayOpt);
    std::string pcapPath;
    CLI::Option* pcapOpt =
        app.add_option("--pcap", pcapPath,
                       "Write every exchange served, on the stub pipe and the device, to this "
                       "pcapng capture for Wireshark (emptied first; one packet per message). "
                       "Wireshark decodes it with the dissector iccheci.lua, which the Debian "
                       "package installs into Wireshark's global Lua plugin folder, where it "
                       "loads by itself; elsewhere copy it into the personal one (tshark -G "
                       "folders) or give tshark -X lua_script:iccheci.lua")
            ->type_name("FILE");
    app.add_flag("--print-default-state", printDefault,
                 "Print the built-in state in the state file format and exit");
    std::string completionShell;
    CLI::Option* completionOpt =
        app.add_option("--completion", completionShell,
                       "Print the completion script of a shell (bash, zsh or fish) for iccsim's "
                       "options and exit")
            ->type_name("SHELL");

    // Help and version arrive as exceptions derived from CLI::ParseError, so their handlers must
    // stand before the general one, or both would end as usage errors.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // app.exit writes into strings here instead of to the real streams, so that printText can
        // notice when standard output fails.
        std::ostringstream out, err;
        const int code = app.exit(e, out, err);
        return worse(code, printText(out.str(), "--help"));
    } catch (const CLI::CallForVersion& e) {
        std::ostringstream out, err;
        const int code = app.exit(e, out, err);
        return worse(code, printText(out.str(), "--version"));
    } catch (const CLI::ParseError& e) {
        return fail(printable(e.what()) + " (see iccsim --help)");
    }

    // The requests that only print come before the checks below, so they work even beside a device
    // name or count that would be refused.
    if (printDefault) return printText(iccsim::defaultStateText(), "--print-default-state");
    // The script is made from app itself, so an option has to be registered above to be part of
    // it.
    if (completionOpt->count() != 0) {
        std::string script, why;
        if (!icctools::completionScript(app, completionShell, &script, &why,
                                        iccsim::completionValues()))
            return fail("--completion: " + printable(why));
        return printText(script, "--completion");
    }
    std::string why;
    // The cast matters because isalnum is undefined for negative char values. all_of is true for
    // an empty name, hence the separate test. "icc.sim-2" passes, while "a/b", ".." and ".hidden"
    // are refused, so the name cannot lead to another directory.
    if (!std::all_of(deviceName.begin(), deviceName.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
        }) || deviceName.empty() || deviceName[0] == '.') {
        return fail("--device-name " + icctools::quoteEscaped(deviceName) +
                    ": letters, digits, '-', '_' and '.' only, not starting with '.'");
    }
    if (exitOpt->count() != 0 && !parseCount("--exit-after", exitAfter, &opt.exitAfter, &why))
        return fail(why);
    // When the option is absent, opt.maxClients keeps the default it was built with.
    if (maxClientsOpt->count() != 0 &&
        !parseCount("--max-clients", maxClients, &opt.maxClients, &why, 254,
                    "a client must be able to connect"))
        return fail(why);
    if (controlOpt->count() != 0 && !iccsim::checkControlPath(opt.controlPath, &why))
        return fail("--control: " + why);
#if defined(_WIN32)
    if (device) return fail("--device: the HECI device is served on Linux only");
#endif

    iccsim::Sim sim;
    // The recording is checked whole here, and then read as it is served.
    if (replayOpt->count() != 0 && !iccsim::openReplay(replayPath, mismatchText, &sim.replay, &why))
        return fail(why);

    // The built-in state goes through the same parser as a file, and source names whichever was
    // used should parsing fail.
    std::string text = iccsim::defaultStateText();
    std::string source = "built-in state";
    if (stateOpt->count() != 0) {
        std::vector<uint8_t> bytes;
        if (!icctools::readInputFile(statePath, kMaxStateFile, &bytes, &why))
            return fail("--state: " + why);
        text.assign(bytes.begin(), bytes.end());
        source = "--state " + icctools::quoteEscaped(statePath);
    }
    if (!iccsim::parseState(text, &sim.state, &why)) return fail(source + ": " + printable(why));
    // Has to follow parseState, which fills sim.state: set earlier, the GUID would not override
    // the one from the state.
    if (guidOpt->count() != 0 && !icctools::parseGuid(clientGuid, &sim.state.clientGuid, &why))
        return fail("--client-guid: " + printable(why));
    for (const std::string& rule : faultRules) {
        iccsim::Fault f;
        if (!iccsim::parseFault(rule, &f, &why)) return fail("--fault: " + printable(why));
        sim.faults.push_back(f);
    }
    if (saveOpt->count() != 0 && !iccsim::checkSaveTarget(opt.saveState, &why))
        return fail("--save-state: " + why);
    // The state's faults go behind those of the command line. As the first match wins, a --fault
    // rule for a command is tried before a rule of the state for the same command.
    sim.faults.insert(sim.faults.end(), sim.state.faults.begin(), sim.state.faults.end());
    for (const auto& f : sim.faults) iccsim::logLine("", "fault armed: " + printable(f.text));
    if (sim.replay.active) {
        iccsim::logLine("", "replaying " + std::to_string(sim.replay.count) +
                                " recorded exchanges from " + sim.replay.source +
                                "; a request that differs: " +
                                iccsim::formatMismatchMode(sim.replay.mismatch,
                                                           sim.replay.refuseStatus));
    }

    opt.device = device;
    // The pipe is served unless --device stands alone: neither flag gives the pipe, --device only
    // the device, and both flags give both.
    opt.pipe = pipe || !device;
    opt.deviceName = deviceName;
    // opt must be complete by now, since the simulation and the capture both take their settings
    // from it.
    sim.options = opt;
    iccsim::Capture capture;
    if (pcapOpt->count() != 0) {
        // Opening empties the file, so it comes after all the checks above: a mistyped option does
        // not cost the user an earlier capture.
        if (!capture.open(pcapPath, opt, &why)) return fail("--pcap: " + why);
        // sim holds only a pointer, so capture must stay alive until runServer has returned.
        sim.capture = &capture;
    }
    int code = iccsim::runServer(sim);
    // A capture that could not be written (logged when it failed) is no
    // clean stop either.
    if (pcapOpt->count() != 0 && !capture.close() && code == 0) code = 4;
    return code;
}
