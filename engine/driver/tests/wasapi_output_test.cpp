/*
 * Runs WasapiOutput and its helpers against a simulated set of audio devices. A test declares
 * devices, may inject faults into chosen calls, opens the output, and then compares three sources:
 * the output's own getters, the stream record the simulation kept, and the captured log text. The
 * tests cover how a stream period and format are chosen, which devices are accepted, when a device
 * counts as lost, what is really played, and which thread gives COM back. Order matters in the
 * setup: devices and faults must be in place before open(), and a lost device needs close() before
 * the next open().
 */
#include "engine/driver/wasapi_output.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "engine/driver/endpoint_properties.h"
#include "engine/driver/tests/audio_world_fixture.h"
#include "kova/platform/com.h"

namespace kova::audio_test {
namespace {

namespace p = kova::platform;
using p::SUCCEEDED;

constexpr char16_t kWasapiSpeakers[] = u"{0.0.0.00000000}.{5a7a0001-0000-0000-0000-000000000001}";
constexpr char16_t kHeadset[] = u"{0.0.0.00000000}.{5a7a0001-0000-0000-0000-000000000002}";

class OutputStreamTest : public AudioWorldTest {
protected:
    as::DeviceDeclaration speakers() { return sa::physicalOutput(kWasapiSpeakers, u"Speakers"); }
};

// One row of the period table: the device and latency target to set up, then what open() should
// end with. A row with lowLatency true expects the IAudioClient3 path, and its duration of 0 is
// not checked.
struct PeriodCase {
    const char* label;
    // Latency target in milliseconds; 0 means no target, so the engine's default period is
    // expected.
    std::uint32_t targetMs;
    as::EnginePeriods periods;
    bool audioClient3 = true;
    // Injected just before open(), in order. An empty list means that no call is made to fail.
    std::vector<as::Fault> faults;
    // Expected.
    bool lowLatency;
    // Period in frames at the 48000 Hz the test expects, so 480 is 10 ms.
    std::uint32_t periodFrames;
    // Counted in 100 ns units: 100000 is 10 ms and 200000 is 20 ms.
    p::REFERENCE_TIME duration;  // buffer-duration path only
    // Some rows give a whole log line and others just the part that shows the choice made.
    const char* logLine;
};

// Walks the choice from the low-latency path down to the buffer-duration path. Rows that inject
// failures show the order of the fallbacks: the wanted period, then the device default period,
// then a plain buffer duration.
TEST_F(OutputStreamTest, PeriodChoiceAndFallbacks) {
    // The four numbers are the default, the step, the minimum and the maximum period in frames.
    // Here default and maximum are equal, so a longer period than 480 is not on offer.
    const as::EnginePeriods standard{480, 48, 144, 480};
    const as::EnginePeriods wide{960, 48, 144, 960};
    // The maximum of 900 is not a multiple of the step of 48, which forces the rounding case: 900
    // / 48 is 18.75, so the largest usable period is 18 * 48 = 864.
    const as::EnginePeriods narrowMax{960, 48, 144, 900};
    // The last number is how many calls fail. With 1, the first Initialize is refused and the
    // retry gets through.
    const as::Fault rejectOnce{as::Call::InitializeSharedAudioStream, kWasapiSpeakers, -1,
                               p::AUDCLNT_E_INVALID_DEVICE_PERIOD, 0, 1};
    // Two failures use up both the wanted period and the retry at the default, so the third
    // attempt has to come from the buffer-duration path.
    const as::Fault rejectTwice{as::Call::InitializeSharedAudioStream, kWasapiSpeakers, -1, p::E_FAIL, 0, 2};
    // A count of -1 keeps the fault in force, so a repeated query cannot succeed by chance.
    const as::Fault noClient3{as::Call::QueryAudioClient3, kWasapiSpeakers, -1, p::E_NOINTERFACE, 0, -1};
    const as::Fault noPeriods{as::Call::GetSharedModeEnginePeriod, kWasapiSpeakers, -1, p::E_FAIL, 0, -1};
    // Targets turn into frames at 48000 Hz. 10 ms is 480 frames: on the 960 default that is
    // shorter and gets used, while on the 480 default it gains nothing and the buffer path is
    // expected. 2 ms is 96 frames and is raised to the minimum of 144. 19 ms is 912 frames, above
    // 900, and comes down to 864. The 20 ms row expects 1440 frames, which is the 960 requested
    // plus one period of 480.
    const PeriodCase cases[] = {
        {"no target: engine default period", 0, standard, true, {}, true, 480, 0,
         "[WASAPI] Monitoring mode: 480 frame period (10.0 ms)\n"},
        {"10 ms with a 480 default: buffer path", 10, standard, true, {}, false, 480, 100000,
         "[WASAPI] 10 ms target exceeds the 480-frame engine period \xE2\x80\x94 using the buffer-duration path\n"},
        {"10 ms on 960/48/144/960: 480", 10, wide, true, {}, true, 480, 0,
         "[WASAPI] Monitoring mode: 480 frame period (10.0 ms) [latency target]\n"},
        {"below the minimum: raised to it", 2, wide, true, {}, true, 144, 0, "period range 144-960 frames"},
        {"rounded above the maximum: largest multiple below it", 19, narrowMax, true, {}, true, 864, 0,
         "Monitoring mode: 864 frame period"},
        {"rejected period: one retry at the default", 10, wide, true, {rejectOnce}, true, 960, 0,
         "[WASAPI] 480-frame period rejected (0x88890020) \xE2\x80\x94 retrying at the device default\n"},
        {"both low-latency inits fail: buffer path", 10, wide, true, {rejectTwice}, false, 480, 100000,
         "[WASAPI] IAudioClient3 init failed: 0x80004005, falling back\n"},
        {"no IAudioClient3", 0, standard, true, {noClient3}, false, 480, 100000, "Buffer: 960 frames"},
        {"device without IAudioClient3, 20 ms target", 20, standard, false, {}, false, 480, 200000,
         "Buffer: 1440 frames (30.0 ms @ 48000 Hz)"},
        {"engine period query fails", 0, standard, true, {noPeriods}, false, 480, 100000, "Render opened"},
    };
    for (const PeriodCase& c : cases) {
        SCOPED_TRACE(c.label);
        as::DeviceDeclaration deviceInfo = speakers();
        deviceInfo.periods = c.periods;
        deviceInfo.audioClient3 = c.audioClient3;
        // The same id is declared anew for each row, so the old device has to go first. The call
        // is not asserted because on the first pass there may be nothing to remove.
        as::removeDevice(kWasapiSpeakers);
        ASSERT_TRUE(as::addDevice(deviceInfo));
        // Faults with a count of -1 never run out by themselves and would otherwise leak into the
        // next row.
        as::clearFaults();
        for (const as::Fault& f : c.faults) ASSERT_TRUE(as::injectFault(f));
        EngineLogCapture log;
        WasapiOutput output;
        output.setLatencyTargetMs(c.targetMs);
        ASSERT_TRUE(output.open(kWasapiSpeakers));
        // After a retry this is the record of the attempt that succeeded, so the rejected rows
        // compare the final period and not the refused one.
        const as::StreamRecord stream = as::deviceCounters(kWasapiSpeakers).lastStream;
        EXPECT_EQ(stream.audioClient3, c.lowLatency);
        EXPECT_EQ(stream.periodFrames, c.periodFrames);
        // Duration is meaningful on the buffer path alone; low-latency rows carry a placeholder of
        // 0.
        if (!c.lowLatency) {
            EXPECT_EQ(stream.bufferDuration, c.duration);
        }
        // The same flags are expected on both paths, whichever fallback was taken.
        EXPECT_EQ(stream.streamFlags, 0x700C0000u);
        EXPECT_EQ(output.bufferFrames(), stream.bufferFrames);
        EXPECT_EQ(output.sampleRate(), 48000u);
        EXPECT_EQ(output.channels(), 2u);
        EXPECT_TRUE(log.has(c.logLine)) << log.text();
        output.shutdown();
    }
}

// A 16-bit PCM mix format must not reach the caller: the client side stays 32-bit float while rate
// and channel count follow the device. IAudioClient3 is not used in this case, although nothing
// here disables it.
TEST_F(OutputStreamTest, PcmMixFormatUsesConvertedFloatOnTheBufferPath) {
    as::DeviceDeclaration deviceInfo = sa::physicalOutput(kHeadset, u"Headset");
    deviceInfo.mixFormat = as::pcmFormat(44100, 2, 16);
    ASSERT_TRUE(as::addDevice(deviceInfo));
    EngineLogCapture log;
    WasapiOutput output;
    ASSERT_TRUE(output.open(kHeadset));
    const as::StreamRecord stream = as::deviceCounters(kHeadset).lastStream;
    EXPECT_FALSE(stream.audioClient3);
    // The usual flags plus extra bits, which the buffer path adds when the mix format is PCM.
    EXPECT_EQ(stream.streamFlags, 0x700C0000u | 0x88000000u);
    EXPECT_EQ(stream.formatTag, p::WAVE_FORMAT_EXTENSIBLE);
    EXPECT_EQ(stream.bitsPerSample, 32u);
    EXPECT_TRUE(stream.floatSamples);
    // Conversion changes the sample type and not the rate, so the caller still has to deliver
    // 44100 frames per second.
    EXPECT_EQ(output.sampleRate(), 44100u);
    EXPECT_EQ(output.bitsPerSample(), 32u);
    EXPECT_TRUE(log.has("[WASAPI] Mix format: 44100 Hz, 2 ch, 16 bit, PCM (tag=1)\n"));
    EXPECT_TRUE(log.has("[WASAPI] Mix format is PCM \xE2\x80\x94 using AUTOCONVERTPCM float32 client format\n"));
}

// A target that the device refuses must not make open() fail; the request falls back to the
// default length.
TEST_F(OutputStreamTest, RejectedBufferRequestRetriesAtTheDeviceDefault) {
    as::DeviceDeclaration deviceInfo = speakers();
    deviceInfo.audioClient3 = false;
    // This cap is 15 ms. The 20 ms target asks for 200000 and is refused, and the retry at 100000
    // fits below 150000.
    deviceInfo.maxBufferDuration = 150000;
    ASSERT_TRUE(as::addDevice(deviceInfo));
    EngineLogCapture log;
    WasapiOutput output;
    output.setLatencyTargetMs(20);
    ASSERT_TRUE(output.open(kWasapiSpeakers));
    EXPECT_EQ(as::deviceCounters(kWasapiSpeakers).lastStream.bufferDuration, 100000);
    EXPECT_TRUE(log.has("[WASAPI] 20 ms buffer request rejected (0x88890016) \xE2\x80\x94 retrying at the device "
                        "default\n"));
}

// With the program's own endpoints as the sole render devices, the search has to end in failure
// and must not settle for one of them.
TEST_F(OutputStreamTest, DefaultIsOwnEndpointAndNoPhysicalDevice) {
    ASSERT_TRUE(sa::installVirtualEndpoints());
    ASSERT_TRUE(as::setDefaultEndpoint(p::eRender, p::eConsole, sa::virtualEndpointId(0, 0)));
    EngineLogCapture log;
    WasapiOutput output;
    // A null id asks for the default device, which here is an own endpoint and therefore starts
    // the scan.
    EXPECT_FALSE(output.open(nullptr));
    const std::string text = log.text();
    EXPECT_NE(text.find("[WASAPI] Default render is KOVA (KOVA Output 1 (KOVA Virtual Audio Device)), searching for "
                        "physical device...\n"),
              std::string::npos);
    EXPECT_NE(text.find("[WASAPI] Found 10 render endpoints, scanning...\n"), std::string::npos);
    // The index in the log counts from 0 and the endpoint names count from 1, so line [0] names
    // KOVA Output 1.
    for (unsigned i = 0; i < 10; ++i) {
        const std::string line = "[WASAPI]   [" + std::to_string(i) + "] KOVA Output " + std::to_string(i + 1) +
                                 " (KOVA Virtual Audio Device) (KOVA \xE2\x80\x94 skip)\n";
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    EXPECT_NE(text.find("[WASAPI] No non-KOVA render device found\n"), std::string::npos);
    EXPECT_FALSE(output.hasPhysicalRenderDevice());
}

// The ten own endpoints take scan positions 0 to 9, so Speakers is at 10 and Headset at 11. The
// first physical one in that order wins.
TEST_F(OutputStreamTest, DefaultIsOwnEndpointFindsTheFirstPhysicalDevice) {
    ASSERT_TRUE(sa::installVirtualEndpoints());
    ASSERT_TRUE(as::addDevice(speakers()));
    ASSERT_TRUE(as::addDevice(sa::physicalOutput(kHeadset, u"Headset")));
    ASSERT_TRUE(as::setDefaultEndpoint(p::eRender, p::eConsole, sa::virtualEndpointId(3, 0)));
    EngineLogCapture log;
    WasapiOutput output;
    // An empty id is handled like null: it means the default device.
    ASSERT_TRUE(output.open(u""));
    EXPECT_EQ(output.deviceId(), kWasapiSpeakers);
    EXPECT_EQ(output.deviceName(), u"Speakers (Sim HD Audio)");
    // Headset is logged although Speakers was already found, so the scan lists the devices to the
    // end and does not stop at the first match.
    EXPECT_TRUE(log.has("[WASAPI]   [11] Headset (Sim HD Audio)\n"));
    EXPECT_TRUE(log.has("[WASAPI] Render device (physical): Speakers (Sim HD Audio)\n"));
    EXPECT_TRUE(output.hasPhysicalRenderDevice());
}

// An explicit id is taken literally. If it is an own endpoint or does not exist, open() fails and
// does not look for a replacement, unlike the default case.
TEST_F(OutputStreamTest, ExplicitIdsOfOwnOrUnknownDevicesAreRefused) {
    ASSERT_TRUE(sa::installVirtualEndpoints());
    {
        EngineLogCapture log;
        WasapiOutput output;
        EXPECT_FALSE(output.open(sa::virtualEndpointId(2, 0).c_str()));
        EXPECT_TRUE(log.has("[WASAPI] Refusing KOVA virtual endpoint as a physical output\n"));
        // A refused endpoint must leave no id behind, or the caller could take it for the open
        // device.
        EXPECT_TRUE(output.deviceId().empty());
    }
    {
        EngineLogCapture log;
        WasapiOutput output;
        EXPECT_FALSE(output.open(u"{0.0.0.00000000}.{missing}"));
        EXPECT_TRUE(log.has("[WASAPI] Failed to get device '{0.0.0.00000000}.{missing}': 0x80070490\n"));
    }
}

// Checks the two marks of an own device separately: a cable index property from 0 to 9 held as an
// integer, or an interface name that matches in full, ignoring letter case.
TEST_F(OutputStreamTest, OwnDeviceTestByPropertyTypeAndInterfaceName) {
    struct Case {
        const char* label;
        as::PropertyValue cable;  // VT_EMPTY = absent
        std::u16string interfaceName;
        bool storeFails;
        bool own;
    };
    // The values sit at the edges: 9 is accepted and 10 is not, and 0xFFFFFFFF read as VT_I4 is -1
    // and is refused. A text value is not parsed as a number. In the last row both marks would
    // match, yet the answer is false because the property store cannot be read.
    const Case cases[] = {
        {"VT_UI4 9", {p::VT_UI4, 9, {}}, u"Other", false, true},
        {"VT_UI4 10", {p::VT_UI4, 10, {}}, u"Other", false, false},
        {"VT_I4 0", {p::VT_I4, 0, {}}, u"Other", false, true},
        {"VT_I4 9", {p::VT_I4, 9, {}}, u"Other", false, true},
        {"VT_I4 -1", {p::VT_I4, 0xFFFFFFFFu, {}}, u"Other", false, false},
        {"cable as text", {p::VT_LPWSTR, 0, u"3"}, u"Other", false, false},
        {"interface name in other case", {}, u"kova VIRTUAL audio DEVICE", false, true},
        {"interface name with a suffix", {}, u"KOVA Virtual Audio Device 2", false, false},
        {"property store unavailable", {p::VT_UI4, 1, {}}, u"KOVA Virtual Audio Device", true, false},
    };
    // This test calls CoCreateInstance itself, without a WasapiOutput, so it has to initialise COM
    // on its own thread first.
    p::CoInitializeEx(nullptr, p::COINIT_MULTITHREADED);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        as::removeDevice(kHeadset);
        as::clearFaults();
        ASSERT_TRUE(as::addDevice(sa::physicalOutput(kHeadset, u"Device", c.interfaceName)));
        // An empty type leaves the property unset, so the interface name alone decides.
        if (c.cable.vt != p::VT_EMPTY) {
            ASSERT_TRUE(as::setProperty(kHeadset, EndpointCableIndexProperty, c.cable));
        }
        if (c.storeFails) {
            ASSERT_TRUE(as::injectFault({as::Call::OpenPropertyStore, kHeadset, -1, p::E_ACCESSDENIED, 0, -1}));
        }
        // Both pointers live inside the loop body, so they are released before CoUninitialize
        // runs.
        p::ComPtr<p::IMMDeviceEnumerator> enumerator;
        ASSERT_TRUE(SUCCEEDED(p::CoCreateInstance(p::CLSID_MMDeviceEnumerator, nullptr, p::CLSCTX_ALL,
                                                  p::IID_IMMDeviceEnumerator, enumerator.putVoid())));
        p::ComPtr<p::IMMDevice> device;
        ASSERT_TRUE(SUCCEEDED(enumerator->GetDevice(kHeadset, device.put())));
        EXPECT_EQ(isOwnVirtualDevice(device.get()), c.own);
    }
    p::CoUninitialize();
}

// Follows one output through both ways of losing a device: 250 failures in a row, or a single
// failure that says the device is gone. It then checks that close() and open() bring the output
// back.
TEST_F(OutputStreamTest, LostDeviceAfter250FailuresOrAtOnceWhenInvalidated) {
    ASSERT_TRUE(as::addDevice(speakers()));
    WasapiOutput output;
    ASSERT_TRUE(output.open(kWasapiSpeakers));
    ASSERT_TRUE(output.start());

    // Just 249 calls fail, one short of the limit, so the next call succeeds and shows that the
    // count restarts.
    ASSERT_TRUE(as::injectFault({as::Call::GetCurrentPadding, kWasapiSpeakers, -1, p::E_FAIL, 0, 249}));
    for (int i = 0; i < 249; ++i) EXPECT_EQ(output.writableFrames(), 0u);
    EXPECT_FALSE(output.deviceLost());
    EXPECT_EQ(output.consecutiveFailures(), 249u);
    output.writableFrames();  // one success restarts the count
    EXPECT_EQ(output.consecutiveFailures(), 0u);

    // The full 250 this time. Had the earlier 249 failures still counted, the device would be lost
    // on the first call of this batch.
    ASSERT_TRUE(as::injectFault({as::Call::GetCurrentPadding, kWasapiSpeakers, -1, p::E_FAIL, 0, 250}));
    for (int i = 0; i < 249; ++i) output.writableFrames();
    EXPECT_FALSE(output.deviceLost());
    output.writableFrames();
    EXPECT_TRUE(output.deviceLost());
    as::clearFaults();

    // A failed write counts too; write of 0 frames never touches the device.
    output.close();
    // Reopening after close() starts with a failure count of 0, as the check after the empty write
    // shows.
    ASSERT_TRUE(output.open(kWasapiSpeakers));
    ASSERT_TRUE(output.start());
    ASSERT_TRUE(as::injectFault({as::Call::RenderGetBuffer, kWasapiSpeakers, -1, p::E_FAIL, 0, -1}));
    // Room for 16 stereo frames, two floats per frame.
    std::vector<float> frames(2 * 16, 0.5f);
    // The fault on RenderGetBuffer is already active, so a count that stays at 0 proves the empty
    // write never got that far. It still returns false.
    EXPECT_FALSE(output.write(frames.data(), 0));
    EXPECT_EQ(output.consecutiveFailures(), 0u);
    EXPECT_FALSE(output.write(frames.data(), 16));
    EXPECT_EQ(output.consecutiveFailures(), 1u);
    as::clearFaults();

    // Unplugged: the first failure marks the device lost.
    ASSERT_TRUE(as::setDeviceState(kWasapiSpeakers, p::DEVICE_STATE_UNPLUGGED));
    EXPECT_EQ(output.writableFrames(), 0u);
    EXPECT_TRUE(output.deviceLost());
    // Once the device is lost, write() refuses as well.
    EXPECT_FALSE(output.write(frames.data(), 16));

    // The owner closes and reopens once it is back.
    output.close();
    // close() clears the lost mark even though the device is still unplugged; the failed open()
    // below is what reports its absence.
    EXPECT_FALSE(output.deviceLost());
    EXPECT_FALSE(output.isDeviceActive(kWasapiSpeakers));
    EXPECT_FALSE(output.open(kWasapiSpeakers));
    output.close();
    ASSERT_TRUE(as::setDeviceState(kWasapiSpeakers, p::DEVICE_STATE_ACTIVE));
    EXPECT_TRUE(output.isDeviceActive(kWasapiSpeakers));
    ASSERT_TRUE(output.open(kWasapiSpeakers));
    ASSERT_TRUE(output.start());
    EXPECT_FALSE(output.deviceLost());
}

// A new mix format makes the running stream invalid at the first call that touches it. Reopening
// reads the format again, hence 44100 Hz.
TEST_F(OutputStreamTest, FormatChangeInvalidatesTheStream) {
    ASSERT_TRUE(as::addDevice(speakers()));
    WasapiOutput output;
    ASSERT_TRUE(output.open(kWasapiSpeakers));
    ASSERT_TRUE(output.start());
    ASSERT_TRUE(as::setMixFormat(kWasapiSpeakers, as::floatFormat(44100, 2)));
    EXPECT_EQ(output.writableFrames(), 0u);
    EXPECT_TRUE(output.deviceLost());
    output.close();
    ASSERT_TRUE(output.open(kWasapiSpeakers));
    EXPECT_EQ(output.sampleRate(), 44100u);
}

TEST_F(OutputStreamTest, ResourcesInvalidatedMarksTheDeviceLostAtOnce) {
    ASSERT_TRUE(as::addDevice(speakers()));
    WasapiOutput output;
    ASSERT_TRUE(output.open(kWasapiSpeakers));
    ASSERT_TRUE(output.start());
    // The fault fires once. That is enough here, whereas an ordinary E_FAIL would need 250 in a
    // row.
    ASSERT_TRUE(as::injectFault({as::Call::GetCurrentPadding, kWasapiSpeakers, -1, p::AUDCLNT_E_RESOURCES_INVALIDATED, 0, 1}));
    EXPECT_EQ(output.writableFrames(), 0u);
    EXPECT_TRUE(output.deviceLost());
}

// Writes a quarter of a second of numbered frames and compares them with what the simulated device
// played, so a lost, repeated or swapped frame shows up at its index.
TEST_F(OutputStreamTest, PlaysWhatIsWrittenOnTheDeviceClock) {
    ASSERT_TRUE(as::addDevice(speakers()));
    WasapiOutput output;
    ASSERT_TRUE(output.open(kWasapiSpeakers));
    ASSERT_TRUE(output.start());
    // A ramp, so order and completeness can be checked.
    constexpr std::uint32_t kTotal = 48000 / 4;
    std::uint32_t written = 0;
    std::vector<float> block;
    // Limits the loop if the device stops taking data; the check on written then fails and the
    // test does not hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (written < kTotal && std::chrono::steady_clock::now() < deadline) {
        // write() gets no more frames than writableFrames() reported, cut down near the end so
        // that the total is hit exactly.
        std::uint32_t n = output.writableFrames();
        if (n > kTotal - written) n = kTotal - written;
        if (n == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        block.resize(static_cast<std::size_t>(n) * 2);
        for (std::uint32_t f = 0; f < n; ++f) {
            // Counting from 1 keeps the ramp free of zeros, so silence can be told from data. Left
            // is positive and right negative, which exposes swapped channels. Values up to 12000
            // are exact in a float, so they can be compared with equality.
            block[f * 2] = static_cast<float>(written + f + 1);
            block[f * 2 + 1] = -static_cast<float>(written + f + 1);
        }
        ASSERT_TRUE(output.write(block.data(), n));
        written += n;
    }
    ASSERT_EQ(written, kTotal);
    // Let the device drain the rest.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    output.stop();
    std::vector<float> played;
    std::uint64_t lastTime = 0;
    for (const as::PlayedChunk& chunk : as::playedAudio(kWasapiSpeakers)) {
        EXPECT_EQ(chunk.channels, 2u);
        EXPECT_EQ(chunk.sampleRate, 48000u);
        // Time stamps must rise strictly, and the first has to be above 0.
        EXPECT_GT(chunk.time100ns, lastTime);
        lastTime = chunk.time100ns;
        played.insert(played.end(), chunk.samples.begin(), chunk.samples.end());
    }
    // The silent pre-roll comes first, then every frame in order.
    std::size_t first = 0;
    while (first < played.size() && played[first] == 0.0f) first += 2;
    ASSERT_GE(played.size() - first, static_cast<std::size_t>(kTotal) * 2);
    for (std::uint32_t f = 0; f < kTotal; ++f) {
        ASSERT_EQ(played[first + f * 2], static_cast<float>(f + 1)) << f;
        ASSERT_EQ(played[first + f * 2 + 1], -static_cast<float>(f + 1)) << f;
    }
    // start() is expected to queue exactly one full buffer of silence: with 960 frames, first
    // would be 1920.
    EXPECT_EQ(first, static_cast<std::size_t>(output.bufferFrames()) * 2);
}

// Twenty-odd endpoints are reduced to three. Own endpoints, a device without a name and a disabled
// one are dropped, and the remaining ones keep the order in which they were added.
TEST_F(OutputStreamTest, ListsActiveNamedPhysicalDevicesWithTheExactDefault) {
    ASSERT_TRUE(sa::installVirtualEndpoints());
    ASSERT_TRUE(as::addDevice(speakers()));
    as::DeviceDeclaration nameless = sa::physicalOutput(u"{0.0.0.00000000}.{nameless}", u"");
    // The shown name is built from the device name and the interface name, so both must be empty
    // for the device to have none.
    nameless.interfaceName.clear();
    ASSERT_TRUE(as::addDevice(nameless));
    as::DeviceDeclaration disabled = sa::physicalOutput(u"{0.0.0.00000000}.{disabled}", u"Off");
    disabled.state = p::DEVICE_STATE_DISABLED;
    ASSERT_TRUE(as::addDevice(disabled));
    ASSERT_TRUE(as::addDevice(sa::physicalOutput(kHeadset, u"Headset")));
    // An id differing from the default only in letter case is not the default.
    ASSERT_TRUE(as::addDevice(sa::physicalOutput(u"{0.0.0.00000000}.{5A7A0001-0000-0000-0000-000000000002}", u"Twin")));
    ASSERT_TRUE(as::setDefaultEndpoint(p::eRender, p::eConsole, kHeadset));
    ASSERT_TRUE(as::addDevice(sa::physicalInput(u"{0.0.1.00000000}.{mic}", u"Microphone")));
    ASSERT_TRUE(as::setDefaultEndpoint(p::eCapture, p::eConsole, u"{0.0.1.00000000}.{mic}"));

    // Argument 0 lists render devices and 1 lists capture devices.
    const std::vector<AudioDeviceEntry> render = listAudioDevices(0);
    ASSERT_EQ(render.size(), 3u);
    EXPECT_EQ(render[0].id, kWasapiSpeakers);
    EXPECT_EQ(render[0].name, u"Speakers (Sim HD Audio)");
    EXPECT_FALSE(render[0].isDefault);
    EXPECT_EQ(render[1].id, kHeadset);
    EXPECT_TRUE(render[1].isDefault);
    EXPECT_FALSE(render[2].isDefault);
    for (const AudioDeviceEntry& e : render) {
        // Listing does not fill in the format; both fields stay 0 and must not be used as a real
        // rate or channel count.
        EXPECT_EQ(e.sampleRate, 0u);
        EXPECT_EQ(e.channels, 0u);
    }
    const std::vector<AudioDeviceEntry> capture = listAudioDevices(1);
    ASSERT_EQ(capture.size(), 1u);
    EXPECT_EQ(capture[0].name, u"Microphone (Sim USB Audio)");
    EXPECT_TRUE(capture[0].isDefault);
}

// CoUninitialize has to run on the thread that called CoInitializeEx. Two cases are covered:
// shutdown() on a different thread, and a thread that already had an apartment of its own.
TEST_F(OutputStreamTest, ComIsReleasedOnlyOnTheThreadThatInitialisedIt) {
    ASSERT_TRUE(as::addDevice(speakers()));
    auto output = std::make_unique<WasapiOutput>();
    std::thread opener([&] { ASSERT_TRUE(output->open(kWasapiSpeakers)); });
    opener.join();
    // Taken after the opener thread has ended, so the comparison covers shutdown() alone.
    const p::ComProcessCounts before = p::comProcessCounts();
    output->shutdown();  // another thread: no CoUninitialize
    EXPECT_EQ(p::comProcessCounts().uninitializeCalls, before.uninitializeCalls);

    // A thread already in the single-threaded apartment: open goes on, shutdown leaves it.
    std::thread sta([&] {
        ASSERT_EQ(p::CoInitializeEx(nullptr, p::COINIT_APARTMENTTHREADED), p::S_OK);
        WasapiOutput second;
        EXPECT_TRUE(second.open(kWasapiSpeakers));
        second.shutdown();
        EXPECT_EQ(p::comApartmentOfThisThread().model, p::ComApartmentRecord::SingleThreaded);
        // The count of 1 belongs to this thread's own call above. If shutdown() gave back an
        // initialisation it never got, the count would fall to 0.
        EXPECT_EQ(p::comApartmentOfThisThread().initCount, 1u);
        p::CoUninitialize();
    });
    sta.join();
}

}  // namespace
}  // namespace kova::audio_test
