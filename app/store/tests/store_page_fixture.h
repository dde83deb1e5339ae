// The store page functions' test world: a store installation, the stand-in store client
// signed in to one account, and the page functions called through the headless invoker.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "app/store/cloud/cloud_settings.h"
#include "app/store/page/steam_bridge_functions.h"
#include "app/store/steamworks_runtime.h"
#include "app/store/store_clock.h"
#include "kova/build_settings.h"
#include "kova/json/json_format.h"
#include "kova/platform/processes/process_info.h"
#include "kova/platform/registry/registry.h"
#include "tests/support/build_paths.h"
#include "tests/support/steam_world.h"
#include "tests/support/store_install.h"

namespace kova::steam::page_test {

namespace fs = std::filesystem;
namespace r = kova::platform::registry_host;

// Gives the store page tests a common fixture, the shared account and document, and helpers that
// call a page function and return its answer as JSON text. SetUp goes from installation to module
// path, client session, detection and initialise, and registers the page functions last, because
// which ones are registered depends on the runtime's context. The runtime, module path, clocks and
// recheck hook live outside the fixture, so TearDown resets them for the next test.
inline const std::u16string kStoreExe = u"C:\\Program Files (x86)\\Steam\\steamapps\\common\\KOVA\\KOVA.exe";
// The accented letter takes two bytes in UTF-8, so byte counts and character counts differ and a
// wrong conversion shows up in a comparison.
inline const std::string kDocumentUtf8 = "{\"schema\":\"com.kova.settings\",\"version\":2,\"name\":\"Caf\xC3\xA9\"}";
inline const juce::String kDocument = juce::String::fromUTF8(kDocumentUtf8.c_str());
inline constexpr std::uint64_t kAccount = test::steamIndividual(7);
// The page passes the account as decimal text; the tests expect a number in its place to be
// refused.
inline const std::string kAccountText = std::to_string(kAccount);
inline const std::u16string kRunKey = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline const std::u16string kSteamKey = u"Software\\Valve\\Steam";

inline juce::Array<juce::var> args(std::initializer_list<juce::var> values) {
    juce::Array<juce::var> list;
    for (const juce::var& v : values) list.add(v);
    return list;
}

class StorePage : public test::SimWorldTest {
protected:
    test::StoreInstall install{world};
    test::SteamWorld steam{world};
    kova::ui::BrowserOptions options;

    void SetUp() override {
        ::unsetenv("SteamAppId");
        ::unsetenv("SteamGameId");
        ASSERT_TRUE(install.installAll(test::simTool("exit_with")));
        install.installManifest(kova::build::steamAppId);
        platform::overrideModuleFileName(kStoreExe.c_str());
        steam.setRunning(true);
        setClient("");
        SteamworksRuntime::instance().redetectForTesting();
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
        // runtime without a session.
        ASSERT_EQ(SteamworksRuntime::instance().initialise(), 1);
        options = addSteamBridgeFunctions({});
    }
    void TearDown() override {
        // Hooks go before the shutdown: the clock functions set by tests capture locals by
        // reference, and those are gone once the test body has returned.
        setBeforeAccountRecheckForTests({});
        setStoreClocksForTests({}, {});
        SteamworksRuntime::instance().shutdown();
        platform::overrideModuleFileName(nullptr);
        SteamworksRuntime::instance().redetectForTesting();
    }
    // The client's knobs: this session plus `more` (members with a leading comma).
    void setClient(const std::string& more) {
        // The quota pair is total, then available bytes. The knobs come after it, so a test that
        // passes its own quota repeats the member and counts on the later one being used.
        steam.setState("{\"appId\":" + std::to_string(kova::build::steamAppId) + ",\"steamId\":" + kAccountText +
                       ",\"quota\":[20000000,10000000]" + more + "}");
    }
    // The answers are counted as soon as invoke returns, so the function must answer exactly once
    // and before it returns. Without an answer the result is an empty string, after the failed
    // expectation.
    std::string call(const char* name, const juce::Array<juce::var>& arguments = {}) {
        std::vector<std::string> answers;
        EXPECT_TRUE(options.invoke(name, arguments, [&answers](juce::var v) {
            answers.push_back(kova::json::toString(v).toStdString());
        })) << name;
        EXPECT_EQ(answers.size(), 1u) << name;
        return answers.empty() ? std::string() : answers[0];
    }
    static std::string readWord(const char* word) { return std::string(R"({"ok":true,"data":{"result":")") + word + "\"}}"; }
    // Gives nullopt when the key or the value is absent, which a test can tell from a value that
    // is present but empty.
    std::optional<std::u16string> runValue() {
        platform::HKEY key = nullptr;
        if (platform::RegOpenKeyExW(platform::HKEY_CURRENT_USER, kRunKey.c_str(), 0, platform::KEY_QUERY_VALUE, &key) != 0)
            return std::nullopt;
        platform::DWORD type = 0, size = 0;
        std::optional<std::u16string> text;
        if (platform::RegQueryValueExW(key, u"KOVA", nullptr, &type, nullptr, &size) == 0) {
            // The size is in bytes and a UTF-16 unit takes two: a stored "left" with its
            // terminator is 10 bytes, so 5 units, and the loop below trims it to 4.
            std::u16string buffer(size / 2, u'\0');
            platform::RegQueryValueExW(key, u"KOVA", nullptr, &type, reinterpret_cast<platform::BYTE*>(buffer.data()), &size);
            while (!buffer.empty() && buffer.back() == u'\0') buffer.pop_back();
            text = buffer;
        }
        platform::RegCloseKey(key);
        return text;
    }
};

}  // namespace kova::steam::page_test
