/*
 * The tests run the help natives by name against a simulated installation and compare the answers
 * as exact JSON text. The fixture's call() looks a native up, hands it the arguments and runs the
 * message queue until an answer arrives. Policy files written under the world's root steer the
 * simulated shell, choosers and file reads, while log files there show what was really opened. A
 * missing log therefore proves that a request was refused before it reached the system. A few
 * tests skip the fixture and feed the text validators directly with boundary cases.
 */
#include "app/bridge/natives/help_natives.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "app/bridge/native_support/external_url.h"
#include "app/bridge/native_support/streamdeck_link.h"
#include "app/bridge/tests/install_test_support.h"
#include "app/bridge/native_support/third_party_notices.h"
#include "kova/json/json_format.h"
#include "tests/support/build_paths.h"
#include "tests/support/message_queue.h"

namespace {

using kova::steam::RuntimeContext;
using kova::steam::RuntimeKind;
using kova::steam::SteamworksRuntime;
using kova::test::NoticesPlace;

juce::Array<juce::var> helpArgs(std::initializer_list<juce::var> values) {
    juce::Array<juce::var> out;
    for (const auto& value : values) out.add(value);
    return out;
}

// A Steam-managed context in which the updater is off. The address rules are stricter under it
// than under a default context.
RuntimeContext storeContext() {
    RuntimeContext store;
    store.kind = RuntimeKind::steam;
    store.steamManaged = true;
    store.steamAvailable = true;
    store.updaterAllowed = false;
    return store;
}

class HelpNatives : public kova::test::InstallationTest {
protected:
    // The context sits in a process-wide instance, so it is put back to the default here.
    // Otherwise a store context set by one test would decide the address checks of the next.
    void TearDown() override {
        SteamworksRuntime::instance().setContextForTests({});
        InstallationTest::TearDown();
    }

    // The answer, given at once or from a posted call.
    std::string call(const char* name, const juce::Array<juce::var>& arguments = {}) {
        // The optional tells "not answered yet" from any real answer, and lets the callback notice
        // a second one.
        std::optional<std::string> answer;
        helpNativeOf(name, nullptr, messages.poster())(arguments, [&answer](juce::var v) {
            EXPECT_FALSE(answer.has_value()) << "answered twice";
            answer = kova::json::toString(v).toStdString();
        });
        // A native that answered at once satisfies the condition already; a posted answer gets up
        // to ten seconds. On a timeout the caller receives "no answer", which is not JSON and so
        // matches no expected text.
        messages.runUntil([&answer] { return answer.has_value(); }, 10000);
        return answer.value_or("no answer");
    }
    // The message goes through the same JSON writer as the real answers, so the backslashes of
    // Windows paths are escaped alike on both sides of a comparison.
    std::string error(const std::string& message) const {
        return R"({"ok":false,"error":)" + kova::json::toString(juce::var(juce::String(message))).toStdString() + "}";
    }
    std::string shellLog() const { return kova::test::readFile(world.root() + "/log/shell.log"); }
    // The word may hold several lines. The dialogs policy is used that way, as a queue from which
    // each chooser takes one line.
    void setPolicy(const std::string& name, const std::string& word) {
        std::filesystem::create_directories(world.root() + "/policy");
        kova::test::writeFile(world.root() + "/policy/" + name, word + "\n");
    }

    kova::test::MessageQueue messages;
};

TEST_F(HelpNatives, NoticesTable) {
    // The order matters: the ui folder is searched first, and the message for missing notices
    // lists the two places in that order.
    const std::string ui = kova::test::noticesWindowsPath(NoticesPlace::uiCompliance);
    const std::string second = kova::test::noticesWindowsPath(NoticesPlace::compliance);
    const std::string damaged = error(
        "The third-party notices file is not valid UTF-8 text, so it is damaged. Repair or reinstall KOVA. File: " + ui + ".");
    EXPECT_EQ(call("getThirdPartyNotices"),
              error("Third-party notices were not installed with this copy of KOVA. Repair or reinstall KOVA to restore "
                    "them. Looked in: " + ui + "; " + second + "."));

    // With nothing in the ui folder, the second place is used. This good file stays there during
    // the whole table below, so each error row also shows that a bad file in the first place is
    // reported and not skipped in favour of the good one.
    kova::test::writeNotices(world, NoticesPlace::compliance, "second place");
    EXPECT_EQ(call("getThirdPartyNotices"), R"({"ok":true,"data":"second place"})");

    struct Row {
        const char* name;
        std::string bytes;
        std::string answer;
    };
    // 16 MiB is 16777216 bytes, so the size row is one byte over. The damaged rows cover an
    // overlong form (C0 80), an encoded surrogate (ED A0 80), a three-byte character missing its
    // last byte (E2 82) and a lead byte above F4. The NUL row needs the explicit length 3, as the
    // literal would otherwise end at the NUL.
    const Row rows[] = {
        {"empty", "", error("The third-party notices file is empty, so it is not the file KOVA shipped. Repair or "
                            "reinstall KOVA. File: " + ui + ".")},
        {"16 MiB + 1", std::string(16777217, 'a'),
         error("The third-party notices file is larger than the 16.0 MB KOVA will display, so it is not the file KOVA "
               "shipped. Repair or reinstall KOVA. File: " + ui + ".")},
        {"overlong NUL", "a\xC0\x80", damaged},
        {"surrogate", "a\xED\xA0\x80", damaged},
        {"NUL byte", std::string("a\0b", 3), damaged},
        {"cut off", "a\xE2\x82", damaged},
        {"F5 lead", "\xF5\x80\x80\x80", damaged},
        {"byte-order mark", "\xEF\xBB\xBFMIT \xC2\xA9", R"({"ok":true)"},
    };
    for (const auto& row : rows) {
        kova::test::writeNotices(world, NoticesPlace::uiCompliance, row.bytes);
        const std::string answer = call("getThirdPartyNotices");
        // Successful rows carry only the start of the answer. Their text is compared after
        // parsing, so the result does not depend on how the JSON writer spells the mark or the ©
        // sign.
        if (row.answer.rfind(R"({"ok":true)", 0) == 0) {
            const auto parsed = juce::JSON::parse(juce::String(answer));
            EXPECT_TRUE(static_cast<bool>(parsed["ok"])) << row.name << answer;
            EXPECT_EQ(parsed["data"].toString().toStdString(), row.bytes) << "decoded as it is, mark included"
                << row.name;
        } else {
            EXPECT_EQ(answer, row.answer) << row.name;
        }
    }

    kova::test::writeNotices(world, NoticesPlace::uiCompliance, "exactly sixteen!");
    // The policy makes reads of this file come up short. The native must then report a read
    // failure rather than show a cut text, and the same file is shown whole once the policy is
    // gone.
    setPolicy("short-read", "third-party-notices.TXT");
    EXPECT_EQ(call("getThirdPartyNotices"),
              error("The third-party notices file could not be read. It may be locked by another program, or KOVA may "
                    "not have permission to open it. File: " + ui + "."));
    std::filesystem::remove(world.root() + "/policy/short-read");
    EXPECT_EQ(call("getThirdPartyNotices"), R"({"ok":true,"data":"exactly sixteen!"})");
    // The file is readable at this point, so the error can only come from the argument check.
    EXPECT_EQ(call("getThirdPartyNotices", helpArgs({1})), error("getThirdPartyNotices takes no arguments"));
}

TEST_F(HelpNatives, NoticesReachedThroughALinkAreNotTaken) {
    const std::string elsewhere = host("C:\\Elsewhere");
    std::filesystem::create_directories(elsewhere);
    kova::test::writeFile(elsewhere + "/THIRD-PARTY-NOTICES.txt", "foreign");
    std::filesystem::create_directories(kova::test::installPath(world, "ui"));
    // The first place now leads, through a directory link, to a folder that does hold a notices
    // file. The native treats that place as having none, so the foreign text is not shown and the
    // search goes on to the second place.
    std::filesystem::create_directory_symlink(elsewhere, kova::test::installPath(world, "ui\\compliance"));
    const std::string answer = call("getThirdPartyNotices");
    EXPECT_NE(answer.find("were not installed"), std::string::npos) << answer;
    kova::test::writeNotices(world, NoticesPlace::compliance, "shipped");
    EXPECT_EQ(call("getThirdPartyNotices"), R"({"ok":true,"data":"shipped"})");
}

// The notices the installer lays into the installation are the real texts, and the native
// shows them whole.
TEST_F(HelpNatives, TheInstalledNoticesAreAcceptedAndShown) {
    const std::string file = kova::test::installPath(world, "compliance\\THIRD-PARTY-NOTICES.txt");
    kova::test::ChildOptions options;
    // The script runs with HOME taken from the test's own environment. getenv may return null,
    // which cannot be assigned to a string, so an empty value stands in.
    options.env["HOME"] = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
    const auto made = kova::test::runChild(world, kova::test::sourceTreeDir() + "/scripts/third_party_notices.sh", {file}, options);
    ASSERT_EQ(made.exitCode, 0u) << made.out;
    const auto parsed = juce::JSON::parse(juce::String(call("getThirdPartyNotices")));
    ASSERT_TRUE(static_cast<bool>(parsed["ok"])) << parsed["error"].toString();
    const std::string text = parsed["data"].toString().toStdString();
    // Equality with the bytes on disk shows that nothing was cut, re-encoded or normalised on the
    // way through the JSON answer.
    EXPECT_EQ(text, kova::test::readFile(file));
    // The line feeds around the short names require each to stand alone on a line, so a mention
    // inside a licence sentence does not count.
    for (const char* part : {"KOVA third-party notices", "\nJUCE\n", "Raw Material Software", "\nONNX Runtime\n",
                             "Microsoft Corporation", "\nlibsamplerate\n", "\nlibebur128\n"})
        EXPECT_NE(text.find(part), std::string::npos) << part;
}

TEST(NoticesText, UnicodeWellFormednessTable) {
    struct Row {
        std::string bytes;
        bool ok;
    };
    // The rows sit on both sides of each limit. C2 80 is U+0080, the lowest two-byte character,
    // while C1 BF is overlong; E0 A0 80 is U+0800 and E0 9F BF overlong. ED 9F BF and EE 80 80 are
    // the neighbours of the surrogate range, U+D7FF and U+E000. F4 8F BF BF is U+10FFFF, the last
    // code point, and F4 90 80 80 lies beyond it. The last three rows are a stray continuation
    // byte, a cut sequence and a wrong third byte.
    const Row rows[] = {
        {"plain", true},           {"\xC2\x80", true},          {"\xC1\xBF", false},         {"\xE0\xA0\x80", true},
        {"\xE0\x9F\xBF", false},   {"\xED\x9F\xBF", true},      {"\xEE\x80\x80", true},      {"\xF0\x90\x80\x80", true},
        {"\xF0\x8F\xBF\xBF", false}, {"\xF4\x8F\xBF\xBF", true}, {"\xF4\x90\x80\x80", false}, {"\x80", false},
        {"\xF3\xBF\xBF", false},   {"\xE1\x80\xC0", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(isWellFormedNoticesText(reinterpret_cast<const unsigned char*>(row.bytes.data()), row.bytes.size()),
                  row.ok)
            << juce::String::toHexString(row.bytes.data(), static_cast<int>(row.bytes.size())).toStdString();
    }
}

TEST_F(HelpNatives, ExternalAddressesByEdition) {
    const std::string host = "https://www.kova-test.example";
    struct Row {
        std::string url;
        bool standalone, store;
    };
    // Standalone accepts any path on the one host over https on the default port. The store
    // edition accepts only certain pages, compared after percent-decoding and without regard to
    // case: /%73upport%2F becomes /support/ and passes, while a query, a deeper path or bytes that
    // decode to invalid UTF-8 do not. The length limit is 2048: the host part has 29 characters,
    // so a slash and 2018 letters just fit, and one letter more is refused in both editions.
    const Row rows[] = {
        {host + "/support/", true, true},
        {host + "/SUPPORT", true, true},
        {host + ":443/privacy", true, true},
        {"https://WWW.Kova-Test.Example/notices", true, true},
        {host + "/%64ocs", true, true},
        {host + "/support#top", true, true},
        {host + "/%ff", true, false},
        {host + "/support%C3%A9", true, false},
        {host + "/%73upport%2F", true, true},
        {host + "/support?x=1", true, false},
        {host + "/docs/deeper", true, false},
        {host + "/", true, false},
        {host + ":8443/support", false, false},
        {"http://www.kova-test.example/support", false, false},
        {"HTTPS://www.kova-test.example/support", false, false},
        {"https://sub.www.kova-test.example/support", false, false},
        {"https://www.kova-test.example.evil/support", false, false},
        {host + "/sup port", false, false},
        {"https://user@www.kova-test.example/support", false, false},
        {host + "\\support", false, false},
        {host + "/support\x7F", false, false},
        {host + "/" + std::string(2048 - host.size() - 1, 'a'), true, false},
        {host + "/" + std::string(2048 - host.size(), 'a'), false, false},
        {"", false, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(isAllowedExternalUrl({}, row.url), row.standalone) << "standalone " << row.url.substr(0, 80);
        EXPECT_EQ(isAllowedExternalUrl(storeContext(), row.url), row.store) << "store " << row.url.substr(0, 80);
    }
}

TEST_F(HelpNatives, OpenExternalUrlOpensOnlyWhatIsAllowed) {
    SteamworksRuntime::instance().setContextForTests(storeContext());
    const std::string refused = error("external URL is not allowed");
    // The standalone edition would open this address, so the refusal shows that the native
    // consults the runtime context set above.
    EXPECT_EQ(call("openExternalUrl", helpArgs({"https://www.kova-test.example/docs/deeper"})), refused);
    EXPECT_EQ(call("openExternalUrl"), refused);
    EXPECT_EQ(call("openExternalUrl", helpArgs({42})), refused);
    EXPECT_FALSE(kova::test::fileExists(world.root() + "/log/shell.log")) << "nothing opened";

    EXPECT_EQ(call("openExternalUrl", helpArgs({"https://www.kova-test.example/support/"})), R"({"ok":true})");
    // The address reaches the shell unchanged, trailing slash included, and the log holds this
    // single line because the refused calls before it wrote none.
    EXPECT_EQ(shellLog(), "open\thttps://www.kova-test.example/support/\t\t\t1\t0x0\n");

    // The address is still allowed, so a failing shell must give its own error and not the refusal
    // text.
    setPolicy("shell-open", "fail");
    EXPECT_EQ(call("openExternalUrl", helpArgs({"https://www.kova-test.example/support/"})),
              error("could not open the default browser"));
}

TEST_F(HelpNatives, StreamDeckLinkFromTheCompanionsFile) {
    // Runs the tool that plays the companion and writes the link file in the given variant. The
    // first line it prints is the token, which the caller needs in order to predict the answer.
    const auto write = [this](const std::string& variant) {
        const auto result = kova::test::runChild(world, kova::test::simTool("streamdeck_token"), {variant});
        EXPECT_TRUE(result.exited && result.exitCode == 0) << variant << ": " << result.out;
        return result.out.substr(0, result.out.find('\n'));
    };
    const std::string invalid = error("invalid Stream Deck link capability");
    const std::string unavailable = error("Stream Deck link is unavailable");
    EXPECT_EQ(call("getStreamDeckLinkToken"), unavailable) << "no file";
    // These files can be read but break a rule on their members, for example a token of 42 or 44
    // characters instead of 43, or port 27621 instead of 27620. They get "invalid", whereas a file
    // that is absent, empty or too large gets "unavailable".
    for (const char* variant : {"fifth-member", "version-1", "token-42", "token-44", "token-plus", "token-slash",
                                "token-padded", "port-27621", "pid-0", "not-object"}) {
        write(variant);
        EXPECT_EQ(call("getStreamDeckLinkToken"), invalid) << variant;
    }
    for (const char* variant : {"empty", "oversized", "missing"}) {
        write(variant);
        EXPECT_EQ(call("getStreamDeckLinkToken"), unavailable) << variant;
    }
    // The members are read through the integer conversion, so these forms pass.
    for (const char* variant : {"version-text", "port-fraction", "valid"}) {
        const std::string token = write(variant);
        // Stops here on a wrong token, since an empty one would be found in every log line and
        // make the search below meaningless.
        ASSERT_EQ(token.size(), 43u);
        EXPECT_EQ(call("getStreamDeckLinkToken"), R"({"ok":true,"data":{"token":")" + token + R"(","port":27620}})")
            << variant;
        // The token is a secret shared with the companion, so it may appear in the answer but not
        // in a log line.
        for (const auto& line : log.lines()) EXPECT_EQ(line.find(token), std::string::npos) << line;
    }
    const std::string logs = world.root() + "/log";
    if (std::filesystem::exists(logs)) {
        for (const auto& entry : std::filesystem::directory_iterator(logs)) {
            EXPECT_EQ(kova::test::readFile(entry.path().string()).find(write("valid")), std::string::npos);
        }
    }
}

TEST(StreamDeckLinkDocument, MembersAndForms) {
    const std::string token(43, 'A');
    const auto doc = [&token](const std::string& body) { return "{" + body + "}"; };
    // Leaves out the version, so that each case can supply its own, valid or not.
    const std::string good = R"("token":")" + token + R"(","port":27620,"pid":7)";
    EXPECT_EQ(streamDeckTokenOf(doc(R"("version":2,)" + good)).value_or("none"), juce::String(token));
    // A number too large for the integer conversion is refused rather than converted. The next
    // case checks the same for the pid.
    EXPECT_FALSE(streamDeckTokenOf(doc(R"("version":2.9e30,)" + good)));
    EXPECT_FALSE(streamDeckTokenOf(doc(R"("version":2,"pid":1e300,"token":")" + token + R"(","port":27620)")));
    // The member count is right here, but names are compared with their case, so the version
    // counts as missing.
    EXPECT_FALSE(streamDeckTokenOf(doc(good + R"(,"Version":2)")));
    // The 43 digits are unquoted and therefore a number. Being as long as a token does not make it
    // one.
    EXPECT_FALSE(streamDeckTokenOf(doc(R"("version":2,"token":)" + std::string(43, '1') + R"(,"port":27620,"pid":7)")));
    EXPECT_FALSE(streamDeckTokenOf("\"text\""));
    EXPECT_FALSE(streamDeckTokenOf("{"));
    // 2^64 + 2 would wrap to 2 in the JSON reader's integer.
    EXPECT_FALSE(streamDeckTokenOf(doc(R"("version":18446744073709551618,)" + good)));
    EXPECT_TRUE(streamDeckTokenOf(doc(R"("version":2,"token":")" + std::string(43, '7') + R"(","port":27620,"pid":7)")))
        << "digits inside the token are text";
    EXPECT_FALSE(streamDeckTokenOf(doc(R"("version":2,)" + good + ",\"x\":\"\xF4\x90\"")));
}

TEST_F(HelpNatives, SaveFileChecksBeforeAnyChooserOpens) {
    // The size limit counts UTF-8 bytes, not characters. This text has 4194303 characters but
    // 4194304 bytes, because é takes two. One more x makes 4194304 characters and 4194305 bytes,
    // which a check that counted characters would let through.
    const juce::String fits = juce::String::repeatedString("x", 4194302) + juce::String::charToString(0x00E9);
    const juce::String tooLong = fits + "x";
    // Each entry breaks one rule: the extension's case, an empty stem, a space, a stem of 60
    // letters, content that is not text, a missing or extra argument, oversized content, a letter
    // outside ASCII, and a second extension.
    const juce::Array<juce::var> refused[] = {
        helpArgs({"settings.JSON", "{}"}), helpArgs({".json", "{}"}),
        helpArgs({"my settings.json", "{}"}), helpArgs({juce::String::repeatedString("a", 60) + ".json", "{}"}),
        helpArgs({"settings.json", 5}), helpArgs({"settings.json"}),
        helpArgs({"settings.json", "{}", "{}"}), helpArgs({"settings.json", tooLong}),
        helpArgs({"s\u00e9.json", "{}"}), helpArgs({"settings.json.txt", "{}"}),
    };
    for (const auto& arguments : refused) {
        EXPECT_EQ(call("saveFile", arguments), error("invalid")) << arguments[0].toString().substring(0, 70);
    }
    // This has to come before the accepted call below, which opens a chooser and so creates the
    // log.
    EXPECT_FALSE(kova::test::fileExists(world.root() + "/log/dialogs.log")) << "no chooser";

    // 4194304 bytes: 4194302 ASCII and one two-byte character; the chooser is cancelled.
    EXPECT_EQ(call("saveFile", helpArgs({juce::String::repeatedString("a", 59) + ".json", fits})), error("cancelled"));
    // The 59-letter name is the longest accepted, as 60 was refused above. The chooser gets it as
    // the suggestion, and the owner field is 0 because call() passes no window.
    EXPECT_EQ(kova::test::readFile(world.root() + "/log/dialogs.log"),
              "save\tSave settings\t*.json\tC:\\Users\\user\\Documents\t" + std::string(59, 'a') + ".json\t0\t0x8000A\n");
}

// The page's text may hold a lone surrogate (half of a cut emoji); the file is well-formed.
TEST_F(HelpNatives, SaveFileWritesWellFormedUtf8) {
    std::filesystem::create_directories(host("C:\\Users\\user\\Documents"));
    // The simulated chooser returns this path, so the file lands under cut.json and not under the
    // suggested settings.json.
    setPolicy("dialogs", "C:\\Users\\user\\Documents\\cut.json");
    const juce::String cut = "{\"n\":\"a" + juce::String::charToString(0xD83C) + "b" + juce::String::charToString(0xE9) + "\"}";
    EXPECT_EQ(call("saveFile", helpArgs({"settings.json", cut})),
              R"({"ok":true,"data":"C:\\Users\\user\\Documents\\cut.json"})");
    // The surrogate D83C would encode as the three bytes ED A0 BC, and each of them is replaced by
    // U+FFFD, written EF BF BD. The intact é stays C3 A9. The literal is split before the b
    // because a hex escape would otherwise take that letter as another digit.
    EXPECT_EQ(kova::test::readFile(host("C:\\Users\\user\\Documents\\cut.json")),
              "{\"n\":\"a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "b\xC3\xA9\"}");
}

TEST_F(HelpNatives, SaveFileWritesLineFeedsWithoutAMarkAndAnswersThePath) {
    std::filesystem::create_directories(host("C:\\Users\\user\\Documents"));
    // Three chooser results are queued: a path that works, a path in a folder that does not exist,
    // and a cancel. The four calls below use them up in this order.
    setPolicy("dialogs", "C:\\Users\\user\\Documents\\chosen.json\nC:\\Missing\\chosen.json\ncancel");
    EXPECT_EQ(call("saveFile", helpArgs({"settings.json", "{\r\n  \"a\": 1\r\n}\r"})),
              R"({"ok":true,"data":"C:\\Users\\user\\Documents\\chosen.json"})");
    // Both the CR LF pairs and the lone CR at the end become a single line feed, and no byte-order
    // mark comes first.
    EXPECT_EQ(kova::test::readFile(host("C:\\Users\\user\\Documents\\chosen.json")), "{\n  \"a\": 1\n}\n");
    EXPECT_EQ(call("saveFile", helpArgs({"settings.json", "{}"})), error("write_failed"));
    EXPECT_EQ(call("saveFile", helpArgs({"settings.json", "{}"})), error("cancelled"));
    EXPECT_EQ(call("saveFile", helpArgs({"settings.json", "{}"})), error("cancelled")) << "an empty queue cancels";
    EXPECT_EQ(kova::test::listDir(host("C:\\Users\\user\\Documents")), std::vector<std::string>{"chosen.json"})
        << "no temporary file left";
}

TEST_F(HelpNatives, SaveFileAnswersOnlyFromThePostedCall) {
    int answers = 0;
    // Calls the native directly because call() would run the queue. The count must still be 0 when
    // the native returns, as the page may not be answered from inside its own request.
    helpNativeOf("saveFile", nullptr, messages.poster())(helpArgs({"settings.json", "{}"}), [&answers](juce::var) { ++answers; });
    EXPECT_EQ(answers, 0);
    messages.runUntil([&answers] { return answers == 1; }, 10000);
    EXPECT_EQ(answers, 1);
}

TEST_F(HelpNatives, PickInstalledAppAnswersTheCanonicalId) {
    // The mixed case and the spaces show which parts of the answer are changed. The id is the path
    // in lower case with forward slashes, the name is the file name without its extension, and
    // exePath keeps the chosen spelling.
    setPolicy("dialogs", "C:\\Program Files\\Sim App\\SimApp.EXE\ncancel");
    EXPECT_EQ(call("pickInstalledApp", helpArgs({"ignored"})),
              R"({"ok":true,"data":{"id":"c:/program files/sim app/simapp.exe","name":"SimApp",)"
              R"("exePath":"C:\\Program Files\\Sim App\\SimApp.EXE","kind":"manual"}})");
    EXPECT_EQ(call("pickInstalledApp"), error("cancelled"));
    // Both calls log the same line, so the argument given to the first one had no effect on the
    // chooser.
    EXPECT_EQ(kova::test::readFile(world.root() + "/log/dialogs.log"),
              std::string("open\tLocate application executable\t*.exe\t\t\t0\t0x81008\n") +
                  "open\tLocate application executable\t*.exe\t\t\t0\t0x81008\n");
}

}  // namespace
