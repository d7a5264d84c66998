// icctool: a host tool on the iccheci library. One run opens a channel (the
// stub pipe, or the HECI device connected to a firmware client), runs one
// command, closes the channel and prints what the firmware answered.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "commands.h"
#include "output.h"
#include "text.h"

using namespace icctool;

namespace {

const char kExitCodes[] =
    "Exit codes: 0 success; 1 the firmware refused (non-zero IccStatus, or a non-zero "
    "end-of-POST result); 2 usage error or bad input, nothing sent; 3 a library call failed "
    "(non-zero IccLibStatus).";

// With --json the standard output carries the JSON document alone: the
// library's trace, which goes to standard output, is moved to standard error
// while the library runs.
class TraceToStderr {
public:
    explicit TraceToStderr(bool on) : on_(on) {
        std::fflush(stdout);
        if (!on_) return;
#if defined(_WIN32)
        saved_ = ::GetStdHandle(STD_OUTPUT_HANDLE);
        ::SetStdHandle(STD_OUTPUT_HANDLE, ::GetStdHandle(STD_ERROR_HANDLE));
#else
        saved_ = ::dup(STDOUT_FILENO);
        if (saved_ >= 0) ::dup2(STDERR_FILENO, STDOUT_FILENO);
#endif
    }
    ~TraceToStderr() {
        if (!on_) return;
#if defined(_WIN32)
        ::SetStdHandle(STD_OUTPUT_HANDLE, saved_);
#else
        if (saved_ >= 0) {
            ::dup2(saved_, STDOUT_FILENO);
            ::close(saved_);
        }
#endif
    }

private:
    bool on_;
#if defined(_WIN32)
    HANDLE saved_ = nullptr;
#else
    int saved_ = -1;
#endif
};

int usage(const std::string& message) {
    std::fprintf(stderr, "icctool: error: %s\nRun 'icctool --help' for the usage.\n",
                 message.c_str());
    return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"icctool: talk to the clock controller (ICC) of the platform firmware through "
                 "the iccheci library, over the stub pipe or the HECI device."};
    app.footer(kExitCodes);
    app.require_subcommand(1, 1);
    app.fallthrough();  // global options may also follow the command

    bool stub = false, json = false;
    std::string clientText, timeoutText = "5000", apiText, cmdText, lenText;
    int verbose = 0;
    auto* stubOpt = app.add_flag("--stub", stub, "Use the stub pipe \\\\.\\pipe\\heci (the default)");
    auto* clientOpt = app.add_option(
        "--client", clientText,
        "Use the HECI device, connected to the firmware client with this GUID "
        "({XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX})");
    stubOpt->excludes(clientOpt);
    clientOpt->excludes(stubOpt);
    app.add_option("-t,--timeout", timeoutText,
                   "Time limit of each wait on the device, in ms (default 5000; the stub pipe "
                   "waits for the peer whatever it says)");
    app.add_flag("-v,--verbose", verbose,
                 "Library trace: -v hex dumps of requests and responses, -vv also the transport "
                 "steps (on standard output; on standard error with --json)");
    app.add_flag("--json", json, "Print the result as one JSON object");
    app.add_option("--api-version", apiText,
                   "Header override: send this ApiVersion (u32) instead of 0x00030000");
    app.add_option("--command-code", cmdText,
                   "Header override: send this IccCommand (u32) instead of the command's own");
    app.add_option("--buffer-length", lenText,
                   "Header override: send this BufferLength (u32) instead of the request's own");

    auto commands = makeCommands();
    for (auto& c : commands) {
        CLI::App* sub = app.add_subcommand(c->name(), c->help());
        sub->footer(kExitCodes);
        c->define(sub);
    }

    // The first word that is no option nor an option's value names the command.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") break;
        if (!a.empty() && a[0] == '-') {
            static const char* const takesValue[] = {"--client", "-t", "--timeout", "--api-version",
                                                     "--command-code", "--buffer-length"};
            for (const char* o : takesValue)
                if (a == o) ++i;
            continue;
        }
        bool known = false;
        for (auto& c : commands) known = known || a == c->name();
        if (!known) return usage("unknown command '" + a + "' (icctool --help lists them)");
        break;
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return usage(e.what());
    }

    Command* cmd = nullptr;
    for (auto& c : commands)
        if (app.got_subcommand(c->name())) cmd = c.get();
    if (cmd == nullptr) return usage("no command given");

    Channel ch;
    Override ov;
    icctools::Guid client;
    try {
        if (verbose > 2) throw UsageError("-v: at most -vv");
        ch.timeoutMs = parseArg("--timeout", timeoutText, 0xFFFFFFFFu);
        if (!clientText.empty()) {
            std::string why;
            if (!icctools::parseGuid(clientText, &client, &why)) throw UsageError("--client: " + why);
            ch.useStub = 0;
        }
        cmd->prepare();
        if (!apiText.empty() || !cmdText.empty() || !lenText.empty()) {
            if (!cmd->hasOverride())
                throw UsageError(std::string(cmd->name()) + " takes no header override");
            ov.on = 1;
            ov.apiVersion = apiText.empty() ? IccApiVersion
                                            : parseArg("--api-version", apiText, 0xFFFFFFFFu);
            ov.command = cmdText.empty() ? cmd->code()
                                         : parseArg("--command-code", cmdText, 0xFFFFFFFFu);
            ov.bufferLength = lenText.empty() ? cmd->bodyLength()
                                              : parseArg("--buffer-length", lenText, 0xFFFFFFFFu);
        }
    } catch (const UsageError& e) {
        return usage(e.what());
    }

    Result r;
    r.command = cmd->name();
    r.channel = ch.useStub ? "stub" : "device";
    {
        TraceToStderr redirect(json);
        IccSetVerboseLevel(static_cast<uint8_t>(verbose));
        if (ch.useStub) {
            r.libStatus = HeciChannelOpenStub(&ch.handle);
        } else {
            GUID g{};
            g.Data1 = client.data1;
            g.Data2 = client.data2;
            g.Data3 = client.data3;
            for (int i = 0; i < 8; ++i) g.Data4[i] = client.data4[i];
            r.libStatus = HeciChannelOpen(&ch.handle, &g);
        }
        if (r.libStatus != IccLibSuccess) {
            r.stage = "open";
            r.note = ch.useStub ? "HeciChannelOpenStub failed: is a simulator serving the pipe?"
                                : "HeciChannelOpen failed: no HECI device, or the firmware "
                                  "client refused the connection (-vv tells which)";
            // A device handle that opened but did not connect is still ours.
            if (ch.handle != nullptr && ch.handle != INVALID_HANDLE_VALUE)
                HeciChannelClose(ch.handle);
        } else {
            cmd->run(ch, ov, r);
            IccLibStatus closed = HeciChannelClose(ch.handle);
            if (closed != IccLibSuccess && r.note.empty())
                r.note = std::string("HeciChannelClose: ") + libStatusName(closed);
        }
        std::fflush(stdout);
    }
    if (json) {
        printJson(r, stdout);
    } else {
        printHuman(r, stdout);
    }
    std::fflush(stdout);
    return r.exitCode();
}
