/*
 * Drives the session status, init, shutdown and callback entries through the function table that
 * the fixture fetches, and checks what a caller gets back. The tests shape the simulated client
 * with JSON members, call an entry, then compare its result code, the bytes of the record or the
 * client's call log. SetUp leaves the library uninitialised, so a test that needs a session calls
 * start() or api.init() first. Records are prefilled with 0xCC, which makes a byte the library did
 * not write visible.
 */
#include <string>

#include "steam_bridge/tests/bridge_fixture.h"

namespace kova::steam::test {
namespace {

using SessionTest = BridgeTest;

TEST_F(SessionTest, BeforeInitOnlySizeAndAppIdAreFilled) {
    std::int32_t result = -1;
    const SteamSessionStatus status = session(result);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(status.size, 160u);
    EXPECT_EQ(status.appId, kAppId);
    // The first 8 bytes are the size and the app ID. The rest held 0xCC before the call, so zeros
    // here show that the library cleared them.
    EXPECT_TRUE(zeroFrom(&status, 8, sizeof status));
}

TEST_F(SessionTest, AWrongSizeOrNoRecordIsRefusedUntouched) {
    start();
    // 159 and 161 lie one either side of the accepted 160, so a larger record is refused just like
    // a smaller one.
    for (const std::uint32_t size : {0u, 159u, 161u}) {
        SteamSessionStatus status;
        std::memset(&status, 0xCC, sizeof status);
        status.size = size;
        EXPECT_EQ(api.getSessionStatus(&status), 2) << size;
        EXPECT_EQ(status.size, size);
        const auto* bytes = reinterpret_cast<const unsigned char*>(&status);
        // Starts at 4 because the first four bytes hold the size the test itself wrote.
        for (std::size_t i = 4; i < sizeof status; ++i) ASSERT_EQ(bytes[i], 0xCC) << i;
    }
    EXPECT_EQ(api.getSessionStatus(nullptr), 2);
}

TEST_F(SessionTest, RunningSessions) {
    const std::string long127(127, 'b'), long128(128, 'c');
    struct Case {
        const char* name;
        std::string extra;
        std::int32_t result;
        std::uint32_t loggedOn, buildId;
        std::uint64_t steamId;
        std::string branch;
    };
    // The extra members follow the defaults in the JSON text, so a repeated key such as loggedOn
    // counts with its last value. A missing interface still gives result 0 and clears just the
    // fields that depend on it. The name of 128 characters comes back as 127, which leaves room
    // for the terminating zero.
    const Case cases[] = {
        {"no beta branch", "", 0, 1, 42, kUser, "public"},
        {"a beta branch", ",\"betaName\":\"beta\"", 0, 1, 42, kUser, "beta"},
        {"127 characters", ",\"betaName\":\"" + long127 + "\"", 0, 1, 42, kUser, long127},
        {"128 characters are cut", ",\"betaName\":\"" + long128 + "\"", 0, 1, 42, kUser, long128.substr(0, 127)},
        {"no apps interface", ",\"nullInterfaces\":[\"STEAMAPPS_INTERFACE_VERSION009\"]", 0, 1, 0, kUser, ""},
        {"no user interface", ",\"nullInterfaces\":[\"SteamUser023\"]", 0, 0, 42, 0, "public"},
        {"signed out", ",\"loggedOn\":false", 0, 0, 42, kUser, "public"},
        {"an invalid account", ",\"steamId\":" + std::to_string(kova::test::steamIdOf(1, 1, 0, 5)), 0, 1, 42, 0,
         "public"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.extra);
        std::int32_t result = -1;
        const SteamSessionStatus status = session(result);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(status.size, 160u);
        EXPECT_EQ(status.appId, kAppId);
        EXPECT_EQ(status.initialised, 1u);
        EXPECT_EQ(status.loggedOn, c.loggedOn);
        EXPECT_EQ(status.buildId, c.buildId);
        EXPECT_EQ(status.reserved, 0u);
        EXPECT_EQ(status.steamId, c.steamId);
        EXPECT_EQ(std::string(status.branch), c.branch);
        // Covers the terminator and the unused tail: for "beta" bytes 4 onwards must be zero, or
        // the 0xCC prefill would show through.
        EXPECT_TRUE(zeroFrom(status.branch, c.branch.size(), sizeof status.branch));
        // Without this stop the next start() would find the library already initialised.
        api.shutdown();
    }
}

TEST_F(SessionTest, AnotherApplicationAfterInitIsUnavailable) {
    start();
    // init() succeeded with the matching ID; now the client reports another one. The status entry
    // must notice this by itself, and still returns the bridge's own app ID.
    steam.setState(clientState(",\"appId\":" + std::to_string(kAppId + 1)));
    std::int32_t result = -1;
    const SteamSessionStatus status = session(result);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(status.appId, kAppId);
    EXPECT_TRUE(zeroFrom(&status, 8, sizeof status));
}

using InitTest = BridgeTest;

TEST_F(InitTest, TwiceStartsTheApiOnceWithTheInterfaceListAndShutdownTwiceStopsItOnce) {
    EXPECT_EQ(api.init(), 0);
    EXPECT_EQ(api.init(), 0);
    const auto lines = steam.log();
    // An assertion that ends the test, since reading lines[0] needs a log that is not empty.
    ASSERT_EQ(steam.logCount("init "), 1);
    EXPECT_EQ(lines[0].rfind("init SteamUtils011,", 0), 0u) << lines[0];
    api.shutdown();
    api.shutdown();
    EXPECT_EQ(steam.logCount("shutdown"), 1);
    // Started again after a stop.
    EXPECT_EQ(api.init(), 0);
    EXPECT_EQ(steam.logCount("init "), 2);
}

// Result 1 means the API never started, so there is nothing to stop. Result 2 comes after a
// successful start, when the application cannot be confirmed, and then init() itself has to shut
// the API down once.
TEST_F(InitTest, Failures) {
    struct Case {
        const char* name;
        bool running;
        std::string extra;
        std::int32_t result;
        int shutdowns;
    };
    const Case cases[] = {
        {"no client process", false, "", 1, 0},
        {"the start fails", true, ",\"initResult\":1", 1, 0},
        {"the interface list is refused", true, ",\"refuseVersions\":true", 1, 0},
        {"another application", true, ",\"appId\":" + std::to_string(kAppId + 1), 2, 1},
        {"no utilities interface", true, ",\"nullInterfaces\":[\"SteamUtils011\"]", 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The log is emptied so that the shutdown counts belong to this case alone.
        steam.clearLog();
        steam.setRunning(c.running);
        steam.setState(clientState(c.extra));
        EXPECT_EQ(api.init(), c.result);
        EXPECT_EQ(steam.logCount("shutdown"), c.shutdowns);
        // Nothing stays initialised.
        std::int32_t result = -1;
        session(result);
        EXPECT_EQ(result, 1);
        // A shutdown after a failed init must not stop the API a second time, so the count stays
        // as it was.
        api.shutdown();
        EXPECT_EQ(steam.logCount("shutdown"), c.shutdowns);
    }
}

TEST_F(InitTest, EntriesBeforeInitAnswerUnavailableOrDoNothing) {
    std::int32_t result = -1;
    const SteamCloudStatus status = cloud(result);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(status.size, 56u);
    std::uint8_t buffer[16] = {};
    // The 9 shows that the refused read sets the count to 0 and does not just leave it alone.
    std::uint32_t count = 9;
    EXPECT_EQ(api.readCloudSettings(kUser, buffer, sizeof buffer, &count), 1);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(api.writeCloudSettings(kUser, buffer, sizeof buffer), 1);
    api.runCallbacks();
    api.shutdown();
    // An empty log means that none of these calls got through to the client, the pump and the
    // shutdown included.
    EXPECT_TRUE(steam.log().empty());
}

TEST_F(InitTest, ThePumpRunsOnlyWhileInitialised) {
    api.runCallbacks();
    start();
    api.runCallbacks();
    api.runCallbacks();
    api.shutdown();
    api.runCallbacks();
    // Four pumps were called, but the one before start() and the one after shutdown() must not
    // reach the SDK.
    EXPECT_EQ(steam.logCount("callbacks"), 2);
}

TEST_F(InitTest, AThrowingSdkCallIsInternalErrorOrSwallowed) {
    struct Case {
        const char* call;
        std::int32_t (*entry)(KovaSteamApi&);
    };
    // Static, because the lambdas below become plain function pointers and so cannot capture local
    // variables.
    static std::uint8_t buffer[64];
    static std::uint32_t count;
    const Case cases[] = {
        {"SteamInternal_SteamAPI_Init", [](KovaSteamApi& a) { a.shutdown(); return a.init(); }},
        {"GetAppID", [](KovaSteamApi& a) {
             SteamSessionStatus s{};
             s.size = sizeof s;
             return a.getSessionStatus(&s);
         }},
        {"GetQuota", [](KovaSteamApi& a) {
             SteamCloudStatus s{};
             s.size = sizeof s;
             return a.getCloudStatus(&s);
         }},
        {"FileRead", [](KovaSteamApi& a) { return a.readCloudSettings(kUser, buffer, sizeof buffer, &count); }},
        {"FileWrite", [](KovaSteamApi& a) { return a.writeCloudSettings(kUser, buffer, sizeof buffer); }},
    };
    steam.setCloudFile(kUser, "{\"a\":1}");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // Starts with no throw set, so that the exception hits the entry under test and not the
        // init before it. The init case shuts down first, as a repeated init would return 0
        // without calling the SDK.
        start();
        steam.setState(clientState(std::string(",\"throw\":\"") + c.call + "\""));
        EXPECT_EQ(c.entry(api), 6);
        // The throw is taken away before the stop, so the next case begins from a normal shutdown.
        steam.setState(clientState());
        api.shutdown();
    }
    // These two entries have no result to check here: an exception that escaped them would fail
    // the test.
    start(",\"throw\":\"SteamAPI_RunCallbacks\"");
    api.runCallbacks();
    steam.setState(clientState(",\"throw\":\"SteamAPI_Shutdown\""));
    api.shutdown();
    // The library counts itself stopped even though the SDK's stop threw.
    steam.setState(clientState());
    std::int32_t result = -1;
    session(result);
    EXPECT_EQ(result, 1);
}

}  // namespace
}  // namespace kova::steam::test
