// The bridge library in this process over the stand-in store client of a fresh world.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "steam_bridge/kova_steam_api.h"
#include "tests/support/sim_world.h"
#include "tests/support/steam_world.h"

namespace kova::steam::test {

constexpr std::uint32_t kAppId = KOVA_STEAM_APP_ID;
constexpr std::uint64_t kUser = kova::test::steamIndividual(1234567);
constexpr std::uint64_t kOtherUser = kova::test::steamIndividual(7654321);

// The client's knobs: a signed-in user with the cloud on and room for 500000 bytes, plus `extra`
// members (JSON text starting with ",").
inline std::string clientState(const std::string& extra = {}) {
    return "{\"appId\":" + std::to_string(kAppId) + ",\"steamId\":" + std::to_string(kUser) +
           ",\"loggedOn\":true,\"buildId\":42,\"quota\":[1000000,500000]" + extra + "}";
}

class BridgeTest : public kova::test::SimWorldTest {
protected:
    kova::test::SteamWorld steam{world};
    KovaSteamApi api{};

    void SetUp() override {
        ASSERT_EQ(KovaSteam_GetApi(1, 104, &api), 0);
        steam.setRunning(true);
        steam.setState(clientState());
    }
    void TearDown() override { api.shutdown(); }

    void start(const std::string& extra = {}) {
        steam.setState(clientState(extra));
        ASSERT_EQ(api.init(), 0);
    }
    SteamSessionStatus session(std::int32_t& result) {
        SteamSessionStatus status;
        std::memset(&status, 0xCC, sizeof status);
        status.size = sizeof status;
        result = api.getSessionStatus(&status);
        return status;
    }
    SteamCloudStatus cloud(std::int32_t& result) {
        SteamCloudStatus status;
        std::memset(&status, 0xCC, sizeof status);
        status.size = sizeof status;
        result = api.getCloudStatus(&status);
        return status;
    }
};

// True when every byte from `from` on is zero.
inline bool zeroFrom(const void* record, std::size_t from, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(record);
    for (std::size_t i = from; i < size; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

}  // namespace kova::steam::test
