/*
 * Runs the release proof check from end to end on a simulated installation: the build's proof is
 * placed, one thing is broken, and the check must give the expected word and leave the state
 * empty. Handle counts taken before and after show that a failure or a destroyed state keeps no
 * file open. Further tests cover the install root, package stream failures, reuse of a state, the
 * wall clock and the rule that turns exceptions into a single word. Each test places the proof
 * before it opens the root, and the root is passed to the check as an open directory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>

#include "app/store/native_release/executable_image.h"
#include "app/store/native_release/tests/flows/installed_proof.h"
#include "app/store/native_release/release_proof.h"
#include "kova/platform/clock.h"
#include "kova/platform/files/file_identity.h"
#include "kova/platform/processes/process_info.h"
#include "kova/platform/text.h"

namespace kova::native_release {
namespace {

using testing::InstalledProof;
using testing::releaseFixture;

// Counts the handles of the whole process, so it only means something as a difference around a
// stretch in which nothing else opens or closes files.
platform::DWORD handleCount() {
    platform::DWORD count = 0;
    EXPECT_TRUE(platform::GetProcessHandleCount(platform::GetCurrentProcess(), &count));
    return count;
}

std::string readText(const std::string& path) {
    return kova::test::readFile(path);
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Looks up a prepared receipt by its name. An unknown name records a failure and returns an empty
// text, so the caller goes on but the test cannot pass.
std::string receiptRow(const std::string& name) {
    const nlohmann::json rows = nlohmann::json::parse(readText(releaseFixture("receipt_rows.json")));
    for (const auto& row : rows)
        if (row.at("name") == name) return row.at("receipt").get<std::string>();
    ADD_FAILURE() << "no receipt row " << name;
    return {};
}

// A state counts as empty when it holds none of its three open files, is not verified, nor is its
// receipt, and its bindings are blank. The bindings are sampled at the first and last role.
bool isEmpty(const ReleaseProofState& state) {
    return state.installRoot.state() == nullptr && state.receiptFile.state() == nullptr &&
           state.packageFile.state() == nullptr && !state.verified && !state.receipt.verified &&
           state.bindings[0].bytes == 0 && state.bindings[3].sha256.empty();
}

class ReleaseProofFlowTest : public kova::test::SimWorldTest {
protected:
    InstalledProof installed{world};
    std::string proof(const std::string& name) const { return installed.host("steam\\proof\\" + name); }
};

TEST_F(ReleaseProofFlowTest, TheBuildsProofVerifiesAndHoldsItsFilesOpen) {
    installed.placeProof();
    // Counted after the proof was placed and before the root is opened, so the difference is what
    // the check itself holds. The inner block ends the state's life before the second count.
    const platform::DWORD before = handleCount();
    {
        ReleaseProofState state;
        // Success has to clear the reason as well; an old text left in it would look like a
        // failure to a caller.
        std::string reason = "left over";
        ASSERT_TRUE(verifyReleaseProof(installed.openRoot(), state, reason)) << reason;
        EXPECT_EQ(reason, "");
        EXPECT_TRUE(state.verified);
        EXPECT_TRUE(state.receipt.verified);
        EXPECT_FALSE(state.receiptFile.empty());
        EXPECT_FALSE(state.packageFile.empty());
        EXPECT_FALSE(state.installRoot.empty());
        for (std::size_t role = 0; role < 4; ++role) {
            // A SHA-256 digest of 32 bytes is 64 hex digits.
            EXPECT_EQ(state.bindings[role].sha256.size(), 64u) << role;
            EXPECT_GT(state.bindings[role].bytes, 0u) << role;
        }
        // Held open: nobody can replace the package while the state lives.
        EXPECT_GT(handleCount(), before);
    }
    EXPECT_EQ(handleCount(), before);
}

// One broken installation: change works on a freshly placed proof, and word is the reason the
// check must give.
struct FlowRow {
    const char* name;
    std::function<void(const InstalledProof&)> change;
    const char* word;
};

TEST_F(ReleaseProofFlowTest, EachBrokenInstallationGivesItsWordAndLeavesNothingOpen) {
    const auto at = [](const InstalledProof& p, const char* name) { return p.host(std::string("steam\\proof\\") + name); };
    // Size is judged in two places. A receipt of 32769 bytes, one more than 32768, is refused like
    // a missing file, while one of 0 bytes gets as far as receipt_bound. An app.zip with an extra
    // byte opens normally and fails on its binding to the receipt.
    const std::vector<FlowRow> rows = {
        {"no app.zip", [&](const InstalledProof& p) { std::filesystem::remove(at(p, "app.zip")); }, "proof_files_missing"},
        {"no receipt", [&](const InstalledProof& p) { std::filesystem::remove(at(p, "full.jws")); }, "proof_files_missing"},
        {"a receipt of 32769 bytes", [&](const InstalledProof& p) { writeText(at(p, "full.jws"), std::string(32769, 'A')); },
         "proof_files_missing"},
        {"a receipt that is a link",
         [&](const InstalledProof& p) {
             // The link leads to the unchanged valid receipt, so reading through it would succeed.
             // The refusal therefore shows that links are not followed, whatever they point to.
             std::filesystem::rename(at(p, "full.jws"), at(p, "real.jws"));
             std::filesystem::create_symlink("real.jws", at(p, "full.jws"));
         },
         "proof_files_missing"},
        {"a receipt with a second name",
         [&](const InstalledProof& p) { std::filesystem::create_hard_link(at(p, "full.jws"), at(p, "other.jws")); },
         "proof_files_missing"},
        {"a proof folder that is a link",
         [&](const InstalledProof& p) {
             // The same rule one level up: the folder's contents are intact, but a link on the way
             // to the files is refused too.
             const std::string folder = p.host("steam\\proof");
             std::filesystem::rename(folder, folder + "-real");
             std::filesystem::create_directory_symlink(folder + "-real", folder);
         },
         "proof_files_missing"},
        {"a receipt of 0 bytes", [&](const InstalledProof& p) { writeText(at(p, "full.jws"), ""); }, "receipt_bound"},
        {"an app.zip one byte longer",
         [&](const InstalledProof& p) { std::ofstream(at(p, "app.zip"), std::ios::binary | std::ios::app) << 'x'; },
         "app_package_binding"},
        {"a receipt of another schema",
         [&](const InstalledProof& p) { writeText(at(p, "full.jws"), receiptRow("another schema")); }, "identity_mismatch"},
        {"a receipt signed by another key",
         [&](const InstalledProof& p) { writeText(at(p, "full.jws"), receiptRow("signed by another key")); },
         "receipt_signature"},
        {"a header that is no JSON",
         [&](const InstalledProof& p) {
             // The tail starts at the first dot, which ends the header, so payload and signature
             // stay as they were and only the header is broken.
             const std::string valid = readText(at(p, "full.jws"));
             // "{]" in base64url, then the valid payload and signature.
             writeText(at(p, "full.jws"), "e10" + valid.substr(valid.find('.')));
         },
         "proof_invalid"},
    };
    for (const FlowRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Some rows add files or turn the proof folder into a link, so the whole folder is built
        // anew rather than only overwritten.
        std::filesystem::remove_all(installed.host("steam"));
        installed.placeProof();
        row.change(installed);
        // Taken after the change, so that files the row itself wrote have no part in the
        // comparison.
        const platform::DWORD before = handleCount();
        ReleaseProofState state;
        std::string reason;
        {
            // The block closes the root before the handles are counted again. The root is checked
            // for being open first, since a closed one would fail with install_root and hide the
            // row's own word.
            const privileged_input::Directory root = installed.openRoot();
            ASSERT_FALSE(root.empty());
            EXPECT_FALSE(verifyReleaseProof(root, state, reason));
        }
        EXPECT_EQ(reason, row.word);
        EXPECT_TRUE(isEmpty(state));
        EXPECT_EQ(handleCount(), before);
    }
}

TEST_F(ReleaseProofFlowTest, AnInstallRootThatIsNotOpenFailsFirst) {
    installed.placeProof();
    ReleaseProofState state;
    std::string reason;
    // The proof on disk is complete, so the closed directory is the only thing that can be
    // refused.
    EXPECT_FALSE(verifyReleaseProof(privileged_input::Directory(), state, reason));
    EXPECT_EQ(reason, "install_root");
    EXPECT_TRUE(isEmpty(state));
}

TEST_F(ReleaseProofFlowTest, APackageStreamFailingAtEachStepLeavesNothingOpen) {
    installed.placeProof();
    // The three steps that turn the package's handle into a readable stream. A failure in any of
    // them must still release what the steps before it had taken.
    for (const platform::StreamStep step :
         {platform::StreamStep::Duplicate, platform::StreamStep::Descriptor, platform::StreamStep::Stream}) {
        SCOPED_TRACE(static_cast<int>(step));
        const platform::DWORD before = handleCount();
        ReleaseProofState state;
        std::string reason;
        {
            const privileged_input::Directory root = installed.openRoot();
            // Armed only after the root is open, so that the failure is meant for the check and
            // not for the preparation.
            platform::failNextStreamStep(step, 24);
            EXPECT_FALSE(verifyReleaseProof(root, state, reason));
        }
        EXPECT_EQ(reason, "package_stream");
        EXPECT_TRUE(isEmpty(state));
        EXPECT_EQ(handleCount(), before);
    }
}

TEST_F(ReleaseProofFlowTest, AFailedCheckEmptiesAStateVerifiedEarlier) {
    installed.placeProof();
    ReleaseProofState state;
    std::string reason;
    // Counted while the state is still empty. The equal count at the end thus covers the files of
    // the successful first check as well as those of the failed second one.
    const platform::DWORD before = handleCount();
    ASSERT_TRUE(verifyReleaseProof(installed.openRoot(), state, reason)) << reason;
    std::filesystem::remove(proof("app.zip"));
    // Called with a state that is still verified. If the old contents survived, a caller could go
    // on with a proof that the installation no longer has.
    EXPECT_FALSE(verifyReleaseProof(installed.openRoot(), state, reason));
    EXPECT_EQ(reason, "proof_files_missing");
    EXPECT_TRUE(isEmpty(state));
    EXPECT_EQ(handleCount(), before);
}

TEST_F(ReleaseProofFlowTest, ABindingWithoutAVerifiedProofOpensNoFile) {
    installed.placeProof();
    ReleaseProofState unverified;
    // Only the root is filled in and verified stays false, so a usable directory alone must not be
    // enough to open a program.
    unverified.installRoot = installed.openRoot();
    VerifiedExecutable executable;
    std::string reason;
    // The open counter shows that the refusal comes before any file access, not merely that the
    // result is empty.
    const int opens = detail::imageOpensForTesting();
    EXPECT_FALSE(verifyExecutableBinding(unverified, kApplicationRole, executable, reason));
    EXPECT_EQ(reason, "proof_missing");
    EXPECT_EQ(detail::imageOpensForTesting(), opens);
    EXPECT_TRUE(executable.image.empty());
    EXPECT_TRUE(executable.shellPath.empty());
}

TEST_F(ReleaseProofFlowTest, ThePresentTimeComesFromTheWallClock) {
    installed.placeProof();
    // The build's receipt was issued at 2026-06-01T12:00:00Z and says nothing of expiry that
    // the check enforces; the offsets put the present before or far after that.
    const long long now = static_cast<long long>(std::time(nullptr));
    // A present 360 seconds before the issue is refused and one 290 seconds before is accepted, so
    // a clock that runs somewhat behind is tolerated. The last row lies one day past the start of
    // the year 10000; it is refused although it is later than the issue.
    const struct {
        const char* name;
        long long present;
        const char* word;
    } rows[] = {
        {"six minutes before the issue", 1780315200 - 360, "future_receipt"},
        {"five minutes before the issue", 1780315200 - 290, ""},
        {"years after the issue", 1900000000, ""},
        {"beyond the year 9999", 253402300800LL + 86400, "future_receipt"},
    };
    std::filesystem::create_directories(world.root() + "/policy");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The file holds a difference in seconds and not a time: the wanted present minus the real
        // one. Seconds that pass during the test move the present forward by as much.
        writeText(world.root() + "/policy/wall-clock-offset", std::to_string(row.present - now));
        // The offset has to be read again after each change of the file, or the row would run with
        // the time of the one before.
        platform::clock_host::rereadWallClockOffset();
        ReleaseProofState state;
        std::string reason;
        EXPECT_EQ(verifyReleaseProof(installed.openRoot(), state, reason), *row.word == '\0');
        EXPECT_EQ(reason, row.word);
    }
    // Removes the shift and has it read again, so that tests later in this process see the real
    // time.
    std::filesystem::remove(world.root() + "/policy/wall-clock-offset");
    platform::clock_host::rereadWallClockOffset();
}

// The reason is a string and not a plain pointer because two rows need texts that are built at run
// time.
struct StepRow {
    const char* name;
    std::function<void()> step;
    std::string reason;
};

TEST(ReleaseProofStep, EveryExceptionBecomesOneWord) {
    // A message passes through only if it has the form of a word: 64 characters are accepted, 65
    // are not, and neither is a sentence with spaces. An empty message becomes proof_invalid
    // because an empty reason stands for success. The last row throws an int, so catching standard
    // exceptions alone would not do.
    const std::vector<StepRow> rows = {
        {"returns", [] {}, ""},
        {"a failure word", [] { throw std::runtime_error("receipt_signature"); }, "receipt_signature"},
        {"a word of 64 characters", [] { throw std::runtime_error(std::string(64, 'a')); }, std::string(64, 'a')},
        {"a word of 65 characters", [] { throw std::runtime_error(std::string(65, 'a')); }, "proof_invalid"},
        {"a sentence", [] { throw std::runtime_error("not a word"); }, "proof_invalid"},
        {"an empty message", [] { throw std::runtime_error(""); }, "proof_invalid"},
        {"a JSON library error", [] { const nlohmann::json parsed = nlohmann::json::parse("{]"); }, "proof_invalid"},
        {"an allocation failure", [] { throw std::bad_alloc(); }, "proof_invalid"},
        {"no standard exception", [] { throw 7; }, "proof_invalid"},
    };
    for (const StepRow& row : rows) {
        SCOPED_TRACE(row.name);
        std::string reason = "left over";
        // The step counts as passed exactly when the reason is empty, and the old text must be
        // replaced in either case.
        EXPECT_EQ(runProofStep(reason, row.step), row.reason.empty());
        EXPECT_EQ(reason, row.reason);
    }
}

}  // namespace
}  // namespace kova::native_release
