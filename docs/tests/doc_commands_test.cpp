// The command blocks of README.md and docs/, run as a reader runs them: each page's blocks in
// order, in one shell, in a fresh folder that holds the built tree as `build` (and `scripts`,
// `sim`), with "<world>" standing for an absolute world folder there ("<second world>" for
// another, where a page's recipe needs a machine of its own). Every command must end
// with 0 (or what a "# exits: <code>" line after it says) and print what a "# prints: <text>"
// line after it says; one that ends in "&" runs on
// while the next ones run. `./scripts/run.sh` runs as it does for a reader without a display,
// the tree being built already, until the page's commands are done. Blocks that build and test
// the tree itself (`./scripts/test.sh`, `./scripts/build.sh`, `.ci/run`) are the test run's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

struct Command {
    std::string line;
    std::vector<std::string> prints;
    std::string exits = "0";
    bool snapshot = false;  // its output is the world's state, the same at every snapshot
};

// The page's command blocks: indented blocks after a blank line whose first line runs a program
// of the tree; the tree's own build and test commands, and JSON, are left out.
std::vector<std::vector<Command>> commandBlocks(const std::string& page) {
    std::vector<std::vector<Command>> blocks;
    std::istringstream in(readText(kova::test::sourceTreeDir() + "/" + page));
    std::string previous = "x";
    std::vector<Command>* block = nullptr;
    for (std::string line; std::getline(in, line); previous = line) {
        const bool indented = line.rfind("    ", 0) == 0;
        if (!indented) {
            block = nullptr;
            continue;
        }
        const std::string text = line.substr(4);
        if (block == nullptr) {
            if (!previous.empty()) continue;
            blocks.emplace_back();
            block = &blocks.back();
        }
        if (text.rfind("# prints: ", 0) == 0) {
            if (!block->empty()) block->back().prints.push_back(text.substr(10));
        } else if (text.rfind("# exits: ", 0) == 0) {
            if (!block->empty()) block->back().exits = text.substr(9);
        } else if (!text.empty() && text[0] != '#') {
            block->push_back({text, {}});
        }
    }
    // A block runs when one of its lines runs a program of the tree.
    std::erase_if(blocks, [](const std::vector<Command>& commands) {
        for (const Command& command : commands) {
            const std::string& text = command.line;
            if (text.rfind("KOVA_SIM_ROOT=", 0) == 0 || text.rfind("build/", 0) == 0 || text.rfind("sim/", 0) == 0 ||
                text == "./scripts/run.sh") {
                return false;
            }
        }
        return true;
    });
    return blocks;
}

constexpr char kPipe[] = R"(KOVA_SIM_ROOT=$PWD/world build/bin/sim/pipe_client '\\.\pipe\KovaAudioEngine')";

// docs/control-pipe.md's examples, the worked chain's first, each sent as a reader sends it to
// the running engine, between two reads of what the examples may change.
std::vector<Command> referenceExamples() {
    const std::string state = std::string(kPipe) +
                              R"( --request '{"cmd":"getSessionSnapshot"}' --request '{"cmd":"listDriverEndpoints"}')"
                              R"( --request '{"cmd":"getMixState"}' --request '{"cmd":"getRoutes"}')";
    std::vector<Command> commands{{state, {}, "0", true}};
    std::istringstream in(readText(kova::test::sourceTreeDir() + "/docs/control-pipe.md"));
    std::set<int> routed;  // the cables the examples route
    const std::regex cable(R"rx("(?:cable":|channelId":"cable-)(\d+))rx");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("    {\"cmd\":", 0) != 0) continue;
        const std::string request = line.substr(4);
        const bool meters = request.find("\"subscribeMeters\"") != std::string::npos;
        commands.push_back({std::string(kPipe) + " --request '" + request + "'" + (meters ? " --frames 1" : ""), {"reply {"}});
        std::smatch match;
        if (request.find("\"setRoute\"") != std::string::npos && std::regex_search(request, match, cable)) {
            routed.insert(std::stoi(match[1]));
        }
    }
    // The router applies routes a moment after its reply, so the state is read once it has
    // applied them all: a clear of a cable no example routes, its line gone from the router's
    // clear journal, comes after every earlier request was applied.
    int idle = 9;
    while (routed.count(idle)) --idle;
    const std::string journal = "world/drives/c/Users/user/AppData/Roaming/KOVA/routing_clear_pending.json";
    commands.push_back({std::string(kPipe) + R"( --request '{"cmd":"setRoute","cable":)" + std::to_string(idle) + R"(,"appIds":[]}')",
                        {"\"reason\":\"applied\""}});
    commands.push_back({"(for i in $(seq 600); do [ -e " + journal + " ] || break; sleep 0.1; done; [ ! -e " + journal + " ])", {}});
    commands.push_back({state, {}, "0", true});
    return commands;
}

// A page's blocks, or the reference's examples as one block.
std::vector<std::vector<Command>> pageBlocks(const std::string& page) {
    if (page == "docs/control-pipe.md") return {referenceExamples()};
    return commandBlocks(page);
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
    return text;
}

// Ends every process of the world, as a reader's Ctrl+C and closed terminal would.
void endWorldProcesses(const std::string& world) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string environ = readText(entry.path() / "environ");
        if (environ.find("KOVA_SIM_ROOT=" + world + '\0') != std::string::npos) ::kill(std::stoi(name), SIGKILL);
    }
}

struct Page {
    std::vector<const char*> paths;  // read in this order, in one world
    bool whileRunning;  // its commands are for a running `./scripts/run.sh`, which it does not start
    const char* name;
};

class DocCommands : public ::testing::TestWithParam<Page> {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kova-doc-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        fs::create_directory_symlink(kova::test::buildTreeDir(), folder + "/build");
        fs::create_directory_symlink(kova::test::sourceTreeDir() + "/scripts", folder + "/scripts");
        fs::create_directory_symlink(kova::test::sourceTreeDir() + "/sim", folder + "/sim");
    }
    void TearDown() override {
        endWorldProcesses(folder + "/world");
        endWorldProcesses(folder + "/second-world");
        if (!std::getenv("KOVA_KEEP_WORLDS")) fs::remove_all(folder);
    }
    std::string folder;
};

TEST_P(DocCommands, EveryCommandRunsAsWrittenAndPrintsWhatThePageSays) {
    std::vector<std::vector<Command>> blocks;
    for (const char* path : GetParam().paths) {
        std::vector<std::vector<Command>> page = pageBlocks(path);
        ASSERT_FALSE(page.empty()) << path << " has no command block";
        blocks.insert(blocks.end(), page.begin(), page.end());
    }
    if (GetParam().whileRunning) blocks.insert(blocks.begin(), std::vector<Command>{{"./scripts/run.sh", {}}});
    // One shell script: each command's output and exit code kept by its number.
    std::string script = "cd " + folder + "\nunset KOVA_SIM_ROOT DISPLAY\n";
    std::vector<const Command*> commands;
    bool runs = false;
    for (const auto& block : blocks) {
        for (const Command& command : block) {
            const std::string n = std::to_string(commands.size());
            std::string line = replaced(replaced(command.line, "<world>", folder + "/world"), "<second world>", folder + "/second-world");
            commands.push_back(&command);
            if (line == "./scripts/run.sh") {
                // Until the page's commands are done: the engine stops at the end of its input.
                script += "mkfifo run.in\nKOVA_RUN_PREBUILT=1 ./scripts/run.sh <run.in >out." + n + " 2>&1 &\nexec 9>run.in\n"
                          "for i in $(seq 600); do grep -q 'Engine running' out." + n + " && break; sleep 0.1; done\n"
                          "echo 0 >rc." + n + "\n";
                runs = true;
            } else if (line.size() > 2 && line.compare(line.size() - 2, 2, " &") == 0) {
                script += line.substr(0, line.size() - 2) + " >out." + n + " 2>&1 &\necho 0 >rc." + n + "\nsleep 1\n";
            } else {
                script += line + " >out." + n + " 2>&1\necho $? >rc." + n + "\n";
            }
        }
    }
    if (runs) script += "exec 9>&-\nwait\n";
    std::ofstream(folder + "/page.sh") << script;
    const int status = std::system(("timeout 240 bash " + folder + "/page.sh").c_str());
    EXPECT_EQ(status, 0) << script;
    std::string firstState;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const std::string n = std::to_string(i);
        const std::string out = readText(folder + "/out." + n);
        if (commands[i]->snapshot) {
            // What the examples change, they change back.
            if (firstState.empty()) firstState = out;
            EXPECT_EQ(out, firstState) << "the reference's examples left the world changed";
        }
        std::string rc = readText(folder + "/rc." + n);
        while (!rc.empty() && rc.back() == '\n') rc.pop_back();
        EXPECT_EQ(rc, commands[i]->exits) << commands[i]->line << "\n" << out;
        for (const std::string& text : commands[i]->prints) {
            EXPECT_NE(out.find(text), std::string::npos) << commands[i]->line << " did not print " << text << ":\n" << out;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Pages, DocCommands,
                         testing::Values(Page{{"README.md"}, false, "README"}, Page{{"docs/stand-in-world.md"}, false, "stand_in_world"},
                                         Page{{"docs/plugins-routing-midi.md"}, true, "plugins_routing_midi"},
                                         Page{{"docs/updates-and-store.md"}, false, "updates_and_store"},
                                         // A reader's way through: the README's run, the reference's
                                         // examples against it, then the routing page, in one world.
                                         Page{{"README.md", "docs/control-pipe.md", "docs/plugins-routing-midi.md"}, false,
                                              "a_reader_in_one_world"}),
                         [](const testing::TestParamInfo<Page>& param) { return std::string(param.param.name); });

// Nothing a documented command writes is left in the checkout.
TEST(DocCommandsLeaveNothing, ThePagesWriteOnlyIntoTheWorld) {
    for (const char* page : {"README.md", "docs/stand-in-world.md", "docs/plugins-routing-midi.md", "docs/updates-and-store.md"}) {
        for (const auto& block : commandBlocks(page)) {
            for (const Command& command : block) {
                const std::size_t out = command.line.find("--out ");
                if (out == std::string::npos) continue;
                const std::string file = command.line.substr(out + 6, command.line.find(' ', out + 6) - out - 6);
                EXPECT_TRUE(file.rfind("world/", 0) == 0 || file.rfind("<world>/", 0) == 0)
                    << page << ": " << command.line << " writes into the checkout";
            }
        }
    }
}

}  // namespace
