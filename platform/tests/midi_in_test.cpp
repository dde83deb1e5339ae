// The stand-in WinMM MIDI input: devices in the world's shared state, the callbacks of an
// open handle, removal with and without the close notification, and a keyboard played from
// another process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "kova/platform/audio/midi_device_host.h"
#include "kova/platform/audio/midi_in.h"
#include "tests/support/sim_world.h"

namespace kova::platform {
namespace {

namespace ms = midi_service;

// Collects what an open handle reports. Callbacks can come on a thread other than the test's, so
// the list is guarded by the mutex, while the atomic counters can be polled without it. A recorder
// must stay alive until its handle is closed.
struct Recorder {
    std::mutex mutex;
    std::vector<std::pair<UINT, DWORD_PTR>> calls;
    std::atomic<int> closes{0};
    std::atomic<int> data{0};

    // The instance value is the recorder's address that open() passed to midiInOpen. The call is
    // listed before its counter goes up, so a test that sees the count finds the entry in the list
    // too.
    static void callback(HMIDIIN, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR) {
        auto* self = reinterpret_cast<Recorder*>(instance);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->calls.emplace_back(message, param1);
        if (message == MIM_CLOSE) self->closes.fetch_add(1);
        if (message == MIM_DATA) self->data.fetch_add(1);
    }
};

// Polls about every millisecond and returns false once the time has run out. The condition is
// tested before the clock, so one that already holds succeeds even with no time left. The
// parameter ms hides the namespace alias of the same name in here.
bool waitFor(const std::function<bool()>& done, int ms = 2000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class MidiInLayerTest : public test::SimWorldTest {
protected:
    // Uses EXPECT because the fatal assertions can't be used in a function that returns a value.
    // After a failure the handle may therefore be null, and the test goes on.
    HMIDIIN open(UINT index, Recorder& recorder) {
        HMIDIIN handle = nullptr;
        EXPECT_EQ(midiInOpen(&handle, index, reinterpret_cast<DWORD_PTR>(&Recorder::callback),
                             reinterpret_cast<DWORD_PTR>(&recorder), CALLBACK_FUNCTION),
                  MMSYSERR_NOERROR);
        return handle;
    }
};

TEST_F(MidiInLayerTest, DevicesAreListedInIndexOrderWithCapsAndInterfaceReplies) {
    EXPECT_EQ(midiInGetNumDevs(), 0u);
    const std::uint32_t keys = ms::plugDevice({u"Sim Keys with a product name past 31 units", u"\\\\?\\usb#keys"});
    ms::MidiDeviceDeclaration broken{u"Broken", u"\\\\?\\usb#broken"};
    broken.capsFail = true;
    ms::plugDevice(broken);
    // Plugging in at index 0 moves the devices after it: Keys goes from 0 to 1 and Broken from 1
    // to 2. The ids stay the same, which is why the tests keep ids and ask for the index.
    const std::uint32_t pad = ms::plugDevice({u"Sim Pad", u""}, 0);
    ASSERT_NE(keys, 0u);
    EXPECT_EQ(midiInGetNumDevs(), 3u);
    EXPECT_EQ(ms::deviceIndex(pad), 0);
    EXPECT_EQ(ms::deviceIndex(keys), 1);

    MIDIINCAPSW caps{};
    ASSERT_EQ(midiInGetDevCapsW(1, &caps, sizeof caps), MMSYSERR_NOERROR);
    // szPname has room for 32 units with the terminator, so the longer product name is cut after
    // 31.
    EXPECT_EQ(std::u16string(caps.szPname), u"Sim Keys with a product name pa");
    // Index 2 exists but its caps query was declared to fail, whereas index 3 is past the last
    // device; the two give different errors.
    EXPECT_EQ(midiInGetDevCapsW(2, &caps, sizeof caps), MMSYSERR_NODRIVER);
    EXPECT_EQ(midiInGetDevCapsW(3, &caps, sizeof caps), MMSYSERR_BADDEVICEID);

    ULONG size = 0;
    // The query takes a device index cast to a handle, so no device has to be opened. Index 0 is
    // the pad, declared with an empty path.
    EXPECT_EQ(midiInMessage(reinterpret_cast<HMIDIIN>(std::uintptr_t{0}), DRV_QUERYDEVICEINTERFACESIZE,
                            reinterpret_cast<DWORD_PTR>(&size), 0),
              MMSYSERR_NOTSUPPORTED)
        << "a device without an interface path";
    ASSERT_EQ(midiInMessage(reinterpret_cast<HMIDIIN>(std::uintptr_t{1}), DRV_QUERYDEVICEINTERFACESIZE,
                            reinterpret_cast<DWORD_PTR>(&size), 0),
              MMSYSERR_NOERROR);
    // The size is in bytes and includes the terminator: the path has 12 characters, so (12 + 1) *
    // 2 = 26.
    EXPECT_EQ(size, (std::u16string(u"\\\\?\\usb#keys").size() + 1) * 2);
    // Filled with x rather than zeros, so the comparison below holds only if the reply writes its
    // own terminator.
    std::vector<WCHAR> text(size / 2, u'x');
    ASSERT_EQ(midiInMessage(reinterpret_cast<HMIDIIN>(std::uintptr_t{1}), DRV_QUERYDEVICEINTERFACE,
                            reinterpret_cast<DWORD_PTR>(text.data()), size),
              MMSYSERR_NOERROR);
    EXPECT_EQ(std::u16string(text.data()), u"\\\\?\\usb#keys");

    // Unplugging renumbers the later devices; a re-plug comes back as a new device.
    ASSERT_TRUE(ms::unplugDevice(pad, false));
    // With the pad gone, Keys is back at 0 and Broken at 1, so plugging in at 2 adds the device at
    // the end.
    EXPECT_EQ(ms::deviceIndex(keys), 0);
    const std::uint32_t again = ms::replugDevice(pad, 2);
    EXPECT_NE(again, pad);
    EXPECT_EQ(ms::deviceIndex(again), 2);
}

TEST_F(MidiInLayerTest, InterfaceKnobsAnswerAsDeclared) {
    struct Row {
        ms::InterfaceReply reply;
        MMRESULT sizeResult;
        ULONG size;
    };
    const std::u16string path = u"\\\\?\\usb#x";
    // Each row gives a declared reply with the result and size it must lead to. A size of 1 is
    // less than one character, and 65538 is one character more than 65536 bytes. Without the
    // terminator the 9 characters of the path give 18 bytes instead of 20. For the failing query
    // the size keeps the 0 it was set to.
    const Row rows[] = {{ms::InterfaceReply::Fails, MMSYSERR_NOTSUPPORTED, 0},
                        {ms::InterfaceReply::SizeOne, MMSYSERR_NOERROR, 1},
                        {ms::InterfaceReply::Size65538, MMSYSERR_NOERROR, 65538},
                        {ms::InterfaceReply::NoTerminator, MMSYSERR_NOERROR, static_cast<ULONG>(path.size() * 2)}};
    for (const Row& row : rows) {
        // Leaves the new device alone in the list, so it has index 0, which is what the null
        // handle in the query below means.
        ms::clearDevices();
        ms::MidiDeviceDeclaration d{u"X", path};
        d.interfaceReply = row.reply;
        ms::plugDevice(d);
        ULONG size = 0;
        EXPECT_EQ(midiInMessage(nullptr, DRV_QUERYDEVICEINTERFACESIZE, reinterpret_cast<DWORD_PTR>(&size), 0),
                  row.sizeResult);
        EXPECT_EQ(size, row.size);
    }
}

TEST_F(MidiInLayerTest, StartedHandlesGetDataAndOwnersCloseGetsTheCloseNotification) {
    const std::uint32_t keys = ms::plugDevice({u"Keys", u"\\\\?\\usb#keys"});
    Recorder recorder;
    HMIDIIN handle = open(0, recorder);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(ms::openHandles(keys), 1u);
    // The result is the number of handles the message reached: 0 while the handle is only open, 1
    // once it is started.
    EXPECT_EQ(ms::sendMessage(keys, ms::shortMessage(0x90, 60, 100)), 0u) << "not started yet";
    ASSERT_EQ(midiInStart(handle), MMSYSERR_NOERROR);
    EXPECT_EQ(ms::sendMessage(keys, ms::shortMessage(0x90, 60, 100)), 1u);
    ASSERT_EQ(midiInStop(handle), MMSYSERR_NOERROR);
    ASSERT_EQ(midiInReset(handle), MMSYSERR_NOERROR);
    ASSERT_EQ(midiInClose(handle), MMSYSERR_NOERROR);
    // The first close has ended the handle, so the same value is now refused.
    EXPECT_EQ(midiInClose(handle), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(ms::openHandles(keys), 0u);
    std::lock_guard<std::mutex> lock(recorder.mutex);
    // Three calls in all: open, one message and close. The message sent before the start isn't
    // delivered late, and stop and reset add no call. The close call is in the list as soon as
    // midiInClose has returned, since nothing waits for it here.
    ASSERT_EQ(recorder.calls.size(), 3u);
    EXPECT_EQ(recorder.calls[0].first, MIM_OPEN);
    // A short message is packed with the status in the lowest byte: 0x90, then note 60 (0x3C),
    // then velocity 100 (0x64) gives 0x643C90.
    EXPECT_EQ(recorder.calls[1], (std::pair<UINT, DWORD_PTR>{MIM_DATA, 0x643C90}));
    EXPECT_EQ(recorder.calls[2].first, MIM_CLOSE);
}

TEST_F(MidiInLayerTest, RemovalWithOrWithoutTheCloseNotification) {
    // Both passes must end with exactly one MIM_CLOSE. If the removal sends it, midiInClose adds
    // none; if the removal stays silent, midiInClose sends it.
    for (const bool sendClose : {false, true}) {
        ms::clearDevices();
        const std::uint32_t keys = ms::plugDevice({u"Keys", u""});
        Recorder recorder;
        HMIDIIN handle = open(0, recorder);
        ASSERT_EQ(midiInStart(handle), MMSYSERR_NOERROR);
        ASSERT_TRUE(ms::unplugDevice(keys, sendClose));
        EXPECT_EQ(midiInGetNumDevs(), 0u);
        if (sendClose) {
            EXPECT_TRUE(waitFor([&] { return recorder.closes.load() == 1; }));
        } else {
            // That nothing arrives can't be waited for, so the test allows 50 ms for a wrong
            // notification to show up.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_EQ(recorder.closes.load(), 0);
        }
        // The handle was started, but its device is gone, so the message reaches no one.
        EXPECT_EQ(ms::sendMessage(keys, ms::shortMessage(0x90, 60, 100)), 0u);
        ASSERT_EQ(midiInClose(handle), MMSYSERR_NOERROR);
        EXPECT_EQ(recorder.closes.load(), 1) << "one close notification in all";
        EXPECT_EQ(recorder.data.load(), 0);
    }
}

// An open handle answers the interface queries for its own device instance; once that was
// pulled out it has no driver, even after a device of the same name is back.
TEST_F(MidiInLayerTest, AnOpenHandleAnswersForItsOwnDeviceInstanceOnly) {
    const std::uint32_t keys = ms::plugDevice({u"Keys", u"\\\\?\\usb#keys"});
    Recorder recorder;
    HMIDIIN handle = open(0, recorder);
    ULONG size = 0;
    ASSERT_EQ(midiInMessage(handle, DRV_QUERYDEVICEINTERFACESIZE, reinterpret_cast<DWORD_PTR>(&size), 0),
              MMSYSERR_NOERROR);
    EXPECT_EQ(size, (std::u16string(u"\\\\?\\usb#keys").size() + 1) * 2);
    ASSERT_TRUE(ms::unplugDevice(keys, false));
    EXPECT_EQ(midiInMessage(handle, DRV_QUERYDEVICEINTERFACESIZE, reinterpret_cast<DWORD_PTR>(&size), 0),
              MMSYSERR_NODRIVER);
    ASSERT_NE(ms::replugDevice(keys, 0), 0u);
    EXPECT_EQ(midiInMessage(handle, DRV_QUERYDEVICEINTERFACESIZE, reinterpret_cast<DWORD_PTR>(&size), 0),
              MMSYSERR_NODRIVER);
    EXPECT_EQ(midiInMessage(reinterpret_cast<HMIDIIN>(std::uintptr_t{0}), DRV_QUERYDEVICEINTERFACESIZE,
                            reinterpret_cast<DWORD_PTR>(&size), 0),
              MMSYSERR_NOERROR)
        << "the device back is there by its index";
    // The handle stays valid after its device has gone and still has to be closed by its owner.
    ASSERT_EQ(midiInClose(handle), MMSYSERR_NOERROR);
}

TEST_F(MidiInLayerTest, OpenAndStartKnobsAndBadArguments) {
    // One declaration serves for two devices. Index 0 refuses to open; for index 1 the open result
    // is set back to success, so that only its start fails.
    ms::MidiDeviceDeclaration d{u"Keys", u""};
    d.openResult = MMSYSERR_ALLOCATED;
    ms::plugDevice(d);
    d.openResult = MMSYSERR_NOERROR;
    d.startResult = MMSYSERR_NOMEM;
    ms::plugDevice(d);
    Recorder recorder;
    // Starts as a value other than null, so the check after the failed open proves that midiInOpen
    // cleared it.
    HMIDIIN handle = reinterpret_cast<HMIDIIN>(std::uintptr_t{1});
    EXPECT_EQ(midiInOpen(&handle, 0, 0, 0, CALLBACK_FUNCTION), MMSYSERR_ALLOCATED);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(midiInOpen(&handle, 5, 0, 0, CALLBACK_FUNCTION), MMSYSERR_BADDEVICEID);
    // Device 1 can be opened, so the refusal comes from the flags alone.
    EXPECT_EQ(midiInOpen(&handle, 1, 0, 0, 0x50000), MMSYSERR_INVALFLAG);
    handle = open(1, recorder);
    EXPECT_EQ(midiInStart(handle), MMSYSERR_NOMEM);
    // A failed start leaves the handle open, so it still has to be closed.
    EXPECT_EQ(midiInClose(handle), MMSYSERR_NOERROR);
}

TEST_F(MidiInLayerTest, AKeyboardInAnotherProcessPlaysIntoAnOpenHandle) {
    test::ChildResult plugged = test::runChild(world, test::simTool("midi_tool"), {"plug", "Sim Keys", "--path", "\\\\?\\usb#keys"});
    // Must hold before the output is parsed: the tool prints the new device's id, and stoul throws
    // on text that doesn't start with a number.
    ASSERT_EQ(plugged.exitCode, 0u) << plugged.out;
    const auto id = static_cast<std::uint32_t>(std::stoul(plugged.out));
    Recorder recorder;
    HMIDIIN handle = open(0, recorder);
    ASSERT_EQ(midiInStart(handle), MMSYSERR_NOERROR);
    // Each triple is one message with its bytes in hex, so 90:3c:64 is the same note 60 at
    // velocity 100 as in the tests above. Three triples mean three MIM_DATA calls.
    test::ChildResult played = test::runChild(
        world, test::simTool("midi_tool"), {"play", std::to_string(id), "1", "90:3c:64", "90:40:64", "80:3c:00"});
    EXPECT_EQ(played.exitCode, 0u) << played.out;
    // Every message arrives, however late this process's reader runs; only then is the keyboard
    // pulled out, by another process too, and the handle told once.
    EXPECT_TRUE(waitFor([&] { return recorder.data.load() == 3; }, 20000)) << recorder.data.load();
    test::ChildResult unplugged = test::runChild(world, test::simTool("midi_tool"), {"unplug", std::to_string(id), "--close"});
    EXPECT_EQ(unplugged.exitCode, 0u) << unplugged.out;
    EXPECT_TRUE(waitFor([&] { return recorder.closes.load() == 1; }, 20000));
    // Still 3 after the removal, so pulling the device out neither repeated a message nor added
    // one.
    EXPECT_EQ(recorder.data.load(), 3);
    // Closed before the recorder goes out of scope, because the handle's callback holds its
    // address.
    EXPECT_EQ(midiInClose(handle), MMSYSERR_NOERROR);
}

}  // namespace
}  // namespace kova::platform
