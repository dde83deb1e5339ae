// The compile cache (cmake/ccache.cmake, cmake/ccache_launcher.sh) shared by checkouts whose
// precompiled header's headers differ: each build gets the header made from its own checkout,
// and a build folder anywhere still takes what a build of the same files stored.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/bounded_command.h"
#include "tests/support/build_paths.h"

namespace kova::test {
namespace {

namespace fs = std::filesystem;

constexpr int kBuildSeconds = 180;

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A small project set up as the product's is: the cache settings and launcher of this tree, a
// precompiled header that includes a header beside it (as the test programs' header includes
// sim_world.h), and a program that prints what that header says. A long target name makes the
// path the compile reads the headers by longer than the checkout's real path.
void writeCheckout(const fs::path& root, const std::string& treeHeader) {
    const fs::path source = sourceTreeDir();
    fs::create_directories(root / "cmake");
    for (const char* file : {"ccache.cmake", "ccache_launcher.sh"}) {
        fs::copy_file(source / "cmake" / file, root / "cmake" / file, fs::copy_options::overwrite_existing);
    }
    writeFile(root / "CMakeLists.txt",
              "cmake_minimum_required(VERSION 3.25)\n"
              "project(cache_check CXX)\n"
              "include(cmake/ccache.cmake)\n"
              "add_executable(program_with_a_precompiled_header_of_shared_test_headers main.cpp)\n"
              "target_precompile_headers(program_with_a_precompiled_header_of_shared_test_headers\n"
              "  PRIVATE ${CMAKE_SOURCE_DIR}/support/shared.h)\n");
    writeFile(root / "support" / "shared.h", "#pragma once\n#include <cstdio>\n#include \"tree.h\"\n");
    writeFile(root / "support" / "tree.h", treeHeader);
    writeFile(root / "main.cpp", "int main() { std::printf(\"%d\\n\", kTree); }\n");
}

struct Build {
    std::string printed;  // what the program printed
    int hits = -1;        // compiles the cache answered
    int misses = -1;
};

int statistic(const std::string& stats, const std::string& name) {
    const auto at = stats.find("\n" + name + "\t");
    return at == std::string::npos ? -1 : std::stoi(stats.substr(at + name.size() + 2));
}

class CompileCache : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kova-compile-cache-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        cache_ = root_ / "cache";
        if (!runBounded("command -v ccache && command -v ninja").ok()) GTEST_SKIP() << "no ccache or ninja";
    }
    void TearDown() override {
        std::error_code ignored;
        if (!root_.empty()) fs::remove_all(root_, ignored);
    }

    // Configures and builds `checkout` in `folder` through the private cache, runs the program.
    Build build(const fs::path& checkout, const fs::path& folder) {
        const std::string env = "KOVA_CCACHE_DIR='" + cache_.string() + "' CCACHE_DIR='" + cache_.string() + "' ";
        const std::string command = env + "ccache -z >/dev/null && " + env + "cmake -S '" + checkout.string() +
                                    "' -B '" + folder.string() +
                                    "' -G Ninja -DCMAKE_CXX_COMPILER=g++ -DKOVA_CCACHE=ON >/dev/null && " +
                                    "ninja -C '" + folder.string() + "' >/dev/null";
        Build result;
        const BoundedRun run = runBounded(command, kBuildSeconds);
        EXPECT_TRUE(run.ok()) << describe(run, command, kBuildSeconds);
        if (!run.ok()) return result;
        result.printed =
            runBounded("'" + (folder / "program_with_a_precompiled_header_of_shared_test_headers").string() + "'")
                .output;
        const std::string stats = "\n" + runBounded(env + "ccache --print-stats").output;
        result.hits = statistic(stats, "direct_cache_hit") + statistic(stats, "preprocessed_cache_hit");
        result.misses = statistic(stats, "cache_miss");
        return result;
    }

    fs::path root_;
    fs::path cache_;
};

struct HeaderChange {
    const char* name;
    const char* headerA;
    const char* headerB;
};

// The same size, so that only the text tells them apart; and a header that grew.
const HeaderChange kChanges[] = {
    {"ATextOfTheSameSize", "#pragma once\ninline constexpr int kTree = 1;\n",
     "#pragma once\ninline constexpr int kTree = 2;\n"},
    {"AnAddedDeclaration", "#pragma once\ninline constexpr int kTree = 1;\n",
     "#pragma once\ninline constexpr int kTree = 2;\nint declaredInTreeBOnly();\n"},
};

TEST_F(CompileCache, EachCheckoutGetsTheHeaderOfItsOwnFilesAndAnyFolderHitsTheCache) {
    for (const HeaderChange& change : kChanges) {
        SCOPED_TRACE(change.name);
        const fs::path a = root_ / change.name / "a";
        const fs::path b = root_ / change.name / "b";
        writeCheckout(a, change.headerA);
        writeCheckout(b, change.headerB);

        EXPECT_EQ(build(a, a / "build").printed, "1\n");
        const Build fromB = build(b, b / "build");
        EXPECT_EQ(fromB.printed, "2\n");
        EXPECT_GT(fromB.misses, 0) << "checkout b's headers differ: its header is its own compile";

        // A second build folder of a, and one of b outside its checkout, take what was stored.
        const Build again = build(a, a / "again");
        EXPECT_EQ(again.printed, "1\n");
        EXPECT_EQ(again.misses, 0);
        EXPECT_GE(again.hits, 2);
        const Build outside = build(b, root_ / change.name / "b-outside");
        EXPECT_EQ(outside.printed, "2\n");
        EXPECT_EQ(outside.misses, 0);
        EXPECT_GE(outside.hits, 2);
    }
}

}  // namespace
}  // namespace kova::test
