// Each native's exact request bytes as the engine receives them, on its lane, or its exact
// refusal with nothing sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/bridge/bridge.h"
#include "app/bridge/tests/fake_engine_process.h"
#include "app/bridge/tests/native_call.h"
#include "app/shell/hotkeys/hotkey_manager.h"
#include "app/store/page/steam_bridge_functions.h"
#include "tests/support/sim_world.h"

namespace {

// `sent`: each request as "<lane letter> <body>" (G general, H heavy, I icons).
struct Row {
    // Name under which the page calls the function, which can differ from the "cmd" it sends:
    // addPluginToChain sends addPlugin.
    std::string native;
    // The call's arguments as the text of one JSON array, so a row can tell a missing argument
    // from null or an empty string.
    std::string args;
    std::vector<std::string> sent;
    // The whole reply text, compared byte for byte, so key order and spacing count too.
    std::string answer;
};

// The empty `sent` list makes run() expect no new request for the row. The text is pasted into the
// JSON without escaping, so it must not contain quotes or backslashes.
Row refused(std::string native, std::string args, const std::string& text) {
    return {std::move(native), std::move(args), {}, R"({"ok":false,"error":")" + text + "\"}"};
}

// For natives that pass the fake engine's plain {"ok":true} back to the page. A row whose native
// answers by itself, such as getAppIcons without a list, is written out as a Row instead.
Row sends(std::string native, std::string args, std::vector<std::string> sent) {
    return {std::move(native), std::move(args), std::move(sent), R"({"ok":true})"};
}

EngineClient::LaneKind laneOf(char letter) {
    switch (letter) {
        case 'H': return EngineClient::LaneKind::Heavy;
        case 'I': return EngineClient::LaneKind::Icons;
        default: return EngineClient::LaneKind::General;
    }
}

// Plays a table of rows through one client connected to a fake engine that logs the requests it
// receives. For each row, run() compares the reply, the lane and the newly logged requests. The
// fixture owns the queue, the fake and the bridge's helpers, while the client lives only inside
// run() and so goes away before them.
class RequestTextTable : public kova::test::SimWorldTest {
protected:
    void SetUp() override { kova::steam::SteamworksRuntime::instance().setContextForTests({}); }

    // Rows share one connection and one growing request log, so they run strictly in order and
    // each is judged by what was added since the row before.
    void run(const std::vector<Row>& rows) {
        fake.start("");
        EngineClient engineClient(messages.poster());
        engineClient.start();
        const auto options = Bridge{engineClient, hotkeys, telemetry, nullptr}.apply({});
        // Count of logged requests that earlier rows have already accounted for.
        std::size_t logged = 0;
        for (const auto& row : rows) {
            // Names the row in failure messages, since the checks below report the same source
            // line for the whole table. The trace ends with the loop pass.
            SCOPED_TRACE(row.native + " " + row.args);
            EXPECT_EQ(kova::test::callNative(options, messages, row.native, kova::test::argumentsOf(row.args)), row.answer);
            std::vector<std::string> expected;
            for (const auto& sent : row.sent) {
                // Drops the lane letter and the space after it: "G {...}" becomes "{...}".
                const auto body = sent.substr(2);
                // The log holds only request texts, so the lane is checked by putting the expected
                // body through the client's own routing rule.
                EXPECT_EQ(EngineClient::routeRequest(juce::String::fromUTF8(body.c_str())).lane, laneOf(sent[0])) << body;
                expected.push_back(body);
            }
            // The two requests of an editor opening travel on two lanes, in either order.
            ASSERT_TRUE(fake.waitForRequests(logged + expected.size(), 10000));
            // A single copy of the log supplies both iterators and the later count, so a request
            // arriving meanwhile cannot make them disagree.
            const auto all = fake.requests();
            // Takes the tail that belongs to this row. With logged at 5 and an editor opening that
            // sends two requests, that is entries 5 and 6.
            std::vector<std::string> received(all.begin() + static_cast<std::ptrdiff_t>(logged), all.end());
            // Sorting both sides takes arrival order out of the comparison, while a missing, extra
            // or duplicate request still makes the lists differ.
            std::sort(received.begin(), received.end());
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(received, expected);
            // Counting what really arrived, rather than what was expected, keeps one surplus
            // request from shifting the comparison for the rows after it.
            logged = all.size();
        }
        // A refused row waits for no request, so something sent late could slip past its own
        // check. This last pause gives such a request time to show up in the log before the final
        // count.
        messages.runFor(200);
        EXPECT_EQ(fake.requests().size(), logged) << "a refused call sent something";
        engineClient.stop();
    }

    // Replies reach the test through this queue: the client posts to it and callNative is handed
    // it to wait on.
    kova::test::MessageQueue messages;
    kova::test::FakeEngineProcess fake{world};
    HotkeyManager hotkeys;
    Telemetry telemetry;
};

// Too few arguments are refused with the list of what is needed, and surplus ones are ignored.
// Values are converted rather than rejected: for a cable, 2.9 gives 2 and -2.9 gives -2 (cut
// toward zero), "3" gives 3, true gives 1 and null gives 0. For a flag, "yes" is true and 0 is
// false. When a plugin is added or inserted the instance id is optional, and an empty or null one
// is left out of the request. Where it is required, null satisfies the count and is sent as "".
TEST_F(RequestTextTable, ChainNatives) {
    // The font name is cut to 256 characters, so 300 letters lose their last 44.
    const std::string font300(300, 'a');
    std::string accented300, accented256;
    // Each é takes two bytes in UTF-8, so this name has 300 characters in 600 bytes. The expected
    // 256 characters fill 512 bytes; a limit counted in bytes would leave just 128 of them, and an
    // odd one could split a character.
    for (int i = 0; i < 300; ++i) accented300 += "\xc3\xa9";
    for (int i = 0; i < 256; ++i) accented256 += "\xc3\xa9";
    // Start of the setEditorHost request, left open so that rows can append theme fields and the
    // closing brace. An argument that is no object adds nothing. Quotes, backslashes and control
    // characters are removed from texts, so #11"22 becomes #1122. A color of "" is still sent, but
    // a font name with nothing left is dropped. Values of the wrong type are skipped: 5 for a
    // color, 1 for lightScheme. The fields go out in a fixed order, bgPanel first and fontFamily
    // last, however the page ordered them.
    const std::string host = R"(G {"cmd":"setEditorHost","hwnd":"0","visible":true)";
    // A single setPluginParam value is converted and written with six decimals, or as null when
    // infinite, since JSON has no infinity. setPluginParams is stricter: the list must not be
    // empty, paramId must be text and value a number, and one bad entry refuses the whole call.
    // Extra keys such as "label" are dropped. restoreChain merely requires an array and forwards
    // its entries as they are, even the bare 7; accented letters travel as plain UTF-8 while the
    // control character stays escaped. Opening an editor first sends setEditorHost on the general
    // lane, then the opening itself on the heavy one.
    run({
        refused("getPluginChain", "[]", "need (cable)"),
        sends("getPluginChain", "[3]", {R"(G {"cmd":"getPluginChain","cable":3})"}),
        sends("getPluginChain", "[2.9]", {R"(G {"cmd":"getPluginChain","cable":2})"}),
        sends("getPluginChain", R"(["3"])", {R"(G {"cmd":"getPluginChain","cable":3})"}),
        sends("getPluginChain", "[true]", {R"(G {"cmd":"getPluginChain","cable":1})"}),
        sends("getPluginChain", "[null]", {R"(G {"cmd":"getPluginChain","cable":0})"}),
        sends("getPluginChain", R"([-2.9, "ignored"])", {R"(G {"cmd":"getPluginChain","cable":-2})"}),
        refused("addPluginToChain", "[0]", "need (cable, typeId)"),
        sends("addPluginToChain", R"([0, "eq"])", {R"(G {"cmd":"addPlugin","cable":0,"typeId":"eq"})"}),
        sends("addPluginToChain", R"([0, "eq", ""])", {R"(G {"cmd":"addPlugin","cable":0,"typeId":"eq"})"}),
        sends("addPluginToChain", R"([0, "eq", null])", {R"(G {"cmd":"addPlugin","cable":0,"typeId":"eq"})"}),
        sends("addPluginToChain", R"([0, "eq", "my-eq"])", {R"(G {"cmd":"addPlugin","cable":0,"typeId":"eq","instanceId":"my-eq"})"}),
        refused("insertPluginIntoChain", R"([1, "eq"])", "need (cable, typeId, position)"),
        sends("insertPluginIntoChain", R"([1, "eq", 2])", {R"(G {"cmd":"insertPlugin","cable":1,"typeId":"eq","position":2})"}),
        sends("insertPluginIntoChain", R"([1, "eq", "0", "x_1"])",
              {R"(G {"cmd":"insertPlugin","cable":1,"typeId":"eq","position":0,"instanceId":"x_1"})"}),
        refused("movePluginInChain", "[1, 2, 0]", "need (cable, slotId, position, instanceId)"),
        sends("movePluginInChain", R"([1, 2, 0, "a"])", {R"(G {"cmd":"movePlugin","cable":1,"slotId":2,"position":0,"instanceId":"a"})"}),
        refused("removePluginFromChain", "[1, 2, true]", "need (cable, slotId, forceCleanup, instanceId)"),
        sends("removePluginFromChain", R"([1, 2, "yes", "a"])",
              {R"(H {"cmd":"removePlugin","cable":1,"slotId":2,"forceCleanup":true,"instanceId":"a"})"}),
        sends("removePluginFromChain", R"([1, 2, 0, "a"])",
              {R"(H {"cmd":"removePlugin","cable":1,"slotId":2,"forceCleanup":false,"instanceId":"a"})"}),
        refused("setPluginEnabled", "[1, 2, true]", "need (cable, slotId, enabled, instanceId)"),
        sends("setPluginEnabled", "[1, 2, true, null]", {R"(G {"cmd":"setPluginEnabled","cable":1,"slotId":2,"enabled":true,"instanceId":""})"}),
        refused("setPluginParam", R"([3, 2, "gain", -6])", "need (cable, slotId, paramId, value, instanceId)"),
        sends("setPluginParam", R"([3, 2, "gain", -6, "my-eq"])",
              {R"(G {"cmd":"setPluginParam","cable":3,"slotId":2,"paramId":"gain","value":-6.000000,"instanceId":"my-eq"})"}),
        sends("setPluginParam", R"([3, 2, "gain", "0.25", "i"])",
              {R"(G {"cmd":"setPluginParam","cable":3,"slotId":2,"paramId":"gain","value":0.250000,"instanceId":"i"})"}),
        sends("setPluginParam", R"([3, 2, "gain", true, "i"])",
              {R"(G {"cmd":"setPluginParam","cable":3,"slotId":2,"paramId":"gain","value":1.000000,"instanceId":"i"})"}),
        sends("setPluginParam", R"([3, 2, "gain", null, "i"])",
              {R"(G {"cmd":"setPluginParam","cable":3,"slotId":2,"paramId":"gain","value":0.000000,"instanceId":"i"})"}),
        sends("setPluginParam", R"([3, 2, "gain", "1e999", "i"])",
              {R"(G {"cmd":"setPluginParam","cable":3,"slotId":2,"paramId":"gain","value":null,"instanceId":"i"})"}),
        sends("setPluginParam", R"([3, 2, "gain", "-inf", "i"])",
              {R"(G {"cmd":"setPluginParam","cable":3,"slotId":2,"paramId":"gain","value":null,"instanceId":"i"})"}),
        sends("setPluginParams", R"([1, 2, [{"paramId": "a", "value": 1}, {"paramId": "b", "value": 0.5, "label": "x"}], "i"])",
              {R"(G {"cmd":"setPluginParams","cable":1,"slotId":2,"instanceId":"i","params":[{"paramId":"a","value":1.000000},{"paramId":"b","value":0.500000}]})"}),
        sends("setPluginParams", R"([1, 2, [{"paramId": "a", "value": 1e999}], null])",
              {R"(G {"cmd":"setPluginParams","cable":1,"slotId":2,"instanceId":"","params":[{"paramId":"a","value":null}]})"}),
        refused("setPluginParams", R"([1, 2, [], "i"])", "need (cable, slotId, params[{paramId, value}], instanceId)"),
        refused("setPluginParams", R"([1, 2, {"paramId": "a", "value": 1}, "i"])", "need (cable, slotId, params[{paramId, value}], instanceId)"),
        refused("setPluginParams", R"([1, 2, [{"paramId": "a", "value": "1"}], "i"])", "need (cable, slotId, params[{paramId, value}], instanceId)"),
        refused("setPluginParams", R"([1, 2, [{"paramId": 5, "value": 1}], "i"])", "need (cable, slotId, params[{paramId, value}], instanceId)"),
        refused("setPluginParams", R"([1, 2, [{"paramId": "a", "value": 1}, {"paramId": "b", "value": true}], "i"])",
                "need (cable, slotId, params[{paramId, value}], instanceId)"),
        refused("setPluginParams", R"([1, 2, [{"paramId": "a", "value": 1}, "b"], "i"])", "need (cable, slotId, params[{paramId, value}], instanceId)"),
        refused("setPluginParams", R"([1, 2, [{"paramId": "a", "value": 1}]])", "need (cable, slotId, params[{paramId, value}], instanceId)"),
        refused("getPluginParams", "[1, 2]", "need (cable, slotId, instanceId)"),
        sends("getPluginParams", R"([1, 2, "i"])", {R"(G {"cmd":"getPluginParams","cable":1,"slotId":2,"instanceId":"i"})"}),
        refused("listPluginPresets", "[1, 2]", "need (cable, slotId, instanceId)"),
        sends("listPluginPresets", R"([1, 2, "i"])", {R"(G {"cmd":"listPluginPresets","cable":1,"slotId":2,"instanceId":"i"})"}),
        refused("loadPluginPreset", R"([1, 2, 3])", "need (cable, slotId, presetIndex, instanceId)"),
        sends("loadPluginPreset", R"([1, 2, 3, "i"])", {R"(G {"cmd":"loadPluginPreset","cable":1,"slotId":2,"presetIndex":3,"instanceId":"i"})"}),
        refused("getPluginTelemetry", "[1, 2]", "need (cable, slotId, instanceId)"),
        sends("getPluginTelemetry", R"([1, 2, "i"])", {R"(G {"cmd":"getPluginTelemetry","cable":1,"slotId":2,"instanceId":"i"})"}),
        refused("closePluginEditor", "[1, 2]", "need (cable, slotId, instanceId)"),
        sends("closePluginEditor", R"([1, 2, "i"])", {R"(H {"cmd":"closePluginEditor","cable":1,"slotId":2,"instanceId":"i"})"}),
        refused("openPluginEditor", "[1, 2]", "need (cable, slotId, instanceId)"),
        sends("openPluginEditor", R"([1, 2, "i"])",
              {R"(G {"cmd":"setEditorHost","hwnd":"0","visible":false})",
               R"(H {"cmd":"openPluginEditor","cable":1,"slotId":2,"instanceId":"i","hwnd":"0","visible":false})"}),
        refused("addExternalPlugin", R"([0, "vst3"])", "need (cable, format, path)"),
        sends("addExternalPlugin", R"([0, "vst3", "C:\\Plugins\\Delay.vst3"])",
              {R"(H {"cmd":"addExternalPlugin","cable":0,"format":"vst3","path":"C:\\Plugins\\Delay.vst3","classUid":""})"}),
        sends("addExternalPlugin", R"([0, "clap", "/p/d.clap", "uid-1", "d-1"])",
              {R"(H {"cmd":"addExternalPlugin","cable":0,"format":"clap","path":"/p/d.clap","classUid":"uid-1","instanceId":"d-1"})"}),
        refused("restoreChain", "[1]", "need (cable, plugins[])"),
        refused("restoreChain", R"([1, {"typeId": "eq"}])", "need (cable, plugins[])"),
        refused("restoreChain", R"([1, "[]"])", "need (cable, plugins[])"),
        sends("restoreChain", "[1, []]", {R"(H {"cmd":"restoreChain","cable":1,"plugins":[],"forceCleanup":false})"}),
        sends("restoreChain", R"([1, [{"typeId": "eq", "name": "Caf\u00e9 \u65e5 \u0007", "params": {"gain": -6.5, "q": 0.1}, "on": true}, 7], "yes"])",
              {"H {\"cmd\":\"restoreChain\",\"cable\":1,\"plugins\":[{\"typeId\":\"eq\",\"name\":\"Caf\xc3\xa9 \xe6\x97\xa5 \\u0007\","
               "\"params\":{\"gain\":-6.5,\"q\":0.1},\"on\":true},7],\"forceCleanup\":true}"}),
        sends("setEditorHost", "[]", {host + "}"}),
        sends("setEditorHost", R"([["#ffffff"]])", {host + "}"}),
        sends("setEditorHost", R"([{"accent": "#11\"22"}])", {host + R"(,"accent":"#1122"})"}),
        sends("setEditorHost", R"([{"accent": "#11\\22", "border": "", "danger": 5}])", {host + R"(,"accent":"#1122","border":""})"}),
        sends("setEditorHost", R"([{"lightScheme": 1}])", {host + "}"}),
        sends("setEditorHost", R"([{"lightScheme": false}])", {host + R"(,"lightScheme":false})"}),
        sends("setEditorHost", "[{\"fontFamily\": \"" + font300 + "\"}]", {host + ",\"fontFamily\":\"" + font300.substr(0, 256) + "\"}"}),
        sends("setEditorHost", "[{\"fontFamily\": \"" + accented300 + "\"}]", {host + ",\"fontFamily\":\"" + accented256 + "\"}"}),
        sends("setEditorHost", R"([{"fontFamily": "\"\"\""}])", {host + "}"}),
        sends("setEditorHost",
              R"([{"fontFamily": "Inter", "lightScheme": true, "danger": "#d", "border": "#b", "accent": "#a", "textSecondary": "#ts", "textPrimary": "#tp", "bgApp": "#ba", "bgPanel": "#bp"}])",
              {host + R"(,"bgPanel":"#bp","bgApp":"#ba","textPrimary":"#tp","textSecondary":"#ts","accent":"#a","border":"#b","danger":"#d","lightScheme":true,"fontFamily":"Inter"})"}),
        // Control characters written raw would make the whole request no JSON.
        sends("setEditorHost", R"([{"accent": "#11\u000122", "fontFamily": "Segoe\nUI\u0001\t"}])",
              {host + R"(,"accent":"#1122","fontFamily":"SegoeUI"})"}),
        sends("setEditorHost", R"([{"fontFamily": "\n\u0001"}])", {host + "}"}),
    });
}

// setChannelInstrument needs just the cable, although its refusal names three arguments. A lone
// [4] selects format "builtin" with an empty path, but [4, null] counts as a given format and
// sends "". Its two trailing flags default to false and accept 1 or "yes" as true. Changing the
// instrument and opening or closing its editor use the heavy lane; the other requests in this
// table use the general one.
TEST_F(RequestTextTable, InstrumentMidiAndInputNatives) {
    // Device indexes go out under the key "device", and -1 is passed on unchanged, as is an empty
    // input device id. setInstrumentParam converts its arguments: the id 7 becomes "7", 0.1
    // becomes 0.100000 and "1e999" becomes null. restoreInstrumentParams leaves values in their
    // own form, so 0.5 and 1 stay as written. It accepts an object or an array and refuses plain
    // text or a number. removeMidiChannel sends forceCleanup as false unless told otherwise, while
    // removeInputChannel has no such field.
    run({
        refused("createMidiChannel", "[]", "need (cable)"),
        sends("createMidiChannel", "[4]", {R"(G {"cmd":"createMidiChannel","cable":4})"}),
        refused("removeMidiChannel", "[]", "need (cable)"),
        sends("removeMidiChannel", "[4]", {R"(G {"cmd":"removeMidiChannel","cable":4,"forceCleanup":false})"}),
        sends("removeMidiChannel", "[4, true]", {R"(G {"cmd":"removeMidiChannel","cable":4,"forceCleanup":true})"}),
        refused("setChannelMidiDevice", "[5]", "need (cable, deviceIndex)"),
        sends("setChannelMidiDevice", "[5, -1]", {R"(G {"cmd":"setChannelMidiDevice","cable":5,"device":-1})"}),
        refused("setChannelMidiFilter", "[5]", "need (cable, midiChannel)"),
        sends("setChannelMidiFilter", R"([5, "16"])", {R"(G {"cmd":"setChannelMidiFilter","cable":5,"midiChannel":16})"}),
        refused("setChannelInstrument", "[]", "need (cable, format, path)"),
        sends("setChannelInstrument", "[4]",
              {R"(H {"cmd":"setChannelInstrument","cable":4,"format":"builtin","path":"","classUid":"","preserveUnavailable":false,"force":false})"}),
        sends("setChannelInstrument", R"([4, "vst3", "C:\\Synths\\Pad.vst3"])",
              {R"(H {"cmd":"setChannelInstrument","cable":4,"format":"vst3","path":"C:\\Synths\\Pad.vst3","classUid":"","preserveUnavailable":false,"force":false})"}),
        sends("setChannelInstrument", R"([4, "clap", "/s/p.clap", "uid", 1, "yes"])",
              {R"(H {"cmd":"setChannelInstrument","cable":4,"format":"clap","path":"/s/p.clap","classUid":"uid","preserveUnavailable":true,"force":true})"}),
        sends("setChannelInstrument", "[4, null]",
              {R"(H {"cmd":"setChannelInstrument","cable":4,"format":"","path":"","classUid":"","preserveUnavailable":false,"force":false})"}),
        refused("getChannelInstrument", "[]", "need (cable)"),
        sends("getChannelInstrument", "[4]", {R"(G {"cmd":"getChannelInstrument","cable":4})"}),
        refused("setChannelInstrumentEnabled", "[4]", "need (cable, enabled)"),
        sends("setChannelInstrumentEnabled", "[4, 0]", {R"(G {"cmd":"setChannelInstrumentEnabled","cable":4,"enabled":false})"}),
        refused("openInstrumentEditor", "[]", "need (cable)"),
        sends("openInstrumentEditor", "[4]",
              {R"(G {"cmd":"setEditorHost","hwnd":"0","visible":false})",
               R"(H {"cmd":"openInstrumentEditor","cable":4,"hwnd":"0","visible":false})"}),
        refused("closeInstrumentEditor", "[]", "need (cable)"),
        sends("closeInstrumentEditor", "[4]", {R"(H {"cmd":"closeInstrumentEditor","cable":4})"}),
        refused("getInstrumentParams", "[]", "need (cable)"),
        sends("getInstrumentParams", "[4]", {R"(G {"cmd":"getInstrumentParams","cable":4})"}),
        refused("setInstrumentParam", R"([4, "cutoff"])", "need (cable, paramId, value)"),
        sends("setInstrumentParam", R"([4, "cutoff", 0.1])", {R"(G {"cmd":"setInstrumentParam","cable":4,"paramId":"cutoff","value":0.100000})"}),
        sends("setInstrumentParam", R"([4, "cutoff", null])", {R"(G {"cmd":"setInstrumentParam","cable":4,"paramId":"cutoff","value":0.000000})"}),
        sends("setInstrumentParam", R"([4, 7, "1e999"])", {R"(G {"cmd":"setInstrumentParam","cable":4,"paramId":"7","value":null})"}),
        refused("listInstrumentPresets", "[]", "need (cable)"),
        sends("listInstrumentPresets", "[4]", {R"(G {"cmd":"listInstrumentPresets","cable":4})"}),
        refused("loadInstrumentPreset", "[4]", "need (cable, presetIndex)"),
        sends("loadInstrumentPreset", "[4, 2]", {R"(G {"cmd":"loadInstrumentPreset","cable":4,"presetIndex":2})"}),
        refused("getInstrumentTelemetry", "[]", "need (cable)"),
        sends("getInstrumentTelemetry", "[4]", {R"(G {"cmd":"getInstrumentTelemetry","cable":4})"}),
        refused("restoreInstrumentParams", "[4]", "need (cable, params{})"),
        refused("restoreInstrumentParams", R"([4, "x"])", "need (cable, params{})"),
        refused("restoreInstrumentParams", "[4, 3]", "need (cable, params{})"),
        sends("restoreInstrumentParams", R"([4, {"cutoff": 0.5, "res": 1, "name": "\u00e9"}])",
              {"G {\"cmd\":\"restoreInstrumentParams\",\"cable\":4,\"params\":{\"cutoff\":0.5,\"res\":1,\"name\":\"\xc3\xa9\"}}"}),
        sends("restoreInstrumentParams", "[4, [1, 2]]", {R"(G {"cmd":"restoreInstrumentParams","cable":4,"params":[1,2]})"}),
        refused("createInputChannel", "[]", "need (cable)"),
        sends("createInputChannel", "[6]", {R"(G {"cmd":"createInputChannel","cable":6})"}),
        refused("removeInputChannel", "[]", "need (cable)"),
        sends("removeInputChannel", "[6]", {R"(G {"cmd":"removeInputChannel","cable":6})"}),
        refused("setChannelInputDevice", "[6]", "need (cable, deviceId)"),
        sends("setChannelInputDevice", R"([6, ""])", {R"(G {"cmd":"setChannelInputDevice","cable":6,"deviceId":""})"}),
        refused("setControlSurfaceDevice", "[]", "need (deviceIndex)"),
        sends("setControlSurfaceDevice", "[-1]", {R"(G {"cmd":"setControlSurfaceDevice","device":-1})"}),
    });
}

// Gains are written with four decimals, so -6 becomes -6.0000 and -0.00001 becomes -0.0000,
// keeping its sign; an infinite gain becomes null. setSend takes an optional fifth argument,
// baseMuted, which copies muted when absent: muted true alone sends true for both, whereas 1
// followed by 0 sends muted true and baseMuted false. Text that starts with a number is read up to
// where the number ends, then cut to a whole one where needed, so a latency of "10.7ms" is sent as
// 10.
TEST_F(RequestTextTable, MixerRoutingEndpointAndLatencyNatives) {
    // getAppIcons without a list is answered with empty data and sends nothing; with one, its
    // entries are turned into text and go on the icons lane. setRoute has no required arguments. A
    // second argument that is no array is left out, while an empty array is sent as "appIds":[],
    // so the engine can tell "not given" from "none". setChannelMute requires a bus id but sends
    // only the cable and the flag. setBusOutputDevice without a device sends an empty id. Quotes
    // and backslashes in endpoint names and paths are escaped rather than removed, unlike in the
    // editor theme.
    run({
        refused("setDevice", "[]", "missing deviceId"),
        sends("setDevice", R"(["{0.0.0.00000000}.{a}"])", {R"(G {"cmd":"selectDevice","deviceId":"{0.0.0.00000000}.{a}"})"}),
        refused("setChannelMute", R"([1, "bus-1"])", "need (cable, busId, muted)"),
        sends("setChannelMute", R"([1, "bus-1", true])", {R"(G {"cmd":"setMute","cable":1,"mute":true})"}),
        {"getAppIcons", "[]", {}, R"({"ok":true,"data":[]})"},
        {"getAppIcons", R"(["C:\\a.exe"])", {}, R"({"ok":true,"data":[]})"},
        {"getAppIcons", R"([["C:\\Games\\a.exe", 3]])", {R"(I {"cmd":"getAppIcons","paths":["C:\\Games\\a.exe","3"]})"}, R"({"ok":true})"},
        sends("setRoute", "[]", {R"(G {"cmd":"setRoute"})"}),
        sends("setRoute", R"(["cable-1", "C:\\a.exe"])", {R"(G {"cmd":"setRoute","channelId":"cable-1"})"}),
        sends("setRoute", R"(["cable-1", []])", {R"(G {"cmd":"setRoute","channelId":"cable-1","appIds":[]})"}),
        sends("setRoute", R"([3, ["C:\\a.exe", "b\"c"]])", {R"(G {"cmd":"setRoute","channelId":"3","appIds":["C:\\a.exe","b\"c"]})"}),
        refused("setMasterGain", R"(["bus-1"])", "need (busId, db)"),
        sends("setMasterGain", R"(["bus-1", -6])", {R"(G {"cmd":"setBusGain","busId":"bus-1","gainDb":-6.0000})"}),
        sends("setMasterGain", R"(["bus-1", -0.00001])", {R"(G {"cmd":"setBusGain","busId":"bus-1","gainDb":-0.0000})"}),
        sends("setMasterGain", R"(["bus-1", "1e999"])", {R"(G {"cmd":"setBusGain","busId":"bus-1","gainDb":null})"}),
        refused("setMasterMute", R"(["bus-1"])", "need (busId, muted)"),
        sends("setMasterMute", R"(["bus-1", true])", {R"(G {"cmd":"setBusMute","busId":"bus-1","muted":true})"}),
        refused("setMonitorBus", "[]", "need (busId)"),
        sends("setMonitorBus", R"(["bus-2"])", {R"(G {"cmd":"setMonitorBus","busId":"bus-2"})"}),
        refused("setBusOutputDevice", "[]", "need (busId[, deviceId])"),
        sends("setBusOutputDevice", R"(["bus-1"])", {R"(G {"cmd":"setBusOutputDevice","busId":"bus-1","deviceId":""})"}),
        sends("setBusOutputDevice", R"(["bus-1", "dev"])", {R"(G {"cmd":"setBusOutputDevice","busId":"bus-1","deviceId":"dev"})"}),
        refused("setSend", R"([2, "bus-1", -6])", "need (cable, busId, db, muted[, baseMuted])"),
        sends("setSend", R"([2, "bus-1", -6, false])",
              {R"(G {"cmd":"setSend","cable":2,"busId":"bus-1","gainDb":-6.0000,"muted":false,"baseMuted":false})"}),
        sends("setSend", R"([2, "bus-1", 3.5, true])",
              {R"(G {"cmd":"setSend","cable":2,"busId":"bus-1","gainDb":3.5000,"muted":true,"baseMuted":true})"}),
        sends("setSend", R"([2.9, "bus-1", "-6", 1, 0])",
              {R"(G {"cmd":"setSend","cable":2,"busId":"bus-1","gainDb":-6.0000,"muted":true,"baseMuted":false})"}),
        sends("setSend", R"(["3", "bus-1", "inf", "no", "yes"])",
              {R"(G {"cmd":"setSend","cable":3,"busId":"bus-1","gainDb":null,"muted":false,"baseMuted":true})"}),
        refused("clearCableSends", "[]", "need (cable)"),
        sends("clearCableSends", "[true]", {R"(G {"cmd":"clearCableSends","cable":1})"}),
        refused("claimEndpoint", R"([1, "render"])", "need (cable, direction, name)"),
        sends("claimEndpoint", R"([1, "render", "My \"Mic\" \\ 1"])",
              {R"(G {"cmd":"claimEndpoint","cable":1,"direction":"render","name":"My \"Mic\" \\ 1"})"}),
        refused("releaseEndpoint", "[1]", "need (cable, direction)"),
        sends("releaseEndpoint", R"([1, "capture"])", {R"(G {"cmd":"releaseEndpoint","cable":1,"direction":"capture"})"}),
        refused("renameEndpoint", R"([1, "render"])", "need (cable, direction, name)"),
        sends("renameEndpoint", R"([null, "render", "Game"])", {R"(G {"cmd":"renameEndpoint","cable":0,"direction":"render","name":"Game"})"}),
        refused("setDefaultEndpointPolicy", R"(["render"])", "need (direction, cable)"),
        sends("setDefaultEndpointPolicy", R"(["render", -1])", {R"(G {"cmd":"setDefaultEndpointPolicy","direction":"render","cable":-1})"}),
        refused("setAudioLatency", "[10]", "need (targetMs, adaptive)"),
        sends("setAudioLatency", "[10, false]", {R"(G {"cmd":"setAudioLatency","targetMs":10,"adaptive":false})"}),
        sends("setAudioLatency", R"(["10.7ms", "yes"])", {R"(G {"cmd":"setAudioLatency","targetMs":10,"adaptive":true})"}),
    });
}

}  // namespace
