// docs/control-pipe.md against the engine's sources: every command the engine dispatches has an
// entry, every entry is a command, every field an entry names is read by its handler (or by
// what the handler hands the request to), every field a handler reads is named, and every
// example sends only named fields to its own command.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "docs/tests/tree_text.h"
#include "tests/support/build_paths.h"

namespace {

namespace fs = std::filesystem;
using kova::test::readText;

// The engine's own sources, tests, benchmarks and fuzzers left out.
const std::string& engineSources() {
    static const std::string all = [] {
        std::string text;
        for (const auto& entry : fs::recursive_directory_iterator(kova::test::sourceTreeDir() + "/engine")) {
            const std::string path = entry.path().string();
            if (entry.path().extension() != ".cpp" || path.find("/tests/") != std::string::npos ||
                path.find("/bench/") != std::string::npos || path.find("/fuzz/") != std::string::npos) {
                continue;
            }
            text += readText(entry.path()) + "\n";
        }
        return text;
    }();
    return all;
}

// Every definition of a function of that name, with its body.
std::vector<std::string> definitions(const std::string& name) {
    static std::map<std::string, std::vector<std::string>> known;
    if (const auto found = known.find(name); found != known.end()) return found->second;
    const std::string& text = engineSources();
    std::vector<std::string>& out = known[name];
    // A definition starts its line with its return type; a call never does.
    const std::regex head("\n[A-Za-z][\\w:<>*&, ]*[ *&:]" + name + "\\([^;{)]*\\)[^;{}()=]*\\{");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), head); it != std::sregex_iterator(); ++it) {
        std::size_t i = static_cast<std::size_t>(it->position() + it->length());
        int depth = 1;
        while (depth > 0 && i < text.size()) {
            if (text[i] == '{') ++depth;
            if (text[i] == '}') --depth;
            ++i;
        }
        const auto start = static_cast<std::size_t>(it->position());
        out.push_back(text.substr(start, i - start));
    }
    return out;
}

// The handler's body and those of the functions it hands `what` to (the request, or the reply's
// writer too), transitively.
std::string reach(const std::string& handler, const char* what = "request") {
    std::set<std::string> seen;
    std::vector<std::string> todo{handler};
    std::string text;
    const std::regex handsOn(std::string(R"(\b([A-Za-z_]\w*)\((?:engine, |\*this, )?(?:)") + what + R"()\b)");
    while (!todo.empty()) {
        const std::string name = todo.back();
        todo.pop_back();
        if (!seen.insert(name).second) continue;
        for (const std::string& body : definitions(name)) {
            text += body;
            for (auto it = std::sregex_iterator(body.begin(), body.end(), handsOn); it != std::sregex_iterator(); ++it) {
                todo.push_back((*it)[1]);
            }
        }
    }
    return text;
}

// The fields read straight from the request ("cmd" aside).
std::set<std::string> fieldsRead(const std::string& text) {
    std::set<std::string> fields;
    const std::regex read(R"rx(\(\s*request\s*,\s*"(\w+)")rx");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), read); it != std::sregex_iterator(); ++it) {
        if ((*it)[1] != "cmd") fields.insert((*it)[1]);
    }
    return fields;
}

// Command name to handler ("" for one the connection answers itself).
std::map<std::string, std::string> engineCommands() {
    std::map<std::string, std::string> commands;
    const std::string root = kova::test::sourceTreeDir() + "/engine/ipc/";
    const std::string table = readText(root + "requests/dispatch_table.cpp");
    const std::regex entry(R"rx(\{"(\w+)", &PipeServer::(\w+)\})rx");
    for (auto it = std::sregex_iterator(table.begin(), table.end(), entry); it != std::sregex_iterator(); ++it) {
        commands[(*it)[1]] = (*it)[2];
    }
    // Those the router and the connection answer before the table.
    const std::string router = readText(root + "requests/request_router.cpp");
    const std::regex routed(R"rx(command == "(\w+)"\) return (\w+)\(request\))rx");
    for (auto it = std::sregex_iterator(router.begin(), router.end(), routed); it != std::sregex_iterator(); ++it) {
        commands[(*it)[1]] = (*it)[2];
    }
    const std::string connection = readText(root + "transport/pipe_connection.cpp");
    const std::regex streamed(R"rx(command == "(\w+)")rx");
    for (auto it = std::sregex_iterator(connection.begin(), connection.end(), streamed); it != std::sregex_iterator(); ++it) {
        commands.emplace((*it)[1], "");
    }
    return commands;
}

struct Entry {
    std::vector<std::string> names;
    std::string text;  // the entry's lines
    std::set<std::string> fields;
    std::set<std::string> skipped;  // read by shared code, left unused for this command ("Not used here:")
    std::vector<std::string> examples;
};

// The page's "### `name`" entries with their field tables and example requests; the examples
// before the first entry (the worked chain) under the name "".
std::vector<Entry> referenceEntries(std::vector<std::string>& chain) {
    std::vector<Entry> entries;
    std::istringstream page(readText(kova::test::sourceTreeDir() + "/docs/control-pipe.md"));
    const std::regex name("`(\\w+)`");
    const std::regex field("^\\| `(\\w+)` \\|");
    for (std::string line; std::getline(page, line);) {
        if (line.rfind("### ", 0) == 0) {
            Entry entry;
            for (auto it = std::sregex_iterator(line.begin(), line.end(), name); it != std::sregex_iterator(); ++it) {
                entry.names.push_back((*it)[1]);
            }
            entries.push_back(entry);
            continue;
        }
        std::smatch match;
        if (!entries.empty()) entries.back().text += line + "\n";
        if (!entries.empty() && std::regex_search(line, match, field)) entries.back().fields.insert(match[1]);
        if (!entries.empty() && line.rfind("Not used here:", 0) == 0) {
            for (auto it = std::sregex_iterator(line.begin(), line.end(), name); it != std::sregex_iterator(); ++it) {
                entries.back().skipped.insert((*it)[1]);
            }
        }
        if (line.rfind("    {\"cmd\":", 0) == 0) (entries.empty() ? chain : entries.back().examples).push_back(line.substr(4));
    }
    return entries;
}

TEST(ControlPipeReference, EveryCommandHasAnEntryThatNamesTheFieldsItsHandlerReads) {
    const std::map<std::string, std::string> commands = engineCommands();
    ASSERT_GT(commands.size(), 70u);
    std::vector<std::string> chain;
    const std::vector<Entry> entries = referenceEntries(chain);
    std::map<std::string, const Entry*> byName;
    for (const Entry& entry : entries) {
        ASSERT_FALSE(entry.names.empty());
        for (const std::string& name : entry.names) {
            EXPECT_TRUE(commands.count(name)) << "the reference lists " << name << ", which the engine does not answer";
            EXPECT_TRUE(byName.emplace(name, &entry).second) << name << " has two entries";
        }
    }
    for (const auto& [name, handler] : commands) {
        const auto found = byName.find(name);
        if (found == byName.end()) {
            ADD_FAILURE() << name << " has no entry in docs/control-pipe.md";
            continue;
        }
        if (handler.empty()) continue;
        const std::string text = reach(handler);
        ASSERT_FALSE(text.empty()) << handler << " not found";
        for (const std::string& field : found->second->fields) {
            EXPECT_NE(text.find('"' + field + '"'), std::string::npos)
                << name << ": the reference names the field " << field << ", which " << handler << " does not read";
        }
        for (const std::string& field : found->second->skipped) {
            EXPECT_NE(text.find('"' + field + '"'), std::string::npos) << name << ": " << field << " is said unused but not read";
        }
        for (const std::string& field : fieldsRead(text)) {
            EXPECT_TRUE(found->second->fields.count(field) || found->second->skipped.count(field))
                << name << ": " << handler << " reads the field " << field << ", which the reference does not name";
        }
    }
    // The examples, the worked chain's too, send their own command only fields it names.
    auto check = [&](const std::string& example, const Entry* entry) {
        const nlohmann::json request = nlohmann::json::parse(example, nullptr, false);
        ASSERT_TRUE(request.is_object()) << example;
        const std::string cmd = request.value("cmd", "");
        const auto found = byName.find(cmd);
        ASSERT_NE(found, byName.end()) << example;
        if (entry != nullptr) {
            EXPECT_EQ(found->second, entry) << example << " stands under another command";
        }
        for (const auto& [key, value] : request.items()) {
            if (key != "cmd") {
                EXPECT_TRUE(found->second->fields.count(key)) << example << ": " << key << " is not named";
            }
        }
    };
    EXPECT_GE(chain.size(), 6u);
    for (const std::string& example : chain) check(example, nullptr);
    for (const Entry& entry : entries) {
        EXPECT_FALSE(entry.examples.empty()) << entry.names.front() << " has no example";
        for (const std::string& example : entry.examples) check(example, &entry);
    }
}

// The reply members a handler writes, itself or through the functions it hands its writer.
std::set<std::string> replyMembers(const std::string& handler) {
    const std::string text = reach(handler, "request|writer");
    std::set<std::string> members;
    const std::regex key(R"rx(writer\.key\("(\w+)"\))rx");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), key); it != std::sregex_iterator(); ++it) members.insert((*it)[1]);
    return members;
}

TEST(ControlPipeReference, AReplyTheReferenceSpellsOutNamesEveryMemberItsHandlerWrites) {
    // Replies the reference describes in summary rather than member by member.
    const std::set<std::string> summarised = {"getAudioLatency", "setAudioLatency", "getCables", "getRoutes",
                                              "getSessionSnapshot", "listPlugins", "getMidiControlEvents",
                                              "getInstrumentParams"};
    const std::map<std::string, std::string> commands = engineCommands();
    std::vector<std::string> chain;
    const std::vector<Entry> entries = referenceEntries(chain);
    int spelledOut = 0;
    for (const Entry& entry : entries) {
        for (const std::string& name : entry.names) {
            const auto command = commands.find(name);
            if (command == commands.end() || command->second.empty() || summarised.count(name)) continue;
            const std::set<std::string> members = replyMembers(command->second);
            std::vector<std::string> named, unnamed;
            for (const std::string& member : members) {
                const bool said = entry.text.find('"' + member + '"') != std::string::npos ||
                                  entry.text.find('`' + member + '`') != std::string::npos;
                (said ? named : unnamed).push_back(member);
            }
            if (named.empty()) continue;
            ++spelledOut;
            for (const std::string& member : unnamed) {
                ADD_FAILURE() << name << ": " << command->second << " writes the reply member " << member
                              << ", which the reference does not name";
            }
        }
    }
    EXPECT_GT(spelledOut, 10);
}

}  // namespace
