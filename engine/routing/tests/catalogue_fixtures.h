// Fixtures of the catalogue tests: resource-only PE images built with the MinGW resource
// compiler and linker, stand-in applications installed at Windows paths of the world with
// their own resources, and running copies of them.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kova/platform/text.h"
#include "tests/support/sim_world.h"

namespace kova::catalogue_test {

inline bool haveResourceTools() {
    return std::system("command -v x86_64-w64-mingw32-windres >/dev/null 2>&1 && "
                       "command -v x86_64-w64-mingw32-ld >/dev/null 2>&1") == 0;
}

inline std::string shellQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A version resource with these translations (language, code page) and, for each, the
// FileDescription (nullptr: no string table for it).
struct VersionResource {
    struct Translation {
        unsigned language;
        unsigned codePage;
        const char* description;
    };
    std::vector<Translation> translations;
};

inline std::string versionRc(const VersionResource& version) {
    std::string rc = "1 VERSIONINFO\nFILEVERSION 1,0,0,0\nBEGIN\n  BLOCK \"StringFileInfo\"\n  BEGIN\n";
    char line[160];
    for (const auto& t : version.translations) {
        if (!t.description) continue;
        std::snprintf(line, sizeof line, "    BLOCK \"%04x%04x\"\n    BEGIN\n      VALUE \"FileDescription\", \"%s\"\n    END\n",
                      t.language, t.codePage, t.description);
        rc += line;
    }
    rc += "  END\n  BLOCK \"VarFileInfo\"\n  BEGIN\n    VALUE \"Translation\"";
    for (const auto& t : version.translations) {
        std::snprintf(line, sizeof line, ", 0x%04x, %u", t.language, t.codePage);
        rc += line;
    }
    rc += "\n  END\nEND\n";
    return rc;
}

// Builds a resource-only PE image from resource script text; false (test failed) on error.
// Files the script names are looked up in `workDir`.
inline bool buildResourcePe(const std::string& rcText, const std::string& workDir, const std::string& outPath) {
    static int counter = 0;
    const std::string base = workDir + "/res" + std::to_string(++counter);
    test::writeFile(base + ".rc", rcText);
    const std::string command = "cd " + shellQuote(workDir) + " && x86_64-w64-mingw32-windres --preprocessor=cpp -i " +
                                shellQuote(base + ".rc") + " -o " + shellQuote(base + ".o") +
                                " && x86_64-w64-mingw32-ld --dll -e 0 -o " + shellQuote(outPath) + " " +
                                shellQuote(base + ".o");
    if (std::system(command.c_str()) != 0) {
        ADD_FAILURE() << "resource build failed: " << command;
        return false;
    }
    return true;
}

// Copies the stand-in application to `windowsPath` of the world; with resource script
// text, the copy carries those resources in its ".kova_rsrc" section. Returns its host path.
inline std::string installSimApp(const test::SimWorld& world, const std::string& windowsPath,
                                 const std::string& rcText = {}) {
    const std::string host = world.hostPath(windowsPath);
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    const std::string program = test::simTool("sim_app");
    if (rcText.empty()) {
        std::filesystem::copy_file(program, host, std::filesystem::copy_options::overwrite_existing);
    } else {
        const std::string work = world.root() + "/fixtures";
        std::filesystem::create_directories(work);
        const std::string pe = work + "/app" + std::to_string(std::hash<std::string>{}(windowsPath)) + ".dll";
        if (!buildResourcePe(rcText, work, pe)) return {};
        const std::string command = "objcopy --add-section .kova_rsrc=" + shellQuote(pe) + " " + shellQuote(program) +
                                    " " + shellQuote(host);
        if (std::system(command.c_str()) != 0) {
            ADD_FAILURE() << "objcopy failed: " << command;
            return {};
        }
    }
    ::chmod(host.c_str(), 0755);
    return host;
}

// A running stand-in application; commands answer one line each.
class SimApp {
public:
    SimApp(const test::SimWorld& world, const std::string& hostProgram)
        : child_(std::make_unique<test::Child>(world, hostProgram, std::vector<std::string>{}, options())) {}

    int pid() const { return child_->pid(); }
    // Sends the command and waits for its answer's first word.
    bool command(const std::string& line, const std::string& answer) {
        const std::size_t before = child_->output().size();
        child_->writeStdin(line + "\n");
        for (int i = 0; i < 400; ++i) {
            const std::string& out = child_->output();
            if (out.find(answer, before) != std::string::npos) return true;
            if (out.find("error", before) != std::string::npos) break;
            child_->waitForOutput(answer, 25);
        }
        ADD_FAILURE() << "sim_app: '" << line << "' did not answer '" << answer << "': " << child_->output();
        return false;
    }
    bool openAndPlay(const std::string& where = {}, int index = 0) {
        const std::string n = std::to_string(index);
        return command("open " + where, "opened " + n) && command("play " + n, "playing " + n);
    }
    void kill() { child_->kill(9); child_->wait(5000); }

private:
    static test::ChildOptions options() {
        test::ChildOptions o;
        o.closeStdin = false;
        o.timeoutMs = 120000;
        return o;
    }
    std::unique_ptr<test::Child> child_;
};

}  // namespace kova::catalogue_test
