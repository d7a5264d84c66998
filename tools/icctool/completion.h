// Shell completion for icctool: a script for bash, zsh or fish made from the
// command-line parser itself, so that every subcommand and option the parser
// knows is completed, and none that it does not.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace icctool {

// The completion script of shell ("bash", "zsh" or "fish") for the parser
// app; false with the reason for another shell.
bool completionScript(const CLI::App& app, const std::string& shell, std::string* script,
                      std::string* why);

}  // namespace icctool
