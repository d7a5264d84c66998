// iccheci-extcap: a Wireshark extcap that captures the exchanges of any
// program that loads the iccheci library (iccheci-run), or of an iccsim that
// it starts (iccheci-sim), live. Wireshark runs it from its extcap folder:
//
//   iccheci-extcap --extcap-interfaces [--extcap-version[=V]]
//   iccheci-extcap --extcap-interface IF --extcap-dlts | --extcap-config
//   iccheci-extcap --extcap-interface IF --extcap-capture-filter F
//   iccheci-extcap --extcap-interface IF --capture --fifo FIFO [options]
//
// The capture is the library's own (ICCHECI_CAPTURE) or iccsim's --pcap,
// merged into one pcapng section on Wireshark's FIFO, which the dissector
// iccheci.lua decodes. It takes no capture filter: display filters
// (iccheci.command == 4) select the packets.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <sstream>

#include "capture.h"
#include "iccheci_version.h"
#include "input_file.h"

namespace {

using iccextcap::kExitFailed;
using iccextcap::kExitOk;
using iccextcap::kExitUsage;

// The names go out in interfacesText() as the interface values, and main() compares what comes
// back in --extcap-interface with these same constants, so a name is changed here and nowhere
// else.
const char kRun[] = "iccheci-run";
const char kSim[] = "iccheci-sim";

// Messages go to standard error because standard output carries the answers that Wireshark parses.
// The code is handed back so that a caller can write return fail(...).
int fail(int code, const std::string& text) {
    std::cerr << "iccheci-extcap: " << text << "\n";
    return code;
}

// Text from outside, made safe to print: escaped and cut short when long.
std::string printable(const std::string& text) { return icctools::shortEscaped(text, 200, true); }

// Standard output is buffered, so a write error may not show until the flush. Checking the flush
// keeps a lost answer from ending with kExitOk.
int print(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    if (std::fflush(stdout) != 0) return fail(kExitFailed, "cannot write standard output");
    return kExitOk;
}

std::string interfacesText() {
    // The first literal is wrapped in std::string because two character pointers cannot be joined
    // with +; from there on every + appends to a string.
    return std::string("extcap {version=") + ICCHECI_VERSION_STRING +
           "}{display=iccheci: the exchanges of programs that load the iccheci library}\n"
           "interface {value=" + kRun +
           "}{display=iccheci: run a program and watch its exchanges}\n"
           "interface {value=" + kSim +
           "}{display=iccheci: watch the exchanges that an iccsim simulator serves}\n";
}

std::string dltsText() {
    // The number and the name have to agree: 147 is the link type set aside as USER0. The relay
    // passes interface descriptions on unchanged, so this line does not alter what a source
    // declares in its own capture.
    return "dlt {number=147}{name=USER0}{display=iccheci messages, each led by its "
           "pseudo-header}\n";
}

// The number is a parameter because this argument comes last in both lists, which differ in
// length: it is 2 for iccheci-run and 3 for iccheci-sim.
std::string outputArg(int number) {
    return "arg {number=" + std::to_string(number) +
           "}{call=--output}{display=Program output}{type=fileselect}{mustexist=false}"
           "{tooltip=A file for the program's standard output and error (default: they are "
           "dropped)}{group=Program}\n";
}

// Each {call=...} has to be an option that main() registers, since Wireshark passes it back on the
// capture command line. Argument numbers are unique within one interface's list.
std::string configText(bool sim) {
    if (!sim)
        return "arg {number=0}{call=--command}{display=Command line}{type=string}{required=true}"
               "{tooltip=The program to run and its arguments, as the shell takes them. It is "
               "started with ICCHECI_CAPTURE naming this capture, so that every exchange of the "
               "iccheci library in it is seen; the capture ends when it ends, and stopping the "
               "capture stops it}{group=Program}\n"
               "arg {number=1}{call=--workdir}{display=Working directory}{type=string}"
               "{tooltip=Where the program starts (default: where Wireshark runs)}"
               "{group=Program}\n" +
               outputArg(2);
    // The value lines belong to the selector through {arg=0}, so renumbering the argument means
    // changing them too. The entry marked default, stub, is the one main() fills in when
    // --sim-channel is absent.
    return "arg {number=0}{call=--sim-channel}{display=Serve}{type=selector}"
           "{tooltip=What iccsim serves: the stub pipe ($XDG_RUNTIME_DIR/heci), the HECI device "
           "(Linux), or both}{group=Simulator}\n"
           "value {arg=0}{value=stub}{display=the stub pipe}{default=true}\n"
           "value {arg=0}{value=device}{display=the HECI device}{default=false}\n"
           "value {arg=0}{value=both}{display=both}{default=false}\n"
           "arg {number=1}{call=--sim-state}{display=State file}{type=fileselect}"
           "{mustexist=true}{tooltip=iccsim --state: the firmware state to start from (default: "
           "the built-in one)}{group=Simulator}\n"
           "arg {number=2}{call=--sim-faults}{display=Faults}{type=string}"
           "{tooltip=iccsim --fault rules, separated by spaces (get-profile:status=4 "
           "any:delay=50:3)}{group=Simulator}\n" +
           outputArg(3);
}

// Splits at white space, with no quoting, so a rule cannot contain a space. "drop  echo" gives two
// words despite the double space, and blank text gives an empty list.
std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

}  // namespace

// Control runs from the cheapest question to the capture itself: the interface list needs no
// interface, link types and options need a valid one, and only --capture goes on to check the
// capture options and call runCapture(). Each answer or refusal returns at once.
int main(int argc, char** argv) {
    CLI::App app{
        "iccheci-extcap: a Wireshark extcap. Interface iccheci-run runs a program with "
        "ICCHECI_CAPTURE pointing at the capture, so that every exchange of the iccheci library "
        "in it reaches Wireshark live; iccheci-sim starts iccsim and shows every exchange it "
        "serves. Wireshark finds it in its extcap folder (tshark -G folders) and decodes the "
        "packets with the dissector iccheci.lua from its Lua plugin folder.",
        "iccheci-extcap"};
    app.set_version_flag("--version", std::string("iccheci-extcap ") + ICCHECI_VERSION_STRING);
    bool listInterfaces = false, dlts = false, config = false, capture = false;
    std::string wiresharkVersion, ifName, filter, controlIn, controlOut;
    std::string simFaults;
    iccextcap::Capture c;
    app.add_flag("--extcap-interfaces", listInterfaces, "List the interfaces");
    // Letting the option stand alone as well as with a value keeps a bare --extcap-version from
    // being a parse error.
    app.add_option("--extcap-version", wiresharkVersion,
                   "The version of Wireshark that asks (taken with or without a value)")
        ->expected(0, 1)
        ->type_name("[VERSION]");
    // The option object is kept because its count tells an absent option from one given with empty
    // text.
    CLI::Option* ifOpt =
        app.add_option("--extcap-interface", ifName, "The interface: iccheci-run or iccheci-sim")
            ->type_name("IF");
    app.add_flag("--extcap-dlts", dlts, "List the interface's link types");
    app.add_flag("--extcap-config", config, "List the interface's options");
    // Kept for its count: a filter given as empty text must be accepted, while no filter at all
    // without --capture is a usage error, and both leave the string empty.
    CLI::Option* filterOpt =
        app.add_option("--extcap-capture-filter", filter,
                       "A capture filter: none is taken (use a display filter); an empty one is "
                       "accepted")
            ->type_name("FILTER");
    // Registered so that a command line that carries it still parses; an unknown option would
    // raise a ParseError and end with kExitUsage.
    app.add_option("--extcap-control-in", controlIn, "Not used: the interfaces have no controls")
        ->type_name("PIPE");
    app.add_option("--extcap-control-out", controlOut, "Not used: the interfaces have no controls")
        ->type_name("PIPE");
    app.add_flag("--capture", capture, "Capture, writing pcapng to --fifo");
    // This and most options below are bound straight to the fields of c, so runCapture() receives
    // them without further copying.
    app.add_option("--fifo", c.fifo, "Where Wireshark reads the capture")->type_name("FIFO");
    app.add_option("--command", c.command, "iccheci-run: the program's command line")
        ->type_name("COMMAND");
    app.add_option("--workdir", c.workdir, "iccheci-run: the program's working directory")
        ->type_name("DIR");
    app.add_option("--output", c.output,
                   "A file for the program's standard output and error (default: dropped)")
        ->type_name("FILE");
    app.add_option("--sim-channel", c.simChannel, "iccheci-sim: stub (default), device or both")
        ->type_name("WHAT");
    app.add_option("--sim-state", c.simState, "iccheci-sim: iccsim --state FILE")
        ->type_name("FILE");
    // Taken as one string, since the configuration dialog has a single text field for it, and
    // split into rules further down.
    app.add_option("--sim-faults", simFaults,
                   "iccheci-sim: iccsim --fault rules, separated by spaces")
        ->type_name("RULES");
    app.add_option("--iccsim", c.iccsim,
                   "iccheci-sim: the iccsim to start (default: the one installed beside the "
                   "tools)")
        ->type_name("PATH");

    // The order of the handlers matters: in CLI11 the help and version signals derive from
    // ParseError, so the general handler has to come last or --help would be reported as a usage
    // error.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // The text is collected in a stream rather than sent straight to standard output, so that
        // print() can notice a failed write.
        std::ostringstream out, err;
        const int code = app.exit(e, out, err);
        return code != 0 ? code : print(out.str());
    } catch (const CLI::CallForVersion& e) {
        std::ostringstream out, err;
        const int code = app.exit(e, out, err);
        return code != 0 ? code : print(out.str());
    } catch (const CLI::ParseError& e) {
        // The parser's message can quote an argument from the command line, so it is escaped
        // before it is shown.
        return fail(kExitUsage, printable(e.what()) + " (see iccheci-extcap --help)");
    }

    if (listInterfaces) return print(interfacesText());
    if (ifOpt->count() == 0)
        return fail(kExitUsage,
                    "say --extcap-interfaces, or name an interface with --extcap-interface");
    if (ifName != kRun && ifName != kSim)
        return fail(kExitUsage, "--extcap-interface " + printable(ifName) +
                                    ": the interfaces are iccheci-run and iccheci-sim");
    const bool sim = ifName == kSim;
    if (dlts) return print(dltsText());
    if (config) return print(configText(sim));
    if (!capture) {
        // Wireshark checks a capture filter this way: nothing printed is a
        // filter taken, a line printed says why it is not.
        if (filterOpt->count() != 0) {
            // Silence together with kExitOk is how an empty filter is accepted.
            if (filter.empty()) return kExitOk;
            // The refusal is an answer and not a failure of the tool: it goes to standard output,
            // and the exit code is still kExitOk when the write succeeds.
            return print("iccheci-extcap takes no capture filter; use a display filter such as "
                         "iccheci.command == 4\n");
        }
        return fail(kExitUsage, "say --extcap-dlts, --extcap-config or --capture");
    }
    // With --capture a filter can no longer be answered with a printed line, so a filter with text
    // ends the run. An empty one passes, whether or not the option was given.
    if (!filter.empty())
        return fail(kExitUsage, "the capture filter " + printable(filter) +
                                    " is refused: iccheci-extcap takes no capture filter; use "
                                    "a display filter such as iccheci.command == 4");
    if (c.fifo.empty()) return fail(kExitUsage, "--capture needs --fifo");
    c.kind = sim ? iccextcap::Interface::Sim : iccextcap::Interface::Run;
    // The search yields npos both for empty text and for text made only of spaces and tabs, so one
    // test covers both.
    if (!sim && c.command.find_first_not_of(" \t") == std::string::npos)
        return fail(kExitUsage, "iccheci-run needs --command: the program to run");
    if (sim) {
        if (c.simChannel.empty()) c.simChannel = "stub";
        // Checked before iccsim is looked for, so that a misspelt channel is reported as such and
        // not as a problem with the simulator.
        if (c.simChannel != "stub" && c.simChannel != "device" && c.simChannel != "both")
            return fail(kExitUsage, "--sim-channel " + printable(c.simChannel) +
                                        ": stub, device or both");
        c.simFaults = words(simFaults);
        // The search starts from this program's own argv[0], and is skipped when --iccsim names a
        // path.
        if (c.iccsim.empty()) c.iccsim = iccextcap::findIccsim(argv[0]);
    }
    // The capture's result becomes the exit code of the process.
    return iccextcap::runCapture(c);
}
