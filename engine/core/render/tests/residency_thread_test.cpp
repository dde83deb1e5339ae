/*
 * Checks how model weight tables become regions to leave unlocked, which runtime modules are
 * found, and what the residency thread reports. The tests judge the locking by its log: they
 * capture stdout, pick out a line by its prefix, and parse the sizes, the refusal note and the
 * error code. Two tests pass their own table or context, and the locking test calls the thread's
 * main function directly so that its log is complete on return. The last test starts the real
 * background thread, which can be done once per process, and polls until it has finished.
 */
#include "engine/core/render/residency_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "engine/process/engine_log.h"
#include "kova/platform/faults/faults.h"

namespace kova {
namespace {

// The line of the log that starts with `prefix`, without its line end; empty when none.
std::string lineStartingWith(const std::string& log, const std::string& prefix) {
    const std::size_t start = log.find(prefix);
    if (start == std::string::npos) return {};
    const std::size_t end = log.find('\n', start);
    // A match without a newline after it gives an empty string, just like no match, so callers
    // only get finished lines.
    return end == std::string::npos ? std::string{} : log.substr(start, end - start);
}

// "<...> KB locked[, some refused] (error N)": whether the suffix is well formed, the
// refusal note and the error.
bool parseLockTail(const std::string& tail, bool& refused, unsigned long& error) {
    std::string rest = tail;
    refused = rest.rfind(", some refused", 0) == 0;
    // 14 is the length of ", some refused"; what stays is the error part, such as " (error 5)".
    if (refused) rest = rest.substr(14);
    char end = 0;
    // Two conversions mean that both the number and the character after it were read. The last
    // check rejects trailing text: " (error 5) x" passes the scan but ends in "x". An empty tail
    // fails at the scan, so back() is not reached.
    return std::sscanf(rest.c_str(), " (error %lu%c", &error, &end) == 2 && end == ')' &&
           rest.back() == ')';
}

// Stands in for a built-in model's weights: large, in the program's own image.
alignas(65536) unsigned char gModelWeights[4][65536] = {{1}, {2}, {3}, {4}};

TEST(ResidencyThread, ModelWeightTableGivesTheArraysWithDataAndSize) {
    const ModelWeightEntry table[] = {
        {"conv1_weights", 0, 65536, gModelWeights[0]},
        {"conv1_bias", 0, 0, gModelWeights[1]},           // empty
        {"gru_weights", 1, -4, gModelWeights[1]},          // negative size
        {"gru_bias", 1, 128, nullptr},                     // no data
        {"dense_weights", 0, 131072, gModelWeights[2]},
        {nullptr, 0, 65536, gModelWeights[3]},             // the end
        {"after the end", 0, 65536, gModelWeights[3]},
    };
    // Two entries survive: the empty, negative and null-data rows are dropped, and the null name
    // ends the walk before the last row, whose data would otherwise count.
    const std::vector<ResidentRegion> regions = modelWeightExclusions(table);
    ASSERT_EQ(regions.size(), 2u);
    EXPECT_EQ(regions[0].base, gModelWeights[0]);
    EXPECT_EQ(regions[0].bytes, 65536u);
    EXPECT_EQ(regions[1].base, gModelWeights[2]);
    EXPECT_EQ(regions[1].bytes, 131072u);
    EXPECT_TRUE(modelWeightExclusions(nullptr).empty());
}

TEST(ResidencyThread, RuntimesAreTheLoadedCxxAndCLibraries) {
    const std::vector<ResidentModule> runtimes = engineRuntimeModules();
    ASSERT_EQ(runtimes.size(), 2u);
    EXPECT_EQ(runtimes[0].name, u"libstdc++.so.6");
    EXPECT_EQ(runtimes[1].name, u"libc.so.6");
    // A null name asks for the program's own module, so the loop proves that neither runtime
    // resolved to the test program itself.
    const void* program = reinterpret_cast<const void*>(platform::GetModuleHandleW(nullptr));
    for (const ResidentModule& runtime : runtimes) {
        EXPECT_NE(runtime.base, nullptr);
        EXPECT_NE(runtime.base, program);
    }
    EXPECT_NE(runtimes[0].base, runtimes[1].base);
}

TEST(ResidencyThread, LocksTheEngineImageWithoutTheWeightsThenEachLoadedRuntime) {
    const ModelWeightEntry table[] = {{"weights", 0, static_cast<int>(sizeof gModelWeights), gModelWeights},
                                      {nullptr, 0, 0, nullptr}};
    ResidencyThreadContext context = engineResidencyContext(table);
    ASSERT_EQ(context.runtimes.size(), 2u);
    context.runtimes[1].base = nullptr;  // the C runtime not loaded: skipped
    testing::internal::CaptureStdout();
    residencyThreadMain(context);
    const std::string log = testing::internal::GetCapturedStdout();

    const std::string engine = lineStartingWith(log, "[Residency] engine image: ");
    ASSERT_FALSE(engine.empty()) << log;
    std::size_t locked = 0;
    std::size_t excluded = 0;
    int consumed = 0;
    // %n stores how many characters were read and is not counted in the result, hence 2. If the
    // text after the second number differs, %n is not reached, consumed stays 0 and the tail check
    // below fails on the whole line.
    ASSERT_EQ(std::sscanf(engine.c_str(), "[Residency] engine image: %zu KB locked, %zu KB of model weights left out%n",
                          &locked, &excluded, &consumed),
              2)
        << engine;
    bool refused = false;
    unsigned long error = 0;
    ASSERT_TRUE(parseLockTail(engine.substr(static_cast<std::size_t>(consumed)), refused, error)) << engine;
    EXPECT_GT(locked, 0u);
    // 4 * 65536 = 262144 bytes, which is 256 KB.
    EXPECT_EQ(excluded, 256u);  // the four whole 64 KiB arrays
    EXPECT_EQ(refused, error != 0) << engine;

    const std::string runtime = lineStartingWith(log, "[Residency] libstdc++.so.6: ");
    ASSERT_FALSE(runtime.empty()) << log;
    ASSERT_EQ(std::sscanf(runtime.c_str(), "[Residency] libstdc++.so.6: %zu KB locked%n", &locked, &consumed), 1)
        << runtime;
    EXPECT_TRUE(parseLockTail(runtime.substr(static_cast<std::size_t>(consumed)), refused, error)) << runtime;
    EXPECT_EQ(log.find("libc.so.6"), std::string::npos) << log;
}

TEST(ResidencyThread, StartsOncePerProcessAndLogsInTheBackground) {
    ResidencyThreadContext context;  // no image: nothing to lock, one line
    testing::internal::CaptureStdout();
    // Expects true, so no other test in this process may start the thread before this one.
    const bool first = startResidencyThreadOnce(context);
    const bool second = startResidencyThreadOnce(context);
    // The deadline turns a thread that never finishes into a failed assertion instead of a hanging
    // test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!residencyThreadFinished() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The capture ends before the first assertion, so a failing ASSERT cannot return with stdout
    // still redirected.
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    ASSERT_TRUE(residencyThreadFinished());
    EXPECT_NE(log.find("[Residency] engine image: 0 KB locked, 0 KB of model weights left out (error 0)\n"),
              std::string::npos)
        << log;
}

}  // namespace
}  // namespace kova
