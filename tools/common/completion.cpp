/*
 * Turns a CLI11 command description into a completion script for bash, zsh or fish. modelOf first
 * flattens the app into a Model of plain strings: the program's own options, then its subcommands
 * with their options and positionals, each tagged with a Kind that says how its value is
 * completed. bash, zsh and fish then only read that Model and append shell text to a string.
 * Nothing quotes text at that late stage, so descriptions have to pass through plain while the
 * Model is built.
 */
#include "completion.h"

#include <vector>

namespace icctools {

namespace {

// The firmware client that iccsim serves by default: what --client offers.
const char kSimulatorClient[] = "{135FEC96-EDF9-4043-B130-1CE9B171EB1B}";
// The lists are pasted as they stand into single-quoted shell text and split there at the spaces.
const char kProfiles[] = "0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15";
const char kShells[] = "bash zsh fish";

// What completes the value of an option or a positional argument.
enum class Kind { None, Flag, File, Guid, Profile, Shell, Words };

// An option that takes no value is a flag whatever its type name says. The four fixed type names
// are tested before the caller's table, so an entry for "FILE" in values would not change how FILE
// is completed.
Kind kindOf(const CLI::Option* o, const ValueWords& values) {
    if (!o->get_positional() && o->get_expected_max() == 0) return Kind::Flag;
    const std::string& t = o->get_type_name();
    if (t == "FILE") return Kind::File;
    if (t == "GUID") return Kind::Guid;
    if (t == "PROFILE") return Kind::Profile;
    if (t == "SHELL") return Kind::Shell;
    if (values.count(t) != 0) return Kind::Words;
    return Kind::None;
}

// The names carry their dashes, because bash and zsh print them unchanged; fishOption strips them
// again.
struct Opt {
    std::vector<std::string> names;  // "-t", "--timeout"
    Kind kind = Kind::Flag;
    std::string typeName;
    std::string help;
    bool repeats = false;
    std::string words;  // Kind::Words: the words, a space between each
};

// The lower-case type name: the kind's name in the bash script, for words.
std::string lower(const std::string& text) {
    std::string s;
    for (char c : text) s += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return s;
}

// The result is both what the generated _option and _positional functions echo and the case label
// in _values, so both sides must take it from here. A type name LEVEL found in the caller's table
// gives "words-level".
std::string kindName(const Opt& o) {
    switch (o.kind) {
        case Kind::File: return "file";
        case Kind::Guid: return "guid";
        case Kind::Profile: return "profile";
        case Kind::Shell: return "shell";
        case Kind::Words: return "words-" + lower(o.typeName);
        case Kind::None:
        case Kind::Flag: break;
    }
    // "-" must not be empty: the bash loop takes an empty answer for a flag and would then count
    // the option's value as a command or positional. No label in _values matches it, so nothing is
    // offered.
    return "-";
}

struct Sub {
    std::string name;
    std::string help;
    std::vector<Opt> options;
    std::vector<Opt> positionals;  // names empty; repeats for a list
};

// A description in one short phrase of printable ASCII, with none of the
// characters that the scripts' quoting or zsh's _arguments give a meaning.
std::string plain(const std::string& text) {
    // Text from the first '(' or ';' on is dropped, so "Timeout in ms (default 5)" becomes
    // "Timeout in ms"; the trailing space goes below.
    std::string s;
    for (char c : text) {
        if (c == '(' || c == ';') break;
        // Bytes above 0x7e are dropped whether char is signed or not: as negative values they fall
        // under the first test, otherwise under the second.
        if (c < 0x20 || c > 0x7e || c == '\'' || c == '"' || c == '\\' || c == '[' ||
            c == ']' || c == ':' || c == '$' || c == '`' || c == '{' || c == '}')
            continue;
        s += c;
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    // 69 characters and three dots make 72, so a shortened text is never longer than one that just
    // fits.
    if (s.size() > 72) s = s.substr(0, 69) + "...";
    return s;
}

Opt optionOf(const CLI::Option* o, const ValueWords& values) {
    Opt r;
    for (const std::string& n : o->get_snames()) r.names.push_back("-" + n);
    for (const std::string& n : o->get_lnames()) r.names.push_back("--" + n);
    r.kind = kindOf(o, values);
    r.typeName = o->get_type_name();
    // at() finds its entry, since kindOf answers Words only for a type name that is in values.
    if (r.kind == Kind::Words)
        for (const std::string& w : values.at(r.typeName)) r.words += (r.words.empty() ? "" : " ") + w;
    r.help = plain(o->get_description());
    r.repeats = o->get_items_expected_max() > 1;
    return r;
}

// Keeps the order in which CLI11 lists them; for positionals the index in the vector is the
// position that the scripts test. A null positionals drops them, as is done for the program
// itself.
void optionsOf(const CLI::App& app, const ValueWords& values, std::vector<Opt>* options,
               std::vector<Opt>* positionals) {
    for (const CLI::Option* o : app.get_options()) {
        if (o->get_positional()) {
            if (positionals != nullptr) positionals->push_back(optionOf(o, values));
        } else {
            options->push_back(optionOf(o, values));
        }
    }
}

struct Model {
    std::string program;
    std::vector<Opt> globals;
    std::vector<Sub> subs;
    ValueWords values;
};

// The globals must be collected before the subcommands, whose options are compared with them.
Model modelOf(const CLI::App& app, const ValueWords& values) {
    Model m;
    m.program = app.get_name();
    m.values = values;
    optionsOf(app, values, &m.globals, nullptr);
    // The filter that accepts everything is needed: without one, CLI11 returns the subcommands
    // parsed from the current command line, not those defined.
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        Sub s;
        s.name = sub->get_name();
        s.help = plain(sub->get_description());
        optionsOf(*sub, values, &s.options, &s.positionals);
        // What the program itself takes (--help) is offered once.
        std::vector<Opt> own;
        for (const Opt& o : s.options) {
            bool global = false;
            // Whole name lists are compared, so an option that shares just one of its names with a
            // global one stays with its command.
            for (const Opt& g : m.globals) global = global || g.names == o.names;
            if (!global) own.push_back(o);
        }
        s.options = own;
        m.subs.push_back(s);
    }
    return m;
}

std::string join(const std::vector<std::string>& words, const char* between = " ") {
    std::string s;
    for (const std::string& w : words) s += (s.empty() ? "" : between) + w;
    return s;
}

std::string namesOf(const std::vector<Opt>& options) {
    std::vector<std::string> all;
    for (const Opt& o : options)
        for (const std::string& n : o.names) all.push_back(n);
    return join(all);
}

// ---- bash ---------------------------------------------------------------------

std::string bash(const Model& m) {
    // Prefix of all the generated functions; the main one bears it alone. The helpers answer by
    // echoing, and the main function reads them through $(...), except _values, which sets
    // COMPREPLY and so must run in the same shell.
    const std::string f = "_" + m.program;
    std::vector<std::string> subNames;
    for (const Sub& s : m.subs) subNames.push_back(s.name);
    std::string out;
    out += "# bash completion for " + m.program + ", as printed by `" + m.program +
           " completion bash`.\n";
    out += "# The kind of value an option takes (file, guid, profile, shell, - for any), or\n";
    out += "# nothing for a flag or a word that is no option of the command.\n";
    out += f + "_option() {\n    case \"$2\" in\n";
    // Global options match on the word alone, whatever the command, and return before the second
    // case is tried. An option -l, --log of type FILE gives the arm "-l|--log) echo file; return
    // ;;".
    for (const Opt& o : m.globals)
        if (o.kind != Kind::Flag)
            out += "        " + join(o.names, "|") + ") echo " + kindName(o) +
                   "; return ;;\n";
    out += "    esac\n    case \"$1 $2\" in\n";
    // Here the key is command and option together, as in "send --timeout", so the same option name
    // may take different kinds of value in two commands.
    for (const Sub& s : m.subs)
        for (const Opt& o : s.options)
            if (o.kind != Kind::Flag)
                for (const std::string& n : o.names)
                    out += "        \"" + s.name + " " + n + "\") echo " + kindName(o) +
                           " ;;\n";
    out += "    esac\n}\n";
    out += "# The options of a command.\n" + f + "_options() {\n    case \"$1\" in\n";
    for (const Sub& s : m.subs)
        out += "        " + s.name + ") echo \"" + namesOf(s.options) + "\" ;;\n";
    out += "    esac\n}\n";
    out += "# The kind of a command's positional argument N (from 0).\n" + f +
           "_positional() {\n    case \"$1\" in\n";
    // A PROFILE followed by a list of FILE gives "0) echo profile ;; *) echo file ;;": word 0 is a
    // profile and every later one a file. The first matching arm wins, so a list has to be the
    // last positional.
    for (const Sub& s : m.subs) {
        if (s.positionals.empty()) continue;
        out += "        " + s.name + ") case \"$2\" in";
        for (size_t i = 0; i < s.positionals.size(); ++i) {
            const Opt& p = s.positionals[i];
            out += " " + (p.repeats ? std::string("*") : std::to_string(i)) + ") echo " +
                   kindName(p) + " ;;";
        }
        out += " esac ;;\n";
    }
    out += "    esac\n}\n";
    out += "# The values of a kind. Without bash-completion's _filedir, file names are\n";
    out += "# taken one a line, so that a name with a space stays one word.\n";
    out += f + "_values() {\n    case \"$1\" in\n";
    out += "        file) if declare -F _filedir >/dev/null; then _filedir; else "
           "local IFS=$'\\n'; compopt -o filenames 2>/dev/null; "
           "COMPREPLY=($(compgen -f -- \"$cur\")); fi ;;\n";
    out += "        guid) COMPREPLY=($(compgen -W '" + std::string(kSimulatorClient) +
           "' -- \"$cur\")) ;;\n";
    out += "        profile) COMPREPLY=($(compgen -W '" + std::string(kProfiles) +
           "' -- \"$cur\")) ;;\n";
    out += "        shell) COMPREPLY=($(compgen -W '" + std::string(kShells) +
           "' -- \"$cur\")) ;;\n";
    // The Opt serves only to get the label from kindName. Labels are lower case, so two type names
    // must differ in more than case to keep their own words. The words stand unescaped in single
    // quotes and are split at spaces, so they can hold neither.
    for (const auto& v : m.values) {
        Opt o;
        o.kind = Kind::Words;
        o.typeName = v.first;
        out += "        " + kindName(o) + ") COMPREPLY=($(compgen -W '" + join(v.second) +
               "' -- \"$cur\"))\n";
        // Where bash has broken the word at ':', it replaces only the part after the colon; this
        // helper of bash-completion cuts the candidates to match.
        out += "            declare -F __ltrim_colon_completions >/dev/null && "
               "__ltrim_colon_completions \"$cur\" ;;\n";
    }
    out += "    esac\n}\n";
    out += "# The words of the line, with a word that holds ':' kept whole where\n";
    out += "# bash-completion can do it (bash breaks words at ':').\n";
    out += f + "() {\n";
    out += "    local cur words cword sub= kind= npos=0 i w\n";
    out += "    if declare -F _get_comp_words_by_ref >/dev/null; then\n";
    out += "        _get_comp_words_by_ref -n : cur words cword\n";
    out += "    else\n";
    out += "        cur=\"${COMP_WORDS[COMP_CWORD]}\" words=(\"${COMP_WORDS[@]}\") "
           "cword=$COMP_CWORD\n";
    out += "    fi\n";
    out += "    COMPREPLY=()\n";
    // Walks the words before the cursor to find the command and count its positionals. In "tool
    // send -t 5 in.bin" with the cursor on a sixth word, send becomes sub, -t takes 5 with it, and
    // in.bin raises npos to 1.
    out += "    for ((i = 1; i < cword; i++)); do\n";
    out += "        w=\"${words[i]}\"\n";
    // The pattern wants a character after the dash, so a lone "-" counts as an ordinary word.
    out += "        if [[ \"$w\" == -?* ]]; then\n";
    out += "            kind=$(" + f + "_option \"$sub\" \"$w\")\n";
    out += "            if [ -n \"$kind\" ]; then\n";
    // Steps onto the option's value. If that is the word being typed, its values are offered at
    // once, before the test for a leading dash below could take it for an option.
    out += "                ((i++))\n";
    out += "                [ \"$i\" -eq \"$cword\" ] && { " + f +
           "_values \"$kind\"; return 0; }\n";
    out += "            fi\n";
    out += "        elif [ -z \"$sub\" ]; then\n";
    out += "            sub=\"$w\"\n";
    out += "        else\n";
    out += "            ((npos++))\n";
    out += "        fi\n";
    out += "    done\n";
    // The global names are written into the script, while those of the command are looked up at
    // completion time; before a command is typed that lookup prints nothing.
    out += "    if [[ \"$cur\" == -* ]]; then\n";
    out += "        COMPREPLY=($(compgen -W \"" + namesOf(m.globals) + " $(" + f +
           "_options \"$sub\")\" -- \"$cur\"))\n";
    out += "    elif [ -z \"$sub\" ]; then\n";
    out += "        COMPREPLY=($(compgen -W \"" + join(subNames) + "\" -- \"$cur\"))\n";
    out += "    else\n";
    // npos is by now the index, from 0, of the word under the cursor. Past the last positional no
    // arm matches, kind stays empty and _values leaves COMPREPLY empty.
    out += "        kind=$(" + f + "_positional \"$sub\" \"$npos\")\n";
    out += "        [ -z \"$kind\" ] && kind=$(" + f + "_positional \"$sub\" '*')\n";
    out += "        " + f + "_values \"$kind\"\n";
    out += "    fi\n";
    out += "    return 0\n";
    out += "}\n";
    out += "complete -F " + f + " " + m.program + "\n";
    return out;
}

// ---- zsh ----------------------------------------------------------------------

std::string zshAction(const Opt& o) {
    // The action is the last field of an _arguments spec, after its final ':'. A list in
    // parentheses gives the words themselves.
    switch (o.kind) {
        case Kind::File: return "_files";
        case Kind::Guid: return std::string("(") + kSimulatorClient + ")";
        case Kind::Profile: return std::string("(") + kProfiles + ")";
        case Kind::Shell: return std::string("(") + kShells + ")";
        case Kind::Words: {
            // A ':' in a word would end zsh's action for it: escaped.
            std::string words;
            for (char c : o.words) words += c == ':' ? std::string("\\:") : std::string(1, c);
            return "(" + words + ")";
        }
        case Kind::None:
        case Kind::Flag: break;
    }
    // A lone space tells _arguments that a value is needed but that there is nothing to offer for
    // it.
    return " ";
}

// Writes one quoted spec for each name, such as '-l[Log file]:FILE:_files'. lineEnd is empty
// inside the globals array, and a space with a backslash where the specs continue an _arguments
// command.
std::string zshArguments(const std::vector<Opt>& options, const std::string& indent,
                     const char* lineEnd) {
    std::string out;
    for (const Opt& o : options)
        for (const std::string& n : o.names) {
            out += indent + "'" + n + "[" + o.help + "]";
            if (o.kind != Kind::Flag) out += ":" + plain(o.typeName) + ":" + zshAction(o);
            out += std::string("'") + lineEnd + "\n";
        }
    return out;
}

std::string zsh(const Model& m) {
    const std::string f = "_" + m.program;
    std::string out;
    out += "#compdef " + m.program + "\n";
    out += "# zsh completion for " + m.program + ", as printed by `" + m.program +
           " completion zsh`.\n";
    out += f + "() {\n";
    // _arguments sets these variables, and -C lets it change curcontext, so they are made local to
    // keep the caller's own. ret stays 1 until something has offered matches.
    out += "    local curcontext=\"$curcontext\" state line ret=1\n";
    out += "    local -a globals commands\n";
    out += "    globals=(\n" + zshArguments(m.globals, "        ", "") + "    )\n";
    if (m.subs.empty()) {
        out += "    _arguments $globals && ret=0\n    return ret\n}\n";
        out += "if [ \"$funcstack[1]\" = \"" + f + "\" ]; then\n    " + f +
               " \"$@\"\nelse\n    compdef " + f + " " + m.program + "\nfi\n";
        return out;
    }
    // The first word leads to the state command, anything after it to args. The double colon in
    // '*::' narrows $words to the part from the command on, which is why the case below can test
    // $words[1] and the inner _arguments counts positions after the command.
    out += "    _arguments -C $globals '1: :->command' '*:: :->args' && ret=0\n";
    out += "    case $state in\n";
    out += "    command)\n";
    out += "        commands=(\n";
    // _describe splits each entry at the colon; plain has removed any colon from the help text.
    for (const Sub& s : m.subs) out += "            '" + s.name + ":" + s.help + "'\n";
    out += "        )\n";
    out += "        _describe -t commands '" + m.program + " command' commands && ret=0\n";
    out += "        ;;\n";
    out += "    args)\n";
    out += "        case $words[1] in\n";
    for (const Sub& s : m.subs) {
        out += "        " + s.name + ")\n";
        out += "            _arguments $globals \\\n" + zshArguments(s.options, "                ", " \\");
        // zsh counts positions from 1, unlike the bash script: index 0 is written as
        // '1:FILE:_files'. The trailing backslash carries the command on to the "&& ret=0" that
        // ends it.
        for (size_t i = 0; i < s.positionals.size(); ++i) {
            const Opt& p = s.positionals[i];
            out += "                '" + (p.repeats ? std::string("*") : std::to_string(i + 1)) +
                   ":" + plain(p.typeName) + ":" + zshAction(p) + "' \\\n";
        }
        out += "                && ret=0\n            ;;\n";
    }
    out += "        esac\n";
    out += "        ;;\n";
    out += "    esac\n";
    out += "    return ret\n";
    out += "}\n";
    // The script works in two ways. Autoloaded as a completion function, its body runs under the
    // function's name and must call the function it has just defined; sourced or evaluated, it
    // registers that function with compdef, which needs compinit to have run.
    out += "if [ \"$funcstack[1]\" = \"" + f + "\" ]; then\n    " + f +
           " \"$@\"\nelse\n    compdef " + f + " " + m.program + "\nfi\n";
    return out;
}

// ---- fish ---------------------------------------------------------------------

std::string fishOption(const std::string& program, const std::string& condition, const Opt& o) {
    // A name of two characters is a dash and a letter and goes to -s; a longer one loses its two
    // dashes and goes to -l.
    std::string out = "complete -c " + program;
    if (!condition.empty()) out += " -n '" + condition + "'";
    for (const std::string& n : o.names)
        out += (n.size() == 2 ? " -s " + n.substr(1) : " -l " + n.substr(2));
    // -r makes the value required, and -x does that and also keeps file names out. FILE needs -F
    // to bring them back against the program-wide -f that fish() writes first.
    switch (o.kind) {
        case Kind::Flag: break;
        case Kind::File: out += " -r -F"; break;
        case Kind::Guid: out += std::string(" -x -a '") + kSimulatorClient + "'"; break;
        case Kind::Profile: out += std::string(" -x -a '") + kProfiles + "'"; break;
        case Kind::Shell: out += std::string(" -x -a '") + kShells + "'"; break;
        case Kind::Words: out += " -x -a '" + o.words + "'"; break;
        case Kind::None: out += " -x"; break;
    }
    return out + " -d '" + o.help + "'\n";
}

std::string fish(const Model& m) {
    const std::string& p = m.program;
    std::vector<std::string> subNames;
    for (const Sub& s : m.subs) subNames.push_back(s.name);
    std::string out;
    out += "# fish completion for " + p + ", as printed by `" + p + " completion fish`.\n";
    out += "complete -c " + p + " -f\n";
    // An empty condition leaves out -n, so the global options are offered before and after a
    // command alike.
    for (const Opt& o : m.globals) out += fishOption(p, "", o);
    if (m.subs.empty()) return out;
    // True until one of the command names is on the line, so that a second command is not offered
    // after the first.
    const std::string noCommand = "not __fish_seen_subcommand_from " + join(subNames);
    for (const Sub& s : m.subs)
        out += "complete -c " + p + " -n '" + noCommand + "' -a " + s.name + " -d '" + s.help +
               "'\n";
    for (const Sub& s : m.subs) {
        const std::string in = "__fish_seen_subcommand_from " + s.name;
        for (const Opt& o : s.options) out += fishOption(p, in, o);
        // The condition tests only that the command has been seen, not the position: the values of
        // all these positionals are offered together anywhere after it.
        for (const Opt& a : s.positionals) {
            switch (a.kind) {
                case Kind::File: out += "complete -c " + p + " -n '" + in + "' -F\n"; break;
                case Kind::Profile:
                    out += "complete -c " + p + " -n '" + in + "' -x -a '" + kProfiles + "'\n";
                    break;
                case Kind::Shell:
                    out += "complete -c " + p + " -n '" + in + "' -x -a '" + kShells + "'\n";
                    break;
                case Kind::Words:
                    out += "complete -c " + p + " -n '" + in + "' -x -a '" + a.words + "'\n";
                    break;
                default: break;
            }
        }
    }
    return out;
}

}  // namespace

// On success only *script is written, on failure only *why. The app's name becomes part of shell
// function names and must suit that. Shell names are compared exactly, and a new one also belongs
// in kShells, from which the scripts complete the SHELL argument.
bool completionScript(const CLI::App& app, const std::string& shell, std::string* script,
                      std::string* why, const ValueWords& values) {
    const Model m = modelOf(app, values);
    if (shell == "bash") {
        *script = bash(m);
    } else if (shell == "zsh") {
        *script = zsh(m);
    } else if (shell == "fish") {
        *script = fish(m);
    } else {
        *why = "SHELL: '" + shell + "' is not bash, zsh or fish";
        return false;
    }
    return true;
}

}  // namespace icctools
