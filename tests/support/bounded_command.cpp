/*
 * Runs a shell command under coreutils timeout, collects its standard output through a pipe and
 * turns the exit status into a BoundedRun. succeedsWithin builds on this, using describe to word a
 * failure.
 */
#include "tests/support/bounded_command.h"

#include <sys/wait.h>

#include <cstdio>

namespace kova::test {

namespace {

// A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shellQuoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// coreutils timeout's status when the bound ended the command (124), or when the command
// ignored the first signal and was killed (128 + 9).
constexpr int kTimedOut = 124;
constexpr int kKilled = 137;

}  // namespace

BoundedRun runBounded(const std::string& command, int seconds) {
    BoundedRun run;
    // The shell of popen reads this line first. Quoting brings the command to the inner shell as
    // one argument, so timeout bounds all of it, pipes and lists included.
    const std::string line =
        "timeout --kill-after=1 " + std::to_string(seconds) + " /bin/sh -c " + shellQuoted(command);
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr)
        return run;
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        run.output.append(buffer, n);
    const int status = ::pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.timedOut = run.exitCode == kTimedOut || run.exitCode == kKilled;
    return run;
}

std::string describe(const BoundedRun& run, const std::string& command, int seconds) {
    // Checked first, since a bare 124 or 137 would not tell the reader that time ran out.
    if (run.timedOut)
        return command + " did not finish within " + std::to_string(seconds) + " s";
    return command + " exited with " + std::to_string(run.exitCode);
}

::testing::AssertionResult succeedsWithin(const std::string& command, int seconds) {
    const BoundedRun run = runBounded(command, seconds);
    if (run.ok()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << describe(run, command, seconds);
}

}  // namespace kova::test
