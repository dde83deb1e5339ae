/*
 * Runs the helper's device functions against a cable driver living in the test process: opening a
 * root's interface, listing interfaces, hiding and re-showing endpoints, and judging the driver's
 * status and pool replies. The nodes are written first, then the driver is started for one of
 * them, then text commands set its faults and reply shapes. Results are checked from both sides,
 * the helper's return value and messages and the driver's own counters, which tell whether a
 * request was sent at all.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "devnode/control_link.h"
#include "devnode/tests/world/device_world_fixture.h"
#include "kova/platform/devices/device_io.h"
#include "kova/platform/files/file_system.h"

namespace kova::devnode::test {
namespace {

namespace p = kova::platform;

class ControlLinkTest : public DeviceWorldTest {
protected:
    // The second root is not started and gets no driver. It is there so that an interface can be
    // published under a root other than the one being opened.
    void SetUp() override {
        writeNodes({productRoot(), productRoot(u"ROOT\\MEDIA\\0001", false)});
    }

    // Opens and closes; the error text when it did not open.
    std::u16string openError() {
        std::u16string error;
        const p::HANDLE handle = openControlDevice(kRoot, &error);
        // The handle is closed at once so that it doesn't stay connected into the next step.
        // Success is returned as a text too, which lets a row hold a single expected result.
        if (handle != p::INVALID_HANDLE_VALUE) {
            p::CloseHandle(handle);
            return u"opened";
        }
        return error;
    }
};

TEST_F(ControlLinkTest, EachInterfaceSetHasItsOpenResult) {
    // The opens column is the driver's count and includes refused attempts, so it shows how far
    // the fallback from control to KS interfaces went.
    struct Row {
        const char* name;
        bool control;
        bool ks;
        std::vector<std::string> commands;
        std::u16string result;
        std::int64_t opens;
    };
    const std::string otherRootControl =
        "publish control kova-control-other \\\\?\\ROOT#MEDIA#0001#{a3f2b8c1-7d4e-4f5a-9b2c-1e8d6f3a4b5c}\\KovaControl "
        "device=ROOT\\MEDIA\\0001";
    // The control interface is tried first, then the KS ones in turn: one refused control and one
    // refused KS interface before a success make 3 opens. Duplicate control interfaces are
    // rejected before any open, hence 0. When everything is refused the message carries the last
    // error, 21 = 0x15 from KS and not the 5 from control. With no interface to try, it is 2 after
    // 0 opens.
    const Row rows[] = {
        {"one control interface", true, true, {}, u"opened", 1},
        {"an interface of another root is not considered", true, true, {otherRootControl}, u"opened", 1},
        {"two control interfaces", true, true,
         {"publish control kova-control-2 \\\\?\\ROOT#MEDIA#0000#{a3f2b8c1-7d4e-4f5a-9b2c-1e8d6f3a4b5c}\\KovaControl2"},
         u"current KOVA root has duplicate live control interfaces", 0},
        {"no control interface, an openable KS one", false, true, {}, u"opened", 1},
        {"control refused, then the first KS one, then the second opens", true, true,
         {"open-fault error=5 path=KovaControl", "open-fault error=21 path=KovaWaveCapture"}, u"opened", 3},
        {"no control and no KS interface", false, false, {},
         u"no openable KOVA interface on this root (control and KS both failed, last error 0x00000002)", 0},
        {"control refused with 5, KS with 21", true, true,
         {"open-fault error=5 path=KovaControl", "open-fault error=21 path=KovaWave"},
         u"no openable KOVA interface on this root (control and KS both failed, last error 0x00000015)", 3},
    };
    for (const Row& row : rows) {
        // A new driver for each row, so that published interfaces, open faults and the open
        // counter don't carry over. The counter has to be read before the driver is stopped.
        startDriver(kRoot, row.control, row.ks);
        for (const std::string& line : row.commands) command(line);
        EXPECT_EQ(openError(), row.result) << row.name;
        EXPECT_EQ(counter("open"), row.opens) << row.name;
        driver_->stop();
        driver_.reset();
    }
}

TEST_F(ControlLinkTest, InterfacesAreThoseOfTheGivenRootInEnumerationOrder) {
    startDriver();
    command("publish control kova-control-other \\\\?\\ROOT#MEDIA#0001#{a3f2b8c1-7d4e-4f5a-9b2c-1e8d6f3a4b5c}\\C1 "
            "device=ROOT\\MEDIA\\0001");
    // The root is asked for in lower case and still matches its upper-case node. The interface
    // published for 0001 must not appear here, nor this one in the list for 0001.
    EXPECT_EQ(listRootInterfaces(kCableControlInterfaceGuid, u"root\\media\\0000"),
              (std::vector<std::u16string>{u"\\\\?\\ROOT#MEDIA#0000#{a3f2b8c1-7d4e-4f5a-9b2c-1e8d6f3a4b5c}\\KovaControl"}));
    EXPECT_EQ(listRootInterfaces(kCableControlInterfaceGuid, u"ROOT\\MEDIA\\0001"),
              (std::vector<std::u16string>{u"\\\\?\\ROOT#MEDIA#0001#{a3f2b8c1-7d4e-4f5a-9b2c-1e8d6f3a4b5c}\\C1"}));
    EXPECT_EQ(listRootInterfaces(kKsCategoryAudio, kRoot).size(), 2u);
    // A node that lost its hardware id no longer owns interfaces the helper would use.
    pnp::updateDevices([](auto& nodes) { nodes[0].hardwareIds = {u"Root\\Other"}; });
    // nodes[0] is kRoot, by the order in SetUp. Its driver is still running, so the list is empty
    // because the node's hardware id is checked again on this call.
    EXPECT_TRUE(listRootInterfaces(kCableControlInterfaceGuid, kRoot).empty());
}

TEST_F(ControlLinkTest, AHideWithFailuresSendsAllTwentyAndARestoreKeepsItsList) {
    startDriver();
    command("fault code=0x22A01C cable=3 flow=0 error=31");
    command("fault code=0x22A01C cable=7 flow=1 error=31");
    // Google Test allows one stderr capture at a time, so this one has to be fetched before the
    // next begins.
    testing::internal::CaptureStderr();
    EndpointQuiesce quiesce{kRoot, {}};
    EXPECT_FALSE(quiesceEndpoints(quiesce, false));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kova_devnode: could not hide cable 3 render (error 0x0000001F)\n"
              "kova_devnode: could not hide cable 7 capture (error 0x0000001F)\n");
    // The driver counts refused requests as well: a failure on cable 3 doesn't stop the pass, and
    // all twenty are sent. Only the 18 that succeeded are remembered. Render cable 3 is absent, so
    // index 3 holds cable 4; nine render entries fill 0 to 8 and nine capture entries 9 to 17.
    EXPECT_EQ(counter("visible"), 20);
    ASSERT_EQ(quiesce.hidden.size(), 18u);
    EXPECT_EQ(quiesce.hidden[3].cable, 4u);
    EXPECT_FALSE(quiesce.hidden[3].capture);
    EXPECT_TRUE(quiesce.hidden[17].capture);

    command("fault clear");
    // count=1 makes just the first request of the restore fail, which is cable 0 render. The other
    // 17 are shown, yet the list keeps all 18, so the next restore repeats the whole list. It is
    // emptied by a restore without failures.
    command("fault code=0x22A01C error=31 count=1");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(quiesceEndpoints(quiesce, true));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kova_devnode: could not re-show cable 0 render (error 0x0000001F)\n");
    EXPECT_EQ(quiesce.hidden.size(), 18u);
    EXPECT_TRUE(quiesceEndpoints(quiesce, true));
    EXPECT_TRUE(quiesce.hidden.empty());
    // Every full lease was released.
    EXPECT_EQ(counter("map"), 3);
    // One lease for each quiesceEndpoints call: the hide, the failed restore and the complete one.
    // A failed request inside the pass doesn't skip the release.
    EXPECT_EQ(counter("unmap"), 3);
}

TEST_F(ControlLinkTest, AShortLeaseReplySendsNoVisibilityRequestAndNoRelease) {
    startDriver();
    // The driver answers the lease request with 8 bytes. The helper must not treat that as a
    // lease: it counts as one map, and neither hides an endpoint nor releases something it doesn't
    // hold.
    command("map-mode 0 short=8");
    testing::internal::CaptureStderr();
    EndpointQuiesce quiesce{kRoot, {}};
    EXPECT_FALSE(quiesceEndpoints(quiesce, false));
    const std::string err = testing::internal::GetCapturedStderr();
    // rfind from position 0 tests for a prefix. The error code after it is left open.
    EXPECT_EQ(err.rfind("kova_devnode: driver quiesce could not acquire the controller lease (error 0x", 0), 0u) << err;
    EXPECT_EQ(counter("map"), 1);
    EXPECT_EQ(counter("visible"), 0);
    EXPECT_EQ(counter("unmap"), 0);
    EXPECT_TRUE(quiesce.hidden.empty());
}

TEST_F(ControlLinkTest, ANoDeviceQuiesceSaysWhy) {
    testing::internal::CaptureStderr();
    // SetUp wrote the root but no driver was started, so there is no interface to open and the
    // text ends in the same error 2 as in the table above.
    EndpointQuiesce quiesce{kRoot, {}};
    EXPECT_FALSE(quiesceEndpoints(quiesce, false));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kova_devnode: driver quiesce could not open the device: no openable KOVA interface on this root "
              "(control and KS both failed, last error 0x00000002)\n");
}

TEST_F(ControlLinkTest, LeavingAScopeEarlyShowsWhatWasHidden) {
    startDriver();
    {
        // The inner block exists for this object's destructor: leaving the block re-shows what the
        // list still holds, without a call from the test. The driver's count then goes from 20 to
        // 40.
        EndpointQuiesce quiesce{kRoot, {}};
        ASSERT_TRUE(quiesceEndpoints(quiesce, false));
        ASSERT_EQ(quiesce.hidden.size(), 20u);
        EXPECT_EQ(counter("visible"), 20);
    }
    EXPECT_EQ(counter("visible"), 40);
    const std::string state = kova::test::readFile(kova::sim::driverEndpointStateFile());
    EXPECT_EQ(state.find(" 0\n"), std::string::npos) << state;  // every endpoint visible again
    // The driver's record of the requests: this process hid the twenty, then showed them again.
    const std::vector<kova::sim::VisibilityRequest> requests = kova::sim::readVisibilityLog();
    // The log must be this long before it is indexed. Both halves run through render cables 0 to
    // 9, then capture 0 to 9, so entry 34 is a show request with 34 % 20 = 14: direction 1, cable
    // 4.
    ASSERT_EQ(requests.size(), 40u);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].show, i >= 20) << i;
        EXPECT_EQ(requests[i].pid, ::getpid()) << i;
        EXPECT_EQ(requests[i].direction * 10 + requests[i].cable, i % 20) << i;
    }
}

TEST_F(ControlLinkTest, TheResidentImageProofFollowsTheDriversReply) {
    startDriver();
    struct Row {
        const char* name;
        std::string mode;
        std::u16string expected;
        std::u16string message;
    };
    const std::u16string abi =
        u"RESIDENT IMAGE/ABI MISMATCH: loaded DriverVer is 26.8.10.%B but the activated package is 26.8.10.5; resident "
        u"driver ABI/capability handshake does not match the activated package";
    // Puts the loaded build into the %B of the shared text. The package's own build, 5, is fixed
    // there.
    auto abiWith = [&](const char16_t* build) {
        std::u16string text = abi;
        text.replace(text.find(u"%B"), 2, build);
        return text;
    };
    const Row rows[] = {
        {"matching full reply", "status-mode ok version=0x1A080A build=5 shm=3 status=3 caps=1", u"26.8.10.5", u""},
        {"another loaded build", "status-mode ok build=6", u"26.8.10.5", abiWith(u"6")},
        {"shared-memory ABI 2", "status-mode ok build=5 shm=2", u"26.8.10.5", abiWith(u"5")},
        {"status ABI 2", "status-mode ok shm=3 status=2", u"26.8.10.5", abiWith(u"5")},
        {"capability bit 0 clear", "status-mode ok status=3 caps=6", u"26.8.10.5", abiWith(u"5")},
        {"a legacy reply", "status-mode short=100 caps=1", u"26.8.10.5",
         u"resident driver returned a legacy GET_STATUS payload for a package that requires the SHM v3 lifecycle ABI "
         u"and four-part loaded DriverVer identity"},
        {"an old package on four bytes", "status-mode short=4 version=0x1A0809", u"26.8.9.5", u""},
        {"another version word on four bytes", "status-mode short=4 version=0x1A0809", u"26.8.10.5",
         u"RESIDENT IMAGE MISMATCH: driver reports 26.8.9 (0x001A0809) but the package being activated is 26.8.10.5. "
         u"PnP metadata is not proof -- the devnode restart did not load the new image."},
        {"three bytes", "status-mode short=3 version=0x1A080A", u"26.8.10.5",
         u"driver did not answer GET_STATUS (error 0x00000000); resident image cannot be proven"},
        {"the call failing with 31", "status-mode fail=31", u"26.8.10.5",
         u"driver did not answer GET_STATUS (error 0x0000001F); resident image cannot be proven"},
        {"an expectation past 32 bits", "status-mode ok", u"1.2.3.4294967296",
         u"expected driver version is not an exact four-part DriverVer"},
    };
    for (const Row& row : rows) {
        command(row.mode);
        const CheckResult result = queryDriverStatus(kRoot, row.expected);
        EXPECT_EQ(result.message, row.message) << row.name;
        EXPECT_EQ(result.ok, row.message.empty()) << row.name;
    }
    // The driver serves kRoot only, so the second root fails at the open and no status request is
    // made.
    EXPECT_EQ(queryDriverStatus(u"ROOT\\MEDIA\\0001", u"26.8.10.5").message,
              u"resident driver version unverifiable: no openable KOVA interface on this root (control and KS both "
              u"failed, last error 0x00000002)");
}

TEST_F(ControlLinkTest, TheEndpointPoolFollowsTheDriversReply) {
    startDriver();
    struct Row {
        std::string knob;
        std::u16string message;
    };
    // The shape of the payload is judged apart from its content. Nineteen entries arrive well
    // formed and fail on the pool size, while twenty-one or a cut reply are malformed. The content
    // checks then want twenty distinct cable and flow pairs, cables 0 to 9, and a terminated,
    // non-empty name in each entry.
    const Row rows[] = {
        {"pool normal", u""},
        {"pool dup=3:1", u"driver reported a duplicate cable/flow identity"},
        {"pool count=19", u"driver reported the wrong endpoint-pool size"},
        {"pool count=21", u"live endpoint-pool IOCTL returned a malformed payload"},
        {"pool short=3", u"live endpoint-pool IOCTL returned a malformed payload"},
        {"pool unterminated=7", u"driver returned an unterminated subdevice name"},
        {"pool cable=4:10", u"driver reported an out-of-range cable index"},
        {"pool empty=12", u"driver reported an endpoint without a subdevice name"},
        {"pool dup=5:7", u"driver reported a duplicate cable/flow identity"},  // flow 7 is capture
        {"pool dup=9:7", u""},  // the last entry, capture cable 9, read back as itself
    };
    for (const Row& row : rows) {
        command(row.knob);
        const CheckResult result = queryEndpointPool(kRoot);
        EXPECT_EQ(result.message, row.message) << row.knob;
        EXPECT_EQ(result.ok, row.message.empty()) << row.knob;
    }
    command("pool normal");
    command("fault code=0x226020 error=31 count=1");
    EXPECT_EQ(queryEndpointPool(kRoot).message, u"live endpoint-pool IOCTL failed (error 0x0000001F)");
    // Ten rows and the failed call: the driver counts a pool request even when it answers with an
    // error.
    EXPECT_EQ(counter("pool"), 11);
}

}  // namespace
}  // namespace kova::devnode::test

namespace kova::devnode::test {
namespace {

namespace p = kova::platform;

using LeaseTest = DeviceWorldTest;

// This fixture has no SetUp of its own that writes nodes, so the test writes the root before it
// starts the driver.
TEST_F(LeaseTest, ALeaseHeldElsewhereIsRefusedAndNothingIsHidden) {
    writeNodes({productRoot()});
    startDriver();
    command("lease-busy on");
    // Another client maps cable 0 and keeps its handle.
    const p::HANDLE other = openControlDevice(kRoot);
    // The rest of the test depends on this client holding the lease, so a failed open or map ends
    // it here.
    ASSERT_NE(other, p::INVALID_HANDLE_VALUE);
    std::uint32_t cable = 0;
    std::uint8_t reply[16] = {};
    p::DWORD returned = 0;
    ASSERT_TRUE(p::DeviceIoControl(other, 0x226000, &cable, sizeof cable, reply, sizeof reply, &returned, nullptr));
    testing::internal::CaptureStderr();
    EndpointQuiesce quiesce{kRoot, {}};
    EXPECT_FALSE(quiesceEndpoints(quiesce, false));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kova_devnode: driver quiesce could not acquire the controller lease (error 0x00000005)\n");
    EXPECT_EQ(counter("visible"), 0);
    // A refused lease is not released: the helper holds nothing, and the mapping belongs to the
    // other client.
    EXPECT_EQ(counter("unmap"), 0);
    // The driver notices the closed handle in its own time. The loop below waits for its
    // connection count to reach zero, up to 500 times 10 ms, or five seconds, before the lease is
    // tried again.
    p::CloseHandle(other);
    // Once the other client is gone the lease is the helper's.
    for (int i = 0; i < 500 && counter("connections") != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The same object is used again: a refused attempt leaves it empty and fit for another try.
    EXPECT_TRUE(quiesceEndpoints(quiesce, false));
    EXPECT_EQ(quiesce.hidden.size(), 20u);
}

}  // namespace
}  // namespace kova::devnode::test
