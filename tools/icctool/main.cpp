// icctool: a host tool on the iccheci library. One run opens a channel (the
// stub pipe, or the HECI device connected to a firmware client), runs one
// command, or every line of a batch, closes the channel and prints what the
// firmware answered.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "batch.h"
#include "capture.h"
#include "commands.h"
#include "completion.h"
#include "help.h"
#include "input_file.h"
#include "output.h"
#include "output_file.h"
#include "session.h"
#include "text.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#ifndef ICC_TOOL_VERSION
#define ICC_TOOL_VERSION "unknown"
#endif

using namespace icctool;

namespace {

const char kExitCodes[] =
    "Exit codes: 0 success; 1 the firmware refused (non-zero IccStatus, or a non-zero "
    "end-of-POST result); 2 usage error or bad input, nothing sent (a batch from standard "
    "input: nothing more sent); 3 a library call failed (non-zero IccLibStatus); 4 the command "
    "ran but a file it writes (--out, --trace, --record, --pcap) or standard output could not be "
    "written. A batch exits with the worst code of its lines (2 before 3, 4, 1, 0).";

const char kGlobalsFooter[] =
    "Global options, before or after the command: --stub | --client GUID, -t/--timeout MS, "
    "-v/-vv, --json, --trace FILE, --record FILE, --pcap FILE, and the header override --api-version U32, "
    "--command-code U32, --buffer-length U32. They and the exit codes: icctool --help.";

#if defined(_WIN32)
const char kStubHelp[] = "Use the stub pipe \\\\.\\pipe\\heci (the default)";
#else
const char kStubHelp[] =
    "Use the stub pipe: the socket $XDG_RUNTIME_DIR/heci, /tmp/heci when XDG_RUNTIME_DIR is "
    "unset or empty (the default)";
#endif

// Commands that are no exchange: the word after them is no command name.
const char* const kToolCommands[] = {"batch", "completion", "convert"};

// The settings of one command line, each at its default.
struct Settings {
    bool stub = false, json = false, keepGoing = false;
    std::string clientText, timeoutText = "5000", apiText, cmdText, lenText;
    std::string tracePath, recordPath, pcapPath, batchPath = "-", shell;
    std::string convertIn, convertOut;
    int verbose = 0;
};

struct Globals : Settings {
    CLI::Option* client = nullptr;
    CLI::Option* timeout = nullptr;
    CLI::Option* trace = nullptr;
    CLI::Option* record = nullptr;
    CLI::Option* pcap = nullptr;
};

std::string versionText() {
    return std::string("icctool ") + ICC_TOOL_VERSION + " (iccheci library " +
           IccGetLibraryVersion() + ")";
}

// The command line of one run, or of every line of a batch: built once, and
// reset() before each parse after the first.
struct Cli {
    CLI::App app{"icctool: talk to the clock controller (ICC) of the platform firmware through "
                 "the iccheci library, over the stub pipe or the HECI device."};
    Globals g;
    std::vector<std::unique_ptr<Command>> commands;
    CLI::App* batch = nullptr;
    CLI::App* completion = nullptr;
    CLI::App* convert = nullptr;

    Cli() {
        app.name("icctool");
        icctools::useHelpFormatter(app);
        app.footer(kExitCodes);
        app.require_subcommand(1, 1);
        app.fallthrough();  // global options may also follow the command
        app.set_help_all_flag("--help-all",
                              "Print this help and the help of every command, and exit");
        app.set_version_flag("--version", versionText(),
                             "Print the tool's version and the library's (as JSON with --json), "
                             "and exit");
        auto* stubOpt = app.add_flag("--stub", g.stub, kStubHelp);
        g.client = app.add_option(
                           "--client", g.clientText,
                           "Use the HECI device, connected to the firmware client with this "
                           "GUID ({XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, braces optional)")
                       ->type_name("GUID");
        stubOpt->excludes(g.client);
        g.client->excludes(stubOpt);
        g.timeout = app.add_option("-t,--timeout", g.timeoutText,
                                   "Time limit of each wait on the device, in ms (default 5000; "
                                   "the stub pipe waits for the peer whatever it says)")
                        ->type_name("MS");
        app.add_flag("-v,--verbose", g.verbose,
                     "Library trace: -v hex dumps of requests and responses, -vv also the "
                     "transport steps (on standard output; on standard error with --json; in "
                     "the file with --trace)");
        app.add_flag("--json", g.json,
                     "Print each result as one JSON object on one line, and nothing else on "
                     "standard output");
        g.trace = app.add_option("--trace", g.tracePath,
                                 "Write the library's trace to FILE instead (emptied first; at "
                                 "the -v level, or -vv when -v is not given)")
                      ->type_name("FILE");
        g.record = app.add_option("--record", g.recordPath,
                                  "Append every exchange to FILE as one JSON line: the command, "
                                  "the request and response bytes, the status, the time and "
                                  "the duration")
                       ->type_name("FILE");
        g.pcap = app.add_option("--pcap", g.pcapPath,
                                "Write every exchange to FILE as a pcapng capture for Wireshark "
                                "(emptied first; one packet per message). Wireshark decodes it "
                                "with the dissector iccheci.lua, which the Debian package "
                                "installs into Wireshark's global Lua plugin folder, where it "
                                "loads by itself; elsewhere copy it into the personal one "
                                "(tshark -G folders) or give tshark -X lua_script:iccheci.lua")
                     ->type_name("FILE");
        app.add_option("--api-version", g.apiText,
                       "Header override: send this ApiVersion instead of 0x00030000")
            ->type_name("U32");
        app.add_option("--command-code", g.cmdText,
                       "Header override: send this IccCommand instead of the command's own")
            ->type_name("U32");
        app.add_option("--buffer-length", g.lenText,
                       "Header override: send this BufferLength instead of the request's own")
            ->type_name("U32");

        commands = makeCommands();
        for (auto& c : commands) {
            CLI::App* sub = app.add_subcommand(c->name(), c->help());
            const char* example = c->example();
            sub->footer((example != nullptr ? std::string("Example: ") + example + "\n" : "") +
                        kGlobalsFooter);
            c->define(sub);
        }
        batch = app.add_subcommand(
            "batch",
            "Run one command per line of FILE (or of standard input, '-' or no FILE) over one "
            "channel; blank lines and lines starting with # are skipped. Every line of a FILE "
            "is checked before the first is sent; standard input is run line by line as it "
            "comes, so a bad line there ends the batch after the lines before it were sent");
        batch->footer(std::string("Example: printf 'get-profile\\nset-profile 3\\n' | icctool "
                                  "--json batch\n") +
                      kGlobalsFooter);
        batch->add_option("FILE", g.batchPath, "The commands, one per line, as on the command "
                                               "line; '-' for standard input (the default)")
            ->type_name("FILE");
        batch->add_flag("--keep-going", g.keepGoing,
                        "Run every line, even after one has failed");
        convert = app.add_subcommand(
            "convert",
            "Convert a --record file (JSON lines) into a pcapng capture, or a capture back into "
            "JSON lines; nothing is sent");
        convert->footer(std::string("Example: icctool convert session.jsonl session.pcapng\n") +
                        kGlobalsFooter);
        convert->add_option("IN", g.convertIn, "A --record file or a capture (pcapng)")
            ->type_name("FILE")
            ->required();
        convert->add_option("OUT", g.convertOut, "The file to write, replaced")
            ->type_name("FILE")
            ->required();
        completion = app.add_subcommand(
            "completion",
            "Print the completion script of a shell (bash, zsh or fish) for icctool's commands "
            "and options");
        completion->footer(std::string("Example: icctool completion bash > "
                                       "~/.local/share/bash-completion/completions/icctool\n") +
                           kGlobalsFooter);
        completion->add_option("SHELL", g.shell, "bash, zsh or fish")
            ->type_name("SHELL")
            ->required();
    }

    // Every setting and every command's arguments back to their defaults.
    void reset(const std::string& timeoutText) {
        static_cast<Settings&>(g) = Settings{};
        g.timeoutText = timeoutText;
        for (auto& c : commands) c->reset();
    }

    Command* chosen() {
        for (auto& c : commands)
            if (app.got_subcommand(c->name())) return c.get();
        return nullptr;
    }

    // The option of app or of a subcommand named word ("--client", "-t"),
    // or null.
    static const CLI::Option* optionNamed(const CLI::App& on, const std::string& word) {
        for (const CLI::Option* o : on.get_options()) {
            if (o->get_positional()) continue;
            for (const std::string& n : o->get_lnames())
                if (word == "--" + n) return o;
            for (const std::string& n : o->get_snames())
                if (word == "-" + n) return o;
        }
        return nullptr;
    }
};

// The first word that is no option nor an option's value must name a
// command; false with the message when it does not.
bool checkCommandWord(const std::vector<std::string>& args, const Cli& cli, std::string* why) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") break;
        if (!a.empty() && a[0] == '-' && a.size() > 1) {
            const CLI::Option* o = Cli::optionNamed(cli.app, a);
            if (o != nullptr && o->get_expected_max() != 0) ++i;  // its value
            continue;
        }
        bool known = false;
        for (const char* t : kToolCommands) known = known || a == t;
        for (auto& c : cli.commands) known = known || a == c->name();
        if (!known) {
            *why = "unknown command '" + a + "' (icctool --help lists them)";
            return false;
        }
        break;
    }
    return true;
}

// The one place a usage error is reported: on standard error with the
// program's name, and as a JSON object on standard output under --json.
int usage(bool json, const std::string& command, int line, const std::string& message) {
    std::string where = line > 0 ? "line " + std::to_string(line) + ": " : "";
    std::fprintf(stderr, "icctool: error: %s%s\n", where.c_str(), message.c_str());
    if (line == 0) std::fprintf(stderr, "Run 'icctool --help' for the usage.\n");
    if (json) {
        printUsageJson(command, line, where + message, stdout);
        std::fflush(stdout);
    }
    return kExitUsage;
}

// CLI11's parse, with its messages in the tool's form. Throws UsageError.
void parse(Cli& cli, std::vector<std::string> args) {
    std::string why;
    if (!checkCommandWord(args, cli, &why)) throw UsageError(why);
    std::reverse(args.begin(), args.end());
    try {
        cli.app.parse(args);
    } catch (const CLI::Success&) {
        throw;  // --help, --version
    } catch (const CLI::ParseError& e) {
        throw UsageError(e.what());
    }
}

// What one command line asks for, checked, before anything is sent.
struct Request {
    Command* cmd = nullptr;
    Override ov;
    uint32_t timeoutMs = 5000;
};

Request prepare(Cli& cli) {
    Request q;
    q.cmd = cli.chosen();
    if (q.cmd == nullptr) throw UsageError("no command given");
    const Globals& g = cli.g;
    q.timeoutMs = parseArg("--timeout", g.timeoutText, 0xFFFFFFFFu);
    q.cmd->prepare();
    if (!g.apiText.empty() || !g.cmdText.empty() || !g.lenText.empty()) {
        if (!q.cmd->hasOverride())
            throw UsageError(std::string(q.cmd->name()) + " takes no header override");
        q.ov.on = 1;
        q.ov.apiVersion =
            g.apiText.empty() ? IccApiVersion : parseArg("--api-version", g.apiText, 0xFFFFFFFFu);
        q.ov.command =
            g.cmdText.empty() ? q.cmd->code() : parseArg("--command-code", g.cmdText, 0xFFFFFFFFu);
        q.ov.bufferLength = g.lenText.empty() ? q.cmd->bodyLength()
                                              : parseArg("--buffer-length", g.lenText, 0xFFFFFFFFu);
    }
    return q;
}

// The first failure to write standard output (a full disk, a device that
// takes nothing), by its system error; 0 while none.
int stdoutError = 0;

void print(const Result& r, bool json) {
    if (json)
        printJson(r, stdout);
    else
        printHuman(r, stdout);
    if (std::fflush(stdout) != 0 && stdoutError == 0) stdoutError = errno != 0 ? errno : EIO;
    // The command ran, but a file did not take the bytes.
    for (const std::string& e : r.fileErrors) {
        std::string where = r.line > 0 ? "line " + std::to_string(r.line) + ": " : "";
        std::fprintf(stderr, "icctool: error: %s%s: %s\n", where.c_str(), r.command.c_str(),
                     e.c_str());
    }
}

// The files a run writes besides its result, and what became of them.
struct SessionFiles {
    icctools::OutputFile trace;
    Recorder recorder;
    PcapCapture pcap;
};

// Adds to the result of the command that met it the first failure to write
// the trace or the record, so that its exit code and messages tell.
struct FileErrors {
    bool traceTold = false, recordTold = false, pcapTold = false;

    void addTo(Result& r, const TraceCapture& capture, const Session& session) {
        if (!traceTold && !capture.writeError().empty()) {
            r.fileErrors.push_back("--trace: " + capture.writeError());
            traceTold = true;
        }
        if (!recordTold && !session.recordError().empty()) {
            r.fileErrors.push_back(session.recordError());
            recordTold = true;
        }
        if (!pcapTold && !session.captureError().empty()) {
            r.fileErrors.push_back(session.captureError());
            pcapTold = true;
        }
    }
};

// A batch line read into cli (reset first), checked and prepared; the
// command it names, if any, in *command. Throws UsageError, or CLI::Success
// for --help and --version.
Request prepareLine(Cli& cli, const Settings& session, const std::string& line,
                    std::string* command) {
    cli.reset(session.timeoutText);
    std::vector<std::string> words;
    std::string why;
    if (!splitWords(line, &words, &why)) throw UsageError(why);
    for (const auto& w : words)
        for (auto& c : cli.commands)
            if (command->empty() && w == c->name()) *command = w;
    parse(cli, words);
    const Globals& l = cli.g;
    const char* sessionWide = l.stub              ? "--stub"
                              : l.client->count() ? "--client"
                              : l.json            ? "--json"
                              : l.verbose         ? "-v"
                              : l.trace->count()  ? "--trace"
                              : l.record->count() ? "--record"
                              : l.pcap->count()   ? "--pcap"
                                                  : nullptr;
    if (sessionWide != nullptr)
        throw UsageError(std::string(sessionWide) +
                         " applies to the whole batch: give it before 'batch'");
    if (cli.app.got_subcommand("batch")) throw UsageError("a batch cannot run a batch");
    if (cli.app.got_subcommand("completion"))
        throw UsageError("completion is not taken in a batch");
    if (cli.app.got_subcommand("convert")) throw UsageError("convert is not taken in a batch");
    Request q = prepare(cli);
    // A request that the library would not send fails here, before the
    // batch sends anything.
    const size_t size = q.cmd->requestSize();
    const std::string name = q.cmd->name();
    if (name != "raw" && size > IccMessageBufferSize)
        throw UsageError(name + ": the request would be " + std::to_string(size) +
                         " bytes, longer than the " + std::to_string(IccMessageBufferSize) +
                         "-byte message the library builds");
    if (!session.clientText.empty() && size > kDeviceRequestMax)
        throw UsageError(name + ": the request is " + std::to_string(size) +
                         " bytes; the HECI device takes at most " +
                         std::to_string(kDeviceRequestMax));
    return q;
}

// Reads line into cli and gives the usage error it holds, if any, as the
// line's result: its exit code, kExitSuccess when the line is sound.
int lineUsage(Cli& cli, const Settings& session, const std::string& line, int number,
              Request* q) {
    std::string command;
    try {
        *q = prepareLine(cli, session, line, &command);
        return kExitSuccess;
    } catch (const CLI::Success&) {
        return usage(session.json, command, number,
                     "--help and --version are not taken in a batch");
    } catch (const UsageError& e) {
        return usage(session.json, command, number, e.what());
    }
}

int runBatch(const Settings& g, Session& session, TraceCapture& capture) {
    LineSource source;
    std::string why;
    if (!source.open(g.batchPath, &why)) return usage(g.json, "batch", 0, "batch: " + why);
    Cli cli;  // one parser for every line
    Request q;
    if (!source.fromStdin()) {
        // A file is checked whole first: a bad line anywhere sends nothing.
        int worst = kExitSuccess;
        for (;;) {
            std::string line;
            LineSource::Next n = source.next(&line, &why);
            if (n == LineSource::End) break;
            if (n == LineSource::Error) {
                worst = usage(g.json, "batch", 0, "batch: " + why);
                break;
            }
            if (isBlankOrComment(line)) continue;
            worst = worseExit(worst, lineUsage(cli, g, line, source.lineNumber(), &q));
        }
        cli.reset(g.timeoutText);  // closes what the last line's check opened
        if (worst != kExitSuccess) return worst;
        source.rewind();
    }
    int worst = kExitSuccess;
    FileErrors fileErrors;
    for (;;) {
        std::string line;
        LineSource::Next n = source.next(&line, &why);
        if (n == LineSource::End) break;
        if (n == LineSource::Error) {
            worst = worseExit(worst, usage(g.json, "batch", 0, "batch: " + why));
            break;
        }
        if (isBlankOrComment(line)) continue;
        const int number = source.lineNumber();
        int code = lineUsage(cli, g, line, number, &q);
        if (code == kExitSuccess) {
            Result r = session.run(*q.cmd, q.ov, q.timeoutMs);
            r.line = number;
            fileErrors.addTo(r, capture, session);
            print(r, g.json);
            code = r.exitCode();
        }
        worst = worseExit(worst, code);
        if (code != kExitSuccess && !g.keepGoing) break;
    }
    std::string note = session.close();
    if (!note.empty()) std::fprintf(stderr, "icctool: %s\n", note.c_str());
    return worst;
}

// Writes text for a person or a shell to standard output; kExitOutput with
// the message when standard output did not take it.
int printText(const std::string& text, const char* what) {
    errno = 0;
    std::fputs(text.c_str(), stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        int error = errno != 0 ? errno : EIO;
        std::fprintf(stderr, "icctool: error: cannot write standard output (%s): %s\n", what,
                     icctools::systemError(error).c_str());
        return kExitOutput;
    }
    return kExitSuccess;
}

// --help and --version, as text or as one JSON object.
int printHelpOrVersion(Cli& cli, const CLI::Success& e, bool json) {
    std::ostringstream out, err;
    const int code = cli.app.exit(e, out, err);
    const bool version = dynamic_cast<const CLI::CallForVersion*>(&e) != nullptr;
    if (!json) return worseExit(code, printText(out.str(), version ? "--version" : "--help"));
    if (version) {
        printVersionJson(ICC_TOOL_VERSION, IccGetLibraryVersion(), stdout);
    } else {
        // The help of the command asked about, or of icctool itself.
        std::string about;
        for (const CLI::App* sub : cli.app.get_subcommands()) about = sub->get_name();
        printTextJson("--help", "help", out.str(), "about", about, stdout);
    }
    return worseExit(code, printText("", version ? "--version" : "--help"));
}

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
    // The library's trace reaches standard output through this program: its
    // bytes stay as the library wrote them, and so do the lines of the
    // results, "\n" ending each on both systems.
    ::_setmode(_fileno(stdout), _O_BINARY);
    ::_setmode(_fileno(stderr), _O_BINARY);
#endif
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
    // Known before parsing, so that a usage error can be given as JSON too.
    bool jsonWanted = false;
    for (const auto& a : args) {
        if (a == "--") break;
        jsonWanted = jsonWanted || a == "--json";
    }

    Cli cli;
    Globals& g = cli.g;
    Request q;
    ChannelChoice choice;
    SessionFiles files;
    std::string command;
    try {
        try {
            parse(cli, args);
        } catch (const CLI::Success& e) {
            return printHelpOrVersion(cli, e, jsonWanted);
        }
        if (Command* c = cli.chosen()) command = c->name();
        if (cli.app.got_subcommand("convert")) {
            if (g.client->count() || g.record->count() || g.pcap->count() || g.trace->count())
                throw UsageError("convert sends nothing: it takes no --client, --trace, "
                                 "--record or --pcap");
            std::string error;
            const int code = convertFiles(g.convertIn, g.convertOut, &error);
            if (code != kExitSuccess)
                std::fprintf(stderr, "icctool: error: convert: %s\n", error.c_str());
            if (!g.json) return code;
            printConvertJson(g.convertIn, g.convertOut, code, error, stdout);
            return worseExit(code, printText("", "convert"));
        }
        if (cli.app.got_subcommand("completion")) {
            command = "completion";
            std::string script;
            std::string why;
            if (!icctools::completionScript(cli.app, g.shell, &script, &why))
                throw UsageError("completion: " + why);
            if (!g.json) return printText(script, "completion");
            printTextJson("completion", "script", script, "shell", g.shell, stdout);
            return printText("", "completion");
        }
        if (g.verbose > 2) throw UsageError("-v: at most -vv");
        if (g.client->count() > 0) {
            std::string why;
            if (g.clientText.empty()) throw UsageError("--client: the GUID is empty");
            if (!icctools::parseGuid(g.clientText, &choice.client, &why))
                throw UsageError("--client: " + why);
            choice.useStub = false;
        }
        if (!cli.app.got_subcommand("batch")) {
            q = prepare(cli);
        } else {
            command = "batch";
            parseArg("--timeout", g.timeoutText, 0xFFFFFFFFu);
            if (!g.apiText.empty() || !g.cmdText.empty() || !g.lenText.empty())
                throw UsageError("the header override is given on a batch's lines, not before "
                                 "'batch'");
        }
        // The files are opened before anything is sent: a path that cannot be
        // written is a usage error.
        std::string why;
        if (g.trace->count() > 0 &&
            !files.trace.open(g.tracePath, icctools::OutputFile::Truncate, &why))
            throw UsageError("--trace: " + why);
        if (g.record->count() > 0 && !files.recorder.open(g.recordPath, &why))
            throw UsageError("--record: " + why);
        if (g.pcap->count() > 0 && !files.pcap.open(g.pcapPath, choice, &why))
            throw UsageError("--pcap: " + why);
    } catch (const UsageError& e) {
        return usage(jsonWanted, command, 0, e.what());
    }
    TraceCapture capture;
    int shown = g.verbose;
    if (files.trace.isOpen() && g.verbose == 0) shown = 2;
    capture.show(shown, g.json ? stderr : stdout, files.trace.isOpen() ? &files.trace : nullptr);
    std::fflush(stdout);
    capture.install();
    Session session(choice, capture, files.recorder.isOpen() ? &files.recorder : nullptr);
    if (files.pcap.isOpen()) session.setCapture(&files.pcap);

    int code;
    if (cli.app.got_subcommand("batch")) {
        code = runBatch(g, session, capture);
    } else {
        Result r = session.run(*q.cmd, q.ov, q.timeoutMs);
        std::string note = session.close();
        if (!note.empty() && r.note.empty()) r.note = note;
        FileErrors fileErrors;
        fileErrors.addTo(r, capture, session);
        print(r, g.json);
        code = r.exitCode();
    }
    capture.uninstall();
    // A file whose write failed was named when it failed; its close only
    // keeps the exit code.
    auto closeFile = [&code](auto& file, const char* option) {
        if (!file.isOpen()) return;
        const bool named = file.failed();
        std::string why;
        if (file.close(&why)) return;
        if (!named) std::fprintf(stderr, "icctool: error: %s: %s\n", option, why.c_str());
        code = worseExit(code, kExitOutput);
    };
    closeFile(files.trace, "--trace");
    closeFile(files.recorder, "--record");
    closeFile(files.pcap, "--pcap");
    // Results that did not reach standard output are no success either. The
    // trace, when it goes there, is written without a check of its own.
    if (stdoutError != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "icctool: error: cannot write standard output: %s\n",
                     icctools::systemError(stdoutError != 0 ? stdoutError : EIO).c_str());
        code = worseExit(code, kExitOutput);
    }
    return code;
}
