/*
 * Checks the commands that list and bind audio and MIDI devices by passing JSON text straight to
 * the server's request handler. Each test first puts simulated devices in place, or leaves the
 * world empty, and then compares replies as whole strings or by fixed pieces. The refusal cases
 * also make sure that a rejected request leaves no binding behind.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/hosting/instruments/midi_input.h"
#include "engine/ipc/tests/handler_test_support.h"
#include "engine/ipc/tests/router_fixture.h"
#include "kova/platform/audio/audio_service_host.h"
#include "sim/audio_service/endpoint_state.h"
#include "tests/support/sim_midi.h"

namespace kova {
namespace {

using test::RouterTest;
using test::setSimMidiDevices;
namespace as = kova::platform::audio_service;
namespace sa = kova::sim::audio;
namespace p = kova::platform;

const std::u16string kSpeakers = u"{0.0.0.00000000}.{5a7a0001-0000-0000-0000-00000000005e}";
const std::u16string kMicrophone = u"{0.0.1.00000000}.{5a7a0002-0000-0000-0000-00000000003c}";

class DeviceHandlersTest : public RouterTest {
protected:
    // The simulated MIDI list is set through a free function, not held by the fixture, so it is
    // emptied here; the empty-world test relies on that.
    void TearDown() override {
        setSimMidiDevices({});
        RouterTest::TearDown();
    }
    std::string request(const char* text) { return server->handleRequest(text); }
};

TEST_F(DeviceHandlersTest, ListsLeaveOutTheProductsOwnEndpointsEvenWhenDefault) {
    ASSERT_TRUE(as::addDevice(sa::physicalOutput(kSpeakers, u"Speakers")));
    ASSERT_TRUE(as::addDevice(sa::physicalInput(kMicrophone, u"Microphone")));
    ASSERT_TRUE(sa::installVirtualEndpoints());
    const std::u16string cable0 = sa::virtualEndpointId(0, 0);
    // Makes a hidden endpoint the default, the case where leaving it out matters most.
    ASSERT_TRUE(as::setDefaultEndpoint(p::eRender, p::eConsole, cable0));

    const std::string outputs = request(R"({"cmd":"listDevices"})");
    const std::string speakers = "{\"id\":\"" + p::narrow(kSpeakers) + "\",\"name\":\"";
    EXPECT_EQ(outputs.rfind("{\"ok\":true,\"data\":[" + speakers, 0), 0u) << outputs;
    // The list closes on an entry that is not the default: hiding the real default does not pass
    // its flag on to the speakers.
    EXPECT_NE(outputs.find("\"sampleRate\":0,\"channels\":0,\"isDefault\":false}]}"), std::string::npos) << outputs;
    EXPECT_EQ(outputs.find(p::narrow(cable0)), std::string::npos) << outputs;

    ASSERT_TRUE(as::setDefaultEndpoint(p::eRender, p::eConsole, kSpeakers));
    EXPECT_NE(request(R"({"cmd":"listDevices"})").find("\"isDefault\":true}]}"), std::string::npos);

    const std::string inputs = request(R"({"cmd":"listInputDevices"})");
    EXPECT_EQ(inputs.rfind("{\"ok\":true,\"data\":[{\"id\":\"" + p::narrow(kMicrophone) + "\"", 0), 0u) << inputs;
    // Without a separator between objects there can be at most one entry.
    EXPECT_EQ(inputs.find("},{"), std::string::npos) << "one capture device only: " << inputs;
}

TEST_F(DeviceHandlersTest, EmptyWorldGivesEmptyLists) {
    EXPECT_EQ(request(R"({"cmd":"listDevices"})"), "{\"ok\":true,\"data\":[]}");
    EXPECT_EQ(request(R"({"cmd":"listInputDevices"})"), "{\"ok\":true,\"data\":[]}");
    EXPECT_EQ(request(R"({"cmd":"listMidiDevices"})"), "{\"ok\":true,\"data\":[]}");
    // Bus outputs are an object, so empty is {} and not [].
    EXPECT_EQ(request(R"({"cmd":"getBusOutputs"})"), "{\"ok\":true,\"data\":{}}");
}

TEST_F(DeviceHandlersTest, MidiDevicesAreListedInDeviceOrder) {
    // Covers escaping: the quotes in the name and each backslash of the interface id must come
    // back escaped. A device with an empty interface id is still listed.
    setSimMidiDevices({{0, "Keys \"88\"", "\\\\?\\usb#keys"}, {1, "Pads", ""}});
    EXPECT_EQ(request(R"({"cmd":"listMidiDevices"})"),
              "{\"ok\":true,\"data\":[{\"index\":0,\"name\":\"Keys \\\"88\\\"\",\"interfaceId\":\"\\\\\\\\?\\\\usb#keys\"},"
              "{\"index\":1,\"name\":\"Pads\",\"interfaceId\":\"\"}]}");
}

// A missing, empty or non-string deviceId gets one answer from selectDevice. For
// setBusOutputDevice a missing busId is reported first, then the deviceId's type, then whether the
// bus exists: bus-10 with an empty deviceId gets as far as "invalid busId", so an empty deviceId
// is itself accepted.
TEST_F(DeviceHandlersTest, DeviceBindingsValidateInOrder) {
    struct Case {
        const char* request;
        std::string reply;
    } cases[] = {
        {R"({"cmd":"selectDevice"})", test::errorReply("missing deviceId")},
        {R"({"cmd":"selectDevice","deviceId":""})", test::errorReply("missing deviceId")},
        {R"({"cmd":"selectDevice","deviceId":7})", test::errorReply("missing deviceId")},
        {R"({"cmd":"setBusOutputDevice","deviceId":"x"})", test::errorReply("missing busId")},
        {R"({"cmd":"setBusOutputDevice","busId":"","deviceId":"x"})", test::errorReply("missing busId")},
        {R"({"cmd":"setBusOutputDevice","busId":"bus-1"})", test::errorReply("missing or invalid deviceId")},
        {R"({"cmd":"setBusOutputDevice","busId":"bus-1","deviceId":5})", test::errorReply("missing or invalid deviceId")},
        {R"({"cmd":"setBusOutputDevice","busId":"bus-10","deviceId":""})", test::errorReply("invalid busId")},
    };
    for (const Case& c : cases) EXPECT_EQ(request(c.request), c.reply) << c.request;
    EXPECT_EQ(request(R"({"cmd":"getBusOutputs"})"), "{\"ok\":true,\"data\":{}}");
}

TEST_F(DeviceHandlersTest, AFailedSwitchIsReportedAsSuch) {
    // No device is added in this test, so the id passes validation but names nothing to switch to.
    const std::string id = p::narrow(kSpeakers);
    EXPECT_EQ(server->handleRequest("{\"cmd\":\"selectDevice\",\"deviceId\":\"" + id + "\"}"),
              test::errorReply("device switch failed"));
}

}  // namespace
}  // namespace kova
