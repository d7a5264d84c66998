/*
 * Builds the table of completion words for iccsim: a fixed list for MODE, and for FAULT each
 * target joined to each kind, as in "any:drop".
 */
#include "completion_values.h"

#include "model.h"

namespace iccsim {

icctools::ValueWords completionValues() {
    icctools::ValueWords values;
    values["MODE"] = {"mismatch", "refuse", "refuse=", "hangup", "answer"};
    // Every target with every kind; the value after '=' is the user's.
    const char* const kinds[] = {"status=", "drop",  "hangup", "delay=", "echo",
                                 "echo=",   "short", "short=", "long",   "long="};
    std::vector<std::string> targets;
    // Relies on the commands from GetProfile up to Other having consecutive numbers; Other itself
    // is left out.
    for (int c = static_cast<int>(Cmd::GetProfile); c < static_cast<int>(Cmd::Other); ++c)
        targets.push_back(cmdName(static_cast<Cmd>(c)));
    targets.push_back("any");
    std::vector<std::string>& rules = values["FAULT"];
    for (const std::string& t : targets)
        for (const char* k : kinds) rules.push_back(t + ":" + k);
    return values;
}

}  // namespace iccsim
