/*
 * Drives the bridge's cloud status, read and write entries through the function table against a
 * simulated store client and checks the exact result numbers. Each test shapes the client with a
 * JSON fragment that starts with a comma and is added to the client's state, then starts the
 * bridge and calls an entry. The table-driven tests shut the bridge down after each case, because
 * a bridge that is still initialised answers a further init at once and keeps its old session.
 * Besides results, the tests check what a refused call leaves in records, buffers and the stored
 * file.
 */
#include <sys/stat.h>
#include <filesystem>
#include <utime.h>

#include <string>
#include <vector>

#include "steam_bridge/tests/bridge_fixture.h"

namespace kova::steam::test {
namespace {

using kova::test::steamIdOf;
using CloudTest = BridgeTest;

// Both a missing interface and an invalid account must end as result 1. An invalid id becomes
// steamId 0 in the bridge, which stops the status before any cloud field is filled.
TEST_F(CloudTest, StatusWithoutStorageOrAValidAccountIsUnavailable) {
    struct Case {
        const char* name;
        std::string extra;
    };
    // The arguments of steamIdOf are universe, account type, instance and account number, so (1,
    // 7, 1, 5) is a clan, type 7, with instance 1.
    const Case cases[] = {
        {"no storage interface", ",\"nullInterfaces\":[\"STEAMREMOTESTORAGE_INTERFACE_VERSION016\"]"},
        {"account 0", ",\"steamId\":0"},
        {"individual with instance 0", ",\"steamId\":" + std::to_string(steamIdOf(1, 1, 0, 5))},
        {"clan with instance 1", ",\"steamId\":" + std::to_string(steamIdOf(1, 7, 1, 5))},
        {"game server with account 0", ",\"steamId\":" + std::to_string(steamIdOf(1, 3, 0, 0))},
        {"universe 5", ",\"steamId\":" + std::to_string(steamIdOf(5, 1, 1, 5))},
        {"account type 11", ",\"steamId\":" + std::to_string(steamIdOf(1, 11, 1, 5))},
        {"no user interface", ",\"nullInterfaces\":[\"SteamUser023\"]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.extra);
        std::int32_t result = -1;
        const SteamCloudStatus status = cloud(result);
        EXPECT_EQ(result, 1);
        EXPECT_EQ(status.size, 56u);
        // Bytes 4 to 55 are everything after size, so no field may keep a value from before the
        // failure.
        EXPECT_TRUE(zeroFrom(&status, 4, sizeof status));
        api.shutdown();
    }
    // The last case has shut the bridge down, so this call meets it uninitialised.
    std::int32_t result = -1;
    cloud(result);
    EXPECT_EQ(result, 1) << "not initialised";
}

// Counterparts of the refused ids: a clan with instance 0, a game server with instance 9, and an
// individual with instance 1 in universe 4.
TEST_F(CloudTest, ValidAccountsOfEachKind) {
    for (const std::uint64_t id : {steamIdOf(1, 7, 0, 5), steamIdOf(2, 3, 9, 5), steamIdOf(4, 1, 1, 5)}) {
        start(",\"steamId\":" + std::to_string(id));
        std::int32_t result = -1;
        EXPECT_EQ(cloud(result).steamId, id);
        EXPECT_EQ(result, 0);
        api.shutdown();
    }
}

TEST_F(CloudTest, StatusFields) {
    // Cloud switched off for the application does not fail the status; it only shows in
    // appEnabled. Reads and writes are what refuse it.
    start(",\"cloudApp\":false");
    std::int32_t result = -1;
    SteamCloudStatus status = cloud(result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(status.accountEnabled, 1u);
    EXPECT_EQ(status.appEnabled, 0u);
    EXPECT_EQ(status.quotaTotal, 1000000u);
    EXPECT_EQ(status.quotaAvailable, 500000u);
    EXPECT_EQ(status.fileExists, 0u);
    EXPECT_EQ(status.fileSize, 0);
    EXPECT_EQ(status.fileTimestamp, 0);

    steam.setCloudFile(kUser, "{\"volume\":3}");
    const std::string path = world.root() + "/steam/cloud/" + std::to_string(kUser) + "/kova-settings.json";
    // Fixes the file's modification time, so the reported timestamp can be compared with an exact
    // number.
    struct utimbuf times {1700000000, 1700000000};
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
    // Changes the client's state while the bridge stays initialised. Without a quota answer both
    // quota fields keep the zeros from the initial clearing.
    steam.setState(clientState(",\"quota\":null"));
    status = cloud(result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(status.quotaTotal, 0u);
    EXPECT_EQ(status.quotaAvailable, 0u);
    EXPECT_EQ(status.fileExists, 1u);
    EXPECT_EQ(status.fileSize, 12);
    EXPECT_EQ(status.fileTimestamp, 1700000000);

    steam.setState(clientState(",\"fileSize\":-5"));
    EXPECT_EQ(cloud(result).fileSize, -5) << "widened with its sign";
}

TEST_F(CloudTest, Reads) {
    const std::string file2000(2000, 'x');
    struct Case {
        const char* name;
        std::string extra;
        std::string file;  // empty: none
        std::uint64_t steamId;
        std::uint32_t capacity;
        // Whether the call gets a real pointer or null for the buffer and for the count.
        bool buffer, count;
        std::int32_t result;
    };
    // The cases follow the bridge's order of checks: pointers and capacity, then account and cloud
    // switches, then file existence, size range and finally capacity against size. So 2000 bytes
    // into 1000 gives 5, while a reported size of 8388609 gives 2 even with the largest capacity
    // allowed.
    const Case cases[] = {
        {"capacity over 8 MiB", "", "{}", kUser, 8388609, true, true, 2},
        {"a buffer too small", "", file2000, kUser, 1000, true, true, 5},
        {"a 1-byte file", "", "x", kUser, 1000, true, true, 2},
        {"no file", "", "", kUser, 1000, true, true, 4},
        {"another account", "", "{}", kOtherUser, 1000, true, true, 1},
        {"no count", "", "{}", kUser, 1000, true, false, 2},
        {"no buffer", "", "{}", kUser, 1000, false, true, 2},
        {"account 0", "", "{}", 0, 1000, true, true, 1},
        {"cloud off for the account", ",\"cloudAccount\":false", "{}", kUser, 1000, true, true, 1},
        {"cloud off for the application", ",\"cloudApp\":false", "{}", kUser, 1000, true, true, 1},
        {"a size over 8 MiB", ",\"fileSize\":8388609", "{}", kUser, 8388608, true, true, 2},
        {"a negative size", ",\"fileSize\":-1", "{}", kUser, 1000, true, true, 2},
    };
    std::vector<std::uint8_t> buffer(8388609);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case stored, so that "no file" really has none.
        std::filesystem::remove_all(world.root() + "/steam/cloud");
        if (!c.file.empty()) steam.setCloudFile(kUser, c.file);
        start(c.extra);
        // Starts non-zero to show that every refusal resets the count.
        std::uint32_t count = 77;
        EXPECT_EQ(api.readCloudSettings(c.steamId, c.buffer ? buffer.data() : nullptr, c.capacity,
                                        c.count ? &count : nullptr),
                  c.result);
        if (c.count) {
            EXPECT_EQ(count, 0u);
        }
        api.shutdown();
    }
}

TEST_F(CloudTest, AReadDeliversTheFile) {
    steam.setCloudFile(kUser, "{\"gain\":0.5}");
    start();
    std::vector<std::uint8_t> buffer(64, 0xCC);
    std::uint32_t count = 0;
    ASSERT_EQ(api.readCloudSettings(kUser, buffer.data(), 64, &count), 0);
    // The text is 12 bytes long, well below the capacity of 64.
    EXPECT_EQ(count, 12u);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 12), "{\"gain\":0.5}");
}

TEST_F(CloudTest, AShortReadOrAnAccountChangeLeavesNothingBehind) {
    // The read's status asks for the account once; the second question comes after FileRead.
    const std::string switched =
        ",\"switchAfterCalls\":1,\"switchedSteamId\":" + std::to_string(kOtherUser);
    for (const std::string& extra : {std::string(",\"shortRead\":true"), switched}) {
        SCOPED_TRACE(extra);
        steam.setCloudFile(kUser, "{\"gain\":0.5}");
        start(extra);
        // The 0xCC fill shows that all 64 bytes are cleared, not just the 12 the file could have
        // covered.
        std::vector<std::uint8_t> buffer(64, 0xCC);
        std::uint32_t count = 5;
        EXPECT_EQ(api.readCloudSettings(kUser, buffer.data(), 64, &count), 1);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(buffer, std::vector<std::uint8_t>(64, 0));
        api.shutdown();
    }
}

TEST_F(CloudTest, Writes) {
    struct Case {
        const char* name;
        std::string extra;
        std::string existing;  // empty: none
        std::uint64_t steamId;
        std::uint32_t length;
        std::int32_t result;
    };
    // Room is the available quota plus the current file's size, since a write replaces that file.
    // With 10 available and 5 stored, 15 bytes fit and 16 give 7. A reported size of -5 counts as
    // 0, so room is 10 and 11 bytes fail. The 8 MiB case raises the quota because the default
    // 500000 available would be too little.
    const Case cases[] = {
        {"1 byte", "", "", kUser, 1, 2},
        {"8 MiB + 1", ",\"quota\":[100000000,100000000]", "", kUser, 8388609, 2},
        {"8 MiB", ",\"quota\":[100000000,100000000]", "", kUser, 8388608, 0},
        {"account 0", "", "", 0, 10, 1},
        {"another account", "", "", kOtherUser, 10, 1},
        {"cloud off", ",\"cloudApp\":false", "", kUser, 10, 1},
        {"over the quota and the current file", ",\"quota\":[100,10]", std::string(5, 'a'), kUser, 16, 7},
        {"exactly the quota and the current file", ",\"quota\":[100,10]", std::string(5, 'a'), kUser, 15, 0},
        {"a negative current size counts as 0", ",\"quota\":[100,10],\"fileSize\":-5", std::string(5, 'a'), kUser, 11,
         7},
        {"no quota: only the current file's room", ",\"quota\":null", std::string(20, 'a'), kUser, 20, 0},
        {"the client refuses the write", ",\"fileWrite\":false", "", kUser, 10, 7},
    };
    // As long as the largest length passed, 8 MiB + 1.
    const std::vector<std::uint8_t> data(8388609, 'z');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(world.root() + "/steam/cloud");
        if (!c.existing.empty()) steam.setCloudFile(kUser, c.existing);
        start(c.extra);
        EXPECT_EQ(api.writeCloudSettings(c.steamId, data.data(), c.length), c.result);
        // A successful write replaces the whole file; a refused one must leave the earlier content
        // as it was.
        const std::string stored = steam.cloudFile(kUser);
        if (c.result == 0)
            EXPECT_EQ(stored, std::string(c.length, 'z'));
        else
            EXPECT_EQ(stored, c.existing);
        api.shutdown();
    }
    // Null data is refused with 2 even though the bridge is running and the length is valid.
    start();
    EXPECT_EQ(api.writeCloudSettings(kUser, nullptr, 10), 2);
}

}  // namespace
}  // namespace kova::steam::test
