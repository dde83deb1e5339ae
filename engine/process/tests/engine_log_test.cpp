/*
 * Checks how the engine log stamps lines, holds them back and cleans up the files of ended
 * processes. The stamping tests share one flag that outlives a single call, namely whether the
 * next output starts a line; SetUp sets it to true, and the log calls use it to decide on a stamp
 * and then update it. CapturedStdout collects what they print. The file tests run in a simulated
 * Windows environment instead and fork real children to get process ids that are known to be dead.
 */
#include "engine/process/engine_log.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>

#include "tests/support/sim_world.h"

namespace kova {
namespace {

// Captures what the log writes to standard output.
class CapturedStdout {
public:
    CapturedStdout() {
        std::fflush(stdout);
        // Swaps the descriptor and leaves the stdout object alone, so code that writes through
        // stdout is captured without any change to it.
        saved_ = ::dup(1);
        file_ = std::tmpfile();
        ::dup2(::fileno(file_), 1);
    }
    ~CapturedStdout() {
        // Text still buffered belongs to the capture, so it is flushed before descriptor 1 goes
        // back.
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
        std::fclose(file_);
    }
    // Returns everything captured since construction, not just what is new. Descriptor 1 and file_
    // share one file offset, so reading up to the end also puts it back where the next write must
    // go; stopping earlier would let later output overwrite captured text.
    std::string text() {
        std::fflush(stdout);
        std::string out;
        std::rewind(file_);
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
        return out;
    }

private:
    int saved_ = -1;
    std::FILE* file_ = nullptr;
};

// Matches 13 characters, trailing space included; the size checks below count on that.
const std::regex kStamp(R"(\d\d:\d\d:\d\d\.\d\d\d )");

// Finds stamps anywhere in the text, so one in the middle of a line is counted too.
std::size_t countStamps(const std::string& text) {
    return static_cast<std::size_t>(std::distance(std::sregex_iterator(text.begin(), text.end(), kStamp),
                                                  std::sregex_iterator()));
}

class EngineLogStamping : public ::testing::Test {
protected:
    void SetUp() override { setLogLineStartForTesting(true); }
};

TEST_F(EngineLogStamping, OneStampPerLineBuiltFromSeveralCalls) {
    CapturedStdout out;
    logWide(u"[Engine] part one, ");
    logNarrow("part %s\n", "two");
    logWide(u"[Engine] next %d\n", 7);
    std::string text = out.text();
    // The raw string contains real line breaks, and regex_match must cover the whole text, so an
    // extra stamp before "part two" would fail.
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d\d:\d\d:\d\d\.\d\d\d \[Engine\] part one, part two
\d\d:\d\d:\d\d\.\d\d\d \[Engine\] next 7
)"))) << text;
}

TEST_F(EngineLogStamping, NewlineFromAnArgumentDoesNotEndTheLine) {
    CapturedStdout out;
    // The format is just %ls and has no newline of its own, so the line counts as open even though
    // the printed text ended it; "continued" therefore gets no stamp.
    logWide(u"%ls", u"text with newline\n");
    logWide(u"continued\n");
    EXPECT_EQ(countStamps(out.text()), 1u);
    EXPECT_TRUE(logLineStartForTesting());
}

TEST_F(EngineLogStamping, AVerbatimTextEndsTheLineWhenItsOwnTextDoes) {
    const std::string longLine = std::string(9000, 'x') + "\n";
    struct Row {
        const char* name;
        std::string text;
        std::string printed;  // without stamps
        bool lineStartAfter;
    };
    const Row rows[] = {
        {"finished line", "[CLAP] abandoning 100%s %d\n", "[CLAP] abandoning 100%s %d\n", true},
        {"open line", "[Engine] part", "[Engine] part", false},
        {"empty", "", "", true},
        {"longer than one formatter piece", longLine, longLine, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The open-line row leaves the flag false and the empty row after it expects true, so each
        // row has to set it again.
        setLogLineStartForTesting(true);
        CapturedStdout out;
        logText(stdout, row.text.c_str());
        EXPECT_EQ(logLineStartForTesting(), row.lineStartAfter);
        const std::string text = out.text();
        EXPECT_EQ(std::regex_replace(text, kStamp, ""), row.printed);
        EXPECT_EQ(countStamps(text), row.text.empty() ? 0u : 1u);
    }
}

TEST_F(EngineLogStamping, LongFormatsAreNotStamped) {
    CapturedStdout out;
    // A format of 498 characters, newline included, still gets a stamp; one of 499 is printed
    // without. The sizes are cumulative: 511 after the first call, 1010 after the second and 1509
    // after the wide one.
    std::string f498(497, 'a');
    f498 += '\n';
    std::string f499(498, 'b');
    f499 += '\n';
    logNarrow(f498.c_str());
    std::string first = out.text();
    EXPECT_EQ(first.size(), 13u + 498u);
    EXPECT_EQ(countStamps(first), 1u);
    logNarrow(f499.c_str());
    EXPECT_EQ(out.text().size(), 13u + 498u + 499u);
    EXPECT_TRUE(logLineStartForTesting());  // the flag still follows the unstamped format
    std::u16string w499(498, u'c');
    w499 += u'\n';
    logWide(w499.c_str());
    EXPECT_EQ(out.text().size(), 13u + 498u + 499u + 499u);
}

TEST_F(EngineLogStamping, EmptyAndNullFormatsPrintNothing) {
    CapturedStdout out;
    // False is the telling start value: a call that took empty output for a finished line would
    // turn it to true.
    setLogLineStartForTesting(false);
    EXPECT_EQ(logWide(u""), 0);
    EXPECT_EQ(logNarrow(nullptr), 0);
    EXPECT_FALSE(logLineStartForTesting());
    EXPECT_EQ(out.text(), "");
}

TEST_F(EngineLogStamping, DeferredLinesAreWrittenStampedWhenTheHoldEnds) {
    CapturedStdout out;
    {
        DeferredLog held;
        logWide(u"[AudioGraph] Prepared: %zu nodes,", std::size_t{2});
        {
            DeferredLog inner;  // inside another hold: the outer one decides
            logNarrow(" order: %u(%s)\n", 1u, "SRC");
        }
        EXPECT_EQ(out.text(), "") << "held while the hold lasts";
        // A line for another stream first writes what is held, so the order stays.
        logToStream(stderr, "[engine] elsewhere\n");
        EXPECT_TRUE(std::regex_match(out.text(), std::regex(R"(\d\d:\d\d:\d\d\.\d\d\d \[AudioGraph\] Prepared: 2 nodes, order: 1\(SRC\)
)"))) << out.text();
        logNarrow("[Engine] Graph built\n");
    }
    const std::string text = out.text();
    // The prepared line came from two calls and still has one stamp; the line sent to stderr is
    // not part of this capture.
    EXPECT_EQ(countStamps(text), 2u) << text;
    EXPECT_NE(text.find("] Graph built\n"), std::string::npos) << text;
    // Nothing is held once it ended.
    logNarrow("[Engine] after\n");
    EXPECT_NE(out.text().find("] after\n"), std::string::npos);
}

TEST_F(EngineLogStamping, OtherStreamsArePrintedPlainly) {
    std::FILE* file = std::tmpfile();
    logToStream(file, "[lib] %d\n", 5);
    EXPECT_TRUE(logLineStartForTesting());
    setLogLineStartForTesting(false);
    logToStream(file, "no newline");
    EXPECT_FALSE(logLineStartForTesting());
    std::rewind(file);
    char buf[64] = {};
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, file);
    std::fclose(file);
    EXPECT_EQ(std::string(buf, n), "[lib] 5\nno newline");
    CapturedStdout out;
    setLogLineStartForTesting(true);
    // Passing stdout to the same function brings the stamp back, so it is the stream that decides.
    logToStream(stdout, "[lib] stamped\n");
    EXPECT_EQ(countStamps(out.text()), 1u);
}

TEST_F(EngineLogStamping, WideTextIsWrittenAsUtf8) {
    CapturedStdout out;
    // One character comes from the format and one from an argument, so both routes must convert:
    // U+00F6 becomes two bytes and U+4E2D three.
    logWide(u"K\u00f6ln %ls\n", u"\u4e2d");
    EXPECT_NE(out.text().find("K\xC3\xB6ln \xE4\xB8\xAD\n"), std::string::npos);
}

class EngineLogFiles : public test::SimWorldTest {};

TEST_F(EngineLogFiles, StaleProcessLogsOfDeadProcessesAreRemoved) {
    // The child exits at once and is reaped below, so its id no longer names a running process.
    pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    const std::string dir = world.kovaDataDir();
    const std::string deadLog = "engine." + std::to_string(dead) + ".log";
    const std::string liveLog = "engine." + std::to_string(::getpid()) + ".log";
    // None of these counts as a removable process log: the number is 0, does not fit 32 bits
    // (4294967296 is 2^32), contains other characters or is absent, or the prefix or ending
    // differs.
    const char* kept[] = {"engine.0.log", "engine.4294967296.log", "engine.12a.log", "engine.log", "engine.log.old",
                          "Engine.5.log", "engine..log", "engine.-5.log"};
    test::writeFile(dir + "/" + deadLog, "dead");
    test::writeFile(dir + "/" + liveLog, "live");
    // The fallback log of a dead process has a further name part and is left in place, hence the
    // count of 1 below.
    const std::string deadFallback = "engine." + std::to_string(dead) + ".fallback.log";
    test::writeFile(dir + "/" + deadFallback, "fallback");
    for (const char* name : kept) test::writeFile(dir + "/" + name, "x");

    EXPECT_EQ(removeStaleEngineLogs(engineLogDirectory()), 1u);
    EXPECT_FALSE(test::fileExists(dir + "/" + deadLog));
    EXPECT_TRUE(test::fileExists(dir + "/" + liveLog));
    EXPECT_TRUE(test::fileExists(dir + "/" + deadFallback));
    for (const char* name : kept) EXPECT_TRUE(test::fileExists(dir + "/" + name)) << name;
    EXPECT_EQ(removeStaleEngineLogs(engineLogDirectory()), 0u);
}

TEST_F(EngineLogFiles, ProcessLiveness) {
    // Id 0 gets the cautious answer, in line with engine.0.log being kept above.
    EXPECT_TRUE(processMayBeAlive(0));
    EXPECT_TRUE(processMayBeAlive(static_cast<unsigned long>(::getpid())));
    pid_t zombie = ::fork();
    if (zombie == 0) ::_exit(3);
    siginfo_t info{};
    // WNOWAIT leaves the child as a zombie. Its id still exists for the kernel, so a bare
    // existence test would call it alive.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);  // exited, left unreaped
    EXPECT_FALSE(processMayBeAlive(static_cast<unsigned long>(zombie)));  // exited, not yet reaped
    ::waitpid(zombie, nullptr, 0);
    EXPECT_FALSE(processMayBeAlive(static_cast<unsigned long>(zombie)));
}

TEST_F(EngineLogFiles, LogDirectoryFollowsLocalAppData) {
    std::u16string dir = engineLogDirectory();
    EXPECT_EQ(dir, u"C:\\Users\\user\\AppData\\Local\\KOVA");
    EXPECT_TRUE(test::fileExists(world.hostPath("C:\\Users\\user\\AppData\\Local\\KOVA")));
    ::setenv("LOCALAPPDATA", "", 1);
    // Set but empty and unset are treated alike. The last two calls rely on the variable still
    // being unset: without a directory there is no file to redirect to or to claim.
    EXPECT_EQ(engineLogDirectory(), u"");
    ::unsetenv("LOCALAPPDATA");
    EXPECT_EQ(engineLogDirectory(), u"");
    EXPECT_FALSE(redirectLogToProcessFile());
    EXPECT_FALSE(claimEngineLog());
}

}  // namespace
}  // namespace kova
