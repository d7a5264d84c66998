// The help texts of the tools: CLI11's layout, but a positional argument
// whose value's name is its own name (PROFILE, HEX, SHELL) is shown once,
// not as "PROFILE PROFILE REQUIRED"; and in the help of every command
// (--help-all, what the manual page is made from) each command is a heading
// "NAME:" over its description, its arguments and options and its example,
// which help2man makes a subsection of.
#pragma once

#include <CLI/CLI.hpp>

#include <memory>

namespace icctools {

class HelpFormatter : public CLI::Formatter {
public:
    std::string make_option_opts(const CLI::Option* opt) const override;
    std::string make_expanded(const CLI::App* sub) const override;
    std::string make_subcommands(const CLI::App* app, CLI::AppFormatMode mode) const override;
};

// Gives app (and the subcommands added after) the tools' help layout.
void useHelpFormatter(CLI::App& app);

}  // namespace icctools
