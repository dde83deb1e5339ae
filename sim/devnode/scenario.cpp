/*
 * Turns scenario text into an ordered list of rules and looks up the actions for one call of a
 * command. The parser drops a malformed line whole and reads on, so callers get no error. The
 * lookup relies on the parser keeping call 0 for "*" rules, and on file order to settle
 * duplicates.
 */
#include "sim/devnode/scenario.h"

#include <sstream>

namespace kova::sim::devnode {
namespace {

bool readNumber(const std::string& word, unsigned& value) {
    // Nine digits at most keep the value within 999999999, so the multiplication below can't wrap
    // a 32-bit unsigned.
    if (word.empty() || word.size() > 9) return false;
    unsigned v = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    value = v;
    return true;
}

}  // namespace

std::vector<Rule> parseScenario(std::string_view text) {
    std::vector<Rule> rules;
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        Rule rule;
        std::string call;
        if (!(words >> rule.command >> call)) continue;
        // "*" leaves rule.call at 0, so a written 0 must be refused here or it would match every
        // call.
        if (call != "*" && (!readNumber(call, rule.call) || rule.call == 0)) continue;
        bool valid = true;
        bool any = false;
        std::string word;
        while (valid && words >> word) {
            any = true;
            if (word == "exit") {
                std::string code;
                unsigned value = 0;
                valid = static_cast<bool>(words >> code) && readNumber(code, value);
                if (valid) rule.actions.exitCode = value;
            } else if (word == "hang") {
                rule.actions.hang = true;
            } else if (word == "no-state") {
                rule.actions.noState = true;
            } else if (word == "broken") {
                rule.actions.broken = true;
            } else if (word == "wait-for") {
                valid = static_cast<bool>(words >> rule.actions.waitFor) && rule.actions.waitFor.find("..") == std::string::npos;
            } else {
                valid = false;
            }
        }
        if (valid && any) rules.push_back(std::move(rule));
    }
    return rules;
}

Actions actionsFor(const std::vector<Rule>& rules, std::string_view command, unsigned call) {
    const Rule* every = nullptr;
    for (const Rule& rule : rules) {
        if (rule.command != command) continue;
        if (rule.call == call) return rule.actions;
        // The first "*" rule is remembered while the search goes on, because a numbered rule
        // further down still wins.
        if (rule.call == 0 && every == nullptr) every = &rule;
    }
    return every != nullptr ? every->actions : Actions{};
}

}  // namespace kova::sim::devnode
