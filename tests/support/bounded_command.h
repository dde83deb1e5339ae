// Runs an outside program (xclip, xdotool, xprop, xwininfo) from a test without letting it hold
// the test: a program that waits on another (xclip on a selection owner that never answers)
// is ended after a few seconds, and the result says so.
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace kova::test {

struct BoundedRun {
    std::string output;   // its standard output
    int exitCode = -1;    // its exit status; -1 when it could not run
    bool timedOut = false;
    bool ok() const { return exitCode == 0 && !timedOut; }
};

// Runs `command` with /bin/sh; it and whatever it started are ended after `seconds`.
BoundedRun runBounded(const std::string& command, int seconds = 5);

// "<command> did not finish within N s" or its exit status: for a failing test's message.
std::string describe(const BoundedRun& run, const std::string& command, int seconds = 5);

// Success when `command` ended with 0 within its bound; otherwise a failure that says which.
::testing::AssertionResult succeedsWithin(const std::string& command, int seconds = 5);

}  // namespace kova::test
