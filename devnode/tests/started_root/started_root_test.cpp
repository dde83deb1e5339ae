// Waiting for a started root and its six proofs, on the scaled clock, and audit-current. The
// clock's scale is read once per process: every test here runs at the same one.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "devnode/command_bodies.h"
#include "devnode/package/package_snapshot.h"
#include "devnode/package/started_root.h"
#include "devnode/tests/package/package_fixtures.h"
#include "devnode/tests/world/device_world_fixture.h"
#include "kova/platform/clock.h"
#include "kova/platform/system/services.h"

namespace kova::devnode::test {
namespace {

namespace fs = std::filesystem;

// Sets up a machine whose published INF, driver store record and activation state agree. A test
// then gets a passing wait by adding root, endpoints and driver, or a chosen failure by spoiling
// one of them.
class StartedRootTest : public DeviceWorldTest {
protected:
    void SetUp() override {
        DeviceWorldTest::SetUp();
        fs::create_directories(world.root() + "/policy");
        // The first value read holds for the whole process, so a test that wrote another scale
        // here would still run at the earlier one.
        kova::test::writeFile(world.root() + "/policy/time-scale", "40\n");
        // The same INF text is published here and hashed for both the store record and the state.
        // Changing it in one place only would make the package look like a different one.
        putFile(world, "C:\\Windows\\INF\\oem12.inf", inf.text());
        fs::create_directories(world.root() + "/driverstore");
        kova::test::writeFile(world.root() + "/driverstore/oem12.inf.json",
                              "{\"originalName\":\"kova_audio.inf\",\"sourcePath\":\"C:\\\\Pkg\\\\kova_audio.inf\","
                              "\"sha256\":\"" + platform::narrow(opensslSha256(inf.text())) + "\"}\n");
        // No baseline is filled in, which suits a fresh node: the catalogue rules do not examine
        // the baseline in that case.
        state.fresh = true;
        state.version = u"26.8.10.5";
        state.date = u"01/15/2025";
        state.service = u"KovaAudio";
        state.infSha256 = opensslSha256(inf.text());
    }
    void TearDown() override {
        // The snapshot outlives a single call, so it is released here, before the base fixture's
        // own teardown, and cannot leak into the next test. Most tests take none and still pass
        // through this call.
        releasePackageSnapshot();
        DeviceWorldTest::TearDown();
    }

    pnp::DeviceNode boundRoot(std::u16string id = kRoot) {
        pnp::DeviceNode node = productRoot(std::move(id));
        // Date, version and service repeat the values in the activation state; the package proof
        // needs the bound driver to be the activated one.
        node.package = {u"oem12.inf", u"01/15/2025", u"26.8.10.5", u"KovaAudio", 5};
        return node;
    }
    void installedMachine() {
        writeNodes({boundRoot()});
        addEndpoints();
        startDriver();
    }
    struct Outcome {
        int code;
        std::string out;
        std::string err;
    };
    // Both captures are ended on the way out. GoogleTest allows one capture per stream at a time,
    // so a caller must not have one open when calling this.
    Outcome wait(bool quiet = false) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int code = waitForStartedRoot(state, quiet);
        const std::string out = testing::internal::GetCapturedStdout();
        return {code, out, testing::internal::GetCapturedStderr()};
    }
    void scmPolicy(const std::string& text) { kova::test::writeFile(world.root() + "/policy/scm", text + "\n"); }

    InfText inf;
    ActivationState state;
};

// Twenty is ten cables in two directions, and the four counts must all reach it. The line is
// shared with the audit-current test, which has to end in the same words.
const std::string kOk =
    "kova_devnode: RESULT=OK - root=ROOT\\MEDIA\\0000, package=01/15/2025 26.8.10.5 (oem12.inf), catalog=20, "
    "active=20, present-pnp=20, kernel=20\n";

TEST_F(StartedRootTest, AProvenActivationEndsOkAfterStartingTheAudioServices) {
    installedMachine();
    platform::stopServiceForTesting(u"Audiosrv");
    Outcome o = wait();
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, kOk);
    EXPECT_EQ(o.err, "");
    // The comparison covers order as well: Audiosrv depends on AudioEndpointBuilder, so the
    // builder is asked to start first.
    EXPECT_EQ(platform::serviceStartsForTesting(), (std::vector<std::u16string>{u"AudioEndpointBuilder", u"Audiosrv"}));
    EXPECT_FALSE(platform::serviceStoppedForTesting(u"Audiosrv"));

    // A manager that cannot be opened changes nothing.
    scmPolicy("open-manager error 5");
    o = wait();
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, kOk);
    // Still the two starts of the first wait: without a manager no start is attempted, and the
    // result stays OK because the proofs decide it. A refused start, tried next, does not change
    // the code either.
    EXPECT_EQ(platform::serviceStartsForTesting().size(), 2u);
    scmPolicy("start error 1058");
    EXPECT_EQ(wait().code, 0);
}

TEST_F(StartedRootTest, ARootThatNeverStartsIsNotStarted) {
    pnp::DeviceNode root = boundRoot();
    // Assigned rather than or-ed in, so DN_STARTED is absent. The 28 in the expected text is the
    // value of CM_PROB_FAILED_INSTALL.
    root.status = pnp::DN_HAS_PROBLEM;
    root.problem = pnp::CM_PROB_FAILED_INSTALL;
    writeNodes({root});
    const Outcome o = wait();
    EXPECT_EQ(o.code, 12);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "kova_devnode: RESULT=NOT_STARTED - devnode did not reach DN_STARTED (problem=28)\n");
}

// Endpoints and driver are in place, so the second root alone causes the failure. Neither root is
// picked: the proofs that depend on one stay unobserved and catalog and active remain 0, while the
// present PnP children are still counted as 20.
TEST_F(StartedRootTest, ASecondRootLeavesEveryProofUnobserved) {
    writeNodes({boundRoot(), boundRoot(u"ROOT\\MEDIA\\0001")});
    addEndpoints();
    startDriver();
    const Outcome o = wait();
    EXPECT_EQ(o.code, 11);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err,
              "kova_devnode: RESULT=ENDPOINTS_MISSING - root=multiple present Root\\KovaAudio devnodes; package=live "
              "bound driver package not observed; kernel=live kernel endpoint pool not observed; resident=resident "
              "driver image not yet proven; catalog=; mapping=MMDevice catalog transition not observed; "
              "present=present AudioEndpoint transition not observed (catalog=0, active=0, present-pnp=20)\n");
}

TEST_F(StartedRootTest, AnOldResidentImageKeepsOnlyTheResidentProofFailing) {
    writeNodes({boundRoot()});
    addEndpoints();
    driver_ = std::make_unique<kova::sim::CableDriver>();
    kova::sim::DriverOptions options;
    options.instanceId = kRoot;
    options.version = 0x1A080A;
    options.loadedBuild = 4;
    std::string error;
    ASSERT_TRUE(driver_->start(options, &error)) << error;
    const Outcome o = wait();
    EXPECT_EQ(o.code, 11);
    EXPECT_EQ(o.err,
              "kova_devnode: RESULT=ENDPOINTS_MISSING - root=healthy; package=; kernel=; resident=RESIDENT IMAGE/ABI "
              "MISMATCH: loaded DriverVer is 26.8.10.4 but the activated package is 26.8.10.5; resident driver "
              "ABI/capability handshake does not match the activated package; catalog=healthy; mapping=; present= "
              "(catalog=20, active=20, present-pnp=20)\n");
}

// Publishes the twenty endpoints once the world's clock has passed `lateMs` from now.
class LatePublisher {
public:
    // The due time is set before the thread starts, and the thread works through this object, so
    // the object must stay in place until join.
    explicit LatePublisher(std::uint64_t lateMs) : due_(platform::GetTickCount64() + lateMs) {
        thread_ = std::thread([this] {
            while (platform::GetTickCount64() < due_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            kova::sim::audio::VirtualEndpointOptions options;
            options.devnodeKey = u"root#media#0000";
            published_ = kova::sim::audio::installVirtualEndpoints(options);
        });
    }
    bool join() {
        // Joining makes the thread's write to published_ visible here without a lock. It must
        // happen before destruction, because destroying a joinable std::thread ends the process.
        thread_.join();
        return published_;
    }

private:
    std::uint64_t due_;
    bool published_ = false;
    std::thread thread_;
};

TEST_F(StartedRootTest, QuietModeMakesOnePassAndPrintsNothing) {
    writeNodes({boundRoot()});
    startDriver();
    // The endpoints arrive well after a single pass. If quiet mode went on waiting, the status
    // count would rise above 1 and the code could turn to 0.
    LatePublisher publisher(3000);
    const Outcome o = wait(true);
    EXPECT_EQ(o.code, 11);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(counter("status"), 1);  // one pass asks the resident image once
    EXPECT_TRUE(publisher.join());
}

TEST_F(StartedRootTest, EndpointsPublishedLateAreWaitedFor) {
    writeNodes({boundRoot()});
    startDriver();
    LatePublisher publisher(5000);
    const std::uint64_t start = platform::GetTickCount64();
    const Outcome o = wait();
    // Measured before join, so that time spent waiting for the thread does not loosen the upper
    // bound on passes.
    const std::uint64_t waited = platform::GetTickCount64() - start;
    EXPECT_TRUE(publisher.join());
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, kOk);
    // Passes 2 s apart from the first, which sees no endpoints: at least two, and never more
    // than the wait's length allows (on a loaded machine the publisher itself may be late, so
    // the wait is measured rather than assumed to be 5 s).
    const std::int64_t passes = counter("status");
    EXPECT_GE(passes, 2);
    // A wait of 6500 ms gives 6500 / 2000 = 3, so at most 5 passes.
    EXPECT_LE(passes, 2 + static_cast<std::int64_t>(waited / 2000)) << "over " << waited << " ms";
}

// Three snapshots are audited against one installed machine: the bound INF passes, one without a
// DriverVer ends with code 2 before any result line, and one with other bytes fails the package
// proof. The source file is rewritten and the snapshot taken again each time, because the audit is
// given the snapshot's path and not the source's.
TEST_F(StartedRootTest, AuditCurrentProvesTheBoundInfAndNothingElse) {
    installedMachine();
    putFile(world, "C:\\Pkg\\kova_audio.inf", inf.text());
    ASSERT_TRUE(takePackageSnapshot(u"C:\\Pkg\\kova_audio.inf"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(auditCurrent(snapshotInfPath()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kOk);

    InfText noDriverVer;
    noDriverVer.driverVer = "";
    putFile(world, "C:\\Pkg\\kova_audio.inf", noDriverVer.text());
    ASSERT_TRUE(takePackageSnapshot(u"C:\\Pkg\\kova_audio.inf"));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(auditCurrent(snapshotInfPath()), 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "kova_devnode: INF has no valid DriverVer date/version\n");

    InfText changed;
    // A semicolon starts a comment in an INF, so the provider's value stays the same and only the
    // bytes differ. The package must be told apart by its content, not by its version or provider.
    changed.providerName = "\"KOVA Audio\" ; rebuilt";
    putFile(world, "C:\\Pkg\\kova_audio.inf", changed.text());
    ASSERT_TRUE(takePackageSnapshot(u"C:\\Pkg\\kova_audio.inf"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(auditCurrent(snapshotInfPath()), 11);
    const std::string err = testing::internal::GetCapturedStderr();
    // Only the package clause is matched, which leaves the wording of the other proofs to the
    // tests above.
    EXPECT_NE(err.find("package=live root is bound to a different signed INF package;"), std::string::npos) << err;
}

}  // namespace
}  // namespace kova::devnode::test
