// docs/architecture.md against the tree: every folder the map lists exists, and every folder
// that holds files is listed, except the tests, benchmarks and fuzzers the map names by rule.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "docs/tests/tree_text.h"
#include "tests/support/build_paths.h"

namespace {

namespace fs = std::filesystem;

// The folders in the first column of the map's tables.
std::set<std::string> mappedFolders() {
    std::set<std::string> folders;
    std::istringstream page(kova::test::readText(kova::test::sourceTreeDir() + "/docs/architecture.md"));
    const std::regex name("`([^` ]+)`");
    for (std::string line; std::getline(page, line);) {
        if (line.rfind("| ", 0) != 0) continue;
        const std::string first = line.substr(2, line.find(" |", 2) - 2);
        for (auto it = std::sregex_iterator(first.begin(), first.end(), name); it != std::sregex_iterator(); ++it) {
            folders.insert((*it)[1]);
        }
    }
    return folders;
}

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Tests, benchmarks and fuzzers: the map's rule names them, with everything below them.
bool byRule(const std::string& name) {
    return name == "tests" || name == "bench" || name == "fuzz";
}

bool holdsFiles(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.is_regular_file()) return true;
    }
    return false;
}

TEST(ArchitectureMap, EveryListedFolderExistsAndEveryFolderIsListed) {
    const fs::path root = kova::test::sourceTreeDir();
    const std::set<std::string> listed = mappedFolders();
    ASSERT_GT(listed.size(), 100u);
    for (const std::string& folder : listed) {
        EXPECT_TRUE(fs::is_directory(root / folder)) << "the map lists " << folder << ", which the tree does not hold";
    }
    std::size_t walked = 0;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_directory() || it->is_symlink()) {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        const std::string name = it->path().filename().string();
        const std::string relative = fs::relative(it->path(), root).string();
        // What a checkout holds beside the tree: git's folder, build trees, worlds, caches.
        const bool outside = (name[0] == '.' && name != ".ci") || (it.depth() == 0 && (name.rfind("build", 0) == 0 || name == "world")) ||
                             name == "__pycache__";
        EXPECT_FALSE(name.rfind("tests_", 0) == 0 || endsWith(name, "_tests") || endsWith(name, "_bench"))
            << relative << ": tests or benchmarks of one kind sit in a subfolder of tests/ or bench/ named for the kind";
        if (outside || byRule(name)) {
            it.disable_recursion_pending();
            continue;
        }
        if (!holdsFiles(it->path())) continue;
        ++walked;
        EXPECT_TRUE(listed.count(relative)) << relative << " is not on the map (docs/architecture.md)";
    }
    EXPECT_GT(walked, 100u);
    EXPECT_TRUE(listed.count(".")) << "the tree's top";
}

}  // namespace
