// The subcommands of icctool: one per command export of the library, and a
// raw exchange.
#pragma once

#include <CLI/CLI.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "iccheci.h"
#include "input_file.h"
#include "output.h"

namespace icctool {

// Bad input found before anything is sent. The message may quote words of
// the command line or of a batch line: their unprintable bytes are escaped
// here, before what() would cut the text at a NUL, and so that no control
// byte reaches the terminal.
class UsageError : public std::runtime_error {
public:
    explicit UsageError(const std::string& message)
        : std::runtime_error(icctools::unprintableEscaped(message)) {}
};

struct Channel {
    BOOLEAN useStub = 1;
    HANDLE handle = nullptr;
    uint32_t timeoutMs = 5000;
};

// The header override of the common command parameters.
struct Override {
    BOOLEAN on = 0;
    uint32_t apiVersion = IccApiVersion;
    uint32_t command = 0;
    uint32_t bufferLength = 0;
};

class Command {
public:
    Command(const char* name, const char* help, bool hasOverride, uint32_t code)
        : name_(name), help_(help), hasOverride_(hasOverride), code_(code) {}
    virtual ~Command() = default;

    const char* name() const { return name_; }
    const char* help() const { return help_; }
    // One command line that runs the command, for its help.
    const char* example() const;
    // Whether the export takes the header override group.
    bool hasOverride() const { return hasOverride_; }
    // IccCommand of the request, and its bytes after the header once prepared:
    // what a header override leaves as it is unless told otherwise.
    uint32_t code() const { return code_; }
    virtual uint32_t bodyLength() const { return 0; }
    // The bytes of the request once prepared, header included.
    virtual size_t requestSize() const { return IccMessageHeaderSize + bodyLength(); }
    // The time limit the export hands to the exchange for a given --timeout.
    virtual uint32_t exchangeTimeout(uint32_t timeoutMs) const { return timeoutMs; }

    // Adds the subcommand's arguments and options.
    virtual void define(CLI::App* sub) = 0;
    // Checks and converts them; throws UsageError.
    virtual void prepare() {}
    // Gives every argument and option its default again, and closes what
    // prepare() opened, so that the same parser can read the next batch line.
    virtual void reset() {}
    // Runs the command on an open channel and fills the result.
    virtual void run(const Channel& ch, const Override& ov, Result& r) = 0;

private:
    const char* name_;
    const char* help_;
    bool hasOverride_;
    uint32_t code_;
};

std::vector<std::unique_ptr<Command>> makeCommands();

// Strict number argument: decimal or 0x hex, at most max. Throws UsageError.
uint32_t parseArg(const std::string& what, const std::string& text, uint64_t max);

}  // namespace icctool
