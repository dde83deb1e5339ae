// Which context a detection gives, which session records are believed, and the environment's
// application ids.
#include "app/store/runtime_rules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace kova::steam {
namespace {

// The rules are tested as plain functions over records built in the test, with no client, registry
// or real environment. Environment ids are parsed first and folded into a detection, a detection
// and the session's availability give a context, and a session record is accepted or refused on
// its own. The expected results lean to caution: evidence that is missing or contradictory gives
// unresolved, with both updater and cloud off. This id stands for the own application, and adding
// 1 to it makes a foreign one.
constexpr std::uint32_t kRulesAppId = 3190040;

TEST(RuntimeRules, TheContextIsTwelveBytesWithItsReservedByteZero) {
    const RuntimeContext context(RuntimeKind::steam, true, true, false, true);
    EXPECT_EQ(sizeof context, 12u);
    unsigned char bytes[12];
    // Reading the raw bytes fixes the offsets themselves, which checks on named fields would not.
    // The four flags given to the constructor land at 4, 5, 6 and 8, with the reserved byte
    // between the last two.
    std::memcpy(bytes, &context, 12);
    EXPECT_EQ(bytes[4], 1);
    EXPECT_EQ(bytes[5], 1);
    EXPECT_EQ(bytes[6], 0);
    EXPECT_EQ(bytes[7], 0) << "reserved";
    EXPECT_EQ(bytes[8], 1) << "cloudAllowed";
}

TEST(RuntimeRules, DeriveRuntimeContext) {
    struct Case {
        const char* name;
        SteamInstallDetection detection;
        bool available;
        RuntimeKind kind;
        bool managed, steamAvailable, updater, cloud;
    };
    // The two base records differ only in their third field. The others copy an earlier record and
    // change just the fields named, so a differing result can be traced to that change.
    const SteamInstallDetection standalone{true, true, false, false, 0, false, 0};
    const SteamInstallDetection store{true, true, true, false, 0, false, 0};
    SteamInstallDetection storeRunning = store;
    storeRunning.steamRunning = true;
    storeRunning.runningAppId = kRulesAppId;
    SteamInstallDetection withEnv = standalone;
    withEnv.envAppId = kRulesAppId;
    SteamInstallDetection storeWithEnv = store;
    storeWithEnv.envAppId = kRulesAppId;
    SteamInstallDetection storeOtherEnv = store;
    // The store's copy says 3190040 and the variable 3190041, so the result is unresolved, where
    // the matching id above leaves steam_unavailable.
    storeOtherEnv.envAppId = kRulesAppId + 1;
    SteamInstallDetection noPath = store;
    noPath.exePathKnown = false;
    SteamInstallDetection vague = standalone;
    vague.registryDefinite = false;
    SteamInstallDetection contradicted = store;
    contradicted.inconsistent = true;
    SteamInstallDetection otherRunning = storeRunning;
    otherRunning.runningAppId = kRulesAppId + 1;
    // Managed stays true in the unresolved rows built from the store record. The updater is
    // allowed only in the plain standalone row, and the cloud only in the row with a matching
    // session.
    const Case cases[] = {
        {"standalone", standalone, false, RuntimeKind::standalone, false, false, true, false},
        {"standalone but Steam reachable", standalone, true, RuntimeKind::unresolved, false, false, false, false},
        {"started by Steam outside its library", withEnv, false, RuntimeKind::unresolved, false, false, false, false},
        {"store before a session", store, false, RuntimeKind::steam_unavailable, true, false, false, false},
        {"store with a session", storeRunning, true, RuntimeKind::steam, true, true, false, true},
        {"store started by Steam", storeWithEnv, false, RuntimeKind::steam_unavailable, true, false, false, false},
        {"store started for another application", storeOtherEnv, false, RuntimeKind::unresolved, true, false, false,
         false},
        {"no own path", noPath, false, RuntimeKind::unresolved, true, false, false, false},
        {"an unclear registry", vague, false, RuntimeKind::unresolved, false, false, false, false},
        {"inconsistent evidence", contradicted, false, RuntimeKind::unresolved, true, false, false, false},
        {"a session of another application", otherRunning, true, RuntimeKind::unresolved, true, false, false, false},
    };
    for (const Case& c : cases) {
        const RuntimeContext context = deriveRuntimeContext(c.detection, c.available, kRulesAppId);
        EXPECT_EQ(context.kind, c.kind) << c.name;
        EXPECT_EQ(context.steamManaged, c.managed) << c.name;
        EXPECT_EQ(context.steamAvailable, c.steamAvailable) << c.name;
        EXPECT_EQ(context.updaterAllowed, c.updater) << c.name;
        EXPECT_EQ(context.cloudAllowed, c.cloud) << c.name;
        EXPECT_EQ(context.reserved, 0) << c.name;
    }
}

TEST(RuntimeRules, AcceptSessionStatus) {
    auto good = [] {
        SteamSessionStatus status{};
        status.size = 160;
        status.appId = kRulesAppId;
        status.initialised = 1;
        status.loggedOn = 1;
        // Seven letters are copied without a terminator; the zeros from the empty initialiser end
        // the text.
        std::memcpy(status.branch, "public", 7);
        return status;
    };
    struct Case {
        const char* name;
        std::int32_t result;
        // A plain function pointer, so the row lambdas cannot capture anything.
        void (*change)(SteamSessionStatus&);
        bool accepted;
    };
    // The flags must be 0 or 1, and 0 is a valid answer. Byte 127 of the branch must be zero even
    // when the text ends sooner, as "public" does here.
    const Case cases[] = {
        {"a good record", 0, [](SteamSessionStatus&) {}, true},
        {"not initialised is still a record", 0, [](SteamSessionStatus& s) { s.initialised = 0; }, true},
        {"a failed call", 1, [](SteamSessionStatus&) {}, false},
        {"size 159", 0, [](SteamSessionStatus& s) { s.size = 159; }, false},
        {"another application", 0, [](SteamSessionStatus& s) { s.appId = kRulesAppId + 1; }, false},
        {"initialised 2", 0, [](SteamSessionStatus& s) { s.initialised = 2; }, false},
        {"signed in 2", 0, [](SteamSessionStatus& s) { s.loggedOn = 2; }, false},
        {"an unterminated branch", 0, [](SteamSessionStatus& s) { s.branch[127] = 'x'; }, false},
    };
    for (const Case& c : cases) {
        SteamSessionStatus status = good();
        c.change(status);
        EXPECT_EQ(acceptSessionStatus(c.result, status, kRulesAppId), c.accepted) << c.name;
    }
}

TEST(RuntimeRules, EnvironmentApplicationIds) {
    struct Case {
        std::u16string text;
        EnvAppId kind;
        std::uint32_t value;
    };
    // Valid ids run from 1 to 4294967295. In 32 bits 4294967296 would wrap to 0 and 4294967297 to
    // 1, so overflow has to be noticed and not stored. Leading zeros are allowed: 62 of them and a
    // 7 give 7, while 63 zeros are still zero and refused.
    const Case cases[] = {
        {u"", EnvAppId::absent, 0},
        {u"3190040", EnvAppId::value, kRulesAppId},
        {u"1", EnvAppId::value, 1},
        {u"4294967295", EnvAppId::value, 4294967295u},
        {u"0", EnvAppId::invalid, 0},
        {u"4294967296", EnvAppId::invalid, 0},
        {u"4294967297", EnvAppId::invalid, 0},
        {u"42949672950", EnvAppId::invalid, 0},
        {u"31a", EnvAppId::invalid, 0},
        {u" 31", EnvAppId::invalid, 0},
        {u"-31", EnvAppId::invalid, 0},
        {std::u16string(63, u'0') , EnvAppId::invalid, 0},
        {std::u16string(62, u'0') + u"7", EnvAppId::value, 7},
        {std::u16string(64, u'1'), EnvAppId::invalid, 0},
    };
    for (const Case& c : cases) {
        // Starting from 99 proves that the function writes the value itself, setting it to 0 for
        // absent and invalid text too.
        std::uint32_t value = 99;
        EXPECT_EQ(parseEnvAppId(c.text, value), c.kind) << std::string(c.text.begin(), c.text.end());
        EXPECT_EQ(value, c.value);
    }
}

TEST(RuntimeRules, TwoVariablesMustAgree) {
    struct Case {
        std::u16string appId, gameId;
        bool inconsistent;
        std::uint32_t envAppId;
    };
    // When two valid ids differ, the first one stays and the detection is marked inconsistent. An
    // unreadable first variable leaves the same mark, but the second may still supply the id.
    const Case cases[] = {
        {u"", u"", false, 0},
        {u"3190040", u"", false, kRulesAppId},
        {u"", u"3190040", false, kRulesAppId},
        {u"3190040", u"3190040", false, kRulesAppId},
        {u"3190040", u"3190041", true, kRulesAppId},
        {u"x", u"3190040", true, kRulesAppId},
        {u"0", u"", true, 0},
    };
    for (const Case& c : cases) {
        SteamInstallDetection detection;
        // Both calls work on one detection, and the order matters because the first id taken is
        // the one kept.
        takeEnvAppId(detection, c.appId);
        takeEnvAppId(detection, c.gameId);
        EXPECT_EQ(detection.inconsistent, c.inconsistent) << std::string(c.appId.begin(), c.appId.end());
        EXPECT_EQ(detection.envAppId, c.envAppId);
    }
}

}  // namespace
}  // namespace kova::steam
