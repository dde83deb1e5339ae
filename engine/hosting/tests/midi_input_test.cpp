// MIDI input ports over the stand-in world's devices: the device list, the port's life,
// loss by presence checks or the close notification, and closing during a flood.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/hosting/instruments/midi_input.h"
#include "engine/process/engine_clock.h"
#include "kova/platform/audio/midi_device_host.h"
#include "tests/support/sim_world.h"

namespace kova::test {
namespace {

namespace ms = platform::midi_service;

// Tests the condition about once a millisecond in real time, whatever the engine clock says, and
// returns as soon as it holds. Inside the function the parameter ms hides the namespace alias of
// the same name.
bool eventually(const std::function<bool()>& done, int ms = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class MidiInputTest : public SimWorldTest {
protected:
    // The body runs once fastClock is constructed, and the destructor's body runs before it is
    // destroyed, so the engine is not left with a pointer to a dead clock.
    MidiInputTest() { setEngineClockForTesting(&fastClock); }
    ~MidiInputTest() override { setEngineClockForTesting(nullptr); }
    // Returns the simulated device's id, which the service calls take. Ports are opened by list
    // index instead, so the two must not be mixed up.
    std::uint32_t plug(std::u16string name, std::u16string path) { return ms::plugDevice({std::move(name), std::move(path)}); }

    ScaledEngineClock fastClock{20};  // a watchdog second of 50 ms
};

TEST_F(MidiInputTest, DeviceListKeepsGapsAndConvertsNamesAsTheirRulesSay) {
    EXPECT_TRUE(listMidiInputDevices().empty());
    plug(u"Sim Keys", u"\\\\?\\usb#keys");
    ms::MidiDeviceDeclaration unreadable{u"Hidden", u"\\\\?\\usb#hidden"};
    // This device takes index 1 but can't be described, so it is left out while those behind it
    // keep their own indices.
    unreadable.capsFail = true;
    ms::plugDevice(unreadable);
    // 34 characters go in and 31 come out, the most that a 32-character field with a terminator
    // holds.
    plug(u"0123456789012345678901234567890123", u"");
    // Both strings hold an unpaired surrogate: the product name gets U+FFFD in its place, while
    // the interface name is given up as a whole.
    plug(u"Bad \xD800 name", u"\\\\?\\usb#\xDC00");
    struct Row {
        ms::InterfaceReply reply;
        std::string expected;
    };
    // An unusable answer costs the device its interface id, not its place in the list. In the last
    // row the declared path ends in knobX and is expected back without its last character.
    const Row rows[] = {{ms::InterfaceReply::SizeOne, ""},
                        {ms::InterfaceReply::Size65538, ""},
                        {ms::InterfaceReply::Fails, ""},
                        {ms::InterfaceReply::NoTerminator, "\\\\?\\usb#knob"}};
    for (const Row& row : rows) {
        ms::MidiDeviceDeclaration d{u"Knob", u"\\\\?\\usb#knobX"};
        d.interfaceReply = row.reply;
        ms::plugDevice(d);
    }
    const std::vector<MidiInputDeviceInfo> devices = listMidiInputDevices();
    // Eight devices are plugged in and the unreadable one is missing. The first three entries are
    // checked one by one; the four rows follow from position 3.
    ASSERT_EQ(devices.size(), 7u);
    EXPECT_EQ(devices[0].index, 0u);
    EXPECT_EQ(devices[0].name, "Sim Keys");
    EXPECT_EQ(devices[0].interfaceId, "\\\\?\\usb#keys");
    EXPECT_EQ(devices[1].index, 2u) << "the unreadable device leaves a gap";
    EXPECT_EQ(devices[1].name, "0123456789012345678901234567890");
    EXPECT_EQ(devices[1].interfaceId, "");
    EXPECT_EQ(devices[2].name, "Bad \xEF\xBF\xBD name") << "product names convert with replacement";
    EXPECT_EQ(devices[2].interfaceId, "") << "interface names convert strictly";
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(devices[3 + i].interfaceId, rows[i].expected) << i;
    }
}

TEST_F(MidiInputTest, PortLifecycle) {
    // The order of plugging gives the indices used below: 0 keys, 1 pad, 2 nameless, 3 refuses to
    // open, 4 opens but refuses to start.
    const std::uint32_t keys = plug(u"Sim Keys", u"\\\\?\\usb#keys");
    const std::uint32_t pad = plug(u"Sim Pad", u"");
    const std::uint32_t nameless = plug(u"", u"");
    ms::MidiDeviceDeclaration refusing{u"Refuses", u""};
    refusing.openResult = platform::MMSYSERR_ALLOCATED;
    const std::uint32_t refusesOpen = ms::plugDevice(refusing);
    refusing.openResult = platform::MMSYSERR_NOERROR;
    refusing.startResult = platform::MMSYSERR_ERROR;
    const std::uint32_t refusesStart = ms::plugDevice(refusing);

    MidiEventRing ring;
    MidiInputPort port;
    EXPECT_FALSE(port.open(0, nullptr, true));
    ASSERT_TRUE(port.open(0, &ring, true));
    EXPECT_TRUE(port.isConnected());
    EXPECT_TRUE(port.isWatched());
    ASSERT_TRUE(port.open(1, &ring, true)) << "reopening closes the first device";
    EXPECT_EQ(ms::openHandles(keys), 0u);
    EXPECT_EQ(ms::openHandles(pad), 1u);
    EXPECT_TRUE(port.isWatched()) << "watched by product name";
    ASSERT_TRUE(port.open(2, &ring, true));
    EXPECT_FALSE(port.isWatched()) << "nothing to watch by";
    EXPECT_EQ(ms::sendMessage(nameless, ms::shortMessage(0x90, 60, 100)), 1u);
    EXPECT_EQ(ring.size(), 1u);

    // A failed open must not fall back to the earlier device: the nameless one was open before the
    // first of these calls, and its handle has to be gone as well.
    for (const std::uint32_t index : {3u, 4u}) {
        EXPECT_FALSE(port.open(index, &ring, true));
        EXPECT_FALSE(port.isOpen());
        EXPECT_FALSE(port.isConnected());
    }
    // The device that refuses to start counts too: its handle must be closed again after the start
    // fails.
    EXPECT_EQ(ms::openHandles(refusesOpen) + ms::openHandles(refusesStart) + ms::openHandles(nameless), 0u);
    EXPECT_FALSE(ring.takePanic()) << "closing never raises panic";
}

TEST_F(MidiInputTest, PresenceByNameAcceptsEitherTwinAndByInterfaceOnlyTheRightOne) {
    plug(u"Twin", u"\\\\?\\usb#twin-a");
    const std::uint32_t b = plug(u"Twin", u"\\\\?\\usb#twin-b");
    const char16_t twin[32] = u"Twin";
    // Index 7 does not exist, so the answer comes from the interface name alone.
    EXPECT_TRUE(midiDeviceStillPresent(u"\\\\?\\USB#TWIN-B", twin, 7)) << "compared ignoring case";
    ASSERT_TRUE(ms::unplugDevice(b, false));
    // The other twin is still there under the same product name and at index 0, but neither may
    // stand in for a known interface name.
    EXPECT_FALSE(midiDeviceStillPresent(u"\\\\?\\usb#twin-b", twin, 0));
    EXPECT_TRUE(midiDeviceStillPresent(u"", twin, 7));
    const char16_t other[32] = u"twin";
    EXPECT_FALSE(midiDeviceStillPresent(u"", other, 0)) << "product names compare exactly";
    // With neither name the index is all that is left to go by. One device remains, so 0 is
    // present and 1 is not.
    EXPECT_TRUE(midiDeviceStillPresent(u"", u"", 0));
    EXPECT_FALSE(midiDeviceStillPresent(u"", u"", 1));
    ms::clearDevices();
    EXPECT_FALSE(midiDeviceStillPresent(u"", twin, 0));
}

// Pulled out, with or without the close notification: the port is lost at once (its handle
// is dead, whatever comes back under the same name), raises panic only for a channel, and
// takes the device again as soon as it is plugged back in; notes played then arrive.
TEST_F(MidiInputTest, LossAtOnceByCloseNotificationOrDeadHandleAndTheReturnedDeviceIsTakenAgain) {
    struct Row {
        bool sendClose;
        bool raisePanic;
    };
    // All four combinations of the two flags: panic must follow raisePanic alone, however the loss
    // was noticed.
    for (const Row row : {Row{false, true}, Row{true, true}, Row{false, false}, Row{true, false}}) {
        SCOPED_TRACE(testing::Message() << "close " << row.sendClose << " panic " << row.raisePanic);
        // The rows share one simulated world, and the device replugged by the previous row would
        // otherwise still be in it.
        ms::clearDevices();
        const std::uint32_t keys = plug(u"Sim Keys", u"\\\\?\\usb#keys");
        MidiEventRing ring;
        MidiInputPort port;
        ASSERT_TRUE(port.open(0, &ring, row.raisePanic));
        ASSERT_TRUE(ms::unplugDevice(keys, row.sendClose));
        // Long before a check of presence (one a second) could fail.
        EXPECT_TRUE(eventually([&] { return !port.isConnected(); }, 100));
        // Taking the flag also clears it, so the check at the end of the row sees only a panic
        // raised after this point.
        EXPECT_EQ(ring.takePanic(), row.raisePanic);
        // The returned device goes by the id given here, so the message below is sent to back and
        // no longer to keys.
        const std::uint32_t back = ms::replugDevice(keys, 0);
        ASSERT_NE(back, 0u);
        EXPECT_TRUE(eventually([&] { return port.isConnected(); }, 2000));
        EXPECT_TRUE(port.isOpen());
        EXPECT_EQ(port.deviceIndex(), 0u);
        EXPECT_EQ(ms::sendMessage(back, ms::shortMessage(0x90, 60, 100)), 1u);
        MidiEvent event;
        // Polling ends at the first successful pop, so exactly one event is taken and then
        // examined.
        EXPECT_TRUE(eventually([&] { return ring.pop(event); }, 2000));
        EXPECT_EQ(event.data1, 60);
        port.close();
        EXPECT_FALSE(ring.takePanic());
    }
}

TEST_F(MidiInputTest, ClosingDuringAFloodRaisesNoPanicAndLeavesNoEventBehind) {
    const std::uint32_t keys = plug(u"Sim Keys", u"\\\\?\\usb#keys");
    for (int round = 0; round < 5; ++round) {
        MidiEventRing ring;
        MidiInputPort port;
        ASSERT_TRUE(port.open(0, &ring, true));
        std::atomic<bool> stop{false};
        std::thread player([&] {
            for (std::uint32_t i = 0; !stop.load(); ++i) {
                // Note-ons with velocity 100 are ordinary events. Nothing drains the ring, so it
                // may fill to its high-water mark, and those refused there raise no panic.
                ms::queueMessage(keys, ms::shortMessage(0x90, static_cast<std::uint8_t>(i % 128), 100));
            }
        });
        ASSERT_TRUE(eventually([&] { return ring.writeIndex() > 0; })) << "the flood reaches the port";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The player is still queueing at this point, so close has to finish with messages on
        // their way.
        port.close();
        // Read right after close returns and again 10 ms later, with the flood still running: an
        // event delivered late would move the index.
        const std::uint32_t after = ring.writeIndex();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(ring.writeIndex(), after) << "no event after close returns";
        stop.store(true);
        // The thread uses stop by reference, so it must end before this round's locals go away.
        player.join();
        EXPECT_FALSE(ring.takePanic());
        EXPECT_GT(after, 0u);
        EXPECT_EQ(ms::openHandles(keys), 0u);
    }
}

}  // namespace
}  // namespace kova::test
