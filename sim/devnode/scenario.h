// What the world's "policy/devnode" asks the stand-in device-node helper to do, per command
// and per call. One rule a line:
//   <command> <call number | *> <action>...
// with actions "exit <code>", "hang", "no-state", "broken" and "wait-for <name>" (the call
// goes on once the world holds a file of that name, relative to its root). A rule for a call number wins
// over a "*" rule; "#" starts a comment; lines that are not rules are ignored.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kova::sim::devnode {

struct Actions {
    std::optional<unsigned> exitCode;
    bool hang = false;
    bool noState = false;
    bool broken = false;
    std::string waitFor;
};

struct Rule {
    std::string command;
    unsigned call = 0;  // 0: every call
    Actions actions;
};

std::vector<Rule> parseScenario(std::string_view text);

// The actions for the n-th call (from 1) of the command: its numbered rule, else its "*" rule,
// else none.
Actions actionsFor(const std::vector<Rule>& rules, std::string_view command, unsigned call);

}  // namespace kova::sim::devnode
