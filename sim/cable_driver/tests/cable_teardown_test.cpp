// What a client that still maps the cables sees when the stand-in driver goes away or makes
// a block anew: the old views stay readable but hold no header (and no ring) of a cable, so
// the engine's header checks see that their generation has ended.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kova/platform/devices/device_io.h"
#include "kova/platform/devices/device_world.h"
#include "sim/cable_driver/lib/cable_block.h"
#include "sim/cable_driver/lib/cable_driver.h"
#include "sim/cable_driver/lib/driver_control.h"
#include "tests/support/sim_world.h"

namespace kova::sim {
namespace {

using namespace platform;

// The device node that pnp_tool is told to stop and start.
constexpr char kRoot[] = "ROOT\\MEDIA\\0000";

// Runs the driver in one of two ways, as a child process or as a node's driver in the device
// world, and maps the cables through the control device as a client would. The tests keep the
// mapped addresses and look through them again after the driver has ended or remade a block.
class CableTeardown : public test::SimWorldTest {
protected:
    // Also cleans up after a test that stopped at a failed assertion: it releases the client's
    // handle, stops the node if one was seeded, and asks a child that still runs to quit.
    void TearDown() override {
        closeDevice();
        if (inDeviceWorld) test::runChild(world, test::simTool("pnp_tool"), {"stop", kRoot});
        if (driverProcess && driverProcess->running()) {
            DriverControl control;
            if (control.connect()) control.send("quit");
            driverProcess->wait(5000);
        }
    }

    // Waits for the child's "ready" line, so that the device is opened and commands are sent only
    // once the driver has announced itself.
    void startProcess() {
        driverProcess = std::make_unique<test::Child>(world, test::simTool("cable_driver"), std::vector<std::string>{});
        ASSERT_TRUE(driverProcess->waitForOutput("ready", 20000)) << driverProcess->output();
    }
    // The driver as the device world runs it: a node's driver that pnp_tool starts and stops.
    void startNode() {
        // Set before the seeding is checked, so that TearDown stops the node even if the seeding
        // failed halfway.
        inDeviceWorld = true;
        const test::ChildResult seeded = test::runChild(world, test::simTool("pnp_tool"), {"seed", "installed"});
        ASSERT_EQ(seeded.exitCode, 0u) << seeded.out;
    }

    void openDevice() {
        device = openDeviceInterface(kControlInterfacePath, GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                     nullptr);
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
    }
    // Resets the handle, so a second call, such as TearDown's after a test has closed the device
    // itself, does nothing.
    void closeDevice() {
        if (device != INVALID_HANDLE_VALUE) CloseHandle(device);
        device = INVALID_HANDLE_VALUE;
    }
    // Asks the driver to map one cable and returns the address of the view in this process. The
    // same buffer serves both ways: the cable number goes in as its first 4 bytes, and the address
    // comes back in its first 8.
    const std::uint8_t* map(std::uint32_t cable) {
        std::uint8_t buffer[16] = {};
        std::memcpy(buffer, &cable, 4);
        DWORD returned = 0;
        EXPECT_TRUE(DeviceIoControl(device, 0x226000, buffer, 4, buffer, 16, &returned, nullptr)) << cable;
        std::uint64_t address = 0;
        std::memcpy(&address, buffer, 8);
        return reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(address));
    }
    // The index in the result is the cable number, which the tests rely on when they check a view.
    std::vector<const std::uint8_t*> mapAll() {
        std::vector<const std::uint8_t*> views;
        for (std::uint32_t cable = 0; cable < kCables; ++cable) views.push_back(map(cable));
        return views;
    }
    // Connects anew for each command, so it reaches whichever driver runs at the moment and holds
    // no connection while that driver is being ended.
    static void send(const std::string& line) {
        DriverControl control;
        ASSERT_TRUE(control.connect());
        ASSERT_TRUE(DriverControl::isOk(control.send(line))) << line;
    }
    // Both sides streaming, so that the flags and generations are set when the block goes.
    static void stream(std::uint32_t cable) {
        send("render-start " + std::to_string(cable) + " source=tone:440");
        send("capture-start " + std::to_string(cable));
    }

    // The cable number is compared as well, so that a valid header of another cable does not pass.
    static bool whole(const std::uint8_t* view, std::uint32_t cable) {
        return load32(view, off::magic) == kMagic && load32(view, off::abiVersion) == kAbi &&
               load32(view, off::cable) == cable;
    }
    // Nothing of the cable is left: every header field and the rings read zero.
    static void expectGone(const std::uint8_t* view, std::uint32_t cable) {
        SCOPED_TRACE("cable " + std::to_string(cable));
        std::size_t count = 0;
        // Walks the shared table of header fields, so the check covers each field listed there and
        // a failure names the one that was left.
        const HeaderField* fields = headerFields(count);
        for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(loadField(view, fields[i]), 0u) << fields[i].name;
        const std::uint8_t* rings = view + kHeaderBytes;
        // The two rings of 65536 bytes follow the header directly; the number of zero bytes must
        // equal their whole length of 131072.
        EXPECT_EQ(std::count(rings, rings + 2 * 65536, 0), 2 * 65536);
    }

    std::unique_ptr<test::Child> driverProcess;
    bool inDeviceWorld = false;
    HANDLE device = INVALID_HANDLE_VALUE;
};

// Ends the driver in three ways and expects the same of the old views each time. Each row starts
// its own driver and maps the cables afresh; the node row comes last because the check after the
// loop starts that node again.
TEST_F(CableTeardown, EveryViewOfAStoppedDriverLosesItsCable) {
    struct Row {
        const char* what;
        bool node;
        std::function<void()> end;
    };
    const Row rows[] = {
        {"a quit", false, [] { send("quit"); }},
        {"a termination", false, [this] { driverProcess->kill(SIGTERM); }},
        {"the node stopped", true,
         [this] { EXPECT_EQ(test::runChild(world, test::simTool("pnp_tool"), {"stop", kRoot}).exitCode, 0u); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.node) {
            startNode();
        } else {
            startProcess();
        }
        openDevice();
        const std::vector<const std::uint8_t*> views = mapAll();
        // Only two cables stream, so views of both busy and idle cables are checked.
        stream(0);
        stream(9);
        for (std::uint32_t cable = 0; cable < kCables; ++cable) {
            // Shows that the views held their cables beforehand; without this, zeros found later
            // would prove nothing.
            ASSERT_TRUE(whole(views[cable], cable)) << cable;
        }
        row.end();
        // Waiting for the exit means the views are read when the process is gone. The node row has
        // no child here, and its views are checked once pnp_tool has returned.
        if (driverProcess) { EXPECT_TRUE(driverProcess->wait(10000).exited); }
        for (std::uint32_t cable = 0; cable < kCables; ++cable) expectGone(views[cable], cable);
        // The device stays open until the views have been examined; the next row opens it again
        // for its own driver.
        closeDevice();
        driverProcess.reset();
    }
    // The node's next driver serves whole cables again.
    ASSERT_EQ(test::runChild(world, test::simTool("pnp_tool"), {"start", kRoot}).exitCode, 0u);
    openDevice();
    const std::vector<const std::uint8_t*> views = mapAll();
    for (std::uint32_t cable = 0; cable < kCables; ++cable) {
        EXPECT_TRUE(whole(views[cable], cable)) << cable;
    }
}

// Remakes the block of one streaming cable while the driver keeps running. The old view of cable 4
// must be empty, the views of the other cables must be untouched, and a new mapping must show a
// whole cable.
TEST_F(CableTeardown, ABlockMadeAnewEndsOnlyItsOldViews) {
    startProcess();
    openDevice();
    const std::vector<const std::uint8_t*> views = mapAll();
    stream(4);
    send("cable 4");
    // Checked without a wait: by the time the command is answered, the old view must already be
    // empty.
    expectGone(views[4], 4);
    for (std::uint32_t cable = 0; cable < kCables; ++cable) {
        if (cable != 4) { EXPECT_TRUE(whole(views[cable], cable)) << cable; }
    }
    // Maps through the handle that was opened before the block was remade, so a client need not
    // reopen the device.
    EXPECT_TRUE(whole(map(4), 4));
}

}  // namespace
}  // namespace kova::sim
