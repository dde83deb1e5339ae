/*
 * Checks the functions that turn engine replies into what the page receives. Status and list
 * replies are first reduced to payloads, where a bad reply gives an empty optional and so no
 * event; the script functions wrap their data in calls of the page's emit hook. Expected scripts
 * are compared as whole strings, so field names, order and number format are all part of the
 * contract with the page.
 */
#include "app/shell/web_view/page_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kova/json/json_format.h"

namespace {

using kova::shell::statusEventPayload;

std::string payloadText(const char* reply) {
    const auto payload = statusEventPayload(true, reply);
    return payload ? juce::JSON::toString(*payload, true).toStdString() : "none";
}

// The two marker texts keep apart what a void would blur: a field left out, a reply that gave no
// event, and a field that is present but null.
juce::var field(const char* reply, const char* name) {
    const auto payload = statusEventPayload(true, reply);
    return payload ? payload->getProperty(name, juce::var("<absent>")) : juce::var("<no event>");
}

// True for a field that is present with a null value as well.
bool has(const char* reply, const char* name) {
    const auto payload = statusEventPayload(true, reply);
    return payload && payload->getDynamicObject()->hasProperty(name);
}

TEST(StatusEvent, FieldsAsTheTableSays) {
    const char* noControl = R"({"ok":true,"data":{"graphReady":true}})";
    EXPECT_FALSE(has(noControl, "controlReady"));
    // A missing running is passed on as null, while a missing controlReady is left out altogether.
    EXPECT_TRUE(field(noControl, "running").isVoid());
    EXPECT_TRUE(has(noControl, "running"));
    EXPECT_TRUE(has(R"({"ok":true,"data":{"controlReady":false}})", "controlReady"));

    // Latency is frames over rate in milliseconds: 480 / 48000 * 1000 = 10. A rate of 0 gives 0.0
    // and no division.
    EXPECT_EQ(static_cast<double>(field(R"({"ok":true,"data":{"wasapiRate":48000,"wasapiBufferFrames":480}})", "latencyMs")), 10.0);
    EXPECT_EQ(static_cast<double>(field(R"({"ok":true,"data":{"wasapiRate":0,"wasapiBufferFrames":480}})", "latencyMs")), 0.0);
    EXPECT_EQ(static_cast<double>(field(R"({"ok":true,"data":{"wasapiRate":44100,"wasapiBufferFrames":441}})", "latencyMs")), 10.0);
    EXPECT_EQ(static_cast<int>(field(R"({"ok":true,"data":{"wasapiRate":48000}})", "sampleRate")), 48000);

    for (const char* optional : {"outputDeviceId", "pathLatencyMs", "loadProgress", "memPrivateBytes", "pluginModelMissingCableMask"}) {
        EXPECT_FALSE(has(noControl, optional)) << optional;
        // The value 7 is arbitrary; what counts is that the field appears in the payload once the
        // engine sends it.
        const std::string reply = std::string(R"({"ok":true,"data":{")") + optional + R"(":7}})";
        EXPECT_TRUE(has(reply.c_str(), optional)) << optional;
    }
    // Fields the page is not given.
    for (const char* dropped : {"graphBuildFailed", "dispatchBusyMs", "monitorBus", "wasapiRate", "pdcUnknownCableMask"}) {
        const std::string reply = std::string(R"({"ok":true,"data":{")") + dropped + R"(":1}})";
        EXPECT_FALSE(has(reply.c_str(), dropped)) << dropped;
    }
}

TEST(StatusEvent, FieldOrderIsFixed) {
    // The reply names its fields in another order on purpose. The payload keeps its own order,
    // fills missing fixed fields with null, drops the unknown one, and ends with a latency of 0.0,
    // as no rate was given.
    EXPECT_EQ(kova::json::toString(*statusEventPayload(true,
                  R"({"ok":true,"data":{"dspLoad":0.5,"outputDeviceId":"x","controlReady":true,"running":true,"extra":1}})"))
                  .toStdString(),
              R"({"running":true,"controlReady":true,"graphReady":null,"wasapiReady":null,"sampleRate":null,)"
              R"("channels":null,"bitsPerSample":null,"cableCount":null,"bufferFrames":null,"outputDevice":null,)"
              R"("outputDeviceId":"x","dspLoad":0.5,"latencyMs":0.0})");
}

TEST(StatusEvent, BadRepliesGiveNoEvent) {
    // ok must be the boolean true, not the text, and data must be an object; a reply that is not
    // JSON or has another root fails as well.
    for (const char* reply : {R"({"ok":false,"data":{}})", "not json", R"({"ok":true,"data":[1]})", R"({"ok":true})",
                              R"({"ok":"true","data":{}})", "[1,2]", ""}) {
        EXPECT_EQ(payloadText(reply), "none") << reply;
    }
    EXPECT_FALSE(statusEventPayload(false, R"({"ok":true,"data":{}})"));
}

TEST(ListReply, DataArrayAsOneLine) {
    EXPECT_EQ(kova::shell::listReplyData(true, R"({"ok":true, "data": [ {"cable": 1, "apps": []} ]})")->toStdString(),
              R"([{"cable":1,"apps":[]}])");
    for (const char* reply : {R"({"ok":true,"data":{}})", R"({"ok":false,"data":[]})", "x", R"({"ok":true})"})
        EXPECT_FALSE(kova::shell::listReplyData(true, reply)) << reply;
    EXPECT_FALSE(kova::shell::listReplyData(false, R"({"ok":true,"data":[]})"));
}

TEST(MeterScript, OneScriptPerFrameWithEveryCableAndTheActiveList) {
    juce::var data;
    // Entries that are not objects, [1] and 7, are skipped. The peaks are renamed to levels, the
    // extra field is dropped, and cable 0 shows that missing values become null while the cable
    // still gets its event.
    ASSERT_TRUE(juce::JSON::parse(R"([[1],{"cable":3,"peakL":0.5,"peakR":0.25,"clip":false,"gain":1.0,"muted":false,)"
                                  R"("renderXruns":2,"captureXruns":0,"midiActivity":0.0,"extra":9},7,{"cable":0}])",
                                  data).wasOk());
    // Starts with a cable that is not in the frame, to show that the list is replaced and not
    // added to.
    std::vector<int> cables{9};
    const auto script = kova::shell::meterFrameScript(data, cables);
    ASSERT_TRUE(script);
    EXPECT_EQ(cables, (std::vector<int>{3, 0}));
    EXPECT_EQ(script->toStdString(),
              R"(window.__kova_emit__?.("channelUpdate",{"cable":3,"levelL":0.5,"levelR":0.25,"clip":false,"gain":1.0,)"
              R"("muted":false,"renderXruns":2,"captureXruns":0,"midiActivity":0.0});)"
              R"(window.__kova_emit__?.("channelUpdate",{"cable":0,"levelL":null,"levelR":null,"clip":null,"gain":null,)"
              R"("muted":null,"renderXruns":null,"captureXruns":null,"midiActivity":null});)"
              R"(window.__kova_emit__?.("cablesActive",{"cables":[3,0]});)");
    // Data that is not an array gives no script and leaves the list of cables as it was.
    cables = {1};
    EXPECT_FALSE(kova::shell::meterFrameScript(juce::var("x"), cables));
    EXPECT_EQ(cables, std::vector<int>{1});
}

TEST(ConnectionLost, StateThenZeroedCablesInOrder) {
    // The state event comes first, then one zeroed event per cable in the order given, so meters
    // do not stay at their last level.
    EXPECT_EQ(kova::shell::connectionLostScript({0, 3}).toStdString(),
              R"(window.__kova_emit__?.("engineState",{"running":false,"controlReady":false,"graphReady":false,)"
              R"("wasapiReady":false,"connectionLost":true,"loadProgress":{"active":false,"generation":"0","cable":0,)"
              R"("kind":"plugin","name":"","phase":"failed","progress":null,"indeterminate":false}});)"
              R"(window.__kova_emit__?.("channelUpdate",{"cable":0,"levelL":0.0,"levelR":0.0,"clip":false,"midiActivity":0.0});)"
              R"(window.__kova_emit__?.("channelUpdate",{"cable":3,"levelL":0.0,"levelR":0.0,"clip":false,"midiActivity":0.0});)");
}

TEST(EventScripts, EngineTextStaysOneValidScript) {
    // A BEL and a line separator in a command name, and a quote that would end the literal.
    const juce::String command = juce::String::fromUTF8("set\x07Mute\xe2\x80\xa8\"x");
    // The token is the largest 64-bit value and travels as text, because a JavaScript number is
    // exact only up to 2^53 and would round it.
    const std::string script = kova::shell::reconcileScript(18446744073709551615ull, command, 4, true).toStdString();
    // The control character and the quote are escaped, while the line separator stays as its raw
    // UTF-8 bytes, which a string literal may hold since ES2019.
    EXPECT_EQ(script, std::string(R"(window.__kova_emit__?.("engineReconcileRequired",{"reason":"transportOutcomeUncertain",)") +
                          R"("token":"18446744073709551615","command":"set\u0007Mute)" + "\xe2\x80\xa8" +
                          R"(\"x","cable":4,"targetedHeavyRepair":true});)");
    EXPECT_EQ(kova::shell::globalHotkeyScript("push-to-talk", false).toStdString(),
              R"(window.__kova_emit__?.("globalHotkey",{"id":"push-to-talk","down":false});)");
    EXPECT_EQ(kova::shell::updateStatusScript(R"({"state":"idle","version":"1.2"})")->toStdString(),
              R"(window.__kova_emit__?.("updateStatus",{"state":"idle","version":"1.2"});)");
    // Text that is not JSON gives no script at all, so it cannot end the call early and add
    // statements of its own.
    EXPECT_FALSE(kova::shell::updateStatusScript("});alert(1);({"));
}

}  // namespace
