/*
 * Calls engineCrashFilter directly with made-up exception data and checks the log line and the
 * returned verdict. filterOutput serves both tests: it points descriptor 1 at a temporary file,
 * runs the filter, restores the descriptor and hands back what was written.
 */
#include "engine/process/engine_crash_filter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "engine/process/engine_log.h"
#include "kova/platform/text.h"

namespace kova {
namespace {

std::string filterOutput(platform::EXCEPTION_POINTERS* pointers, platform::LONG& verdict) {
    // Flush before each switch of descriptor 1, or buffered text would end up on the wrong side of
    // it.
    std::fflush(stdout);
    int saved = ::dup(1);
    std::FILE* file = std::tmpfile();
    ::dup2(::fileno(file), 1);
    // Makes the log treat the next output as the start of a line, so the caller can count on a
    // time stamp in front.
    setLogLineStartForTesting(true);
    verdict = engineCrashFilter(pointers);
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    std::rewind(file);
    char buf[512] = {};
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, file);
    std::fclose(file);
    return std::string(buf, n);
}

TEST(EngineCrashFilter, LogsCodeAddressAndImageOffsetThenContinuesTheSearch) {
    auto base = reinterpret_cast<std::uintptr_t>(platform::GetModuleHandleW(nullptr));
    ASSERT_NE(base, 0u);
    struct Case {
        std::uintptr_t address;
        // An address below the image base is expected to give offset 0, not a wrapped-around
        // difference.
        unsigned long long offset;
    } cases[] = {{base + 0x1234, 0x1234}, {base, 0}, {base > 16 ? base - 16 : 0, 0}};
    for (const auto& c : cases) {
        platform::EXCEPTION_RECORD record{};
        record.ExceptionCode = 0xC0000005u;
        record.ExceptionAddress = reinterpret_cast<void*>(c.address);
        platform::EXCEPTION_POINTERS pointers{&record, nullptr};
        platform::LONG verdict = 99;
        std::string out = filterOutput(&pointers, verdict);
        EXPECT_EQ(verdict, platform::EXCEPTION_CONTINUE_SEARCH);
        std::string expected = platform::formatNarrow("FATAL: unhandled exception 0xC0000005 at %p (kova_engine+0x%llX)\n",
                                                      reinterpret_cast<void*>(c.address), c.offset);
        // The stamp takes 13 characters, as in "12:34:56.789 ". The size check keeps substr from
        // throwing when the output is shorter.
        EXPECT_EQ(out.substr(out.size() >= 13 ? 13 : 0), expected) << out;
    }
}

TEST(EngineCrashFilter, WithoutARecordItOnlyContinuesTheSearch) {
    platform::EXCEPTION_POINTERS pointers{nullptr, nullptr};
    platform::LONG verdict = 99;
    EXPECT_EQ(filterOutput(&pointers, verdict), "");
    EXPECT_EQ(verdict, platform::EXCEPTION_CONTINUE_SEARCH);
    EXPECT_EQ(filterOutput(nullptr, verdict), "");
}

}  // namespace
}  // namespace kova
