/*
 * Checks how the helper finds, counts, lists and waits for the product's root node. Tests write a
 * set of device nodes, add faults to single enumeration steps where needed, and compare what comes
 * back. Two rules run through them: only present nodes with the exact hardware id are live roots,
 * and an enumeration that didn't reach its proper end is reported as a failure even if it found
 * something. Faults stay in force until they are cleared, so tests with several steps clear them
 * in between.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "devnode/live_root.h"
#include "devnode/tests/world/device_world_fixture.h"

namespace kova::devnode::test {
namespace {

using LiveRootTest = DeviceWorldTest;

TEST_F(LiveRootTest, EachDeviceWorldHasItsLiveRoot) {
    // The other fields are compared even when ok is false, because the result still describes the
    // root that was found. faults may be empty and is tested before it is called.
    struct Row {
        const char* name;
        std::function<void(std::vector<pnp::DeviceNode>&)> nodes;
        std::function<void()> faults;
        bool ok;
        std::uint32_t presentCount;
        std::u16string instanceId;
        bool startedCleanly;
        bool disabled;
        std::u16string error;
    };
    const std::u16string none = u"no present Root\\KovaAudio devnode";
    // An unreadable hardware id makes a node a stranger: count 0 and the plain "no root" error. An
    // unreadable instance id comes later, when the node is already known as the product's, so the
    // count is 1 and startedCleanly is true while ok is false. A failure to make the device set
    // has its own text, so it can't be mistaken for an absent root.
    const Row rows[] = {
        {"one started root among other devices",
         [](auto& n) {
             n = {otherDevice(1), productRoot(), otherDevice(2)};
         },
         {}, true, 1, kRoot, true, false, u""},
        {"two present roots",
         [](auto& n) {
             // 0003 is written first and is the one reported, although 0001 would sort before it:
             // the details are those of the first root met, and the second adds to the count.
             n = {productRoot(u"ROOT\\MEDIA\\0003"), productRoot(u"ROOT\\MEDIA\\0001", false)};
         },
         {}, false, 2, u"ROOT\\MEDIA\\0003", true, false, u"multiple present Root\\KovaAudio devnodes"},
        {"present but disabled",
         [](auto& n) {
             pnp::DeviceNode root = productRoot(kRoot, false);
             root.status = pnp::DN_HAS_PROBLEM;
             root.problem = pnp::CM_PROB_DISABLED;
             n = {root};
         },
         {}, false, 1, kRoot, false, true, u"present KOVA root is not started cleanly"},
        {"started with a problem code",
         [](auto& n) {
             pnp::DeviceNode root = productRoot();
             // The status still says started. The problem code alone is enough to make the root
             // not clean, and as it isn't the disabled code, disabled stays false.
             root.problem = pnp::CM_PROB_FAILED_START;
             n = {root};
         },
         {}, false, 1, kRoot, false, false, u"present KOVA root is not started cleanly"},
        {"a ghost before the live one",
         [](auto& n) {
             pnp::DeviceNode ghost = productRoot(u"ROOT\\MEDIA\\0001");
             // A ghost matches by hardware id but is not present, so it neither counts nor hides
             // the live root behind it.
             ghost.present = false;
             n = {ghost, productRoot()};
         },
         {}, true, 1, kRoot, true, false, u""},
        {"hardware id in upper case",
         [](auto& n) {
             n = {productRoot()};
             n[0].hardwareIds = {u"ROOT\\KOVAAUDIO"};
         },
         {}, true, 1, kRoot, true, false, u""},
        {"hardware id as the second entry",
         [](auto& n) {
             n = {productRoot()};
             n[0].hardwareIds = {u"Root\\Other", u"root\\kovaaudio"};
         },
         {}, true, 1, kRoot, true, false, u""},
        {"an empty first entry ends the list",
         [](auto& n) {
             n = {productRoot()};
             // Hardware ids form a list of strings closed by an empty one. An empty first entry
             // therefore ends it, and the matching id behind it is not seen.
             n[0].hardwareIds = {u"", u"Root\\KovaAudio"};
         },
         {}, false, 0, u"", false, false, none},
        {"a compatible-looking id is not the id",
         [](auto& n) {
             n = {productRoot()};
             n[0].hardwareIds = {u"Root\\KovaAudio2"};
         },
         {}, false, 0, u"", false, false, none},
        {"no root", [](auto& n) { n = {otherDevice(1)}; }, {}, false, 0, u"", false, false, none},
        {"an unreadable hardware id", [](auto& n) { n = {productRoot()}; },
         [] { pnp::addFault({"hardware-id", 5, kRoot}); }, false, 0, u"", false, false, none},
        {"an unreadable instance id", [](auto& n) { n = {productRoot()}; },
         [] { pnp::addFault({"instance-id", 13, kRoot}); }, false, 1, u"", true, false,
         u"present KOVA root has no device instance id"},
        {"the set cannot be made", [](auto& n) { n = {productRoot()}; },
         [] { pnp::addFault({"get-class-devs", 8, u""}); }, false, 0, u"", false, false,
         u"SetupDiGetClassDevs(live root) failed"},
    };
    for (const Row& row : rows) {
        std::vector<pnp::DeviceNode> nodes;
        row.nodes(nodes);
        writeNodes(nodes);
        // Clearing comes before the row's own faults; the other way round would remove them, and
        // without it a fault of the previous row would still act.
        pnp::clearFaults();
        if (row.faults) row.faults();
        const LiveRoot root = findLiveRoot();
        EXPECT_EQ(root.ok, row.ok) << row.name;
        EXPECT_EQ(root.presentCount, row.presentCount) << row.name;
        EXPECT_EQ(root.instanceId, row.instanceId) << row.name;
        EXPECT_EQ(root.startedCleanly, row.startedCleanly) << row.name;
        EXPECT_EQ(root.disabled, row.disabled) << row.name;
        EXPECT_EQ(root.error, row.error) << row.name;
    }
}

TEST_F(LiveRootTest, TheDriverIdentityIsReadOnlyFromStringProperties) {
    pnp::DeviceNode root = productRoot();
    writeNodes({root});
    LiveRoot live = findLiveRoot();
    EXPECT_EQ(live.driverVersion, u"26.8.10.5");
    EXPECT_EQ(live.service, u"kova_audio");
    EXPECT_EQ(live.infPath, u"oem5.inf");

    root.driverVersionType = 0x12 | 0x2000;  // a string list, not a string
    writeNodes({root});
    live = findLiveRoot();
    EXPECT_TRUE(live.ok);
    EXPECT_EQ(live.driverVersion, u"");
    EXPECT_EQ(live.service, u"kova_audio");

    // Without a bound driver there is no INF path, and the root is still ok: the identity fields
    // are information and don't decide the result. The version type set above remains in force
    // here.
    root.bound = false;
    writeNodes({root});
    live = findLiveRoot();
    EXPECT_TRUE(live.ok);
    EXPECT_EQ(live.infPath, u"");
}

TEST_F(LiveRootTest, StartedEndpointChildrenAreSortedWithoutRegardToCase) {
    pnp::DeviceNode root = productRoot();
    // Beside the endpoints: a child of another class, an endpoint child with a problem, and
    // a stopped one.
    root.extraChildren = {{u"ROOT\\OTHER\\CHILD", pnp::kMediaClass, true, 0},
                          {u"SWD\\MMDEVAPI\\broken", pnp::kAudioEndpointClass, false, pnp::CM_PROB_FAILED_START},
                          {u"SWD\\MMDEVAPI\\stopped", pnp::kAudioEndpointClass, false, 0}};
    writeNodes({root});
    // Ids whose code-unit order ("x_" before "xa") differs from the case-blind one ("XA" before "X_").
    std::vector<std::u16string> expected;
    // The stems run in the order the result must have, so expected is filled already sorted. In
    // upper case "A" (0x41) comes before "_" (0x5F), while "_" comes before lower-case "a" (0x61);
    // a plain comparison would put the ten capture ids first.
    for (const char16_t* stem : {u"xa", u"x_"}) {
        for (int i = 0; i < 10; ++i) {
            namespace as = kova::platform::audio_service;
            as::DeviceDeclaration d;
            d.id = std::u16string(stem) + static_cast<char16_t>(u'0' + i);
            d.flow = stem[1] == u'a' ? kova::platform::eRender : kova::platform::eCapture;
            d.connectedDeviceId = kova::sim::audio::driverConnectedDeviceId(d.flow == kova::platform::eRender ? 0 : 1);
            ASSERT_TRUE(as::addDevice(d));
            expected.push_back(u"SWD\\MMDEVAPI\\" + d.id);
        }
    }
    // A disabled endpoint is a child with problem 22; a hidden one no child at all.
    namespace as = kova::platform::audio_service;
    as::DeviceDeclaration disabled;
    disabled.id = u"xdisabled";
    disabled.state = kova::platform::DEVICE_STATE_DISABLED;
    disabled.connectedDeviceId = kova::sim::audio::driverConnectedDeviceId(0);
    ASSERT_TRUE(as::addDevice(disabled));
    const LiveRoot live = findLiveRoot();
    ASSERT_TRUE(live.ok) << platform::narrow(live.error);
    // Exactly the twenty active endpoints. The three extra children and the disabled endpoint must
    // all be left out, and comparing whole vectors checks the order as well.
    EXPECT_EQ(live.endpoints, expected);
}

TEST_F(LiveRootTest, CountingIncludesGhostsAndNeedsTheEnumerationsEnd) {
    pnp::DeviceNode ghost = productRoot(u"ROOT\\MEDIA\\0001");
    ghost.present = false;
    writeNodes({ghost, otherDevice(1), productRoot()});
    // The ghost and the live root make 2 while otherDevice is passed over. findLiveRoot on the
    // same nodes sees 1, because it asks for present ones.
    EXPECT_EQ(countInstalledRoots(), 2);
    EXPECT_EQ(findLiveRoot().presentCount, 1u);
    pnp::addFault({"enum-end", 13, u""});
    // The nodes were readable, but the enumeration ended with an error, so there may have been
    // more. -1 keeps "unknown" apart from 0, which a caller could take as proof that nothing is
    // installed.
    EXPECT_EQ(countInstalledRoots(), -1);
    pnp::clearFaults();
    writeNodes({});
    EXPECT_EQ(countInstalledRoots(), 0);
    pnp::addFault({"get-class-devs", 8, u""});
    EXPECT_EQ(countInstalledRoots(), -1);
}

TEST_F(LiveRootTest, PresentRootsAreListedSortedAndAFailedIdReadKeepsThePartialList) {
    writeNodes({productRoot(u"ROOT\\MEDIA\\0002"), otherDevice(1), productRoot(u"root\\media\\0001"),
                productRoot(u"ROOT\\MEDIA\\0003")});
    std::vector<std::u16string> list;
    ASSERT_TRUE(listPresentRoots(list));
    // Sorted without regard to case: a plain comparison would put the lower-case id last, since
    // "r" comes after "R". The ids keep the spelling they had in the node.
    EXPECT_EQ(list, (std::vector<std::u16string>{u"root\\media\\0001", u"ROOT\\MEDIA\\0002", u"ROOT\\MEDIA\\0003"}));
    pnp::addFault({"instance-id", 5, u"ROOT\\MEDIA\\0003"});
    EXPECT_FALSE(listPresentRoots(list));
    // The list already held three ids from the call before and now holds two, so it is filled anew
    // and not appended to. The return value is what tells a partial list from a complete one.
    EXPECT_EQ(list, (std::vector<std::u16string>{u"root\\media\\0001", u"ROOT\\MEDIA\\0002"}));
    pnp::clearFaults();
    pnp::addFault({"enum-end", 13, u""});
    EXPECT_FALSE(listPresentRoots(list));
    // All three ids were read and only the end failed, yet the call reports failure.
    EXPECT_EQ(list.size(), 3u);
}

TEST_F(LiveRootTest, APollWithNoTimeMakesOneProbe) {
    pnp::DeviceNode root = productRoot(kRoot, false);
    root.problem = pnp::CM_PROB_FAILED_START;
    root.status = pnp::DN_HAS_PROBLEM;
    writeNodes({root});
    // A value the probe can't produce here, so the 10 below must have been written by the call. It
    // is CM_PROB_FAILED_START.
    std::uint32_t problem = 99;
    unsigned long long before = pnp::enumerationCount();
    EXPECT_FALSE(pollRootStarted(0, problem));
    EXPECT_EQ(problem, 10u);
    // One enumeration even with a time of 0: the state is probed before the time limit can end the
    // wait.
    EXPECT_EQ(pnp::enumerationCount() - before, 1u);

    writeNodes({});  // an empty set is a pass without a result
    before = pnp::enumerationCount();
    EXPECT_FALSE(pollRootStarted(0, problem));
    // The 10 from the first poll is overwritten, so a root that is gone doesn't keep its old
    // problem code.
    EXPECT_EQ(problem, 0u);
    EXPECT_EQ(pnp::enumerationCount() - before, 1u);
}

TEST_F(LiveRootTest, APollSeesARootThatStartsLater) {
    writeNodes({productRoot(kRoot, false)});
    const unsigned long long before = pnp::enumerationCount();
    // Starting the root from a second thread once the poll's first enumeration has begun makes
    // that probe see a stopped root. A start before the poll would let the first probe succeed and
    // prove nothing about waiting.
    std::thread starter([&] {
        while (pnp::enumerationCount() == before) std::this_thread::yield();
        // The count moves as an enumeration begins; the start comes once that one has read
        // the world, well inside the half second before the next.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        pnp::updateDevices([](auto& nodes) { nodes[0].status = pnp::DN_DRIVER_LOADED | pnp::DN_STARTED; });
    });
    std::uint32_t problem = 0;
    // The 30000 ms are an upper limit for a slow machine; the poll returns as soon as a probe
    // finds the root started.
    const bool started = pollRootStarted(30000, problem);
    // Joined before the checks, because the thread uses this function's variables by reference.
    starter.join();
    EXPECT_TRUE(started);
    // At least one probe that found the root stopped and one that found it started. An exact
    // number would depend on timing.
    EXPECT_GE(pnp::enumerationCount() - before, 2u);
}

}  // namespace
}  // namespace kova::devnode::test
