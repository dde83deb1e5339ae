// The natives the application answers itself: start with Windows and its first-run default,
// version and edition, OS build, runtime context, language, global hotkeys, the mic-kill latch.
#include "app/bridge/natives/application_natives.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/shell/hotkeys/hotkey_manager.h"
#include "app/store/steamworks_runtime.h"
#include "kova/json/json_format.h"
#include "kova/platform/files/file_identity.h"
#include "kova/platform/registry/registry.h"
#include "kova/platform/windows/windowing.h"
#include "tests/support/sim_world.h"

namespace {

using kova::bridge::AutostartState;
using kova::steam::RuntimeKind;
using kova::steam::SteamworksRuntime;
namespace p = kova::platform;
namespace host = kova::platform::registry_host;

// Both the bridge functions and runValue() work on this key under the current user, and the tests
// seed the value named KOVA in it.
constexpr const char16_t* kRun = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// Kept without quotes, because the expected registry text adds them itself. The bridge functions
// take the path as an argument, so a test can use an installed path that the test program does not
// run from.
const std::u16string kExe = u"C:\\Program Files\\KOVA\\KOVA.exe";

// Runs a native and returns its answer as JSON text. The callback writes to a local vector, so the
// native has to answer before it returns. Exactly one answer is expected: none or two fail the
// test, and none gives an empty string instead of reading past the end.
std::string call(const kova::ui::NativeFunction& function, const juce::Array<juce::var>& args = {}) {
    std::vector<std::string> answers;
    function(args, [&answers](juce::var v) { answers.push_back(kova::json::toString(v).toStdString()); });
    EXPECT_EQ(answers.size(), 1u);
    return answers.empty() ? std::string() : answers[0];
}

// Each test starts with an empty Run key in the simulated registry. SetUp makes it because
// setAutostartValue does not create a missing key, so without it every enabling step would fail.
class ApplicationNativesTest : public kova::test::SimWorldTest {
protected:
    void SetUp() override { ASSERT_TRUE(host::createKey(host::View::User, kRun)); }
    // The runtime context and the JUCE logger belong to the process, not to the fixture. A context
    // left set would change the next test's answers, and a logger left set would point at a
    // CapturedLog that ended with its test body.
    void TearDown() override {
        SteamworksRuntime::instance().setContextForTests({});
        juce::Logger::setCurrentLogger(nullptr);
    }

    // Reads the value through the registry API instead of through the bridge, so the write tests
    // do not lean on the reader they sit beside. A missing key and a missing value both come back
    // as nullopt.
    static std::optional<std::u16string> runValue() {
        p::HKEY key = nullptr;
        if (p::RegOpenKeyExW(p::HKEY_CURRENT_USER, kRun, 0, p::KEY_QUERY_VALUE, &key) != p::ERROR_SUCCESS) return {};
        // Zero filled, so the text still ends in a null character if the stored data does not
        // carry one.
        p::WCHAR text[512] = {};
        // The API counts bytes, not characters, and writes the stored size back here.
        p::DWORD bytes = sizeof text;
        const auto status = p::RegQueryValueExW(key, u"KOVA", nullptr, nullptr, reinterpret_cast<p::BYTE*>(text), &bytes);
        // Closed before the status is looked at, so the failing path releases the key too.
        p::RegCloseKey(key);
        if (status != p::ERROR_SUCCESS) return std::nullopt;
        return std::u16string(text);
    }
    // The file that records, by existing, that the first-run default has been dealt with for this
    // user. It sits in the data folder, apart from the registry, so it survives when the Run value
    // is removed.
    std::string markerPath() const { return world.kovaDataDir() + "/autostart-default-applied"; }

    HotkeyManager hotkeys;
};

// The entry counts as on only if the whole text equals the quoted path, with or without the one
// known switch. The comparison is exact: missing quotes, another folder, an unknown switch, a
// trailing space or different letter case all read as off.
TEST_F(ApplicationNativesTest, ReadingTheRunValue) {
    struct Case {
        const char16_t* text;
        bool enabled;
        bool minimized;
    };
    const Case cases[] = {
        {u"\"C:\\Program Files\\KOVA\\KOVA.exe\"", true, false},
        {u"\"C:\\Program Files\\KOVA\\KOVA.exe\" --start-minimized", true, true},
        {u"C:\\Program Files\\KOVA\\KOVA.exe", false, false},
        {u"\"C:\\Program Files\\Other\\KOVA.exe\"", false, false},
        {u"\"C:\\Program Files\\KOVA\\KOVA.exe\" --other", false, false},
        {u"\"C:\\Program Files\\KOVA\\KOVA.exe\" --start-minimized ", false, false},
        {u"\"c:\\program files\\kova\\kova.exe\"", false, false},
        {u"", false, false},
    };
    // Nothing has been written yet, so this is the answer for an absent value.
    EXPECT_FALSE(kova::bridge::readAutostartValue(kExe).enabled);
    for (const Case& c : cases) {
        host::setString(host::View::User, kRun, u"KOVA", c.text);
        const AutostartState state = kova::bridge::readAutostartValue(kExe);
        // Narrowed character by character for the failure message only, which works because the
        // cases are plain ASCII.
        const std::u16string text(c.text);
        EXPECT_EQ(state.enabled, c.enabled) << std::string(text.begin(), text.end());
        EXPECT_EQ(state.minimized, c.minimized) << std::string(text.begin(), text.end());
    }
    // A number stored under the same name is not a command line, so the value type matters as well
    // as the name.
    host::setDword(host::View::User, kRun, u"KOVA", 1);
    EXPECT_FALSE(kova::bridge::readAutostartValue(kExe).enabled);
    // Without its own path the program cannot recognise its entry.
    host::setString(host::View::User, kRun, u"KOVA", u"\"\"");
    // Quoting an empty path gives exactly these two quote marks, so a plain comparison would
    // match. An unknown own path therefore has to be refused before the texts are compared.
    EXPECT_FALSE(kova::bridge::autostartStateOfText(u"\"\"", u"").enabled);
}

// Follows the value through on, on with the switch, and off, then through one failed write and one
// failed delete.
TEST_F(ApplicationNativesTest, WritingTheRunValue) {
    EXPECT_TRUE(kova::bridge::setAutostartValue(false, false, kExe));  // nothing to remove
    EXPECT_TRUE(kova::bridge::setAutostartValue(true, false, kExe));
    EXPECT_EQ(runValue(), u"\"" + kExe + u"\"");
    // Enabling again replaces the earlier text, so changing the minimized choice needs no removal
    // first.
    EXPECT_TRUE(kova::bridge::setAutostartValue(true, true, kExe));
    EXPECT_EQ(runValue(), u"\"" + kExe + u"\" --start-minimized");
    // The minimized flag has no meaning when turning off; the value is removed all the same.
    EXPECT_TRUE(kova::bridge::setAutostartValue(false, true, kExe));
    EXPECT_EQ(runValue(), std::nullopt);

    // The setter reads back what it stored, so a write that leaves different text counts as a
    // failure. The fault is used up by one write, and the same call succeeds three lines further
    // down.
    host::skewNextValueWrite();
    EXPECT_FALSE(kova::bridge::setAutostartValue(true, false, kExe));
    EXPECT_FALSE(kova::bridge::readAutostartValue(kExe).enabled);
    EXPECT_TRUE(kova::bridge::setAutostartValue(true, false, kExe));
    // A refused delete is a failure, unlike a value that was never there. The entry is still in
    // place afterwards, so reading must go on saying on.
    host::failNextValueDelete(p::ERROR_ACCESS_DENIED);
    EXPECT_FALSE(kova::bridge::setAutostartValue(false, false, kExe));
    EXPECT_TRUE(kova::bridge::readAutostartValue(kExe).enabled);
}

// A profile without the Run key has no value in it: turning start-with-Windows off succeeds,
// reading it says off, and turning it on fails without making the key.
TEST_F(ApplicationNativesTest, WithoutTheRunKeyOffSucceedsAndOnFails) {
    // Undoes what SetUp made, to reach the state of a profile that lacks the key.
    ASSERT_TRUE(host::deleteKey(host::View::User, kRun));
    const auto set = kova::bridge::makeApplicationNative("setAutostart", hotkeys);
    const auto get = kova::bridge::makeApplicationNative("getAutostart", hotkeys);
    EXPECT_TRUE(kova::bridge::setAutostartValue(false, false, kExe));
    EXPECT_TRUE(kova::bridge::setAutostartValue(false, true, kExe));
    // The native has to agree with the function under it: a missing key is not reported to the
    // page as a failed removal.
    EXPECT_EQ(call(set, {false}), R"({"ok":true})");
    EXPECT_EQ(call(get), R"({"ok":true,"data":false,"minimized":false})");
    EXPECT_FALSE(kova::bridge::setAutostartValue(true, true, kExe));
    EXPECT_EQ(runValue(), std::nullopt);
    // The key back, as every profile has it: on and off both succeed.
    ASSERT_TRUE(host::createKey(host::View::User, kRun));
    EXPECT_TRUE(kova::bridge::setAutostartValue(true, true, kExe));
    EXPECT_EQ(runValue(), u"\"" + kExe + u"\" --start-minimized");
    EXPECT_TRUE(kova::bridge::setAutostartValue(false, false, kExe));
    EXPECT_EQ(runValue(), std::nullopt);
}

// Covers the wording of both failures, which differs between turning on and turning off.
TEST_F(ApplicationNativesTest, TheAutostartNativesAnswerAndNameTheirFailures) {
    const auto set = kova::bridge::makeApplicationNative("setAutostart", hotkeys);
    const auto get = kova::bridge::makeApplicationNative("getAutostart", hotkeys);
    EXPECT_EQ(call(get), R"({"ok":true,"data":false,"minimized":false})");
    EXPECT_EQ(call(set, {false}), R"({"ok":true})");
    // The test program runs from outside the world, so its own path cannot be written.
    EXPECT_EQ(call(set, {true, true}), R"({"ok":false,"error":"failed to write or verify the Windows startup command"})");
    // The entry names another program, yet turning off still goes to delete it: removal looks at
    // the value name, not at its text.
    host::setString(host::View::User, kRun, u"KOVA", u"\"C:\\x.exe\"");
    host::failNextValueDelete(p::ERROR_ACCESS_DENIED);
    // Called without arguments, the native takes the missing flag as off; the error text shows
    // that it went down the removal path.
    EXPECT_EQ(call(set), R"({"ok":false,"error":"failed to remove the Windows startup command"})");
    EXPECT_EQ(call(set, {false}), R"({"ok":true})");
    EXPECT_EQ(runValue(), std::nullopt);
}

// Collects log lines in memory. JUCE does not take ownership of the current logger, so a test can
// keep this on its stack.
class CapturedLog : public juce::Logger {
public:
    void logMessage(const juce::String& message) override { lines.add(message); }
    juce::StringArray lines;
};

// Runs the default through its outcomes in one world. The later cases remove the marker to look
// like a first run again, while the registry value and the captured log carry over from case to
// case.
TEST_F(ApplicationNativesTest, TheFirstRunDefaultIsOfferedOncePerUser) {
    CapturedLog log;
    juce::Logger::setCurrentLogger(&log);
    const std::u16string minimized = u"\"" + kExe + u"\" --start-minimized";

    // The marker goes first and the Run value second. The failure cases below depend on that
    // order: without a marker nothing is enabled, and a failed enable leaves the marker behind.
    kova::bridge::applyAutostartDefault(kExe);
    EXPECT_EQ(kova::test::readFile(markerPath()), "1");
    EXPECT_EQ(runValue(), minimized);

    // The user removed the entry: a later start leaves it removed.
    kova::bridge::setAutostartValue(false, false, kExe);
    kova::bridge::applyAutostartDefault(kExe);
    EXPECT_EQ(runValue(), std::nullopt);

    // An entry of the user's own (or an installer's) stays as it is.
    std::remove(markerPath().c_str());
    // An existing value blocks the default even though it names another program. The marker is
    // written all the same, so the offer counts as made.
    host::setString(host::View::User, kRun, u"KOVA", u"\"D:\\Mine.exe\"");
    kova::bridge::applyAutostartDefault(kExe);
    EXPECT_TRUE(kova::test::fileExists(markerPath()));
    EXPECT_EQ(runValue(), u"\"D:\\Mine.exe\"");

    // A marker that cannot be written: nothing now, the next start tries again.
    std::remove(markerPath().c_str());
    kova::bridge::setAutostartValue(false, false, kExe);
    // Fails one write only, so the second call below stands for the next start with room on the
    // disk.
    p::failNextFileCall(p::FileCallFault::Write, p::ERROR_DISK_FULL);
    kova::bridge::applyAutostartDefault(kExe);
    EXPECT_FALSE(kova::test::fileExists(markerPath()));
    EXPECT_EQ(runValue(), std::nullopt);
    kova::bridge::applyAutostartDefault(kExe);
    EXPECT_EQ(runValue(), minimized);

    // Enabling fails: logged, and the marker keeps the default from being offered again.
    std::remove(markerPath().c_str());
    kova::bridge::setAutostartValue(false, false, kExe);
    // This fault hits the registry write and not the marker file, so the marker is already stored
    // when enabling fails.
    host::skewNextValueWrite();
    // Nothing has been logged up to here, not even for the marker that could not be written.
    EXPECT_TRUE(log.lines.isEmpty());
    kova::bridge::applyAutostartDefault(kExe);
    EXPECT_EQ(log.lines, juce::StringArray("Could not turn on run-at-startup."));
    EXPECT_TRUE(kova::test::fileExists(markerPath()));
}

TEST_F(ApplicationNativesTest, VersionEditionAndRuntimeContext) {
    EXPECT_EQ(call(kova::bridge::makeApplicationNative("getAppVersion", hotkeys)), R"({"ok":true,"data":"0.0.0"})");
    struct Case {
        kova::steam::RuntimeContext context;
        const char* distribution;
        const char* managedBy;
    };
    // The two names differ only in the steam_unavailable row: the distribution tells that Steam is
    // missing, while managedBy stays "steam" because the build is still managed by it.
    const Case cases[] = {
        {{RuntimeKind::standalone, false, false, true, false}, "standalone", "standalone"},
        {{RuntimeKind::steam, true, true, false, true}, "steam", "steam"},
        {{RuntimeKind::steam_unavailable, true, false, false, false}, "steam_unavailable", "steam"},
        {{RuntimeKind::unresolved, false, false, false, false}, "unresolved", "unresolved"},
    };
    const auto info = kova::bridge::makeApplicationNative("getAppInfo", hotkeys);
    for (const Case& c : cases) {
        // Setting the context also restarts the snapshot count, which is why each round can expect
        // 2 and not 2, 4, 6, 8.
        SteamworksRuntime::instance().setContextForTests(c.context);
        const juce::var answer = juce::JSON::parse(juce::String(call(info)));
        const juce::var data = answer["data"];
        EXPECT_EQ(data["version"].toString(), "0.0.0");
        EXPECT_EQ(static_cast<bool>(data["steamBuild"]), c.context.steamManaged);
        EXPECT_EQ(data["distribution"].toString(), c.distribution);
        EXPECT_EQ(data["managedBy"].toString(), c.managedBy);
        EXPECT_EQ(data["runtimeContext"]["state"].toString(), c.distribution);
        EXPECT_EQ(static_cast<bool>(data["runtimeContext"]["cloudAllowed"]), c.context.cloudAllowed);
        // One snapshot for the fields and a second for the nested record.
        EXPECT_EQ(SteamworksRuntime::instance().snapshotCount(), 2);
    }
    // The context is still the last case of the loop, so the state here is "unresolved" and every
    // flag is false.
    const auto context = kova::bridge::makeApplicationNative("getRuntimeContext", hotkeys);
    EXPECT_EQ(call(context), R"({"ok":true,"data":{"schema":"kova.runtime-context.v1","state":"unresolved",)"
                             R"("steamManaged":false,"steamAvailable":false,"steamAppId":null,"updaterAllowed":false,)"
                             R"("cloudAllowed":false}})");
    // An extra argument is refused, not ignored.
    EXPECT_EQ(call(context, {1}), R"({"ok":false,"error":"getRuntimeContext takes no arguments"})");
}

TEST_F(ApplicationNativesTest, OsBuildAndLanguage) {
    const auto build = kova::bridge::makeApplicationNative("getOsBuild", hotkeys);
    EXPECT_EQ(call(build), R"({"ok":true,"data":"10.0.22631"})");
    EXPECT_EQ(call(build, {1}), R"({"ok":false,"error":"getOsBuild takes no arguments"})");

    // LC_ALL and LC_MESSAGES take precedence over LANG in the POSIX locale rules. Both are cleared
    // so that LANG alone decides the answer on whatever machine runs the test.
    const auto language = kova::bridge::makeApplicationNative("getSystemLanguage", hotkeys);
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    ::setenv("LANG", "de_DE.UTF-8", 1);
    // The encoding suffix is dropped and the underscore becomes a hyphen, the form that web pages
    // use for language tags.
    EXPECT_EQ(call(language), R"({"ok":true,"data":"de-DE"})");
    ::setenv("LANG", "C", 1);
    // "C" names no language, so the native falls back to JUCE's answer and then to "en". The
    // expected text is worked out the same way because JUCE's answer depends on the machine.
    const juce::String fallback = juce::SystemStats::getUserLanguage();
    EXPECT_EQ(call(language), "{\"ok\":true,\"data\":\"" + (fallback.isEmpty() ? juce::String("en") : fallback).toStdString() + "\"}");
}

// Builds a script object as the page would send it. The var takes a counted reference to the
// DynamicObject, so nothing here deletes it.
juce::var object(std::initializer_list<std::pair<const char*, juce::var>> members) {
    auto* o = new juce::DynamicObject();
    for (const auto& [name, value] : members) o->setProperty(name, value);
    return juce::var(o);
}

TEST_F(ApplicationNativesTest, GlobalHotkeysAndTheMicKillLatch) {
    // The fault is on only while the manager is constructed, which is when it would get its
    // message window. Without one, failed bindings can be predicted and no real key is taken.
    p::setMessageWindowsFail(true);
    HotkeyManager windowless;  // every binding it is asked to register fails, in its order
    p::setMessageWindowsFail(false);
    const auto set = kova::bridge::makeApplicationNative("setGlobalHotkeys", windowless);

    // An entry with an empty id is skipped: every registration fails here, yet the failed list
    // stays empty. The second argument becomes the mic cable.
    EXPECT_EQ(call(set, {juce::Array<juce::var>{object({{"id", ""}, {"combo", "Ctrl+K"}})}, 2}),
              R"({"ok":true,"data":{"failed":[]}})");
    EXPECT_EQ(windowless.getMicCable(), 2);

    // Mixes valid and invalid entries. The number and the string are skipped, the disabled entry
    // is never registered and so cannot fail, and "b" counts as enabled because it does not say
    // otherwise. What remains is "b" and "a", in list order and not sorted.
    const juce::Array<juce::var> list{object({{"id", "b"}, {"combo", "Ctrl+K"}}), juce::var(5), juce::var("x"),
                                      object({{"id", "off"}, {"combo", "Ctrl+J"}, {"enabled", false}}),
                                      object({{"id", "a"}, {"combo", "Ctrl+L"}, {"enabled", true}})};
    // An undefined second argument resets the cable to -1 instead of keeping the 2 from the call
    // before.
    EXPECT_EQ(call(set, {list, juce::var()}), R"({"ok":true,"data":{"failed":["b","a"]}})");
    EXPECT_EQ(windowless.getMicCable(), -1);
    // A first argument that is not a list counts as an empty one, which also clears the earlier
    // failures. The cable is still taken from the second argument.
    EXPECT_EQ(call(set, {juce::var("not a list"), juce::var(3)}), R"({"ok":true,"data":{"failed":[]}})");
    EXPECT_EQ(windowless.getMicCable(), 3);
    EXPECT_EQ(call(set), R"({"ok":true,"data":{"failed":[]}})");
    EXPECT_EQ(windowless.getMicCable(), -1);
    // Spelled out so that the list becomes the single argument and is not taken for the argument
    // list itself.
    call(set, juce::Array<juce::var>{juce::var(list)});
    EXPECT_EQ(call(kova::bridge::makeApplicationNative("getGlobalHotkeyStatus", windowless)),
              R"({"ok":true,"data":{"failed":["b","a"]}})");

    const auto kill = kova::bridge::makeApplicationNative("getNativeMicKill", windowless);
    EXPECT_EQ(call(kill), R"({"ok":true,"data":{"latched":false,"cable":-1}})");
    // Latches the kill for cable 4. The first read reports it and clears it, so the second read is
    // back to false and -1: the page sees each kill once.
    windowless.setMicKill(true, 4);
    EXPECT_EQ(call(kill), R"({"ok":true,"data":{"latched":true,"cable":4}})");
    EXPECT_EQ(call(kill), R"({"ok":true,"data":{"latched":false,"cable":-1}})");
    // A name this factory does not handle gives an empty function, which a caller can test before
    // registering it.
    EXPECT_FALSE(kova::bridge::makeApplicationNative("windowControl", windowless));
}

}  // namespace
