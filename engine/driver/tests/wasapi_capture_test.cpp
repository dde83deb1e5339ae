/*
 * Runs WasapiCapture against a simulated set of audio devices and checks what it reports while
 * opening, streaming, losing its device and stopping. A test declares an endpoint, sets any fault,
 * delay or policy, and then starts the capture. The capture fills its ring and counters on its own
 * thread, so the tests poll for asynchronous results with a time limit and check final totals
 * after stop(). The retry rule, the back-off steps and the sample conversion are also tested
 * directly, without a device.
 */
#include "engine/driver/wasapi_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/driver/tests/audio_world_fixture.h"
#include "kova/platform/clock.h"

namespace kova::audio_test {
namespace {

namespace p = kova::platform;

constexpr char16_t kMic[] = u"{0.0.1.00000000}.{5a7a0002-0000-0000-0000-000000000001}";
constexpr char16_t kOtherMic[] = u"{0.0.1.00000000}.{5a7a0002-0000-0000-0000-000000000002}";

class CaptureSourceTest : public AudioWorldTest {
protected:
    void SetUp() override {
        AudioWorldTest::SetUp();
        // The scheduler test replaces this with "deny" before it starts its capture, so the policy
        // has to be in place before start().
        writePolicy("policy/mmcss", "allow");
    }
    static as::DeviceDeclaration mic(std::vector<p::BYTE> format = as::pcmFormat(48000, 1, 16)) {
        as::DeviceDeclaration deviceInfo = sa::physicalInput(kMic, u"Microphone");
        deviceInfo.mixFormat = std::move(format);
        return deviceInfo;
    }
    // Waits until `done` holds or the time runs out.
    template <class F>
    static bool eventually(F done, int ms = 3000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Checks once more after the deadline, so a condition that became true during the last
        // sleep still counts.
        return done();
    }
    // Empties the ring from the test thread. The ring holds 4-byte floats whatever the device
    // format is, and the buffer is cut to the byte count that read() returned.
    static std::vector<float> drain(WasapiCapture& capture) {
        std::vector<std::uint8_t> bytes(capture.ring.unreadBytes());
        bytes.resize(capture.ring.read(bytes.data(), static_cast<std::uint32_t>(bytes.size())));
        std::vector<float> samples(bytes.size() / 4);
        std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
        return samples;
    }
};

// Overwrites wFormatTag at byte 0 and cbSize at byte 16 of a WAVEFORMATEX, so the input needs at
// least 18 bytes. The vector is taken by value, which leaves the caller's format unchanged.
std::vector<p::BYTE> withTag(std::vector<p::BYTE> format, p::WORD tag, p::WORD cbSize) {
    std::memcpy(format.data(), &tag, 2);
    std::memcpy(format.data() + 16, &cbSize, 2);
    return format;
}

// Byte 24 is where the SubFormat GUID begins in a WAVEFORMATEXTENSIBLE (18 bytes of WAVEFORMATEX,
// 2 of sample information, 4 of channel mask). Pass only an extensible format, since a plain one
// ends before that.
std::vector<p::BYTE> withSubFormat(std::vector<p::BYTE> format, std::uint32_t data1) {
    std::memcpy(format.data() + 24, &data1, 4);
    return format;
}

TEST_F(CaptureSourceTest, AcceptsTheFormatsItCanConvertAndNamesTheOthers) {
    struct Case {
        const char* label;
        std::vector<p::BYTE> format;
        const char* error;  // null = opens
        // Compared only when the open succeeds; the rejected formats carry 0.
        std::uint32_t channels;
    };
    // The rejected rows cover separate checks: tag, sub-format, bit depth, then channel and rate
    // range. An extensible tag with cbSize 0 has no sub-format to read, so it is reported as an
    // unsupported tag.
    const Case cases[] = {
        {"float extensible stereo", as::floatFormat(48000, 2, true), nullptr, 2},
        {"float plain mono", as::floatFormat(44100, 1, false), nullptr, 1},
        {"16-bit PCM", as::pcmFormat(48000, 1, 16), nullptr, 1},
        {"24-bit packed PCM", as::pcmFormat(48000, 2, 24), nullptr, 2},
        {"32-bit PCM extensible", as::pcmFormat(96000, 2, 32, true), nullptr, 2},
        {"24 valid bits in 32", as::pcmFormat(48000, 2, 32, true, 24), nullptr, 2},
        {"extensible with a short extension", withTag(as::floatFormat(48000, 2, false), 0xFFFE, 0),
         "unsupported capture format tag", 0},
        {"another tag", withTag(as::pcmFormat(48000, 1, 16, false), 2, 0), "unsupported capture format tag", 0},
        {"another sub-format", withSubFormat(as::pcmFormat(48000, 1, 16, true), 6),
         "unsupported capture sample format (not PCM/float)", 0},
        {"8-bit PCM", as::pcmFormat(48000, 1, 8), "unsupported capture bit depth (8)", 0},
        {"16-bit float", withTag(as::pcmFormat(48000, 1, 16), 3, 0), "unsupported capture bit depth (16)", 0},
        {"17 channels", as::pcmFormat(48000, 17, 16), "capture mix format out of range (48000 Hz, 17 ch)", 0},
        {"0 Hz", as::floatFormat(0, 2, true), "capture mix format out of range (0 Hz, 2 ch)", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case declares the same id with another format, so the previous device has to go
        // first. On the first pass no case has added one yet, and the result is left unchecked.
        as::removeDevice(kMic);
        ASSERT_TRUE(as::addDevice(mic(c.format)));
        WasapiCapture capture;
        std::string error;
        const bool opened = capture.start(kMic, &error);
        if (!c.error) {
            ASSERT_TRUE(opened) << error;
            EXPECT_EQ(capture.channels.load(), c.channels);
            // The first successful open gives generation 1; a recovery raises it, as the
            // invalidation test shows.
            EXPECT_EQ(capture.generation.load(), 1u);
            // Waits for 960 frames of 4-byte samples. For stereo that is 7680 bytes, or 20 ms at
            // 48 kHz.
            ASSERT_TRUE(eventually([&] { return capture.ring.unreadBytes() >= 4 * c.channels * 960; }));
            // The device plays a 0.5 sine: the converted samples must show it.
            float peak = 0.0f;
            for (float s : drain(capture)) peak = std::max(peak, std::fabs(s));
            EXPECT_NEAR(peak, 0.5f, 0.01f);
        } else {
            EXPECT_FALSE(opened);
            EXPECT_EQ(error, c.error);
            EXPECT_FALSE(capture.running.load());
        }
        // Also runs after a rejected open, so stop() has to accept a capture that is not running.
        capture.stop();
    }
}

TEST_F(CaptureSourceTest, OpenFailuresComeBackAsTexts) {
    struct Case {
        const char* label;
        as::Call call;
        p::HRESULT result;
        const char* error;
    };
    // Each row fails a different step of the open or the same step with another result. Most texts
    // carry the HRESULT, but denied access and exclusive use get a plain explanation, and denied
    // access reads the same whether activation or initialization reports it.
    const Case cases[] = {
        {"enumerator", as::Call::CreateEnumerator, p::E_FAIL, "failed to create device enumerator (0x80004005)"},
        {"privacy on activate", as::Call::ActivateAudioClient, p::E_ACCESSDENIED,
         "microphone access is denied \xE2\x80\x94 check Windows microphone privacy settings (Settings > Privacy & "
         "security > Microphone)"},
        {"activate", as::Call::ActivateAudioClient, p::E_OUTOFMEMORY, "failed to activate input device (0x8007000E)"},
        {"mix format", as::Call::GetMixFormat, p::AUDCLNT_E_DEVICE_INVALIDATED, "GetMixFormat failed (0x88890004)"},
        {"exclusive use", as::Call::Initialize, p::AUDCLNT_E_DEVICE_IN_USE,
         "input device is in exclusive use by another application"},
        {"privacy on initialize", as::Call::Initialize, p::E_ACCESSDENIED,
         "microphone access is denied \xE2\x80\x94 check Windows microphone privacy settings (Settings > Privacy & "
         "security > Microphone)"},
        {"initialize", as::Call::Initialize, p::E_FAIL, "failed to initialize capture stream (0x80004005)"},
        {"event", as::Call::SetEventHandle, p::E_INVALIDARG, "SetEventHandle failed (0x80070057)"},
        {"buffer size", as::Call::GetBufferSize, p::E_FAIL, "GetBufferSize failed (0x80004005)"},
        {"service", as::Call::GetService, p::E_NOINTERFACE, "GetService(IAudioCaptureClient) failed (0x80004002)"},
        {"start", as::Call::Start, p::AUDCLNT_E_DEVICE_INVALIDATED, "capture Start failed (0x88890004)"},
    };
    ASSERT_TRUE(as::addDevice(mic()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        as::clearFaults();
        // The fault is used up by the first start(): the second one below succeeds without
        // clearing it.
        ASSERT_TRUE(as::injectFault({c.call, u"", -1, c.result, 0, 1}));
        WasapiCapture capture;
        std::string error;
        EXPECT_FALSE(capture.start(kMic, &error));
        EXPECT_EQ(error, c.error);
        // The object stays usable.
        EXPECT_TRUE(capture.start(kMic, &error)) << error;
        capture.stop();
    }
    as::clearFaults();
    WasapiCapture capture;
    std::string error;
    EXPECT_FALSE(capture.start(u"{0.0.1.00000000}.{gone}", &error));
    EXPECT_EQ(error, "input device not found (unplugged or disabled) (0x80070490)");
    // With this microphone removed there is no default input left. The HRESULT is the same as for
    // the unknown id above, but the text differs.
    ASSERT_TRUE(as::removeDevice(kMic));
    EXPECT_FALSE(capture.start(u"", &error));
    EXPECT_EQ(error, "no default input device (0x80070490)");
    // The error pointer is optional, even when the open fails.
    EXPECT_FALSE(capture.start(u"", nullptr));  // no text wanted
}

TEST_F(CaptureSourceTest, RingAllocationFailureCreatesNoThread) {
    ASSERT_TRUE(as::addDevice(mic()));
    // Has to come before the constructor, because the ring is allocated there: ringAllocated() is
    // already false before start().
    WasapiCapture::failNextRingAllocationForTesting();
    WasapiCapture capture;
    EXPECT_FALSE(capture.ringAllocated());
    std::string error;
    EXPECT_FALSE(capture.start(kMic, &error));
    EXPECT_EQ(error, "capture ring allocation failed (out of memory)");
    // No activation means start() gave up before it reached the device.
    EXPECT_EQ(as::deviceCounters(kMic).activations, 0u);
}

TEST_F(CaptureSourceTest, OpenAndStopTimeOutsOnADeviceThatDoesNotAnswer) {
    ASSERT_TRUE(as::addDevice(mic()));
    // Longer than both waits together: 10000 ms for the open plus 5000 ms for the stop. The
    // stuck-thread message must therefore be logged, and start() still has about 600 ms to wait
    // before the device call returns.
    ASSERT_TRUE(as::setActivateDelay(kMic, 15600));
    EngineLogCapture log;
    WasapiCapture capture;
    std::string error;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(capture.start(kMic, &error));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_EQ(error, "input device open timed out");
    // 10 s for the open, then the stop waits 5 s at most before it says so and waits on.
    EXPECT_GE(took.count(), 15500);
    EXPECT_TRUE(log.has("[Capture] close(): capture thread stuck in a device call (" + narrow(kMic) +
                        ") \xE2\x80\x94 waiting for it to return\n"));
    EXPECT_FALSE(capture.running.load());
    // With the delay gone the same object must open normally, so the timed-out attempt may leave
    // nothing behind that blocks a new start.
    ASSERT_TRUE(as::setActivateDelay(kMic, 0));
    EXPECT_TRUE(capture.start(kMic, &error)) << error;
}

TEST_F(CaptureSourceTest, RecoversFromAnInvalidatedDeviceAndFollowsTheDefault) {
    ASSERT_TRUE(as::addDevice(mic()));
    ASSERT_TRUE(as::addDevice(sa::physicalInput(kOtherMic, u"Headset Mic")));
    ASSERT_TRUE(as::setDefaultEndpoint(p::eCapture, p::eConsole, kMic));
    EngineLogCapture log;
    WasapiCapture capture;
    std::string error;
    ASSERT_TRUE(capture.start(u"", &error)) << error;
    // Two periods of 480 mono frames at 4 bytes a sample: 3840 bytes, or 20 ms at 48 kHz.
    EXPECT_EQ(capture.doublePeriodBytes.load(), 480u * 1 * 8);
    ASSERT_TRUE(as::setDeviceState(kMic, p::DEVICE_STATE_UNPLUGGED));  // the default moves to the other mic
    // The flag has to be seen before waiting for its end. The back-off leaves about 500 ms before
    // the first reopen, far longer than the 5 ms polling step.
    ASSERT_TRUE(eventually([&] { return capture.recovering.load(); }));
    // Both conditions are tested in one poll, so the order in which the capture updates the two
    // values does not matter.
    ASSERT_TRUE(eventually([&] { return capture.generation.load() == 2 && !capture.recovering.load(); }));
    EXPECT_TRUE(capture.running.load());
    // Shows that the new stream runs on the microphone that became the default, not on the old
    // one.
    EXPECT_EQ(as::deviceCounters(kOtherMic).openStreams, 1u);
    capture.stop();
    EXPECT_FALSE(capture.running.load());
    EXPECT_EQ(as::deviceCounters(kOtherMic).openStreams, 0u);
    EXPECT_TRUE(log.has("[Capture] Opened (default input): 48000 Hz, 1 ch, 960-frame buffer\n"));
    EXPECT_TRUE(log.has("[Capture] Stream invalidated () \xE2\x80\x94 recovering\n"));
    EXPECT_TRUE(log.has("[Capture] Recovered : 48000 Hz, 1 ch\n"));
}

TEST_F(CaptureSourceTest, ReopenBacksOffFrom500MsDoubling) {
    ASSERT_TRUE(as::addDevice(mic()));
    WasapiCapture capture;
    std::string error;
    ASSERT_TRUE(capture.start(kMic, &error)) << error;
    ASSERT_TRUE(as::setDeviceState(kMic, p::DEVICE_STATE_UNPLUGGED));
    ASSERT_TRUE(eventually([&] { return capture.recovering.load(); }));
    // Taken after the polling loop saw the flag, so it can lie a few milliseconds after the real
    // loss and make the first gap look short.
    const p::ULONGLONG noticed = p::GetTickCount64();
    // Reopen attempts 500, 1500 and 3500 ms after the loss (activation 0 was the first open).
    ASSERT_TRUE(eventually([&] { return as::deviceCounters(kMic).activationTicks.size() >= 4; }, 6000));
    const std::vector<p::ULONGLONG> ticks = as::deviceCounters(kMic).activationTicks;
    const p::ULONGLONG gaps[] = {ticks[1] - noticed, ticks[2] - ticks[1], ticks[3] - ticks[2]};
    const p::ULONGLONG expected[] = {500, 1000, 2000};
    for (std::size_t i = 0; i < 3; ++i) {
        // The 30 ms slack absorbs the polling delay and the coarse tick count. It is added to the
        // gap because the values are unsigned. For the first step, 485 ms passes and 751 ms fails.
        EXPECT_GE(gaps[i] + 30, expected[i]) << i;
        EXPECT_LE(gaps[i], expected[i] + 250) << i;
    }
    // Failed reopen attempts must not raise the generation; only a stream that really opened does.
    EXPECT_EQ(capture.generation.load(), 1u);
    // Plugged back in, the next attempt (4000 ms later) recovers.
    ASSERT_TRUE(as::setDeviceState(kMic, p::DEVICE_STATE_ACTIVE));
    ASSERT_TRUE(eventually([&] { return capture.generation.load() == 2; }, 6000));
    EXPECT_FALSE(capture.recovering.load());

    std::uint32_t t = kCaptureBackoffStartMs;
    std::vector<std::uint32_t> ladder;
    // Each value is stored before the next is computed, so the list begins with the start value.
    // Doubling 8000 would give 16000, but the step is capped at 10000.
    for (int i = 0; i < 8; ++i, t = nextCaptureBackoff(t)) ladder.push_back(t);
    EXPECT_EQ(ladder, (std::vector<std::uint32_t>{500, 1000, 2000, 4000, 8000, 10000, 10000, 10000}));
}

TEST(CaptureSourceErrorRule, WhenFailuresMeanTheStreamIsGone) {
    struct Case {
        const char* label;
        std::vector<std::pair<p::HRESULT, std::uint64_t>> failures;  // result, tick
        std::vector<bool> recover;
    };
    const p::HRESULT f = p::E_FAIL;
    // All fifty failures share one tick, so no time passes between them and only the count can
    // trigger recovery, at the last one.
    std::vector<std::pair<p::HRESULT, std::uint64_t>> fifty;
    std::vector<bool> fiftyRecover;
    for (int i = 0; i < 50; ++i) {
        fifty.push_back({f, 1000});
        fiftyRecover.push_back(i == 49);
    }
    // Ordinary failures need both a third failure and 500 ms since the first: 1500 - 1000 is
    // enough, 1499 - 1000 is not. The two invalidation results trigger recovery at once, whatever
    // the count.
    const Case cases[] = {
        {"two within 500 ms", {{f, 1000}, {f, 1400}}, {false, false}},
        {"the third 500 ms after the first", {{f, 1000}, {f, 1200}, {f, 1500}}, {false, false, true}},
        {"the third too early", {{f, 1000}, {f, 1200}, {f, 1499}}, {false, false, false}},
        {"fifty in a row", fifty, fiftyRecover},
        {"invalidated", {{p::AUDCLNT_E_DEVICE_INVALIDATED, 5}}, {true}},
        {"resources invalidated", {{f, 5}, {p::AUDCLNT_E_RESOURCES_INVALIDATED, 6}}, {false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CaptureErrorRule rule;
        for (std::size_t i = 0; i < c.failures.size(); ++i) {
            // fail() changes the rule's state, so it is called exactly once per failure and in
            // tick order.
            EXPECT_EQ(rule.fail(c.failures[i].first, c.failures[i].second), c.recover[i]) << i;
        }
    }
    // A success restarts the count and the clock.
    CaptureErrorRule rule;
    rule.fail(f, 0);
    rule.fail(f, 100);
    rule.succeed();
    // Without the reset this would be the third failure, 900 ms after the first, and would
    // trigger. The clock now starts at 900, so 1300 is still too early at 400 ms and 1400 just
    // reaches the limit.
    EXPECT_FALSE(rule.fail(f, 900));
    EXPECT_FALSE(rule.fail(f, 1000));
    EXPECT_FALSE(rule.fail(f, 1300));
    EXPECT_TRUE(rule.fail(f, 1400));
}

TEST(CaptureSourceConversion, SampleKinds) {
    const std::int16_t s16[] = {-32768, 16384, 0};
    float out[3];
    convertCaptureSamples(reinterpret_cast<const std::uint8_t*>(s16), kCapturePcm16, 3, out);
    EXPECT_EQ(out[0], -1.0f);
    EXPECT_EQ(out[1], 0.5f);
    const std::int32_t s32[] = {INT32_MIN, 1073741824, 0};
    convertCaptureSamples(reinterpret_cast<const std::uint8_t*>(s32), kCapturePcm32, 3, out);
    EXPECT_EQ(out[0], -1.0f);
    EXPECT_EQ(out[1], 0.5f);
    // Little-endian triples: the lowest value, half scale and -1. The 24 bits count as the upper
    // part of a 32-bit integer, so -1 becomes -256 and decodes to -256/2147483648.
    const std::uint8_t s24[] = {0x00, 0x00, 0x80, 0x00, 0x00, 0x40, 0xFF, 0xFF, 0xFF};
    convertCaptureSamples(s24, kCapturePcm24, 3, out);
    EXPECT_EQ(out[0], -1.0f);
    EXPECT_EQ(out[1], 0.5f);
    EXPECT_EQ(out[2], -256.0f / 2147483648.0f);
    const float f32[] = {0.25f, -0.75f, 2.0f};
    convertCaptureSamples(reinterpret_cast<const std::uint8_t*>(f32), kCaptureFloat32, 3, out);
    // Float input passes through without a clamp, unlike in the ring encoder, which limits samples
    // to the range -1 to 1.
    EXPECT_EQ(out[2], 2.0f);
    // A null source produces silence. The buffer still holds the floats from the previous call, so
    // the zeros must really be written.
    convertCaptureSamples(nullptr, kCapturePcm16, 3, out);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[2], 0.0f);
}

TEST_F(CaptureSourceTest, AFullRingDropsWholeFramesAndCountsThem) {
    // 16 channels of float: the 2 MiB ring holds 32768 frames, under a second at 48 kHz.
    ASSERT_TRUE(as::addDevice(mic(as::floatFormat(48000, 16, true))));
    WasapiCapture capture;
    std::string error;
    ASSERT_TRUE(capture.start(kMic, &error)) << error;
    // Nothing reads the ring here, so it fills after about 683 ms (32768 / 48000 s) and later
    // frames have to be dropped.
    ASSERT_TRUE(eventually([&] { return capture.droppedFrames.load() > 0; }, 4000));
    capture.stop();
    // stop() keeps the unread data, and once it has returned the counters no longer move, so exact
    // comparisons are possible.
    EXPECT_EQ(capture.ring.unreadBytes(), WasapiCapture::kRingBytes);
    // One frame is 16 channels of 4 bytes, 64 in all; a remainder would mean a frame was written
    // only in part.
    EXPECT_EQ(capture.ring.writeCount.load() % 64, 0u);
    // capturedFrames includes the dropped frames: the total is what was dropped plus the 32768
    // frames that fit.
    EXPECT_EQ(capture.capturedFrames.load(), capture.droppedFrames.load() + WasapiCapture::kRingBytes / 64);
}

TEST_F(CaptureSourceTest, FlaggedPacketsAndSchedulerRegistration) {
    writePolicy("policy/mmcss", "deny");
    ASSERT_TRUE(as::addDevice(mic()));
    WasapiCapture capture;
    std::string error;
    ASSERT_TRUE(capture.start(kMic, &error)) << error;
    // This counter is not a member of the capture object. It stands at 1 while a capture runs
    // without its scheduler registration and must return to 0 after stop().
    ASSERT_TRUE(eventually([&] { return captureMmcssUnregistered.load() == 1; }));
    ASSERT_TRUE(as::setCaptureFlags(kMic, p::AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY | p::AUDCLNT_BUFFERFLAGS_SILENT, 3));
    // Waiting for more than 4800 frames, 100 ms of audio, as well as the three discontinuities
    // shows that flagged packets do not end the stream.
    ASSERT_TRUE(eventually([&] { return capture.discontinuities.load() == 3 && capture.capturedFrames.load() > 4800; }));
    capture.stop();
    EXPECT_EQ(captureMmcssUnregistered.load(), 0u);
    // Read again after the stop: later, unflagged packets must not have raised the count.
    EXPECT_EQ(capture.discontinuities.load(), 3u);
}

}  // namespace
}  // namespace kova::audio_test
