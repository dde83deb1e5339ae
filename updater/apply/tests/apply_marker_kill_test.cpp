// The helper killed at each step of writing and removing its maintenance marker: the next
// apply of the same update gets past the marker and leaves the new cohort, no marker and no
// temporary.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "updater/apply/tests/apply_world.h"

namespace kova::updater::apply_test {
namespace {

struct MarkerKill {
    const char* label;  // KOVA_TEST_CRASH_AT of the killed run
    int nextExit;       // the next apply's: 1 when the killed run had already committed
    bool temporaryLeft; // the kill left the marker's temporary beside the installation
};

void PrintTo(const MarkerKill& c, std::ostream* out) { *out << c.label; }

const MarkerKill kKills[] = {
    {"lease-marker-writing", 0, false},
    {"protected-write-flushed:2", 0, true},  // the marker's temporary written, not yet under its name
    {"apply-lease-taken", 0, false},
    {"lease-marker-removing", 1, false},  // committed: the same versions again are no upgrade
};

class ApplyMarkerKills : public ApplyWorldTest, public ::testing::WithParamInterface<MarkerKill> {
public:
    // Whether a helper copy of this world (one relocated to ".kova-update-*") still runs.
    bool relocatedCopyRuns() const {
        const std::string ofThisWorld = "KOVA_SIM_ROOT=" + world.root() + '\0';
        for (const auto& entry : fs::directory_iterator("/proc")) {
            // A process that ends meanwhile reads as empty (a stream iterator would throw).
            const std::string line = test::readFile((entry.path() / "cmdline").string());
            if (line.find(".kova-update-") == std::string::npos) continue;
            const std::string variables = test::readFile((entry.path() / "environ").string());
            if (variables.find(ofThisWorld) != std::string::npos) return true;
        }
        return false;
    }
};

TEST_P(ApplyMarkerKills, TheNextApplyProceeds) {
    const Package app = stage("app", "1.0.1.0");
    const Package engine = stage("engine", "1.0.1.0");
    const test::ChildResult killed = runHelper({"apply", writePlan({app, engine}, false)}, GetParam().label);
    ASSERT_TRUE(killed.exited) << killed.out;
    for (int i = 0; i < 6000 && relocatedCopyRuns(); ++i) ::usleep(10000);
    ASSERT_FALSE(relocatedCopyRuns());
    ASSERT_EQ(countOf(installLog(), "---- kova_updater exit "), 1u) << "the point was never reached\n"
                                                                    << joined(installLog());
    bool temporary = false;
    for (const auto& entry : fs::directory_iterator(host()))
        temporary = temporary || entry.path().filename().string().rfind(".kova-maintenance.tmp.", 0) == 0;
    EXPECT_EQ(temporary, GetParam().temporaryLeft);
    // The application hands the same update over again.
    EXPECT_EQ(applyThrough({"apply", writePlan({app, engine}, false)}), GetParam().nextExit) << joined(installLog());
    EXPECT_EQ(cohortOf("KOVA.exe"), "1.0.1.0");
    EXPECT_EQ(cohortOf("engine\\kova_engine.exe"), "1.0.1.0");
    EXPECT_EQ(versions().value("app", ""), "1.0.1.0");
    EXPECT_FALSE(fs::exists(host(".kova-maintenance")));
    EXPECT_FALSE(fs::exists(host(".kova-update-transaction.json")));
    EXPECT_EQ(strayNames(), std::vector<std::string>{});
    for (const auto& entry : fs::directory_iterator(host())) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, ApplyMarkerKills, ::testing::ValuesIn(kKills));

// The store setup's engine switch (the other writer of the same marker, when the store edition
// and this installation share the folder) killed while it writes or removes the marker: the
// next apply gets past what it left and leaves no marker and no pending text.
class StoreSetupMarkerKills : public ApplyWorldTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(StoreSetupMarkerKills, TheNextApplyProceeds) {
    // The switch puts a copy of the engine in place, so the cohort is still 1.0.0.0 afterwards.
    const std::string staging = "C:\\ProgramData\\KOVA-staging\\engine";
    fs::create_directories(hostOf(staging));
    fs::copy(host("engine"), hostOf(staging), fs::copy_options::recursive);
    test::ChildOptions options;
    options.env["KOVA_SIM_TOKEN"] = "elevated";
    options.env["KOVA_TEST_CRASH_AT"] = GetParam();
    const test::ChildResult killed = test::runChild(
        world, test::buildTreeDir() + "/bin/test/store_checks_probe", {"switch", kInstall, staging}, options);
    ASSERT_NE(killed.signal, 0) << killed.out;

    const Package app = stage("app", "1.0.1.0");
    const Package engine = stage("engine", "1.0.1.0");
    EXPECT_EQ(applyThrough({"apply", writePlan({app, engine}, false)}), 0) << joined(installLog());
    EXPECT_EQ(cohortOf("KOVA.exe"), "1.0.1.0");
    EXPECT_EQ(cohortOf("engine\\kova_engine.exe"), "1.0.1.0");
    EXPECT_FALSE(fs::exists(host(".kova-maintenance")));
    EXPECT_FALSE(fs::exists(host(".kova-maintenance.new")));
    EXPECT_EQ(strayNames(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Steps, StoreSetupMarkerKills,
                         ::testing::Values("marker-pending-created", "marker-pending-written", "marker-removing"),
                         [](const ::testing::TestParamInfo<const char*>& row) {
                             std::string name = row.param;
                             for (char& c : name) c = c == '-' ? '_' : c;
                             return name;
                         });

}  // namespace
}  // namespace kova::updater::apply_test
