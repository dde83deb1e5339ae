/*
 * Tests whole-file replacement inside a simulated Windows world whose files can also be reached
 * through host paths, so contents are prepared and checked without the code under test. The first
 * group covers span handling, refusals, held targets, used-up temporary names and failed writes,
 * and looks for leftover temporaries. The crash test starts this same binary again as a writer
 * process and kills it at varying moments. The writer mode is chosen by an environment variable
 * before main runs.
 */
#include "engine/process/persistence/atomic_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kova/platform/files/file_system.h"
#include "kova/platform/text.h"
#include "tests/support/sim_world.h"

namespace kova {
namespace {

using platform::widen;

// The two contents differ in both letter and length (262144 and 163847 bytes), so a cut or mixed
// file equals neither of them.
const std::string& contentA() {
    static const std::string text(256 * 1024, 'a');
    return text;
}
const std::string& contentB() {
    static const std::string text(160 * 1024 + 7, 'b');
    return text;
}

// Writer mode of this binary, for the crash test: replaces the target named by
// KOVA_TEST_ATOMIC_WRITER with the two contents in turn (B first) until it is killed,
// reporting each finished replacement.
[[noreturn]] void runWriter(const char* target) {
    const std::u16string path = widen(target);
    std::string error;
    std::printf("writing\n");
    // Output to a pipe is buffered in full, so without the flush the parent would wait for a line
    // still held in this process.
    std::fflush(stdout);
    for (unsigned long round = 0;; ++round) {
        const std::string& body = (round % 2 == 0) ? contentB() : contentA();
        // Two spans, so the body is written in more than one chunk.
        const std::size_t half = body.size() / 2;
        // The odd length of B gives spans of 81923 and 81924 bytes; taking the rest as a
        // difference keeps the last byte.
        const FileSpan spans[] = {{body.data(), half}, {body.data() + half, body.size() - half}};
        if (!writeFileAtomically(path, spans, 2, &error)) {
            std::printf("write failed: %s\n", error.c_str());
            std::fflush(stdout);
            // Ends without running exit handlers, and with an exit code instead of a signal, so
            // the parent can tell a failed write from its own kill.
            std::_Exit(3);
        }
        std::printf("done %lu\n", round);
        std::fflush(stdout);
    }
}

// Initialised before main, so a process with the variable set becomes a writer and never starts
// the test runner. In a normal run it is just false.
[[maybe_unused]] const bool writerMode = [] {
    if (const char* target = std::getenv("KOVA_TEST_ATOMIC_WRITER")) runWriter(target);
    return false;
}();

// readlink adds no terminating null, so the string is built from the returned length. It is empty
// on failure, which the crash test refuses.
std::string selfExecutable() {
    char buffer[4096];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// Gives each test the folder C:\state in its world. strays() lists what lies there besides the
// target, which is how the tests notice a temporary file left behind.
class AtomicFileTest : public test::SimWorldTest {
protected:
    void SetUp() override { ASSERT_TRUE(platform::CreateDirectoryW(u"C:\\state", nullptr)); }

    std::string host(const std::string& windowsPath) const { return world.hostPath(windowsPath); }

    // Names in C:\state other than the target's own.
    std::vector<std::string> strays(const std::string& targetName) const {
        std::vector<std::string> names;
        for (const std::string& name : test::listDir(host("C:\\state"))) {
            if (name != targetName) names.push_back(name);
        }
        return names;
    }

    // Returns only after the child has reported "held", so the handle is open before the test
    // writes. Its stdin stays open until the caller closes it, and that is what lets go of the
    // file.
    std::unique_ptr<test::Child> holdUntilStdinCloses(const std::string& path) {
        test::ChildOptions options;
        options.closeStdin = false;
        // A scanner-like holder: reads and lets others read and write, but not rename or delete.
        auto child = std::make_unique<test::Child>(world, test::simTool("hold_file"),
                                                   std::vector<std::string>{path, "r", "rw", "-1"}, options);
        EXPECT_TRUE(child->waitForOutput("held\n", 10000)) << child->output();
        return child;
    }
};

// Each case runs twice, with and without an error string, so a null `error` is covered for success
// and refusal alike. In the successful cases the second pass also replaces the file that the first
// one made.
TEST_F(AtomicFileTest, SpansAndRefusals) {
    const std::string one = "one";
    const std::string two = "two";
    const FileSpan nullEmpty{nullptr, 0};
    const FileSpan nullByte{nullptr, 1};
    const FileSpan first{one.data(), one.size()};
    const FileSpan second{two.data(), two.size()};
    struct Case {
        const char* what;
        std::u16string target;
        std::vector<FileSpan> spans;
        bool nullArray;
        const char* error;    // empty: success
        const char* content;  // the target afterwards, null: absent
    };
    const Case cases[] = {
        {"spans in order", u"C:\\state\\a.bin", {first, nullEmpty, second}, false, "", "onetwo"},
        {"a null span of size 0", u"C:\\state\\b.bin", {nullEmpty}, false, "", ""},
        {"no spans", u"C:\\state\\c.bin", {}, false, "", ""},
        {"a null span of size 1", u"C:\\state\\d.bin", {first, nullByte, second}, false,
         "a non-empty file span has null data", nullptr},
        {"empty path", u"", {first}, false, "destination path is empty", nullptr},
        {"null span array", u"C:\\state\\e.bin", {}, true, "file spans are null", nullptr},
        {"null span array with a count", u"C:\\state\\f.bin", {first, second}, true, "file spans are null", nullptr},
        {"missing folder", u"C:\\nowhere\\g.bin", {first}, false, "CreateFileW(temp) failed (Win32 error 3)",
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool withError : {true, false}) {
            // data() of an empty vector may be null and would then be refused as a null array. The
            // case without spans therefore passes a valid pointer with a count of 0.
            const FileSpan* spans = c.nullArray ? nullptr : c.spans.empty() ? &nullEmpty : c.spans.data();
            // Starts non-empty so that a success must clear it, not merely leave it alone.
            std::string error = "stale";
            const bool ok = writeFileAtomically(c.target, spans, c.spans.size(), withError ? &error : nullptr);
            EXPECT_EQ(ok, *c.error == '\0');
            if (withError) {
                EXPECT_EQ(error, c.error);
            }
            const std::string path = platform::narrow(c.target);
            if (c.content) {
                EXPECT_EQ(test::readFile(host(path)), c.content);
            } else if (!path.empty()) {
                EXPECT_FALSE(test::fileExists(host(path)));
            }
        }
    }
    EXPECT_FALSE(test::fileExists(host("C:\\nowhere")));
    // Looks at the folder once after all cases, so a temporary left by a refused call shows up as
    // well.
    for (const std::string& name : test::listDir(host("C:\\state"))) {
        EXPECT_EQ(name.find(".tmp."), std::string::npos) << name;
    }
}

TEST_F(AtomicFileTest, ReplacesExistingContent) {
    // The old content is longer than the new, so writing over it in place without truncating would
    // leave a visible tail.
    test::writeFile(host("C:\\state\\s.json"), "old and longer content");
    const std::string body = "new";
    const FileSpan span{body.data(), body.size()};
    std::string error;
    ASSERT_TRUE(writeFileAtomically(u"C:\\state\\s.json", &span, 1, &error)) << error;
    EXPECT_EQ(test::readFile(host("C:\\state\\s.json")), "new");
    EXPECT_TRUE(strays("s.json").empty());
}

TEST_F(AtomicFileTest, TargetHeldForAMomentIsReplacedAfterRetries) {
    test::writeFile(host("C:\\state\\held.json"), "old");
    auto holder = holdUntilStdinCloses("C:\\state\\held.json");
    // Under retryOnSharing's rule, 32 attempts have 31 waits between them, 27 of which are 1 ms
    // sleeps. A release after about 5 ms therefore leaves time for a later attempt to succeed.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        holder->closeStdin();
    });
    const std::string body = "new";
    const FileSpan span{body.data(), body.size()};
    std::string error;
    const bool ok = writeFileAtomically(u"C:\\state\\held.json", &span, 1, &error);
    // The thread uses `holder` by reference, so it must finish before the child is waited for, and
    // before any check can end the test.
    releaser.join();
    holder->wait();
    EXPECT_TRUE(ok) << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(test::readFile(host("C:\\state\\held.json")), "new");
    EXPECT_TRUE(strays("held.json").empty());
}

TEST_F(AtomicFileTest, TargetHeldLongerKeepsOldContent) {
    test::writeFile(host("C:\\state\\locked.json"), "old");
    auto holder = holdUntilStdinCloses("C:\\state\\locked.json");
    const std::string body = "new";
    const FileSpan span{body.data(), body.size()};
    std::string error;
    // The holder is let go only after this call returns, so every attempt meets the open handle
    // and the last error is reported.
    EXPECT_FALSE(writeFileAtomically(u"C:\\state\\locked.json", &span, 1, &error));
    holder->closeStdin();
    holder->wait();
    EXPECT_EQ(error, "MoveFileExW(replace) failed (Win32 error 5)");
    EXPECT_EQ(test::readFile(host("C:\\state\\locked.json")), "old");
    EXPECT_TRUE(strays("locked.json").empty());
}

TEST_F(AtomicFileTest, ThirtyTwoTakenTemporaryNamesGiveUp) {
    const std::u16string target = u"C:\\state\\names.json";
    test::writeFile(host("C:\\state\\names.json"), "old");
    // Learn the next counter from one name, then take the 32 names that follow it.
    std::u16string probe;
    std::string error;
    // The probe file is closed and deleted again, so it is not among the 32 names counted later.
    platform::HANDLE file = createUniqueTempFile(target, probe, &error);
    ASSERT_NE(file, platform::INVALID_HANDLE_VALUE) << error;
    platform::CloseHandle(file);
    ASSERT_TRUE(platform::DeleteFileW(probe.c_str()));
    const std::string probeName = platform::narrow(probe);
    const std::size_t lastDot = probeName.rfind('.');
    // The prefix keeps the target, process id and thread id, so the taken names are the ones that
    // calls from this same thread will try.
    const std::string prefix = probeName.substr(0, lastDot + 1);
    const unsigned long long counter = std::stoull(probeName.substr(lastDot + 1));
    // If the probe ended in ".7", the names ".8" to ".39" are taken. That uses up all 32 tries of
    // the next call, and the call after it begins at ".40".
    for (unsigned long long n = counter + 1; n <= counter + 32; ++n) {
        test::writeFile(host(prefix + std::to_string(n)), "taken");
    }

    const std::string body = "new";
    const FileSpan span{body.data(), body.size()};
    EXPECT_FALSE(writeFileAtomically(target, &span, 1, &error));
    EXPECT_EQ(error, "could not allocate a unique temp path");
    EXPECT_EQ(test::readFile(host("C:\\state\\names.json")), "old");
    EXPECT_EQ(strays("names.json").size(), 32u) << "only the names taken before";

    // The next call goes on past the taken names.
    ASSERT_TRUE(writeFileAtomically(target, &span, 1, &error)) << error;
    EXPECT_EQ(test::readFile(host("C:\\state\\names.json")), "new");
    EXPECT_EQ(strays("names.json").size(), 32u);
}

// A file size limit makes the second chunk of the body fail to write, as a full disk
// would: the temporary file goes and the target keeps its content.
TEST_F(AtomicFileTest, FailedWriteRemovesTheTemporaryFile) {
    test::writeFile(host("C:\\state\\big.bin"), "old");
    const std::string body(64 * 1024, 'n');
    // The first span of 4096 bytes fits under the limit of 8192; the second, of 61440 bytes,
    // crosses it. The failure thus comes when part of the body is already in the temporary file.
    const FileSpan spans[] = {{body.data(), 4096}, {body.data() + 4096, body.size() - 4096}};
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit limited = saved;
    // Only the soft limit is lowered, because a process may raise that again up to the hard limit
    // without privileges.
    limited.rlim_cur = 8192;
    // By default SIGXFSZ ends the process; when it is ignored, the write returns an error instead.
    void (*previousHandler)(int) = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    std::string error;
    // The result is stored and checked only after the limit and the handler are restored, since
    // both apply to the whole process, including the test runner's own output files.
    const bool ok = writeFileAtomically(u"C:\\state\\big.bin", spans, 2, &error);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previousHandler);

    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "WriteFile(temp) failed (Win32 error 223)");
    EXPECT_EQ(test::readFile(host("C:\\state\\big.bin")), "old");
    EXPECT_TRUE(strays("big.bin").empty());
}

// A writer killed at random moments leaves the target whole: old or new, never torn.
// The kill, not the disk, is under test: the world lies on tmpfs when there is one, so
// that a replacement takes well under a millisecond and 200 rounds fit in seconds.
class AtomicFileCrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* previous = std::getenv("TMPDIR");
        // Copied at once because setenv may invalidate the pointer that getenv returned;
        // afterwards `previous` serves only as a test for null.
        const std::string saved = previous ? previous : "";
        struct stat st {};
        if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0) {
            ::setenv("TMPDIR", "/dev/shm", 1);
        }
        // TMPDIR is changed just for the world's construction and then put back, or removed if it
        // was not set before.
        world = std::make_unique<test::SimWorld>();
        if (previous) {
            ::setenv("TMPDIR", saved.c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        ASSERT_TRUE(platform::CreateDirectoryW(u"C:\\state", nullptr));
    }

    // Held by pointer because it must be built inside SetUp, while TMPDIR is changed.
    std::unique_ptr<test::SimWorld> world;
};

TEST_F(AtomicFileCrashTest, KilledWriterNeverLeavesATornFile) {
    const std::string exe = selfExecutable();
    ASSERT_FALSE(exe.empty());
    const std::string target = "C:\\state\\session.json";
    const std::string folder = world->hostPath("C:\\state");
    test::writeFile(world->hostPath(target), contentA());
    // The fixed seed repeats the same choices on each run, though where a kill lands still depends
    // on scheduling.
    std::mt19937 random(12345);
    // Kill after 0 to 3 finished replacements (or before the first), somewhere in the next one.
    std::uniform_int_distribution<int> finished(-1, 3);
    std::uniform_int_distribution<int> delayUs(0, 1500);
    test::ChildOptions options;
    options.env["KOVA_TEST_ATOMIC_WRITER"] = target;

    const auto start = std::chrono::steady_clock::now();
    int rounds = 0;
    int sawA = 0;
    int sawB = 0;
    int interrupted = 0;  // rounds killed inside a replacement, its temporary file left behind
    // At least 20 rounds however slow the machine (each starts a process), then up to 5 s.
    const auto moreRounds = [&] {
        return rounds < 20 || (rounds < 200 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5));
    };
    for (; moreRounds(); ++rounds) {
        test::Child writer(*world, exe, {}, options);
        const int wanted = finished(random);
        // For -1 the kill may come before any replacement is finished. For 2 the writer has
        // finished B, A and B, so it is killed during the following A or later. The newline keeps
        // "done 1" from matching "done 10".
        const std::string needle = wanted < 0 ? "writing\n" : "done " + std::to_string(wanted) + "\n";
        ASSERT_TRUE(writer.waitForOutput(needle, 10000)) << writer.output();
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        writer.kill(SIGKILL);
        // The target is read only after the child has ended, so nothing can change it during the
        // check. Any ending other than SIGKILL means the writer stopped by itself.
        const test::ChildResult result = writer.wait();
        ASSERT_EQ(result.signal, SIGKILL) << result.out;

        const std::string content = test::readFile(world->hostPath(target));
        const bool isA = content == contentA();
        const bool isB = content == contentB();
        // The target is not reset between rounds, so the old content in each round is whatever the
        // previous kill left there.
        ASSERT_TRUE(isA || isB) << "round " << rounds << ": " << content.size() << " bytes";
        sawA += isA ? 1 : 0;
        sawB += isB ? 1 : 0;
        // A kill may leave the temporary file of the write it interrupted, nothing else.
        bool leftTemp = false;
        for (const std::string& name : test::listDir(folder)) {
            if (name == "session.json") continue;
            // Any other stray name fails the round. The leftover is then deleted, so that finding
            // one in the next round can only come from that round's kill.
            ASSERT_EQ(name.rfind("session.json.tmp.", 0), 0u) << name;
            ::unlink((folder + "/" + name).c_str());
            leftTemp = true;
        }
        interrupted += leftTemp ? 1 : 0;
    }
    RecordProperty("rounds", rounds);
    RecordProperty("interrupted", interrupted);
    // The kills landed at different points of the loop.
    EXPECT_GT(sawA, 0);
    EXPECT_GT(sawB, 0);
    // If no kill had landed inside a replacement, whole files would prove nothing about
    // interrupted writes.
    EXPECT_GT(interrupted, 0);
}

}  // namespace
}  // namespace kova
