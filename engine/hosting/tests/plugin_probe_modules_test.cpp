// Verdicts on the project's misbehaving modules, each probed in a real child copy of the engine.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "engine/hosting/tests/probe_world_fixture.h"
#include "tests/support/build_paths.h"
#include "tests/support/test_clap_module.h"

namespace kova::test {
namespace {

// Probes plug-in modules that break down on purpose and compares the verdict with a table of
// expected ones. A test arms a fault or an odd class list through the fixture's vst3 or clap
// module, calls probe(), then checks outcome, exit code and descriptors. The rows of a loop share
// those modules and the settings, so fault and budget are set again before a row's probe. Call
// counts read back from the modules show that the armed spot was reached, so a verdict is not
// credited to some other breakdown.
class ProbeModulesTest : public ProbeWorldTest {};

TEST_F(ProbeModulesTest, VerdictsOnMisbehavingVst3Modules) {
    struct Case {
        const char* what;
        // The phase does double duty: it places the fault and later selects the call counter that
        // must have moved.
        tv::Phase phase;
        tv::Fault fault;
        // Outcome and exit code are expected as a pair. A hang is paired with 0 because a
        // timed-out probe reports no exit code of the child, while a crash carries the code of its
        // fault.
        Verdict verdict;
    };
    // JUCE loads the module inside the child's fault guard; what the guard catches at load, in
    // the factory or in initialize still ends the child with the fault's code. An abort is no
    // fault the guard takes: it ends the child itself.
    const Case cases[] = {
        {"crash in a static constructor", tv::kLoad, tv::Fault::Segfault, {ProbeOutcome::Crashed, 0xC0000005u}},
        {"crash in the factory", tv::kFactory, tv::Fault::Segfault, {ProbeOutcome::Crashed, 0xC0000005u}},
        {"crash in initialize", tv::kInitialize, tv::Fault::Segfault, {ProbeOutcome::Crashed, 0xC0000005u}},
        {"abort while listing", tv::kCreate, tv::Fault::Abort, {ProbeOutcome::Crashed, 0xC0000409u}},
        {"throw from the factory", tv::kFactory, tv::Fault::Throw, {ProbeOutcome::Crashed, 0xE06D7363u}},
        {"hang at load", tv::kLoad, tv::Fault::Hang, {ProbeOutcome::TimedOut, 0}},
        {"hang in initialize", tv::kInitialize, tv::Fault::Hang, {ProbeOutcome::TimedOut, 0}},
        {"prints 10 MB to both streams", tv::kCreate, tv::Fault::Print, {ProbeOutcome::ClassesFound, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh control drops the fault of the row before, so that only one fault is armed at a
        // time.
        vst3.control() = tv::Control{};
        // Loading and the factory call happen before any class is in play, so those phases are
        // armed with 0; initialize and create are armed for whichever class comes first.
        vst3.failIn(c.phase, c.fault, c.phase == tv::kLoad || c.phase == tv::kFactory ? 0 : tv::kAnyClass);
        // Only the rows that expect a timeout wait out their budget, so they get the hang budget.
        // The others get 15000 ms, so that a slow child is not mistaken for a hanging one.
        settings.budgetMs = c.verdict.outcome == ProbeOutcome::TimedOut ? kHangBudgetMs : 15000;
        const ModuleProbeResult result = probe("vst3", vst3.path());
        EXPECT_EQ(result.outcome, c.verdict.outcome) << describe(result);
        EXPECT_EQ(result.exitCode, c.verdict.exitCode) << describe(result);
        // Descriptors come with ClassesFound alone: the printing row must still deliver all three
        // classes, and a crash or a timeout must deliver none, not a partial list.
        EXPECT_EQ(result.descriptors.size(), c.verdict.outcome == ProbeOutcome::ClassesFound ? 3u : 0u);
        // Calls are counted per phase and class. Adding the count under 0 to the one under kSine
        // lets one check serve the phases without a class as well as those that run for a class.
        EXPECT_GE(vst3.calls(c.phase, 0) + vst3.calls(c.phase, tv::kSine), 1u);  // the act was reached
        EXPECT_TRUE(tempFiles().empty());
    }
}

TEST_F(ProbeModulesTest, Vst3ClassListsThatBreakTheFileRulesAreInvalid) {
    // Each of these lists comes from a module that runs to its end without a fault; only the
    // content of the list is unacceptable.
    const tv::Listing listings[] = {tv::Listing::TooMany, tv::Listing::RepeatedId, tv::Listing::LineBreakInName};
    for (tv::Listing listing : listings) {
        SCOPED_TRACE(static_cast<int>(listing));
        vst3.control() = tv::Control{};
        // The control stores the listing as a plain 32-bit number, hence the cast from the enum.
        vst3.control().listing = static_cast<std::uint32_t>(listing);
        const ModuleProbeResult result = probe("vst3", vst3.path());
        EXPECT_EQ(result.outcome, ProbeOutcome::InvalidResult) << describe(result);
        // The child itself ended normally with 0, so the verdict has to come from the result and
        // not from the exit code.
        EXPECT_EQ(result.exitCode, 0u);
        EXPECT_TRUE(result.descriptors.empty());
        // One load means the probe does not try again after an invalid result. Expecting exactly 1
        // in all three rounds also relies on the reset above starting the count afresh.
        EXPECT_EQ(vst3.moduleLoads(), 1u);
    }
}

// The baseline for the CLAP tests below: with no act armed, the same module must yield its two
// classes, so a different verdict there is due to the act.
TEST_F(ProbeModulesTest, TheMisbehavingClapModuleBehavingIsDescribedSorted) {
    const ModuleProbeResult result = probe("clap", clap.path());
    ASSERT_EQ(result.outcome, ProbeOutcome::ClassesFound) << describe(result);
    // An assertion and not an expectation, because the lines below index the first two
    // descriptors.
    ASSERT_EQ(result.descriptors.size(), 2u);
    EXPECT_EQ(result.descriptors[0].classUid, std::string("clap:id:") + mc::kClassIds[0]);
    EXPECT_EQ(result.descriptors[0].name, mc::kClassNames[0]);
    EXPECT_FALSE(result.descriptors[0].isInstrument);
    EXPECT_EQ(result.descriptors[1].classUid, std::string("clap:id:") + mc::kClassIds[1]);
    EXPECT_EQ(result.descriptors[1].vendor, "KOVA Test");
    EXPECT_TRUE(result.descriptors[1].isInstrument);
    // The whole listing is done within a single init of the module's entry.
    EXPECT_EQ(clap.calls(mc::kInInit), 1u);
    EXPECT_TRUE(tempFiles().empty());
}

TEST_F(ProbeModulesTest, VerdictsOnMisbehavingClapModules) {
    struct Case {
        const char* what;
        mc::Site site;
        mb::Act act;
        Verdict verdict;
    };
    // The CLAP host loads the module and calls its entry inside its fault guard; what the guard
    // catches at load, in init or in get_factory still ends the child with the fault's code (a
    // C++ exception's is 0xE06D7363). An abort is no fault it takes: it ends the child itself.
    const Case cases[] = {
        {"crash at load", mc::kAtLoad, mb::Act::Segfault, {ProbeOutcome::Crashed, 0xC0000005u}},
        {"crash in init", mc::kInInit, mb::Act::Segfault, {ProbeOutcome::Crashed, 0xC0000005u}},
        {"crash in get_factory", mc::kInGetFactory, mb::Act::Segfault, {ProbeOutcome::Crashed, 0xC0000005u}},
        {"abort in init", mc::kInInit, mb::Act::Abort, {ProbeOutcome::Crashed, 0xC0000409u}},
        {"throw in init", mc::kInInit, mb::Act::Throw, {ProbeOutcome::Crashed, 0xE06D7363u}},
        {"abort in get_factory", mc::kInGetFactory, mb::Act::Abort, {ProbeOutcome::Crashed, 0xC0000409u}},
        {"throw from a descriptor", mc::kInDescriptor, mb::Act::Throw, {ProbeOutcome::Crashed, 0xE06D7363u}},
        {"hang at load", mc::kAtLoad, mb::Act::Hang, {ProbeOutcome::TimedOut, 0}},
        {"hang in init", mc::kInInit, mb::Act::Hang, {ProbeOutcome::TimedOut, 0}},
        {"prints 10 MB to both streams", mc::kInInit, mb::Act::Print, {ProbeOutcome::ClassesFound, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Unlike the VST3 loop there is no reset of the control here; the site and the act are set
        // for each row by this one call.
        clap.actAt(c.site, c.act);
        settings.budgetMs = c.verdict.outcome == ProbeOutcome::TimedOut ? kHangBudgetMs : 15000;
        // The count is taken after arming and before probing, because rows share sites: kInInit
        // appears in five of the ten. A plain check for at least one call could be met by an
        // earlier row, so the count has to grow during this probe.
        const std::uint32_t before = clap.calls(c.site);
        const ModuleProbeResult result = probe("clap", clap.path());
        EXPECT_EQ(result.outcome, c.verdict.outcome) << describe(result);
        EXPECT_EQ(result.exitCode, c.verdict.exitCode) << describe(result);
        // This module lists two classes when it survives, against three for the VST3 one.
        EXPECT_EQ(result.descriptors.size(), c.verdict.outcome == ProbeOutcome::ClassesFound ? 2u : 0u);
        EXPECT_GT(clap.calls(c.site), before);
        EXPECT_TRUE(tempFiles().empty());
    }
}

// A CLAP module that declines to be described lists no classes and is no crasher: it is
// probed again, and once cured (a switch cleared, the module replaced) its class is listed.
TEST_F(ProbeModulesTest, ClapModulesThatDeclineListNoClassesUntilCured) {
    struct Case {
        const char* what;
        // Names the module build to install. The row without clap_entry needs a build of its own,
        // since a switch in the control cannot take an exported symbol away.
        const char* variant;
        // A plain function pointer is enough because the lambdas capture nothing; they get the
        // control of the module built for their row.
        void (*decline)(kova_tc_control&);
    };
    const Case cases[] = {
        {"no classes", "KovaTestClap", [](kova_tc_control& c) { c.noClasses = 1; }},
        {"no clap_entry", "KovaTestClapNoEntry", [](kova_tc_control&) {}},
        {"entry version 0", "KovaTestClap", [](kova_tc_control& c) { c.entryVersionZero = 1; }},
        {"init answers false", "KovaTestClap", [](kova_tc_control& c) { c.refuseEntryInit = 1; }},
        {"no factory", "KovaTestClap", [](kova_tc_control& c) { c.noFactory = 1; }},
        {"only classes of major version 0", "KovaTestClap", [](kova_tc_control& c) { c.classes[0].versionZero = 1; }},
        {"a null descriptor", "KovaTestClap", [](kova_tc_control& c) { c.classes[0].nullDescriptor = 1; }},
    };
    // Gives each row a module name of its own, Declining0 to Declining6, so no row probes a path
    // that an earlier row has used.
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestClapModule module(world, "Declining" + std::to_string(index++), c.variant);
        // Without an installed module the probe would give a verdict on something else, so the
        // test stops here.
        ASSERT_TRUE(module.ok());
        c.decline(module.control());
        const ModuleProbeResult declined = probe("clap", module.path());
        // Declining is kept apart from crashing: the child ends with 0 and the outcome is
        // NoClasses, even for a module that lacks its entry.
        EXPECT_EQ(declined.outcome, ProbeOutcome::NoClasses) << describe(declined);
        EXPECT_EQ(declined.exitCode, 0u);
        EXPECT_TRUE(declined.descriptors.empty());

        // The cure has two halves. Clearing the control undoes the switches, and the copy below
        // undoes the build without an entry, for which there is no switch.
        module.control() = kova_tc_control{};
        std::error_code ec;
        // The regular build replaces the file at the same path. overwrite_existing is needed
        // because the file is already there, and without it the copy would report an error.
        std::filesystem::copy_file(buildTreeDir() + "/sim/plugins/KovaTestClap.clap", world.hostPath(module.path()),
                                   std::filesystem::copy_options::overwrite_existing, ec);
        ASSERT_FALSE(ec) << ec.message();
        // The path is the one that was just declined, so this fails if the first verdict were
        // remembered for it.
        const ModuleProbeResult cured = probe("clap", module.path());
        ASSERT_EQ(cured.outcome, ProbeOutcome::ClassesFound) << describe(cured);
        ASSERT_EQ(cured.descriptors.size(), 1u);
        EXPECT_EQ(cured.descriptors[0].classUid, "clap:id:kova.test.0");
        EXPECT_TRUE(tempFiles().empty());
    }
}

TEST_F(ProbeModulesTest, ClapClassListsThatBreakTheFileRulesAreInvalid) {
    // Beyond the three faults also tried with VST3, this list covers an overlong id and an
    // overlong vendor.
    const mc::Listing listings[] = {mc::Listing::TooMany, mc::Listing::RepeatedId, mc::Listing::LineBreakInName,
                                    mc::Listing::LongId, mc::Listing::LongVendor};
    for (mc::Listing listing : listings) {
        SCOPED_TRACE(static_cast<int>(listing));
        clap.list(listing);
        const ModuleProbeResult result = probe("clap", clap.path());
        EXPECT_EQ(result.outcome, ProbeOutcome::InvalidResult) << describe(result);
        // As with VST3, an exit code of 0 does not save a list that breaks the rules.
        EXPECT_EQ(result.exitCode, 0u);
        EXPECT_TRUE(result.descriptors.empty());
    }
}

TEST_F(ProbeModulesTest, ThreeGibibytesTouchedEndTheChildWithoutMemory) {
    // The verdict depends on the kernel ending the child at the job's limit; where jobs have no
    // such limit the test would say nothing.
    if (!jobsHaveAMemoryLimit()) GTEST_SKIP() << "no memory cgroup for jobs here";
    clap.actAt(mc::kInInit, mb::Act::Allocate);
    const ModuleProbeResult result = probe("clap", clap.path());
    EXPECT_EQ(result.outcome, ProbeOutcome::Crashed) << describe(result);
    EXPECT_EQ(result.exitCode, 0xC0000017u) << describe(result);  // killed at the job's limit: out of memory
    EXPECT_TRUE(tempFiles().empty());
}

TEST_F(ProbeModulesTest, AGrandchildLeftByTheModuleIsGoneAfterTheProbe) {
    clap.actAt(mc::kInGetFactory, mb::Act::Grandchild);
    const ModuleProbeResult result = probe("clap", clap.path());
    // The module still lists its classes, so the probe ends by itself and the grandchild is not
    // removed as part of a timeout.
    EXPECT_EQ(result.outcome, ProbeOutcome::ClassesFound) << describe(result);
    const std::uint32_t grandchild = clap.report().grandchildPid;
    // Zero is no usable process id, so the test stops before asking whether such a process is
    // gone.
    ASSERT_NE(grandchild, 0u);
    EXPECT_TRUE(processIsGone(grandchild));
}

TEST_F(ProbeModulesTest, TheFourthForkFailsForTheChildIsOneOfTheJobsFourProcesses) {
    if (!jobsHaveAMemoryLimit()) GTEST_SKIP() << "no cgroup to count a job's processes here";
    clap.actAt(mc::kInInit, mb::Act::ForkChildren);
    const ModuleProbeResult result = probe("clap", clap.path());
    // The refused forks stay the module's own matter: it goes on and its classes are listed.
    EXPECT_EQ(result.outcome, ProbeOutcome::ClassesFound) << describe(result);
    const mb::ActReport& report = clap.report();
    ASSERT_EQ(report.forksTried, mb::kForks);
    // Worked through: the child is process 1, the first three forks bring the job to 4, and the
    // fourth and fifth are refused with EAGAIN. A 0 here stands for a fork that succeeded.
    EXPECT_EQ(report.forkErrors[0], 0);
    EXPECT_EQ(report.forkErrors[1], 0);
    EXPECT_EQ(report.forkErrors[2], 0);
    EXPECT_EQ(report.forkErrors[3], EAGAIN);
    EXPECT_EQ(report.forkErrors[4], EAGAIN);
    EXPECT_TRUE(tempFiles().empty());
}

// The development engine's hook: a child that writes one thing and reports another.
}  // namespace
}  // namespace kova::test
