// The store edition's page functions through the headless invoker, in a world with a store
// installation and the stand-in store client: the cloud settings, autostart through Steam,
// the update and install-health answers, and the Steam status.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "app/store/cloud/conflict_copies.h"
#include "app/store/cloud_quit.h"
#include "app/store/page/steam_page_functions.h"
#include "app/store/tests/store_page_fixture.h"
#include "tests/support/message_queue.h"

namespace kova::steam {
namespace {

using namespace page_test;

// Calls the store page functions by name through the fixture and compares their JSON text, so
// wording and member order count as part of the answer. The table tests reset the cloud folder,
// the client or the registry, arrange a row, make the call and, where the function changes
// something, look at the client's log, the cloud file or the registry as well. Tests that replace
// the runtime's context or the clocks leave the restoring to the fixture's TearDown. A new context
// changes the answers at once, but the set of registered functions changes only when options are
// built again.
TEST_F(StorePage, CloudReads) {
    // The document travels as a string inside JSON, so its quotes are escaped here by hand. The
    // accented letter stays as raw UTF-8, which means the answer must not turn it into an escape
    // either. The closing characters are added at the comparison.
    const std::string ok = R"({"ok":true,"data":{"result":"ok","text":")" + juce::String(kDocumentUtf8).replace("\"", "\\\"").toStdString();
    struct Row {
        const char* name;
        std::function<void()> arrange;
        juce::Array<juce::var> arguments;
        // Empty stands for the good answer with the whole document.
        std::string answer;
    };
    // The account text must match exactly: a leading zero names the same number and is still
    // refused. Bytes after a NUL do not count, so that row expects the good document back. Wrong
    // argument counts and types give an error, while a well-formed call that cannot be served
    // gives a result word under ok.
    const std::vector<Row> rows = {
        {"a valid file", [&] { steam.setCloudFile(kAccount, kDocumentUtf8); }, args({kAccountText.c_str()}), ""},
        {"a leading zero", [&] { steam.setCloudFile(kAccount, kDocumentUtf8); }, args({("0" + kAccountText).c_str()}),
         readWord("steam_unavailable")},
        {"another account", [&] { steam.setCloudFile(kAccount, kDocumentUtf8); },
         args({std::to_string(test::steamIndividual(8)).c_str()}), readWord("steam_unavailable")},
        {"no file", [] {}, args({kAccountText.c_str()}), readWord("missing")},
        {"a 1-byte file", [&] { steam.setCloudFile(kAccount, "{"); }, args({kAccountText.c_str()}), readWord("invalid")},
        {"followers that do not continue", [&] { steam.setCloudFile(kAccount, "{\"a\":\"\xE1\x41\x41\"}"); },
         args({kAccountText.c_str()}), readWord("invalid")},
        {"version 3", [&] { steam.setCloudFile(kAccount, R"({"schema":"com.kova.settings","version":3})"); },
         args({kAccountText.c_str()}), readWord("invalid")},
        {"a NUL and garbage after the document",
         [&] { steam.setCloudFile(kAccount, kDocumentUtf8 + std::string(1, '\0') + "\xFF\xC3"); },
         args({kAccountText.c_str()}), ""},
        {"a sign-out before the account is checked again",
         [&] {
             steam.setCloudFile(kAccount, kDocumentUtf8);
             // The hook signs the user out between the first look at the account and the second.
             // The file was there and valid, yet the answer must be steam_unavailable, because a
             // document must not be handed over for an account that is no longer signed in.
             setBeforeAccountRecheckForTests([this] { steam.setState("{\"appId\":" + std::to_string(kova::build::steamAppId) + ",\"steamId\":0}"); });
         },
         args({kAccountText.c_str()}), readWord("steam_unavailable")},
        {"no argument", [] {}, {}, R"j({"ok":false,"error":"need (accountId)"})j"},
        {"a number", [] {}, args({juce::var(static_cast<juce::int64>(kAccount))}), R"j({"ok":false,"error":"need (accountId)"})j"},
        {"two arguments", [] {}, args({kAccountText.c_str(), "x"}), R"j({"ok":false,"error":"need (accountId)"})j"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(world.root() + "/steam/cloud");
        // Restores the session, which the sign-out row replaces with an account of 0.
        setClient("");
        row.arrange();
        const std::string answer = call("steamCloudRead", row.arguments);
        if (row.answer.empty()) EXPECT_EQ(answer, ok + "\"}}");
        else EXPECT_EQ(answer, row.answer);
        // Left in place, the hook would sign the user out during the reads of the following rows
        // too.
        setBeforeAccountRecheckForTests({});
    }
}

TEST_F(StorePage, CloudReadsWithoutTheCloud) {
    // A readable file is present throughout, so the refusals below come from the runtime's state
    // and not from a missing file, which would answer "missing".
    steam.setCloudFile(kAccount, kDocumentUtf8);
    // The store copy, its cloud not allowed for this run.
    SteamworksRuntime::instance().setContextForTests(RuntimeContext(RuntimeKind::steam, true, true, false, false));
    EXPECT_EQ(call("steamCloudRead", args({kAccountText.c_str()})), readWord("steam_unavailable"));
    EXPECT_EQ(call("steamCloudWrite", args({kDocument, kAccountText.c_str()})), readWord("steam_unavailable"));
    // Detection first drops the context set above; the shutdown then ends the session. The next
    // calls therefore meet a store copy without a session, a different reason for the same word.
    SteamworksRuntime::instance().redetectForTesting();
    SteamworksRuntime::instance().shutdown();  // Steam no longer running
    EXPECT_EQ(call("steamCloudRead", args({kAccountText.c_str()})), readWord("steam_unavailable"));
    EXPECT_EQ(call("steamCloudWrite", args({kDocument, kAccountText.c_str()})), readWord("steam_unavailable"));
    // The status still succeeds without Steam, with its fields false, empty or zero. The maximum
    // is the exception: it is a fixed limit, 8 * 1024 * 1024 = 8388608 bytes.
    EXPECT_EQ(call("steamCloudStatus"),
              R"({"ok":true,"data":{"steamRunning":false,"accountId":"","enabled":false,"accountEnabled":false,)"
              R"("appEnabled":false,"totalBytes":0,"availableBytes":0,"fileExists":false,"fileBytes":0,)"
              R"("fileTimestamp":0,"maximumBytes":8388608}})");
}

TEST_F(StorePage, CloudWrites) {
    struct Row {
        const char* name;
        std::string knobs;
        juce::Array<juce::var> arguments;
        std::string answer;
        // Kept apart from the answer because quota_exceeded has two sources: the check before the
        // write, which leaves no "write " entry in the log, and a store write that was tried and
        // failed, which leaves one.
        bool bridgeWrites;
    };
    // With its wrapping the document is over 6000 bytes, more than the 5000 available in the quota
    // row though well below that row's total of 20000, so it is the available figure that must
    // stop the write.
    const std::string big(6000, ' ');
    const std::string bigDocument = R"({"schema":"com.kova.settings","version":2,"pad":")" + big + "\"}";
    // An account of "0" or of someone else is a well-formed call and gets a result word; a number
    // in place of the text is a malformed call and gets an error.
    const std::vector<Row> rows = {
        {"success", "", args({kDocument, kAccountText.c_str()}), readWord("ok"), true},
        {"cloud off for the account", R"(,"cloudAccount":false)", args({kDocument, kAccountText.c_str()}),
         readWord("cloud_disabled"), false},
        {"cloud off for the application", R"(,"cloudApp":false)", args({kDocument, kAccountText.c_str()}),
         readWord("cloud_disabled"), false},
        {"above the quota", R"(,"quota":[20000,5000])", args({bigDocument.c_str(), kAccountText.c_str()}),
         readWord("quota_exceeded"), false},
        {"the bridge's write fails", R"(,"fileWrite":false)", args({kDocument, kAccountText.c_str()}),
         readWord("quota_exceeded"), true},
        {"another account: the bridge answers unavailable", "",
         args({kDocument, std::to_string(test::steamIndividual(8)).c_str()}), readWord("steam_unavailable"), false},
        {"an account id that is none", "", args({kDocument, "0"}), readWord("steam_unavailable"), false},
        {"version 3", "", args({R"({"schema":"com.kova.settings","version":3})", kAccountText.c_str()}), readWord("invalid"), false},
        {"one argument", "", args({kDocument}), R"j({"ok":false,"error":"need (settingsJson, accountId)"})j", false},
        {"a number", "", args({kDocument, 7}), R"j({"ok":false,"error":"need (settingsJson, accountId)"})j", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(world.root() + "/steam/cloud");
        setClient(row.knobs);
        // Cleared per row, because the count below must be exactly 0 or 1.
        steam.clearLog();
        EXPECT_EQ(call("steamCloudWrite", row.arguments), row.answer);
        EXPECT_EQ(steam.logCount("write "), row.bridgeWrites ? 1 : 0);
        if (row.answer == readWord("ok")) {
            // Compared as bytes: the text went in as a juce::String and must reach the cloud as
            // the same UTF-8.
            EXPECT_EQ(steam.cloudFile(kAccount), kDocumentUtf8);
        }
    }
}

TEST_F(StorePage, CloudStatusAsTheBridgeGivesIt) {
    steam.setCloudFile(kAccount, kDocumentUtf8);
    const std::string answer = call("steamCloudStatus");
    const std::string head = R"({"ok":true,"data":{"steamRunning":true,"accountId":")" + kAccountText +
                             R"(","enabled":true,"accountEnabled":true,"appEnabled":true,"totalBytes":20000000,)"
                             R"("availableBytes":10000000,"fileExists":true,"fileBytes":)" +
                             std::to_string(kDocumentUtf8.size()) + R"(,"fileTimestamp":)";
    // The answer is checked by its head and its tail, because the file's timestamp between them is
    // not known in advance.
    EXPECT_EQ(answer.rfind(head, 0), 0u) << answer;
    EXPECT_NE(answer.find(R"(,"maximumBytes":8388608}})"), std::string::npos) << answer;
    const std::string invalid = call("steamCloudStatus", args({1}));  // arguments are ignored
    EXPECT_EQ(invalid.rfind(R"({"ok":true,"data":{"steamRunning":true)", 0), 0u);
    // Figures that contradict themselves are not passed on: 200 bytes available out of a total of
    // 100, or a file of 8388609 bytes, one above the maximum. Either one makes the whole status
    // read as if Steam were not running, with an empty account.
    for (const std::string& knobs : {std::string(R"(,"quota":[100,200])"), std::string(R"(,"fileSize":8388609)")}) {
        setClient(knobs);
        EXPECT_EQ(call("steamCloudStatus").rfind(R"({"ok":true,"data":{"steamRunning":false,"accountId":"")", 0), 0u) << knobs;
    }
}

TEST_F(StorePage, ConflictCopiesInTheSettingsFolder) {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    juce::int64 now = 1772325005000;  // 2026-03-01 00:30:05 UTC
    // The clock reads the local by reference, so changing now below moves the time for the next
    // call.
    setStoreClocksForTests({}, [&now] { return now; });
    const std::string first = call("steamCloudKeepCopy", args({kDocument}));
    // Half a second later is still 00:30:05, and the name holds whole seconds, so the second copy
    // would collide with the first; it gets "-2" instead of replacing it.
    now += 500;
    const std::string second = call("steamCloudKeepCopy", args({kDocument}));
    const juce::File folder(juce::String(world.hostPath("C:\\Users\\user\\AppData\\Roaming\\KOVA")));
    EXPECT_EQ(settingsFolder(), folder);
    // The path goes in unescaped, which matches as long as the host's path holds no character that
    // JSON has to escape.
    const auto pathAnswer = [](const juce::File& file) {
        return R"({"ok":true,"data":")" + file.getFullPathName().toStdString() + "\"}";
    };
    EXPECT_EQ(first, pathAnswer(folder.getChildFile("cloud-conflict-20260301-003005.json")));
    EXPECT_EQ(second, pathAnswer(folder.getChildFile("cloud-conflict-20260301-003005-2.json")));
    EXPECT_EQ(folder.getChildFile("cloud-conflict-20260301-003005.json").loadFileAsString().toStdString(), kDocumentUtf8);
    // A document the rules refuse gives the same error as a folder that cannot be written, so the
    // page cannot tell the two apart from this answer.
    EXPECT_EQ(call("steamCloudKeepCopy", args({R"({"schema":"com.kova.settings","version":3})"})),
              R"({"ok":false,"error":"the conflict copy could not be written"})");
    for (const auto& wrong : {juce::Array<juce::var>(), args({kDocument, "x"}), args({2})})
        EXPECT_EQ(call("steamCloudKeepCopy", wrong), R"j({"ok":false,"error":"need (settingsJson)"})j");
    // A file where the settings folder belongs: the folder cannot be made.
    ASSERT_TRUE(folder.deleteRecursively());
    // The folder had to go first, since a file cannot take the place of an existing directory.
    ASSERT_TRUE(folder.replaceWithText("in the way"));
    EXPECT_EQ(call("steamCloudKeepCopy", args({kDocument})),
              R"({"ok":false,"error":"the conflict copy could not be written"})");
    // A standalone copy, whatever its arguments.
    SteamworksRuntime::instance().setContextForTests({});
    // The three lists include a valid one and two malformed ones, and the answer is the same, so
    // the context is judged before the arguments. The functions are still those registered in
    // SetUp: the check is made at the time of the call.
    for (const auto& any : {juce::Array<juce::var>(), args({kDocument}), args({1, 2})})
        EXPECT_EQ(call("steamCloudKeepCopy", any), R"({"ok":false,"error":"Steam context required"})");
    ::unsetenv("TZ");
    ::tzset();
}

TEST_F(StorePage, QuitReadyAnswersThenRunsTheContinuation) {
    test::MessageQueue messages;
    const auto ready = makeSteamCloudQuitReadyNative(messages.poster());
    // Both the answer and the continuation write into this one list, so it records their order.
    std::vector<std::string> order;
    const auto answer = [&](juce::var v) { order.push_back(kova::json::toString(v).toStdString()); };
    ready({}, answer);  // nothing pending: an answer and nothing else
    // Gives anything posted by mistake a chance to run, so that the single entry really shows
    // nothing followed the answer.
    messages.runFor(20);
    EXPECT_EQ(order, std::vector<std::string>{R"({"ok":true})"});
    order.clear();
    setCloudQuitReadyCallback([&] { order.push_back("continuation"); });
    ready({}, answer);
    // Checked before the queue runs: the answer is given at once, while the continuation has only
    // been posted. A continuation run directly would already be in the list and could act before
    // the page had its answer.
    EXPECT_EQ(order, std::vector<std::string>{R"({"ok":true})"});
    messages.runFor(20);
    EXPECT_EQ(order, (std::vector<std::string>{R"({"ok":true})", "continuation"}));
    // The continuation has been taken out as well as run, so a second ready call would find
    // nothing to repeat.
    EXPECT_FALSE(takeCloudQuitReadyCallback());
}

TEST_F(StorePage, Autostart) {
    const std::string appId = std::to_string(kova::build::steamAppId);
    // The id is made of ASCII digits, so widening it character by character gives the right UTF-16
    // text.
    const std::u16string steamForm = u"\"C:\\Program Files (x86)\\Steam\\steam.exe\" -applaunch " +
                                     std::u16string(appId.begin(), appId.end());
    const std::u16string quoted = u"\"" + kStoreExe + u"\"";
    struct Row {
        const char* name;
        std::function<void()> arrange;
        juce::Array<juce::var> arguments;
        std::string answer;
        // The Run value expected afterwards, or nullopt for none. It is checked on failures too,
        // because a failed call must leave a known state.
        std::optional<std::u16string> after;
    };
    // Returns a function rather than writing at once, so the table can be built first and the
    // registry changed when the row runs. The value is captured by copy, as the argument may be a
    // temporary.
    const auto steamExe = [](const std::u16string& value) {
        return [value] { ASSERT_TRUE(r::setString(r::View::User, kSteamKey, u"SteamExe", value)); };
    };
    // The path is written here with forward slashes, while the expected startup command has
    // backslashes, so the function has to convert it.
    const std::u16string slashed = u"C:/Program Files (x86)/Steam/steam.exe";
    // Rows that expect a refusal to switch on plant the value "left" first and expect it back,
    // which shows that a bad Steam path is found before anything is written. The second argument
    // asks for a minimised start and may be left out; with no arguments at all the call switches
    // autostart off.
    const std::vector<Row> rows = {
        {"on, minimised, a path with slashes", steamExe(slashed), args({true, true}), R"({"ok":true})",
         steamForm + u" --start-minimized"},
        {"on", steamExe(slashed), args({true}), R"({"ok":true})", steamForm},
        {"on without SteamExe", [&] { ASSERT_TRUE(r::setString(r::View::User, kRunKey, u"KOVA", u"left")); }, args({true}),
         R"({"ok":false,"error":"Steam's install location is unknown. Open Steam once, then try again."})", u"left"},
        {"on with a relative SteamExe",
         [&] {
             steamExe(u"Steam\\steam.exe")();
             ASSERT_TRUE(r::setString(r::View::User, kRunKey, u"KOVA", u"left"));
         },
         args({true}), R"({"ok":false,"error":"Steam's install location is unknown. Open Steam once, then try again."})",
         u"left"},
        {"on with a drive-relative SteamExe, taken as absolute", steamExe(u"C:steam.exe"), args({true}), R"({"ok":true})",
         u"\"C:steam.exe\" -applaunch " + std::u16string(appId.begin(), appId.end())},
        {"on with a read-back that differs",
         [&] {
             steamExe(slashed)();
             // This affects the next value write, so it has to come after SteamExe is stored;
             // otherwise that value would be altered and not the startup command. The altered
             // command begins with "#" in place of its quote, and the row expects it to remain
             // although the call reports failure.
             r::skewNextValueWrite();
         },
         args({true}), R"({"ok":false,"error":"failed to write or verify the Windows startup command"})",
         u"#" + steamForm.substr(1)},
        {"off without a value", [] {}, args({false}), R"({"ok":true})", std::nullopt},
        {"no arguments turn it off", [&] { ASSERT_TRUE(r::setString(r::View::User, kRunKey, u"KOVA", quoted)); }, {},
         R"({"ok":true})", std::nullopt},
        {"a delete that fails",
         [&] {
             ASSERT_TRUE(r::setString(r::View::User, kRunKey, u"KOVA", quoted));
             // Set after the value is planted, so the delete made by the call is the one that
             // fails.
             r::failNextValueDelete(platform::ERROR_ACCESS_DENIED);
         },
         args({false}), R"({"ok":false,"error":"failed to remove the Windows startup command"})", quoted},
        {"a delete that reports success and keeps the value",
         [&] {
             ASSERT_TRUE(r::setString(r::View::User, kRunKey, u"KOVA", quoted));
             // The delete reports success here, so the error can come only from looking at the
             // value again afterwards.
             r::keepNextValueDelete();
         },
         args({false}), R"({"ok":false,"error":"failed to remove the Windows startup command"})", quoted},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Both keys go before each row, so neither a Steam path nor a startup command from an
        // earlier row can decide this one. The rows without SteamExe depend on it.
        r::deleteKey(r::View::User, kSteamKey);
        r::deleteKey(r::View::User, kRunKey);
        row.arrange();
        EXPECT_EQ(call("setAutostart", row.arguments), row.answer);
        EXPECT_EQ(runValue(), row.after);
    }
    // The argument is valid, so the refusal comes from the unresolved kind, even with the copy
    // marked as managed by Steam.
    SteamworksRuntime::instance().setContextForTests(RuntimeContext(RuntimeKind::unresolved, true, false, false, false));
    EXPECT_EQ(call("setAutostart", args({true})), R"({"ok":false,"error":"installation context is unresolved"})");
}

TEST_F(StorePage, AutostartIsOnForItsFourForms) {
    // The stored Steam path is what a startup command is compared with; the row with a steam.exe
    // on another drive is off because it differs from this one.
    ASSERT_TRUE(r::setString(r::View::User, kSteamKey, u"SteamExe", u"C:/Program Files (x86)/Steam/steam.exe"));
    const std::string appId = std::to_string(kova::build::steamAppId);
    const std::u16string id16(appId.begin(), appId.end());
    const std::u16string steamForm = u"\"C:\\Program Files (x86)\\Steam\\steam.exe\" -applaunch " + id16;
    const std::u16string quoted = u"\"" + kStoreExe + u"\"";
    // Two forms start the game through Steam and two start the store copy's own exe, with or
    // without the minimised switch. The comparison is of the whole text: an id with a 1 in front
    // still ends in the right digits but is another application, and a single trailing space is
    // enough for the answer to be off.
    const std::vector<std::pair<std::u16string, bool>> rows = {
        {steamForm, true},
        {steamForm + u" --start-minimized", true},
        {quoted, true},
        {quoted + u" --start-minimized", true},
        {u"\"D:\\Steam\\steam.exe\" -applaunch " + id16, false},
        {u"\"C:\\Program Files (x86)\\Steam\\steam.exe\" -applaunch 1" + id16, false},
        {steamForm + u" --start-minimized ", false},
    };
    for (const auto& [value, on] : rows) {
        ASSERT_TRUE(r::setString(r::View::User, kRunKey, u"KOVA", value));
        EXPECT_EQ(call("getAutostart"), on ? R"({"ok":true,"data":true})" : R"({"ok":true,"data":false})");
    }
    // With the key gone the answer is a plain false and not an error.
    r::deleteKey(r::View::User, kRunKey);
    EXPECT_EQ(call("getAutostart"), R"({"ok":true,"data":false})");
}

TEST_F(StorePage, UpdateAndInstallAnswersPerKind) {
    struct Row {
        RuntimeContext context;
        std::string update, health;
    };
    // A store copy whose client is unavailable answers just like one with a session: a client that
    // is not running is no reason for a repair. The unresolved kind alone reports unknown health
    // and asks for one.
    const std::vector<Row> rows = {
        {RuntimeContext(RuntimeKind::steam, true, true, false, true), R"({"ok":true,"data":{"state":"idle","components":[],"managedBy":"steam"}})",
         R"({"ok":true,"data":{"health":"ok","needsRepair":false,"managedBy":"steam"}})"},
        {RuntimeContext(RuntimeKind::steam_unavailable, true, false, false, false),
         R"({"ok":true,"data":{"state":"idle","components":[],"managedBy":"steam"}})",
         R"({"ok":true,"data":{"health":"ok","needsRepair":false,"managedBy":"steam"}})"},
        {RuntimeContext(RuntimeKind::unresolved, false, false, false, false),
         R"({"ok":true,"data":{"state":"idle","components":[],"managedBy":"unresolved"}})",
         R"({"ok":true,"data":{"health":"unknown","needsRepair":true,"managedBy":"unresolved"}})"},
    };
    for (const Row& row : rows) {
        SteamworksRuntime::instance().setContextForTests(row.context);
        // Built again after the context is set, because the context decides which functions are
        // registered.
        options = addSteamBridgeFunctions({});
        // Fourteen for a copy that is managed or unresolved, against seven for the standalone one
        // below: the other seven are answered here in place of the ordinary update, health and
        // autostart functions.
        EXPECT_EQ(options.getNativeFunctionNames().size(), 14u);
        EXPECT_EQ(call("getUpdateStatus", args({1})), row.update);
        EXPECT_EQ(call("getInstallHealth"), row.health);
        // Both are refused for the unresolved kind as well, so no update can be started from the
        // page while the kind of copy is in doubt.
        for (const char* name : {"applyUpdate", "checkForUpdates"})
            EXPECT_EQ(call(name), R"({"ok":false,"error":"updates are managed by Steam"})");
    }
    // A standalone copy: only the seven store functions.
    SteamworksRuntime::instance().setContextForTests({});
    options = addSteamBridgeFunctions({});
    EXPECT_EQ(options.getNativeFunctionNames().size(), 7u);
    // The name is left unregistered, not answered with an error, so the options stay free for
    // another function of that name.
    EXPECT_FALSE(options.hasNativeFunction("setAutostart"));
    const std::string status = call("getSteamStatus");
    EXPECT_NE(status.find(R"("managedBy":"standalone","runtimeContext":{)"), std::string::npos) << status;
}

TEST_F(StorePage, SteamStatusAndItsRetryClock) {
    const std::string running = call("getSteamStatus");
    // Only the start is compared, because later members of the status depend on the machine.
    EXPECT_EQ(running.rfind(R"({"ok":true,"data":{"steam":{"appId":)" + std::to_string(kova::build::steamAppId) +
                                R"(,"init":"ok","steamRunning":true,"loggedOn":true,)",
                            0),
              0u)
        << running;
    EXPECT_NE(running.find(R"(},"driverSetup":{"needed":)"), std::string::npos) << running;
    EXPECT_NE(running.find(R"(},"managedBy":"steam","runtimeContext":{)"), std::string::npos) << running;
    // Steam gone: at most one new start per 10 s of the counter.
    SteamworksRuntime& runtime = SteamworksRuntime::instance();
    // Ends the session from SetUp; with the client stopped as well, a new start cannot succeed, so
    // the status has a reason to try again.
    runtime.shutdown();
    steam.setRunning(false);
    // The start lies above 2147483647, the largest signed 32-bit value, so the elapsed time has to
    // be worked out with unsigned numbers.
    juce::uint32 counter = 4000000000u;
    setStoreClocksForTests([&counter] { return counter; }, {});
    // SetUp has already initialised the runtime, so the counts below are taken relative to this
    // one.
    const int before = runtime.initialiseCount();
    call("getSteamStatus");
    EXPECT_EQ(runtime.initialiseCount(), before + 1);
    // 3000 ms after the attempt is inside the 10 s wait, so the status answers without a new
    // start.
    counter += 3000;
    call("getSteamStatus");
    EXPECT_EQ(runtime.initialiseCount(), before + 1);
    // 3000 + 7000 = 10000 ms since the first attempt, so the limit itself is enough for a new
    // start. The call in between did not restart the wait; if it had, only 7000 ms would have
    // passed.
    counter += 7000;  // 10 s after the first attempt, across the counter's wrap
    const std::string again = call("getSteamStatus");
    EXPECT_EQ(runtime.initialiseCount(), before + 2);
    EXPECT_NE(again.find(R"("steamRunning":false)"), std::string::npos) << again;
}

}  // namespace
}  // namespace kova::steam
