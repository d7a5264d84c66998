#include "help.h"

namespace icctools {

std::string HelpFormatter::make_option_opts(const CLI::Option* opt) const {
    std::string text = CLI::Formatter::make_option_opts(opt);
    const std::string repeated = " " + opt->get_type_name();
    if (opt->get_positional() && opt->get_type_name() == opt->get_name() &&
        text.compare(0, repeated.size(), repeated) == 0)
        text.erase(0, repeated.size());
    return text;
}

std::string HelpFormatter::make_expanded(const CLI::App* sub) const {
    // Blank lines between the parts, so that help2man takes each apart.
    std::string out = sub->get_display_name(true) + ":\n";
    out += "  " + sub->get_description() + "\n\n";
    // The arguments and options, one a line, without the groups' headings.
    const std::string body = make_positionals(sub) + make_groups(sub, CLI::AppFormatMode::Sub);
    for (size_t at = 0; at < body.size();) {
        size_t end = body.find('\n', at);
        if (end == std::string::npos) end = body.size();
        const std::string line = body.substr(at, end - at);
        at = end + 1;
        if (line.empty() || (line[0] != ' ' && line.back() == ':')) continue;
        out += line + "\n";
    }
    const std::string& footer = sub->get_footer();
    if (footer.compare(0, 9, "Example: ") == 0)
        out += "\n  " + footer.substr(0, footer.find('\n')) + "\n";
    return out;
}

std::string HelpFormatter::make_subcommands(const CLI::App* app, CLI::AppFormatMode mode) const {
    std::string text = CLI::Formatter::make_subcommands(app, mode);
    if (mode != CLI::AppFormatMode::All) return text;
    // A blank line under the heading: the first command is a heading too.
    const std::string heading = "Subcommands:\n";
    const size_t at = text.find(heading);
    if (at != std::string::npos) text.insert(at + heading.size(), "\n");
    return text;
}

void useHelpFormatter(CLI::App& app) { app.formatter(std::make_shared<HelpFormatter>()); }

}  // namespace icctools
