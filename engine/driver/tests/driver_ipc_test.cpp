/*
 * Checks DriverIpc, the engine's client of the cable driver, and the device calls beneath it,
 * against a simulated driver. A test creates a world, starts a driver in it, shapes that driver
 * with text commands, and then connects, maps and unmaps cables through DriverIpc or raw
 * DeviceIoControl calls. Results are read from three sides: the client's return values and last
 * error, the captured log, and the driver's own counters. The order matters: the world must exist
 * before the driver starts, and commands that change what is published or mapped must run before
 * the client call they are meant to affect. Most tests run the driver inside the test process,
 * while the last one uses a separate process so that it can outlive a client that dies.
 */
#include "engine/driver/driver_ipc.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/driver/tests/driver_test_support.h"
#include "engine/driver/shared_fields.h"
#include "kova/platform/devices/device_host.h"
#include "kova/platform/devices/device_io.h"
#include "kova/platform/devices/device_setup.h"
#include "kova/platform/sync/sync.h"
#include "kova/platform/text.h"
#include "sim/cable_driver/lib/cable_driver.h"
#include "tests/support/sim_world.h"

namespace kova {
namespace {

using namespace platform;
using test::LogCapture;

const char* const kControlPath = "\\\\?\\ROOT#MEDIA#0000#{a3f2b8c1-7d4e-4f5a-9b2c-1e8d6f3a4b5c}\\KovaControl";
const char* const kKsRenderPath = "\\\\?\\ROOT#MEDIA#0000#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\KovaWaveRender";

std::string utf8(const std::u16string& text) { return narrow(text); }

// A stand-in driver inside the test process, in the test's world.
class InProcessDriver {
public:
    // Starting in the body rather than in the initialiser list matters: error_ is declared last,
    // so only here is it already constructed when start() gets its address. The outcome is stored
    // because a constructor cannot use ASSERT; callers must check started() first.
    explicit InProcessDriver(const sim::DriverOptions& options = {}) { started_ = driver_.start(options, &error_); }
    bool started() const { return started_; }
    const std::string& error() const { return error_; }
    // A refused command is recorded as a non-fatal failure and the reply is still returned, so a
    // mistyped command shows up in the test output instead of quietly leaving the driver
    // unchanged.
    std::string run(const std::string& command) {
        const std::string reply = driver_.command(command);
        EXPECT_TRUE(sim::DriverControl::isOk(reply)) << command << " -> " << reply;
        return reply;
    }
    // Asks the driver afresh on each call, so the number is a snapshot and two calls can be
    // subtracted to count what happened in between.
    std::int64_t stat(const std::string& key) {
        return sim::DriverControl::number(sim::DriverControl::fields(driver_.command("stats")), key);
    }
    // The driver notices a closed handle on its own thread.
    std::int64_t settledStat(const std::string& key, std::int64_t wanted) {
        // Polls up to 500 times with 2 ms between tries, so it gives up after roughly a second. On
        // giving up it returns the last value seen, and the caller's comparison then fails with
        // the real number in its message.
        std::int64_t value = stat(key);
        for (int i = 0; i < 500 && value != wanted; ++i) {
            ::usleep(2000);
            value = stat(key);
        }
        return value;
    }

private:
    sim::CableDriver driver_;
    bool started_ = false;
    std::string error_;
};

// One row of the connect table. The publish flags and commands set the scene before connect(), and
// the remaining fields are what must be seen after it. Each entry of logs is a substring that must
// occur somewhere in the log, not a whole log.
struct ConnectCase {
    const char* name;
    bool publishControl;
    bool publishKs;
    std::vector<std::string> commands;
    std::vector<std::pair<std::string, std::string>> extraControlInterfaces;  // path, socket ("" = the driver's)
    bool connected;
    DWORD error;
    const char* instance;
    // 0 means the version was never learned, which is also expected for rows where connect()
    // succeeds but the status request does not.
    std::uint32_t version;
    std::vector<std::string> logs;
};

// Covers choosing a path, opening it, falling back and asking for the version. A failed status
// request only costs the version: connect() still succeeds with error 0. A failed open moves on to
// the audio path if there is one, and the error of the last attempt is reported when nothing
// opens.
TEST(DriverIpcConnect, FindsOpensAndAsksTheDriver) {
    const std::string found = std::string("[DriverIpc] Found control interface: ") + kControlPath + "\n";
    // Rows are built so that a wrong rule picks a different path. For the lower-case row, '_'
    // (0x5F) sorts after 'K' (0x4B) but before 'k' (0x6B), so comparing paths as reported would
    // pick _Legacy and comparing them in lower case picks KovaControl. In the audio row, the
    // Speakers path would win on order alone, since 's' follows 'r', but it has no kova in it and
    // must be passed over.
    const std::vector<ConnectCase> cases = {
        {"control interface", true, true, {}, {}, true, 0, "root#media#0000", 0x00010203,
         {found, "[DriverIpc] Connected to driver (root#media#0000)\n",
          "[DriverIpc] Resident driver: 1.2.3 (0x00010203)\n"}},
        {"greater of two control interfaces",
         true,
         true,
         {"publish control aaa \\\\?\\ROOT#MEDIA#0001#{a3f2b8c1-7d4e-4f5a-9b2c-1e8d6f3a4b5c}\\KovaControl"},
         {},
         true,
         0,
         "root#media#0001",
         0x00010203,
         {"Found control interface: \\\\?\\ROOT#MEDIA#0001#"}},
        {"the greatest in lower case, not as reported",
         true,
         true,
         {"publish control aaa \\\\?\\ROOT#MEDIA#0000#{a3f2b8c1-7d4e-4f5a-9b2c-1e8d6f3a4b5c}\\_Legacy"},
         {},
         true,
         0,
         "root#media#0000",
         0x00010203,
         {found}},
        {"audio fallback with kova in the path",
         false,
         true,
         {"publish ks zzz \\\\?\\SWD#MMDEVAPI#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\Speakers"},
         {},
         true,
         0,
         "root#media#0000",
         0x00010203,
         {std::string("[DriverIpc] Control interface missing, using KS fallback: ") + kKsRenderPath + "\n"}},
        {"no interface at all", false, false, {}, {}, false, 55, "", 0,
         {"[DriverIpc] No KOVA control or audio interface found\n"}},
        {"primary path cannot be opened",
         true,
         true,
         {},
         {{"\\\\?\\ROOT#MEDIA#0009#{a3f2b8c1-7d4e-4f5a-9b2c-1e8d6f3a4b5c}\\KovaControl", "@kova-test-nobody-listens"}},
         true,
         0,
         "root#media#0000",
         0x00010203,
         {"[DriverIpc] CreateFile failed on primary path: 2\n",
          std::string("[DriverIpc] Falling back to KS: ") + kKsRenderPath + "\n"}},
        {"every open refused", true, true, {"open-fault error=5"}, {}, false, 5, "", 0,
         {"[DriverIpc] CreateFile failed on primary path: 5\n", "[DriverIpc] Falling back to KS: ",
          "[DriverIpc] All CreateFile attempts failed: 5\n"}},
        {"no fallback after a refused open", true, false, {"open-fault error=32"}, {}, false, 32, "", 0,
         {"[DriverIpc] All CreateFile attempts failed: 32\n"}},
        {"GET_STATUS fails", true, true, {"status-mode fail=21"}, {}, true, 0, "root#media#0000", 0,
         {"[DriverIpc] WARNING: driver did not answer GET_STATUS (error 21); resident version unknown\n"}},
        {"GET_STATUS answers 124 bytes", true, true, {"status-mode short=124"}, {}, true, 0, "root#media#0000", 0,
         {"[DriverIpc] WARNING: driver did not answer GET_STATUS (error 13); resident version unknown\n"}},
        {"no instance in the path",
         false,
         false,
         {"publish control x \\\\?\\#{a3f2b8c1-7d4e-4f5a-9b2c-1e8d6f3a4b5c}\\KovaControl"},
         {},
         true,
         0,
         "",
         0x00010203,
         {"[DriverIpc] Connected to driver (instance unknown)\n"}},
    };
    for (const ConnectCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new world for each row keeps published interfaces and injected faults from leaking
        // into the next one. It is declared before the driver and the client, so it is destroyed
        // after both.
        test::SimWorld world;
        sim::DriverOptions options;
        options.publishControl = c.publishControl;
        options.publishKs = c.publishKs;
        InProcessDriver driver(options);
        // A fatal failure here leaves the whole test function, so the rows after this one do not
        // run.
        ASSERT_TRUE(driver.started()) << driver.error();
        for (const std::string& command : c.commands) driver.run(command);
        for (const auto& [path, socket] : c.extraControlInterfaces) {
            std::u16string wide;
            ASSERT_TRUE(utf8ToUtf16(path, wide));
            // Registers a path that leads to the given socket instead of the driver's. The 0009
            // instance sorts above the driver's own 0000, so it is tried first, and its failed
            // open is what forces the fallback.
            ASSERT_TRUE(publishDeviceInterface(CableControlInterfaceGuid, "zzz", wide, socket));
        }
        DriverIpc ipc;
        LogCapture log;
        const bool connected = ipc.connect();
        // Taken before the second connect() below, so the expected lines can only come from the
        // first one.
        const std::string text = log.text();
        EXPECT_EQ(connected, c.connected);
        EXPECT_EQ(ipc.lastError(), c.error);
        // The client keeps its error in two places, its own lastError() and the thread's last
        // error, and both must agree. On success both must be 0, even if an earlier attempt inside
        // connect() failed with 2.
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(ipc.controlHandle() != INVALID_HANDLE_VALUE, c.connected);
        EXPECT_EQ(utf8(ipc.instanceId()), c.instance);
        EXPECT_EQ(ipc.residentVersion(), c.version);
        for (const std::string& line : c.logs) EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
        if (connected) {
            EXPECT_TRUE(ipc.connect());  // already connected: no second open
            // Still 1 in the row whose first path failed, because that open went to a socket where
            // nobody listens and never reached this driver.
            EXPECT_EQ(driver.stat("open"), 1);
        }
    }
}

// The resident version outlives the connection: disconnect() does not clear it, and a reconnect
// whose status request fails leaves the earlier value in place instead of resetting it to 0.
TEST(DriverIpcConnect, SilentStatusKeepsTheVersionItHad) {
    test::SimWorld world;
    InProcessDriver driver;
    ASSERT_TRUE(driver.started());
    DriverIpc ipc;
    LogCapture log;
    ASSERT_TRUE(ipc.connect());
    EXPECT_EQ(ipc.residentVersion(), 0x00010203u);
    ipc.disconnect();
    EXPECT_EQ(ipc.residentVersion(), 0x00010203u);
    // The version is changed together with the failure, so a client that somehow took the new
    // value would show 0x00020000 below and be caught.
    driver.run("status-mode fail=1237 version=0x00020000");
    ASSERT_TRUE(ipc.connect());
    EXPECT_EQ(ipc.residentVersion(), 0x00010203u);
    EXPECT_EQ(ipc.lastError(), 0u);
}

// One row of the mapping table. An error of 0 marks the row that must map. The log text is only
// the end of the expected line for rejected headers, since the common prefix is added in the loop.
struct MapCase {
    const char* name;
    std::vector<std::string> commands;  // on cable 3
    DWORD error;
    const char* log;
    // 1 where the driver did map the block and the client then refused it, because the client must
    // give it back. 0 where the mapping is kept or where the driver itself refused the request, so
    // there is nothing to return.
    int unmapsSent;
};

TEST(DriverIpcMap, ValidatesEveryHeaderAndGeometryRule) {
    const std::string reject = "[DriverIpc] Rejecting cable 3 SHM: ";
    // Each geometry row is sized to reach the check it names. With a 232-byte header and two
    // 1004-byte rings, 232 + 1004 = 1236 and 1236 + 1004 = 2240, so everything fits and only the
    // multiple-of-8 rule fails. With 1024-byte rings the capture ring starts at 1256 and ends at
    // 2280: a 2272-byte block is too small for it, and a 2400-byte block leaves a tail that the
    // shared layout does not allow. When changing a size, recompute the others or another rule
    // will fire first.
    const std::vector<MapCase> cases = {
        {"valid block", {}, 0, "[DriverIpc] Cable 3 mapped: 131328 bytes, 48000Hz 2ch FLOAT32\n", 0},
        {"231-byte block", {"cable 3 block=231"}, 13, "[DriverIpc] MAP_BUFFER returned malformed output\n", 1},
        {"short answer", {"map-mode 3 short=12"}, 13, "[DriverIpc] MAP_BUFFER returned malformed output\n", 1},
        {"null address", {"map-mode 3 null"}, 13, "[DriverIpc] MAP_BUFFER returned malformed output\n", 1},
        {"reported size below the header", {"map-mode 3 size=231"}, 13,
         "[DriverIpc] MAP_BUFFER returned malformed output\n", 1},
        {"MAP_BUFFER fails", {"fault code=0x226000 cable=3 error=21"}, 21, "[DriverIpc] MAP_BUFFER failed: 21\n", 0},
        {"bad magic", {"set 3 magic=0x4B4F5642"}, 13, "bad magic\n", 1},
        {"ABI 2", {"set 3 abiVersion=2"}, 13,
         "version mismatch (driver/engine ABI) \xE2\x80\x94 reinstall the matching driver\n", 1},
        {"another cable's block", {"set 3 cable=4"}, 13, "cable identity does not match the requested slot\n", 1},
        {"render size not a multiple of 8", {"cable 3 block=2240 render=232:1004 capture=1236:1004"}, 13,
         "render ring out of bounds\n", 1},
        {"render ring inside the header", {"cable 3 block=2272 render=224:1024 capture=1248:1024"}, 13,
         "render ring out of bounds\n", 1},
        {"render offset not a multiple of 8", {"cable 3 block=2284 render=236:1024 capture=1260:1024"}, 13,
         "render ring out of bounds\n", 1},
        {"empty render ring", {"cable 3 block=1256 render=232:0 capture=232:1024"}, 13, "render ring out of bounds\n",
         1},
        {"render ring past the block", {"cable 3 block=1000 render=232:1024 capture=232:768"}, 13,
         "render ring out of bounds\n", 1},
        {"render offset past the block", {"cable 3 block=1000 render=1008:0 capture=232:768"}, 13,
         "render ring out of bounds\n", 1},
        {"capture size not a multiple of 8", {"cable 3 block=2284 render=232:1024 capture=1256:1028"}, 13,
         "capture ring out of bounds\n", 1},
        {"capture ring past the block", {"cable 3 block=2272 render=232:1024 capture=1256:1024"}, 13,
         "capture ring out of bounds\n", 1},
        {"capture ring does not end the block", {"cable 3 block=2400 render=232:1024 capture=1256:1024"}, 13,
         "ring geometry does not match the shared ABI\n", 1},
        {"capture ring not right after the render ring", {"cable 3 block=2320 render=232:1024 capture=1296:1024"}, 13,
         "ring geometry does not match the shared ABI\n", 1},
        {"rings of different sizes", {"cable 3 block=2272 render=232:1024 capture=1256:1016"}, 13,
         "ring geometry does not match the shared ABI\n", 1},
    };
    for (const MapCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::SimWorld world;
        InProcessDriver driver;
        ASSERT_TRUE(driver.started());
        for (const std::string& command : c.commands) driver.run(command);
        DriverIpc ipc;
        LogCapture log;
        ASSERT_TRUE(ipc.connect());
        // Baseline for the difference checked below, so only unmaps sent by mapCable() are
        // counted.
        const std::int64_t unmapsBefore = driver.stat("unmap");
        const bool mapped = ipc.mapCable(3);
        const std::string text = log.text();
        EXPECT_EQ(mapped, c.error == 0);
        EXPECT_EQ(ipc.lastError(), c.error);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_NE(text.find(c.log), std::string::npos) << text;
        // Malformed answers are refused before the header is examined and are logged without the
        // rejection prefix. For the other rows with error 13, prefix and reason must stand next to
        // each other in one message.
        if (c.error == 13 && std::string(c.log).find("malformed") == std::string::npos) {
            EXPECT_NE(text.find(reject + c.log), std::string::npos) << text;
        }
        EXPECT_EQ(driver.stat("unmap") - unmapsBefore, c.unmapsSent);
        const CableMapping& m = ipc.mapping(3);
        if (mapped) {
            ASSERT_NE(m.base, nullptr);
            // The default block is a 256-byte header area plus two rings of 65536 bytes: 256 +
            // 65536 + 65536 = 131328. The ring pointers below follow from the same sum.
            EXPECT_EQ(m.size, 131328u);
            EXPECT_EQ(static_cast<void*>(m.header), m.base);
            EXPECT_EQ(m.renderRing, static_cast<std::uint8_t*>(m.base) + 256);
            EXPECT_EQ(m.captureRing, static_cast<std::uint8_t*>(m.base) + 256 + 65536);
            EXPECT_EQ(m.header->magic, kCableMagic);
            EXPECT_EQ(driver.stat("views"), 1);
        } else {
            EXPECT_EQ(m.base, nullptr);
            EXPECT_EQ(m.header, nullptr);
            EXPECT_EQ(m.renderRing, nullptr);
            EXPECT_EQ(driver.stat("views"), 0);  // nothing half-validated stays mapped
        }
    }
}

// Gives each test its own world and a started driver, but leaves the client unconnected so that
// tests can alter the driver first. The client is declared after the driver and is therefore
// destroyed first, while there is still a driver to answer it.
class DriverIpcTest : public test::SimWorldTest {
protected:
    // The driver is created here instead of as a plain member because ASSERT works in SetUp(), and
    // a failed start then skips the test body.
    void SetUp() override {
        driver = std::make_unique<InProcessDriver>();
        ASSERT_TRUE(driver->started()) << driver->error();
    }
    std::unique_ptr<InProcessDriver> driver;
    DriverIpc ipc;
};

// Alignment to 64 bytes is a matter of speed, not validity. The header ends at 232, which is 3 *
// 64 + 40, and a ring there puts the capture ring at 232 + 1024 = 1256, also 40 past a multiple of
// 64.
TEST_F(DriverIpcTest, MisalignedRingsAreAcceptedWithOneNotePerProcess) {
    driver->run("cable 1 offset=232 ring=1024");
    driver->run("cable 2 offset=232 ring=1024");
    // The once-only state belongs to the process, not to the client object, so an earlier test
    // that triggered the note would otherwise leave none to count here.
    resetRingAlignmentNoteForTesting();
    LogCapture log;
    ASSERT_TRUE(ipc.connect());
    EXPECT_TRUE(ipc.mapCable(1));
    EXPECT_TRUE(ipc.mapCable(2));
    EXPECT_TRUE(ipc.mapCable(3));  // aligned
    const std::string note =
        "[DriverIpc] NOTE: driver ring offsets are not cache-line aligned (render=232 capture=1256, want 64-byte "
        "multiples). Mapping is valid and accepted; expect minor false sharing until a driver with the ALIGN_UP fix "
        "ships.\n";
    // Two misaligned cables were mapped, so a count of 2 would mean the note is given per cable,
    // and 0 that it is not given at all.
    EXPECT_EQ(test::occurrences(log.text(), note), 1u) << log.text();
    EXPECT_EQ(ipc.mapping(1).renderRing, static_cast<std::uint8_t*>(ipc.mapping(1).base) + 232);
}

// The client holds a view of the driver's memory, not a copy, so later driver writes to the header
// are visible without another call. The ring sizes are different: they must come from what was
// validated at map time.
TEST_F(DriverIpcTest, InPlaceInvalidationShowsThroughTheLiveMapping) {
    LogCapture log;
    ASSERT_TRUE(ipc.connect());
    ASSERT_TRUE(ipc.mapCable(6));
    const CableMapping& m = ipc.mapping(6);
    EXPECT_EQ(mappedRenderRingBytes(m), 65536u);
    EXPECT_EQ(mappedCaptureRingBytes(m), 65536u);
    driver->run("invalidate 6 magic");
    // The driver can write these fields while the client reads them, so they are read through
    // SharedFields::load instead of directly.
    EXPECT_EQ(SharedFields::load(m.header->magic), 0u);
    driver->run("invalidate 6 cable");
    // Cable 6 now claims to be 7. Unmapping still has to work at the end of the test, so it must
    // not depend on the identity in the header.
    EXPECT_EQ(SharedFields::load(m.header->cable), 7u);
    // The pages stay mapped: a changed header does not shrink what was validated.
    driver->run("set 6 renderRingSize=0x100000");
    // The header now says 0x100000, sixteen times the mapped ring. Using that value as a bound
    // would let a reader run past the block.
    EXPECT_EQ(mappedRenderRingBytes(m), 65536u);
    EXPECT_TRUE(ipc.unmapCable(6));
}

// A repeated mapCable() is a success answered from the client's own table. Pointers already handed
// out stay valid because the base address does not change.
TEST_F(DriverIpcTest, MappingTwiceAsksTheDriverOnce) {
    ASSERT_TRUE(ipc.connect());
    ASSERT_TRUE(ipc.mapCable(5));
    const std::int64_t maps = driver->stat("map");
    void* base = ipc.mapping(5).base;
    EXPECT_TRUE(ipc.mapCable(5));
    EXPECT_EQ(ipc.lastError(), 0u);
    EXPECT_EQ(driver->stat("map"), maps);
    EXPECT_EQ(ipc.mapping(5).base, base);
}

// Valid cables run from 0 to 9, so 10 is the first bad one. Cable 0 is used before connecting so
// that the missing connection is the only possible reason for error 6; bad cable numbers give 87
// instead.
TEST_F(DriverIpcTest, CallsWithoutConnectionOrWithBadCableFail) {
    EXPECT_FALSE(ipc.mapCable(0));
    EXPECT_EQ(ipc.lastError(), 6u);
    EXPECT_FALSE(ipc.unmapCable(0));
    EXPECT_EQ(GetLastError(), 6u);
    ASSERT_TRUE(ipc.connect());
    EXPECT_FALSE(ipc.mapCable(10));
    EXPECT_EQ(ipc.lastError(), 87u);
    EXPECT_FALSE(ipc.unmapCable(10));
    EXPECT_EQ(ipc.lastError(), 87u);
    // Unmapping something that is not mapped counts as success, so cleanup code may call it
    // without checking first.
    EXPECT_TRUE(ipc.unmapCable(4));  // not mapped
    EXPECT_EQ(ipc.lastError(), 0u);
    // Even a bad cable number yields a mapping that can be read, with a null base, so callers test
    // the base rather than the index.
    EXPECT_EQ(ipc.mapping(10).base, nullptr);
}

TEST_F(DriverIpcTest, AllTenCablesMapAndUnmap) {
    LogCapture log;
    ASSERT_TRUE(ipc.connect());
    for (std::uint32_t cable = 0; cable < kCableCount; ++cable) ASSERT_TRUE(ipc.mapCable(cable)) << cable;
    EXPECT_EQ(driver->stat("views"), 10);
    for (std::uint32_t cable = 0; cable < kCableCount; ++cable) {
        // Must be read before the unmap below, which takes the memory behind the header away.
        EXPECT_EQ(ipc.mapping(cable).header->cable, cable);
        EXPECT_TRUE(ipc.unmapCable(cable));
        EXPECT_FALSE(ipc.isMapped(cable));
    }
    EXPECT_EQ(driver->stat("views"), 0);
}

// unmapCable() and disconnect() treat failure differently. The first keeps the entry so the call
// can be tried again, while the second closes the handle and clears all entries whatever the
// driver answers.
TEST_F(DriverIpcTest, FailedUnmapKeepsTheEntryButDisconnectClearsAllAndReportsTheFirstError) {
    LogCapture log;
    ASSERT_TRUE(ipc.connect());
    for (std::uint32_t cable : {1u, 2u, 4u}) ASSERT_TRUE(ipc.mapCable(cable));
    // Cables 2 and 4 get different errors so that the test can tell which failure disconnect()
    // reports.
    driver->run("fault code=0x22A004 cable=2 error=31");
    driver->run("fault code=0x22A004 cable=4 error=5");
    EXPECT_FALSE(ipc.unmapCable(2));
    EXPECT_EQ(ipc.lastError(), 31u);
    EXPECT_TRUE(ipc.isMapped(2));
    EXPECT_NE(log.text().find("[DriverIpc] UNMAP_BUFFER failed cable 2: 31\n"), std::string::npos);

    ipc.disconnect();
    // Cable 2's 31 is expected, not cable 4's 5, so a later failure must not overwrite the first
    // one.
    EXPECT_EQ(ipc.lastError(), 31u);
    EXPECT_EQ(GetLastError(), 31u);
    EXPECT_EQ(ipc.controlHandle(), INVALID_HANDLE_VALUE);
    EXPECT_TRUE(ipc.instanceId().empty());
    for (std::uint32_t cable = 0; cable < kCableCount; ++cable) EXPECT_FALSE(ipc.isMapped(cable)) << cable;
    EXPECT_EQ(driver->settledStat("connections", 0), 0);  // the closed handle ended the session
}

TEST_F(DriverIpcTest, WakeEventsAreSignalledUntilUnregistered) {
    ASSERT_TRUE(ipc.connect());
    // The second argument makes this an auto-reset event: the successful wait further down
    // consumes the signal, so the later timeout really shows that the second write signalled
    // nothing.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    CableEventRegistration registration{0, 0, reinterpret_cast<std::uintptr_t>(event)};
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(ipc.controlHandle(), IOCTL_KOVA_REGISTER_EVENT, &registration, sizeof registration,
                                nullptr, 0, &returned, nullptr));
    EXPECT_EQ(driver->stat("events"), 1);
    driver->run("render-start 0 manual=1");
    driver->run("render-write 0 frames=48");
    EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);

    // The event value is 0, so the registration is found by its leading fields and not by the
    // handle.
    CableEventRegistration removal{0, 0, 0};
    ASSERT_TRUE(DeviceIoControl(ipc.controlHandle(), IOCTL_KOVA_UNREGISTER_EVENT, &removal, sizeof removal, nullptr, 0,
                                &returned, nullptr));
    driver->run("render-write 0 frames=48");
    EXPECT_EQ(WaitForSingleObject(event, 100), WAIT_TIMEOUT);
    EXPECT_EQ(driver->stat("events"), 0);

    // A value that is no event handle is refused before the driver sees it.
    CableEventRegistration bogus{0, 0, 0x7777};
    EXPECT_FALSE(DeviceIoControl(ipc.controlHandle(), IOCTL_KOVA_REGISTER_EVENT, &bogus, sizeof bogus, nullptr, 0,
                                 &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(event);
}

// Exercises the two endpoint requests by their effect on the simulator's state file, then checks
// that bad input is refused.
TEST_F(DriverIpcTest, EndpointCodesLeaveTheirStateInTheWorld) {
    ASSERT_TRUE(ipc.connect());
    DWORD returned = 0;
    EndpointVisibility hide{3, 1, 0};
    ASSERT_TRUE(DeviceIoControl(ipc.controlHandle(), IOCTL_KOVA_SET_ENDPOINT_VISIBLE, &hide, sizeof hide, nullptr, 0,
                                &returned, nullptr));
    EndpointFriendlyName name{};
    const std::u16string id = u"{0.0.1.00000000}.{4b7a2e8f}";
    const std::u16string friendly = u"Stream Mix";
    // Copies one unit more than the text, at 2 bytes per unit, so the terminator goes along; a
    // text without one is refused, as shown at the end of this test.
    std::memcpy(name.endpointId, id.c_str(), (id.size() + 1) * 2);
    std::memcpy(name.friendlyName, friendly.c_str(), (friendly.size() + 1) * 2);
    ASSERT_TRUE(DeviceIoControl(ipc.controlHandle(), IOCTL_KOVA_SET_ENDPOINT_FRIENDLY_NAME, &name, sizeof name, nullptr,
                                0, &returned, nullptr));
    const std::string state = test::readFile(sim::driverEndpointStateFile());
    EXPECT_NE(state.find("visible 3 1 0\n"), std::string::npos) << state;
    // No request here sets this entry. It shows that hiding one entry of cable 3 leaves its
    // neighbour at 1.
    EXPECT_NE(state.find("visible 3 0 1\n"), std::string::npos) << state;
    // The space is written as %20 because spaces separate the fields of a line.
    EXPECT_NE(state.find("name {0.0.1.00000000}.{4b7a2e8f} Stream%20Mix\n"), std::string::npos) << state;

    // Wrong sizes and unterminated texts are refused.
    EXPECT_FALSE(DeviceIoControl(ipc.controlHandle(), IOCTL_KOVA_SET_ENDPOINT_VISIBLE, &hide, 11, nullptr, 0, &returned,
                                 nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Fills the whole array, overwriting the terminator as well, while the request keeps its
    // correct size. Only the missing terminator can cause the refusal.
    for (char16_t& unit : name.friendlyName) unit = u'x';
    EXPECT_FALSE(DeviceIoControl(ipc.controlHandle(), IOCTL_KOVA_SET_ENDPOINT_FRIENDLY_NAME, &name, sizeof name, nullptr,
                                 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(DriverIpcTest, MalformedRequestsAreRefusedByCodeAndSize) {
    ASSERT_TRUE(ipc.connect());
    // A starting value that no call here would produce, so the check for 0 proves that a failed
    // call also writes the count.
    DWORD returned = 99;
    std::uint8_t small[8] = {};
    std::uint32_t cable = 0;
    // MAP_BUFFER needs a 16-byte output.
    EXPECT_FALSE(DeviceIoControl(ipc.controlHandle(), IOCTL_KOVA_MAP_BUFFER, &cable, 4, small, sizeof small, &returned,
                                 nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(returned, 0u);
    // An unknown function.
    EXPECT_FALSE(DeviceIoControl(ipc.controlHandle(), CTL_CODE(FILE_DEVICE_UNKNOWN, 0x8FF, METHOD_BUFFERED, 0), nullptr,
                                 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    // Only buffered codes, synchronous calls.
    EXPECT_FALSE(DeviceIoControl(ipc.controlHandle(), IOCTL_KOVA_MAP_BUFFER | 1, &cable, 4, small, 8, &returned, nullptr));
    // The low two bits of a control code hold the transfer method, and buffered is 0. Setting bit
    // 0 asks for a direct method, which is refused before the short output buffer matters.
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Without an OVERLAPPED structure the returned-bytes pointer is required, so a null one is an
    // error even though the code itself is valid.
    EXPECT_FALSE(DeviceIoControl(ipc.controlHandle(), IOCTL_KOVA_GET_STATUS, nullptr, 0, small, 8, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A handle opened for reading only cannot issue a write-access code.
    std::u16string path;
    ASSERT_TRUE(utf8ToUtf16(kControlPath, path));
    HANDLE readOnly = openDeviceInterface(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(readOnly, INVALID_HANDLE_VALUE);
    // The access needed is part of the code. In 0x22A004, the value used for unmap faults above,
    // bits 14 and 15 hold 2, which is write access, and this handle was opened with read access
    // only.
    EXPECT_FALSE(DeviceIoControl(readOnly, IOCTL_KOVA_UNMAP_BUFFER, &cable, 4, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(readOnly);
    EXPECT_FALSE(DeviceIoControl(readOnly, IOCTL_KOVA_GET_STATUS, nullptr, 0, small, 8, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Walks the usual sequence of list, enumerate, ask for the size, fetch the detail and destroy, and
// tries a wrong size or flag around the steps. Callers of these functions rely on the exact error
// codes, such as the one that ends an enumeration.
TEST_F(DriverIpcTest, InterfaceEnumerationFollowsTheSetupContract) {
    HDEVINFO set = SetupDiGetClassDevsW(&CableControlInterfaceGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA data{};
    // One byte off is enough for a refusal: cbSize must match the structure exactly.
    data.cbSize = sizeof data - 1;
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &CableControlInterfaceGuid, 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    data.cbSize = sizeof data;
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &CableControlInterfaceGuid, 0, &data));
    DWORD required = 0;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // Four bytes of cbSize, then the UTF-16 path with its terminator. The path has 70 characters,
    // all ASCII, so this is 4 + 71 * 2 = 146 bytes.
    EXPECT_EQ(required, 4 + (std::strlen(kControlPath) + 1) * 2);
    // Eight-byte elements give the structure suitable alignment, and the extra one rounds the size
    // up: 146 / 8 + 1 = 19 elements, or 152 bytes.
    std::vector<std::uint64_t> storage(required / 8 + 1);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
    detail->cbSize = 6;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    // cbSize is the size of the fixed structure, not of the buffer. That is 8 because of padding,
    // although the path itself starts at byte 4, which is why it is read from there below.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    EXPECT_EQ(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W), 8u);
    // Two bytes less is exactly one UTF-16 unit, the smallest shortage possible for this text.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required - 2, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, nullptr));
    const auto* path = reinterpret_cast<const char16_t*>(reinterpret_cast<const char*>(detail) + 4);
    EXPECT_EQ(narrow(path), kControlPath);
    // Only one control interface is published, so index 1 is already past the end.
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &CableControlInterfaceGuid, 1, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(SetupDiGetClassDevsW(&CableControlInterfaceGuid, nullptr, nullptr, DIGCF_PRESENT), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(DriverIpcInterfaces, AClassThatCannotBeReadYieldsNoPath) {
    test::SimWorld world;
    // Puts a plain file where the folder of interfaces belongs, so reading it fails outright
    // instead of finding an empty list.
    test::writeFile(world.root() + "/devinterfaces", "not a folder");
    char16_t path[512] = {};
    EXPECT_FALSE(findDeviceInterfacePath(CableControlInterfaceGuid, path, nullptr));
    EXPECT_EQ(SetupDiGetClassDevsW(&CableControlInterfaceGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE),
              INVALID_HANDLE_VALUE);
}

// The caller's buffer holds 512 units, one of them the terminator. The path built here has 59 +
// 600 = 659 units, so it is cut to 511 and still reported as found.
TEST(DriverIpcInterfaces, LongPathsAreCutTo511Units) {
    test::SimWorld world;
    const std::u16string longPath = u"\\\\?\\ROOT#MEDIA#0000#{a3f2b8c1-7d4e-4f5a-9b2c-1e8d6f3a4b5c}\\" + std::u16string(600, u'k');
    ASSERT_TRUE(publishDeviceInterface(CableControlInterfaceGuid, "long", longPath, "@kova-test-nobody"));
    char16_t path[512];
    // No unit starts out as zero, so the text can only end where the function itself wrote a
    // terminator.
    std::memset(path, 0xFF, sizeof path);
    ASSERT_TRUE(findDeviceInterfacePath(CableControlInterfaceGuid, path, nullptr));
    EXPECT_EQ(std::u16string(path), longPath.substr(0, 511));
}

// The driver drops a dead client's session, as a kernel driver does when the process's
// handles close.
TEST(DriverIpcProcess, DeadClientsLoseTheirMappingsAndEvents) {
    test::SimWorld world;
    // A separate process is needed here: the driver has to survive the client's death and then be
    // asked what it still holds.
    test::DriverProcess driver(world, {});
    ASSERT_TRUE(driver.ready()) << driver.output();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child uses no test macros, since their results would be lost with it. Success is
        // gathered in ok and passed on as the exit code. Leaving through _exit runs no
        // destructors, so nothing is unmapped or unregistered by the client itself.
        DriverIpc ipc;
        bool ok = ipc.connect();
        for (std::uint32_t cable = 0; ok && cable < kCableCount; ++cable) ok = ipc.mapCable(cable);
        HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        CableEventRegistration registration{2, 0, reinterpret_cast<std::uintptr_t>(event)};
        DWORD returned = 0;
        ok = ok && DeviceIoControl(ipc.controlHandle(), IOCTL_KOVA_REGISTER_EVENT, &registration, sizeof registration,
                                   nullptr, 0, &returned, nullptr);
        ::_exit(ok ? 0 : 1);  // dies holding everything
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::map<std::string, std::string> stats;
    // The driver learns of the death on its own time, so it is asked up to 200 times, 10 ms apart,
    // for about 2 seconds in all.
    for (int i = 0; i < 200; ++i) {
        stats = driver.ok("stats");
        if (sim::DriverControl::number(stats, "connections") == 0) break;
        usleep(10000);
    }
    EXPECT_EQ(sim::DriverControl::number(stats, "connections"), 0);
    EXPECT_EQ(sim::DriverControl::number(stats, "views"), 0);
    EXPECT_EQ(sim::DriverControl::number(stats, "events"), 0);
    // Counts the map requests served, which does not fall when views go away. It shows that all
    // ten cables were mapped, so the zero views above come from cleanup and not from mappings that
    // never happened.
    EXPECT_EQ(sim::DriverControl::number(stats, "map"), 10);
}

}  // namespace
}  // namespace kova
