// The broker drop after the task was started: taken by the helper, or taken back by the
// application so that a helper starting later finds nothing to apply.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/services/transport/body_digest.h"
#include "app/services/update_work/broker_drop_watch.h"
#include "kova/platform/files/file_identity.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/text.h"
#include "tests/support/sim_world.h"

namespace {

namespace fs = std::filesystem;
namespace p = kova::platform;

// The path as the application sees it. It is widened for the platform calls, while the
// std::filesystem checks go through host().
const std::string kDrop = "C:\\ProgramData\\KOVA\\Updates\\broker-plan.json";
// The digest covers these exact bytes, line ending included, so a single added space makes it a
// different plan.
const std::string kPlan = "{\"installDir\":\"C:\\\\Program Files\\\\KOVA\",\"components\":[]}\r\n";

class BrokerDropWatch : public kova::test::SimWorldTest {
protected:
    std::string host() const { return world.hostPath(kDrop); }
};

// Each row puts a plan in place, lets the helper behave in one way, and checks both the returned
// fate and whether a file is left.
TEST_F(BrokerDropWatch, TheApplicationQuitsOnlyForADropTheHelperTook) {
    enum Helper { consumes, neverComes, readsAndLeavesIt, replacedByAnother, keepsItFromTheUser };
    struct Case {
        const char* what;
        Helper helper;
        BrokerDropFate fate;
        bool dropLeft;  // ours, or the plan in its place
    };
    const std::vector<Case> cases = {
        {"the helper consumes it during the wait", consumes, BrokerDropFate::taken, false},
        {"no helper comes", neverComes, BrokerDropFate::withdrawn, false},
        // A helper that refused the drop after opening it has not run the update.
        {"a helper reads it across the end of the wait and leaves it", readsAndLeavesIt, BrokerDropFate::withdrawn,
         false},
        {"another plan in its place", replacedByAnother, BrokerDropFate::taken, true},
        {"a drop that cannot be deleted", keepsItFromTheUser, BrokerDropFate::stuck, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(fs::path(host()).parent_path());
        kova::test::writeFile(host(), kPlan);
        // Taken from the original plan even in the row that replaces the file, so takeBack() reads
        // a digest that does not match, answers `taken` and leaves the other plan alone.
        const juce::String digest = sha256LowerHex(kPlan.data(), kPlan.size());
        std::unique_ptr<kova::test::Child> reader;
        if (c.helper == replacedByAnother) kova::test::writeFile(host(), kPlan + " ");
        // A read-only file cannot be marked for deletion.
        if (c.helper == keepsItFromTheUser) {
            // Opening and reading still work as far as the digest, but the deletion does not, so
            // the fate is `stuck` and the drop stays.
            ASSERT_TRUE(p::SetFileAttributesW(p::widen(kDrop).c_str(), p::FILE_ATTRIBUTE_READONLY));
        }
        if (c.helper == readsAndLeavesIt) {
            // Unshared, as the helper opens it; closed a moment later without consuming it.
            reader = std::make_unique<kova::test::Child>(world, kova::test::simTool("hold_file"),
                                                         std::vector<std::string>{kDrop, "rd", "-", "300"});
            // The wait may start only once the child really holds the file; otherwise the drop
            // could be withdrawn before there is any conflict.
            ASSERT_TRUE(reader->waitForOutput("held", 10000)) << reader->output();
        }
        int polls = 0;
        const std::function<bool()> whileWaiting = [&] {
            // The first question comes at 0 ms and the second at 100 ms, where the drop is
            // deleted. The check at 200 ms finds it gone and returns `taken`.
            if (c.helper == consumes && ++polls == 2) {
                EXPECT_TRUE(p::DeleteFileW(p::widen(kDrop).c_str()));
            }
            return false;
        };
        // 60000 is only an upper bound, as the drop goes at the second poll. With 0 the wait ends
        // after one look, so takeBack() meets the sharing violation and retries every 100 ms until
        // the reader lets go. With 300 the drop is looked for at 0, 100, 200 and 300 ms.
        const int waitMs = c.helper == consumes ? 60000 : c.helper == readsAndLeavesIt ? 0 : 300;
        EXPECT_EQ(awaitBrokerTakesDrop(p::widen(kDrop), digest, waitMs, whileWaiting), c.fate);
        EXPECT_EQ(fs::exists(host()), c.dropLeft);
        // The child must have ended before the next row writes the same file.
        if (reader) reader->wait(10000);
        if (c.helper == keepsItFromTheUser) {
            EXPECT_TRUE(p::SetFileAttributesW(p::widen(kDrop).c_str(), p::FILE_ATTRIBUTE_NORMAL));
        }
        fs::remove(host());
    }
}

TEST_F(BrokerDropWatch, AQuitDuringTheWaitStillTakesTheDropBack) {
    fs::create_directories(fs::path(host()).parent_path());
    kova::test::writeFile(host(), kPlan);
    int polls = 0;
    // The third question, at 200 ms, answers yes and ends a wait that could have lasted 600000 ms.
    // Leaving early still leads into takeBack(), which deletes the drop.
    EXPECT_EQ(awaitBrokerTakesDrop(p::widen(kDrop), sha256LowerHex(kPlan.data(), kPlan.size()), 600000,
                                   [&polls] { return ++polls >= 3; }),
              BrokerDropFate::withdrawn);
    // Exactly three: once the answer is yes, it is not asked again while the drop is taken back.
    EXPECT_EQ(polls, 3);
    EXPECT_FALSE(fs::exists(host()));
}

}  // namespace
