/*
 * Tests the route table: which application belongs to which cable, when the audio policy of its
 * processes is set or cleared, and what is on disk at each moment. The fixture calls the engine's
 * functions directly with made-up endpoints and sessions, then compares the table, the recorded
 * policy calls, the log and the files. A request goes through applyCableRoutes, and what could not
 * be done at once is taken up by a later reconcileRoutesWith. The second half breaks or blocks the
 * files and starts a fresh state on the same disk, to see that no redirect is forgotten. The
 * policy access has one owner at a time and must be handed back to the fixture's state before a
 * test ends.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "engine/routing/route_table.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/processes/system_modules.h"
#include "kova/platform/text.h"
#include "tests/support/sim_world.h"

namespace kova {
namespace {

namespace p = kova::platform;
namespace host = kova::platform::system_modules_host;
using endpoint_control::EndpointInfo;

constexpr const char* kApp = "c:/apps/player.exe";
constexpr const char* kOther = "c:/apps/other.exe";
// Stands for a process that cannot be reached, so that a policy call for it is refused.
constexpr std::uint32_t kDeadPid = 0x7FFFFFF0u;
const std::u16string kCable4 = u"{0.0.0.00000000}.{cable-4}";
const std::u16string kCable2 = u"{0.0.0.00000000}.{cable-2}";

// State 1 is active, 2 disabled and 4 not present, as Windows numbers them. The active flag is
// derived from the state, so the two cannot disagree in a test.
EndpointInfo renderEndpoint(std::uint32_t cable, const std::u16string& id, std::uint32_t state = 1) {
    EndpointInfo endpoint;
    endpoint.cable = cable;
    endpoint.endpointId = id;
    endpoint.state = state;
    endpoint.active = state == 1;
    return endpoint;
}

class RouteTableTest : public test::SimWorldTest {
protected:
    void SetUp() override {
        host::reset();
        p::policy_config_host::reset();
        ASSERT_TRUE(activateAudioPolicyConfig(state.access));
        // Drops what the activation itself recorded, so the first calls() sees only what the test
        // caused.
        host::reset();
        testing::internal::CaptureStdout();
    }
    void TearDown() override {
        // A capture must be closed before the next test opens its own, as the test library allows
        // only one at a time.
        testing::internal::GetCapturedStdout();
        releaseAudioPolicyAccess(state.access);
        host::reset();
    }
    // What the engine logged since the last call.
    std::string log() {
        // The text is added to what earlier calls returned, so the result holds everything since
        // SetUp. A search may therefore find a line from an earlier step.
        captured_ += testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
        return captured_;
    }
    // Without a cable the sessions count as running but not as heard on any cable. Several pids
    // stand for several processes of one application.
    static SessionIndex running(const std::string& app, std::vector<std::uint32_t> pids, const std::uint32_t* cable = nullptr) {
        SessionIndex index;
        std::vector<AppEntry> sessions;
        for (const std::uint32_t pid : pids) sessions.push_back({.id = app, .name = "Player", .pid = pid});
        addSessionsToIndex(index, sessions, cable);
        return index;
    }
    // Policy calls recorded since the last call, as "set <pid> <role> <path or empty>".
    static std::vector<std::string> calls() {
        std::vector<std::string> out;
        for (const std::string& line : host::record())
            if (line.starts_with("set ")) out.push_back(line);
        // Reading also empties the record, which is why tests call this without using the result:
        // it discards the calls of their preparation.
        host::reset();
        return out;
    }
    static std::string setLine(std::uint32_t pid, int role, const std::u16string& id) {
        // An empty id stands for a clear and leaves the line ending in a blank.
        return "set " + std::to_string(pid) + " " + std::to_string(role) +
               (id.empty() ? " " : " \\\\?\\SWD#MMDEVAPI#" + p::narrow(id) + "#{e6327cad-dcec-4949-ae8a-991e976a79d2}");
    }
    static std::vector<std::string> threeRoles(std::uint32_t pid, const std::u16string& id) {
        // The order 1, 0, 2 is part of the check, because the lists are compared element by
        // element.
        return {setLine(pid, 1, id), setLine(pid, 0, id), setLine(pid, 2, id)};
    }
    std::string manifest() const {
        return test::readFile(world.hostPath("C:\\Users\\user\\AppData\\Roaming\\KOVA\\routing_manifest.json"));
    }
    std::string routingPath(const std::string& name) const {
        routingDataDirectory();
        return world.hostPath("C:\\Users\\user\\AppData\\Roaming\\KOVA\\" + name);
    }
    // A folder where the file's temporary goes: every replacement of the file fails.
    void blockWrites(const std::string& name) { std::filesystem::create_directories(routingPath(name + ".tmp")); }
    void unblockWrites(const std::string& name) { std::filesystem::remove(routingPath(name + ".tmp")); }
    static p::HANDLE holdManifest() {
        std::u16string wide;
        p::utf8ToUtf16("C:\\Users\\user\\AppData\\Roaming\\KOVA\\routing_manifest.json", wide);
        // The share mode of 0 means that no one else can open the file until this handle is
        // closed.
        return p::CreateFileW(wide.c_str(), p::GENERIC_READ, 0, nullptr, p::OPEN_EXISTING, p::FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    }
    // The smallest record these tests write by hand: an application and its cable, with no other
    // fields.
    static std::string manifestLineOf(const std::string& appId, std::uint32_t cable) {
        return "{\"app_id\":\"" + appId + "\",\"cable\":" + std::to_string(cable) + "}\r\n";
    }
    // The engine killed and started again: a fresh state on the same machine.
    RouteTableState restart() {
        // Nothing is saved on the way, so the new state knows only what was already on disk. The
        // access is moved over and the old state left without it; the caller has to give it back,
        // or TearDown would have nothing to release.
        RouteTableState restarted;
        restarted.access = std::exchange(state.access, {});
        loadRoutingManifestAtStart(restarted);
        return restarted;
    }
    bool route(std::uint32_t cable, std::vector<std::string> apps, const EndpointList& endpoints,
               const SessionIndex& index) {
        // The full set normally spans the lists of all cables. Here it holds this cable's
        // applications only, so a test that moves one between cables calls applyCableRoutes
        // itself.
        const std::unordered_set<std::string> all(apps.begin(), apps.end());
        return applyCableRoutes(state, cable, apps, all, endpoints, index);
    }

    RouteTableState state;
    // The test's own process is certain to be alive, so policy calls for it can succeed.
    const std::uint32_t self = p::GetCurrentProcessId();
    const EndpointList cable4 = {renderEndpoint(4, kCable4)};

private:
    std::string captured_;
};

TEST_F(RouteTableTest, APendingRouteAppliesWhenItsApplicationStarts) {
    // The session index is empty, so there is no process to set; the request still succeeds and is
    // kept as pending.
    ASSERT_TRUE(route(4, {kApp}, cable4, {}));
    EXPECT_NE(log().find("[router] cable 4: routed \"c:/apps/player.exe\" (applied=0)\n"), std::string::npos);
    EXPECT_TRUE(state.table.at(kApp).pending);
    EXPECT_TRUE(calls().empty());
    // No session has supplied a name yet, so the id stands in as the display name.
    EXPECT_NE(manifest().find("\"app_id\":\"c:/apps/player.exe\",\"display_name\":\"c:/apps/player.exe\""), std::string::npos);

    reconcileRoutesWith(state, cable4, true, running(kApp, {self}));
    EXPECT_FALSE(state.table.at(kApp).pending);
    EXPECT_EQ(calls(), threeRoles(self, kCable4));
    std::u16string stored;
    // Reads the value back through the policy itself, not only from the record of calls.
    EXPECT_EQ(getProcessDefaultEndpoint(state.access, self, stored), p::S_OK);
    EXPECT_EQ(stored, kCable4);
}

TEST_F(RouteTableTest, ADisabledCableEndpointAppliesWithItsNewIdOnceActive) {
    // The endpoint is listed but disabled, which counts as not present for routing, although the
    // application runs.
    const EndpointList disabled = {renderEndpoint(4, kCable4, 2)};
    ASSERT_TRUE(route(4, {kApp}, disabled, running(kApp, {self})));
    EXPECT_NE(log().find("[router] cable 4 render endpoint not present \xE2\x80\x94 recording intent as pending"),
              std::string::npos);
    EXPECT_TRUE(state.table.at(kApp).pending);
    EXPECT_TRUE(state.table.at(kApp).targetEndpointId.empty());
    EXPECT_TRUE(calls().empty());

    // The cable number ties the route to its endpoint, so a new id under the same number is taken
    // up and written to the manifest.
    const std::u16string renewed = u"{0.0.0.00000000}.{cable-4-new}";
    reconcileRoutesWith(state, {renderEndpoint(4, renewed)}, true, running(kApp, {self}));
    EXPECT_FALSE(state.table.at(kApp).pending);
    EXPECT_EQ(calls(), threeRoles(self, renewed));
    EXPECT_NE(manifest().find("\"target_endpoint_id\":\"" + p::narrow(renewed) + "\""), std::string::npos);
}

TEST_F(RouteTableTest, RemovalClearsARunningAppAndDefersOneThatIsNotRunningOverARestart) {
    // Only the first of the two applications runs, so the removal below finds one it can clear and
    // one it cannot.
    ASSERT_TRUE(route(4, {kApp, kOther}, cable4, running(kApp, {self})));
    calls();
    SessionIndex index = running(kApp, {self});
    ASSERT_TRUE(route(4, {}, cable4, index));
    EXPECT_FALSE(state.table.contains(kApp));
    EXPECT_EQ(calls(), threeRoles(self, u""));
    ASSERT_TRUE(state.table.contains(kOther));
    EXPECT_TRUE(state.table.at(kOther).revertPending);
    const std::string text = log();
    EXPECT_NE(text.find("[router] cable 4: unrouted \"c:/apps/player.exe\"\n"), std::string::npos);
    EXPECT_NE(text.find("unroute of \"c:/apps/other.exe\" deferred \xE2\x80\x94 revert pending"), std::string::npos);
    EXPECT_NE(manifest().find("\"revert_pending\":1"), std::string::npos);

    // A fresh start reads the deferred unroute back and completes it once the app runs.
    RouteTableState restarted;
    restarted.access = state.access;
    // The access now belongs to the restarted state alone; it goes back at the end of the test.
    state.access = {};
    loadRoutingManifestAtStart(restarted);
    ASSERT_TRUE(restarted.table.at(kOther).revertPending);
    // The application still does not run, so the deferred unroute has to stay in the table.
    reconcileRoutesWith(restarted, cable4, true, {});
    EXPECT_TRUE(restarted.table.contains(kOther));
    reconcileRoutesWith(restarted, cable4, true, running(kOther, {self}));
    EXPECT_FALSE(restarted.table.contains(kOther));
    EXPECT_NE(log().find("[router] completed deferred unroute of \"c:/apps/other.exe\"\n"), std::string::npos);
    // The last record is gone, and with it the manifest's content.
    EXPECT_EQ(manifest(), "");
    state.access = restarted.access;
}

TEST_F(RouteTableTest, MovingBetweenCablesInOnePassClearsNothing) {
    const EndpointList both = {renderEndpoint(2, kCable2), renderEndpoint(4, kCable4)};
    ASSERT_TRUE(route(4, {kApp}, both, running(kApp, {self})));
    calls();
    // Names the application as wanted somewhere in this pass. Cable 4's empty list alone would
    // have it cleared, and the next call would then set it again.
    const std::unordered_set<std::string> all = {kApp};
    ASSERT_TRUE(applyCableRoutes(state, 4, {}, all, both, running(kApp, {self})));
    ASSERT_TRUE(applyCableRoutes(state, 2, {kApp}, all, both, running(kApp, {self})));
    // Only the three calls for cable 2 appear, with no clear before them that would send the sound
    // to the default device in between.
    EXPECT_EQ(calls(), threeRoles(self, kCable2));
    EXPECT_EQ(state.table.at(kApp).cable, 2u);
}

TEST_F(RouteTableTest, VanishedEndpointsArePendingTwiceAndRevertedOnTheThirdPass) {
    ASSERT_TRUE(route(4, {kApp, kOther}, cable4, running(kApp, {self})));
    calls();
    // State 4: the endpoint is still in the list but its device is not present.
    const EndpointList gone = {renderEndpoint(4, kCable4, 4)};
    for (int pass = 0; pass < 2; ++pass) {
        reconcileRoutesWith(state, gone, true, running(kApp, {self}));
        EXPECT_TRUE(state.table.at(kApp).pending) << pass;
        EXPECT_FALSE(state.table.at(kOther).revertPending) << pass;
    }
    EXPECT_TRUE(calls().empty());
    // The third pass in a row without the endpoint gives the route up. The running application is
    // cleared and leaves the table; the other cannot be cleared yet and becomes revert-pending.
    reconcileRoutesWith(state, gone, true, running(kApp, {self}));
    EXPECT_FALSE(state.table.contains(kApp));
    EXPECT_EQ(calls(), threeRoles(self, u""));
    EXPECT_TRUE(state.table.at(kOther).revertPending);
    EXPECT_NE(manifest().find("\"app_id\":\"c:/apps/other.exe\""), std::string::npos);
    // A failed enumeration resets the count.
    reconcileRoutesWith(state, {}, false, {});
    EXPECT_EQ(state.endpointAbsenceCount, 0u);
}

TEST_F(RouteTableTest, OneRefusingProcessOfTwoStillAppliesButBlocksTheUnroute) {
    // The first process refuses and the second accepts: one success is enough to count the route
    // as applied.
    ASSERT_TRUE(route(4, {kApp}, cable4, running(kApp, {kDeadPid, self})));
    EXPECT_FALSE(state.table.at(kApp).pending);
    EXPECT_NE(log().find("(applied=1)"), std::string::npos);
    // Clearing is stricter than setting: while one process may still hold the redirect, the entry
    // stays, so that the clear can be tried again.
    ASSERT_TRUE(route(4, {}, cable4, running(kApp, {kDeadPid, self})));
    EXPECT_TRUE(state.table.at(kApp).revertPending);
}

TEST_F(RouteTableTest, HonoredFollowsTheSessionsOnTheCable) {
    ASSERT_TRUE(route(4, {kApp}, cable4, running(kApp, {self})));
    const std::uint32_t four = 4;
    // The application runs, but its session is not on cable 4, so the route is applied without
    // being honored.
    reconcileRoutesWith(state, cable4, true, running(kApp, {self}));
    EXPECT_FALSE(state.table.at(kApp).honored);
    reconcileRoutesWith(state, cable4, true, running(kApp, {self + 0}, &four));
    EXPECT_TRUE(state.table.at(kApp).honored);
    EXPECT_TRUE(state.table.at(kApp).running);
}

// Fault mended: a running application whose route the router knows was refused, could not
// be made or has no cable to play on is not reported as heard there.
TEST_F(RouteTableTest, ARouteThatIsNotMadeIsNotHonored) {
    struct Case {
        const char* label;
        std::function<void()> arrange;
        EndpointList endpoints;
    };
    const std::vector<Case> cases = {
        {"no policy interface (an old Windows build)", [&] { releaseAudioPolicyAccess(state.access); }, cable4},
        {"every role refused", [] { p::policy_config_host::setRoleResult(1, p::E_FAIL); }, cable4},
        {"the cable's endpoint disabled", [] {}, {renderEndpoint(4, kCable4, 2)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        state.table.clear();
        c.arrange();
        ASSERT_TRUE(route(4, {kApp}, c.endpoints, running(kApp, {self})));
        reconcileRoutesWith(state, c.endpoints, true, running(kApp, {self}));
        EXPECT_TRUE(state.table.at(kApp).running);
        EXPECT_TRUE(state.table.at(kApp).pending);
        EXPECT_FALSE(state.table.at(kApp).honored);
        // Undoes the refusal that a case may have arranged, so that it does not reach the next
        // one.
        p::policy_config_host::setRoleResult(1, p::S_OK);
        calls();
    }
    // A route made and seen on the cable is honored again.
    ASSERT_TRUE(activateAudioPolicyConfig(state.access));
    const std::uint32_t four = 4;
    // The first pass makes the route and the second sees the session on the cable; only then is it
    // honored.
    reconcileRoutesWith(state, cable4, true, running(kApp, {self}));
    EXPECT_FALSE(state.table.at(kApp).pending);
    reconcileRoutesWith(state, cable4, true, running(kApp, {self}, &four));
    EXPECT_TRUE(state.table.at(kApp).honored);
}

// A manifest that cannot be opened for now (another handle holds it without sharing) is
// not written over, and merged once it reads.
TEST_F(RouteTableTest, AnUnreadableManifestIsMergedLaterWithoutOverwriting) {
    const std::string path = routingPath("routing_manifest.json");
    // The second record puts the player on cable 7 while the test routes it to 4, so the later
    // merge has a conflict to settle.
    const std::string onDisk = "{\"app_id\":\"c:/apps/other.exe\",\"cable\":2}\r\n"
                               "{\"app_id\":\"c:/apps/player.exe\",\"cable\":7}\r\n";
    test::writeFile(path, onDisk);
    p::HANDLE held = holdManifest();
    ASSERT_NE(held, p::INVALID_HANDLE_VALUE);
    loadRoutingManifestAtStart(state);
    EXPECT_TRUE(state.manifestUnavailable);
    EXPECT_TRUE(state.table.empty());
    // False because the route could not be saved to the manifest; the table holds it all the same,
    // as the merge below shows.
    EXPECT_FALSE(route(4, {kApp}, cable4, {}));
    EXPECT_EQ(test::readFile(path), onDisk);
    EXPECT_NE(log().find("[router] manifest write suppressed \xE2\x80\x94 manifest never loaded, retry pending\n"),
              std::string::npos);
    reconcileRoutesWith(state, cable4, true, {});
    EXPECT_TRUE(state.manifestUnavailable) << "still held";

    p::CloseHandle(held);
    reconcileRoutesWith(state, cable4, true, {});
    EXPECT_FALSE(state.manifestUnavailable);
    EXPECT_NE(log().find("[router] routing manifest recovered (1 record(s) merged from disk)\n"), std::string::npos);
    // What was asked for since the start wins over the older record: 4 stays and 7 is dropped.
    // Only the other application comes from disk, hence one merged record.
    EXPECT_EQ(state.table.at(kApp).cable, 4u);
    EXPECT_EQ(state.table.at(kOther).cable, 2u);
    std::vector<RouteRecord> records;
    ASSERT_EQ(readRoutingManifest(records), RoutingFileStatus::Loaded);
    EXPECT_EQ(records.size(), 2u);
    // A file that is merely held open is not damaged, so no copy is put aside.
    EXPECT_FALSE(test::fileExists(path + ".bad"));
}

// Fault mended: a manifest whose content or kind is damaged is moved aside with its bytes,
// so routes are ready again and a new route survives a restart.
TEST_F(RouteTableTest, ADamagedManifestIsMovedAsideAndANewOneStarts) {
    const std::string path = routingPath("routing_manifest.json");
    // The process id in the name keeps test runs at the same time from sharing the file.
    const std::string outside = std::filesystem::temp_directory_path() / ("kova-outside-" + std::to_string(self));
    // The record in it is well formed, so what is objected to is the link and not the content.
    test::writeFile(outside, manifestLineOf(kOther, 2));
    const std::string line = manifestLineOf(kOther, 2);
    struct Case {
        const char* label;
        std::function<void()> damage;
        std::function<bool(const std::string& aside)> kept;
        const char* what;
        bool movable = true;  // the layer refuses every change of a link that leads out of the world
    };
    const auto bytes = [](std::string text) {
        // The text is captured by value, since the check runs long after this call has returned.
        return [text](const std::string& aside) { return test::readFile(aside) == text; };
    };
    const std::string truncated = line + line.substr(0, 30);
    // The first line has a version but no application, and one such line condemns the whole file,
    // although a good record follows.
    const std::string versioned = "{\"version\":2}\r\n" + line;
    const std::string bom = "\xEF\xBB\xBF" + line;
    const std::string typed = "{\"app_id\":\"c:/apps/other.exe\",\"cable\":\"2\"}\r\n";
    const std::vector<Case> cases = {
        {"truncated", [&] { test::writeFile(path, truncated); }, bytes(truncated), "line 2, offset "},
        {"oversized", [&] { test::writeFile(path, std::string(kRoutingManifestMaxBytes + 1, ' ')); },
         [](const std::string& aside) { return std::filesystem::file_size(aside) == kRoutingManifestMaxBytes + 1; },
         "larger than 16 MiB (16777216 bytes)"},
        {"wrong version", [&] { test::writeFile(path, versioned); }, bytes(versioned),
         "line 1, offset 0: \"app_id\" missing"},
        {"byte order mark", [&] { test::writeFile(path, bom); }, bytes(bom), "a byte order mark"},
        {"wrongly typed", [&] { test::writeFile(path, typed); }, bytes(typed), "\"cable\" missing, not an integer"},
        {"folder",
         [&] {
             // The file inside shows that a folder is moved as a whole and not emptied.
             std::filesystem::create_directories(path);
             test::writeFile(path + "/inside", "kept");
         },
         [](const std::string& aside) { return test::readFile(aside + "/inside") == "kept"; }, "a folder"},
        {"linked out of the world", [&] { std::filesystem::create_symlink(outside, path); },
         [&](const std::string& kept) {
             // The link itself must survive and still lead to the same place; reading through it
             // would not show that.
             return std::filesystem::is_symlink(kept) && std::filesystem::read_symlink(kept) == outside;
         },
         "a link", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The intent file goes too: left over from the case before, it could bring the player's
        // route back by itself and hide a failure.
        for (const std::string& name : {path, path + ".bad", routingPath("routing_route_intents.json")})
            std::filesystem::remove_all(name);
        c.damage();
        state = restart();
        const std::string text = log();
        EXPECT_NE(text.find(c.what), std::string::npos) << text;
        if (c.movable) {
            EXPECT_FALSE(state.manifestUnavailable);
            EXPECT_NE(
                text.find("moved aside to \"C:\\Users\\user\\AppData\\Roaming\\KOVA\\routing_manifest.json.bad\""),
                std::string::npos)
                << text;
            EXPECT_TRUE(c.kept(path + ".bad"));
            EXPECT_TRUE(route(4, {kApp}, cable4, {}));
        } else {
            // Left in place, and known to be damaged: the routes view works all the same.
            EXPECT_TRUE(state.manifestDamaged);
            EXPECT_NE(text.find("cannot be moved aside \xE2\x80\x94 left as it is"), std::string::npos) << text;
            EXPECT_TRUE(c.kept(path));
            // The route cannot be saved over the link, but it is not lost: the restart below finds
            // it although the manifest has not changed.
            EXPECT_FALSE(route(4, {kApp}, cable4, {}));
            EXPECT_TRUE(c.kept(path));
        }
        RouteTableState restarted = restart();
        EXPECT_TRUE(restarted.table.contains(kApp));
        state.access = restarted.access;
    }
    std::filesystem::remove(outside);
}

// At most five copies are kept: with all taken the last is replaced.
TEST_F(RouteTableTest, DamagedManifestsKeepAtMostFiveCopies) {
    const std::string path = routingPath("routing_manifest.json");
    // The first file becomes ".bad", the next four ".bad.1" to ".bad.4", and the sixth replaces
    // ".bad.4". So "damaged 4" is the copy that is lost, and the oldest is kept.
    for (int n = 0; n < 6; ++n) {
        test::writeFile(path, "damaged " + std::to_string(n));
        state = restart();
        EXPECT_FALSE(state.manifestUnavailable) << n;
    }
    EXPECT_EQ(test::readFile(path + ".bad"), "damaged 0");
    for (int n = 1; n < 4; ++n) EXPECT_EQ(test::readFile(path + ".bad." + std::to_string(n)), "damaged " + std::to_string(n));
    EXPECT_EQ(test::readFile(path + ".bad.4"), "damaged 5");
    EXPECT_FALSE(test::fileExists(path + ".bad.5"));
}

// Fault mended: the policy was set but the engine ended before the manifest held the route;
// the intent record written before the call lets the next start clear it.
TEST_F(RouteTableTest, ARedirectWhoseManifestLineWasNeverWrittenIsKnownAtTheNextStart) {
    blockWrites("routing_manifest.json");
    // False only because the manifest could not be replaced; the policy had already been set, as
    // the calls show.
    EXPECT_FALSE(route(4, {kApp}, cable4, running(kApp, {self})));
    EXPECT_EQ(calls(), threeRoles(self, kCable4));
    // This record is the only trace on disk of the redirect, so the next start depends on it.
    EXPECT_NE(test::readFile(routingPath("routing_route_intents.json")).find("\"app_id\":\"c:/apps/player.exe\""),
              std::string::npos);
    unblockWrites("routing_manifest.json");

    RouteTableState restarted = restart();
    ASSERT_TRUE(restarted.table.contains(kApp));
    EXPECT_EQ(restarted.table.at(kApp).cable, 4u);
    EXPECT_NE(log().find("[router] 1 route intent(s) recovered from before the last manifest save\n"), std::string::npos);
    // An empty list for the cable removes the recovered route and clears the process, which is the
    // purpose of remembering it.
    EXPECT_TRUE(applyCableRoutes(restarted, 4, {}, {}, cable4, running(kApp, {self})));
    EXPECT_EQ(calls(), threeRoles(self, u""));
    EXPECT_FALSE(restarted.table.contains(kApp));
    // Once the manifest has been saved the intents are no longer needed. If they stayed, a later
    // start could bring back a route that was removed.
    EXPECT_FALSE(test::fileExists(routingPath("routing_route_intents.json"))) << "the manifest holds it all now";
    EXPECT_EQ(manifest(), "");
    state.access = restarted.access;
}

// Fault mended: a route set while the manifest cannot be opened is on disk all the same.
TEST_F(RouteTableTest, ARouteSetWhileTheManifestCannotBeOpenedSurvivesARestart) {
    const std::string manifestPath = routingPath("routing_manifest.json");
    // The file has to exist before it can be held open.
    test::writeFile(manifestPath, "");
    const p::HANDLE held = holdManifest();
    ASSERT_NE(held, p::INVALID_HANDLE_VALUE);
    loadRoutingManifestAtStart(state);
    ASSERT_TRUE(state.manifestUnavailable);
    // The policy is set even though the manifest is out of reach, so the route has to be on disk
    // by other means before the restart.
    EXPECT_FALSE(route(4, {kApp}, cable4, running(kApp, {self})));
    EXPECT_EQ(calls(), threeRoles(self, kCable4));
    p::CloseHandle(held);

    RouteTableState restarted = restart();
    ASSERT_TRUE(restarted.table.contains(kApp));
    EXPECT_TRUE(applyCableRoutes(restarted, 4, {}, {}, cable4, running(kApp, {self})));
    EXPECT_EQ(calls(), threeRoles(self, u""));
    state.access = restarted.access;
}

// The intent goes first: when it cannot be written the policy is left alone and the route
// stays pending until a later pass can record it.
TEST_F(RouteTableTest, NoPolicyCallWithoutItsIntentOnDisk) {
    blockWrites("routing_route_intents.json");
    // True, because the manifest itself could be saved; the blocked intent shows only in the
    // missing calls and the pending mark.
    ASSERT_TRUE(route(4, {kApp}, cable4, running(kApp, {self})));
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(state.table.at(kApp).pending);
    EXPECT_NE(log().find("(applied=0)"), std::string::npos);
    unblockWrites("routing_route_intents.json");
    // The pending route is tried again with the intent file free, so the same three calls now go
    // out.
    reconcileRoutesWith(state, cable4, true, running(kApp, {self}));
    EXPECT_EQ(calls(), threeRoles(self, kCable4));
    EXPECT_FALSE(state.table.at(kApp).pending);

    // A removal by a new list records its intent the same way before the clear (a whole
    // cable's clear is on the clear journal instead).
    blockWrites("routing_route_intents.json");
    // The new list leaves the player out, which removes it. Without its intent on disk the clear
    // is put off and the entry becomes revert-pending.
    ASSERT_TRUE(route(4, {kOther}, cable4, running(kApp, {self})));
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(state.table.at(kApp).revertPending);
    unblockWrites("routing_route_intents.json");
    // The same pass that completes pending routes also completes the clear, and only then does the
    // entry leave the table.
    reconcileRoutesWith(state, cable4, true, running(kApp, {self}));
    EXPECT_EQ(calls(), threeRoles(self, u""));
    EXPECT_FALSE(state.table.contains(kApp));
}

// Fault mended: a route moved to an application that is not running, the engine ended after the
// old one was cleared and before the manifest held the new one: the next start has the new one.
TEST_F(RouteTableTest, AMovedRouteWhoseManifestSaveNeverCameKeepsTheNewRoute) {
    ASSERT_TRUE(route(4, {kApp}, cable4, running(kApp, {self})));
    calls();
    blockWrites("routing_manifest.json");
    EXPECT_FALSE(route(4, {kOther}, cable4, running(kApp, {self})));
    // Only the old application is cleared; the new one does not run, so there is nothing to set
    // for it.
    EXPECT_EQ(calls(), threeRoles(self, u""));
    unblockWrites("routing_manifest.json");

    RouteTableState restarted = restart();
    // The manifest on disk still holds just the old route, so the new one can only come from what
    // was written before the failed save.
    ASSERT_TRUE(restarted.table.contains(kOther)) << "the move is lost only with the old route";
    EXPECT_EQ(restarted.table.at(kOther).cable, 4u);
    // It has to return as a wanted route on cable 4, not as one waiting to be undone.
    EXPECT_FALSE(restarted.table.at(kOther).revertPending);
    state.access = restarted.access;
}

}  // namespace
}  // namespace kova
