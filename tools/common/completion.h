// Shell completion for the tools: a script for bash, zsh or fish made from a
// tool's command-line parser itself, so that every subcommand and option the
// parser knows is completed, and none that it does not. Values are completed
// by the option's type name: FILE (file names), GUID (the simulator's client
// GUID), PROFILE (0 to 15), SHELL (bash, zsh, fish), and the words a tool
// gives for a type name of its own.
#pragma once

#include <CLI/CLI.hpp>

#include <map>
#include <string>
#include <vector>

namespace icctools {

// Type name -> the words that complete a value of that type ("MODE" ->
// "mismatch", "hangup", ...). A word may hold ':' (bash's word breaks are
// taken care of).
using ValueWords = std::map<std::string, std::vector<std::string>>;

// The completion script of shell ("bash", "zsh" or "fish") for the parser
// app; false with the reason for another shell.
bool completionScript(const CLI::App& app, const std::string& shell, std::string* script,
                      std::string* why, const ValueWords& values = ValueWords());

}  // namespace icctools
