// The mix, channel, device and endpoint commands over the real pipe of a running engine in a
// stand-in world: their refusals in order, graph failures as reconcile replies, the status
// answering beside a long claim, and the audio at the devices and the recording sides
// following the commands.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "engine/core/engine_lifecycle.h"
#include "engine/driver/endpoint_discovery.h"
#include "engine/effects/plugin_base.h"
#include "engine/hosting/instruments/midi_input.h"
#include "tests/support/test_dpf_plugins.h"
#include "tests/support/test_vst3_module.h"
#include "engine/ipc/pipe_server.h"
#include "engine/ipc/tests/handler_test_support.h"
#include "engine/process/manifest/session_manifest.h"
#include "kova/platform/audio/audio_service_host.h"
#include "kova/platform/clock.h"
#include "kova/platform/text.h"
#include "sim/audio_service/endpoint_state.h"
#include "sim/cable_driver/lib/cable_driver.h"
#include "sim/cable_driver/lib/wav_file.h"
#include "tests/support/pipe_test_client.h"
#include "tests/support/eventually.h"
#include "tests/support/sim_world.h"
#include "tests/support/wav_tone_level.h"
#include "tests/support/sim_midi.h"

namespace kova::test {
namespace {

namespace p = kova::platform;
namespace as = kova::platform::audio_service;
namespace sa = kova::sim::audio;

// Windows endpoint ids start with {0.0.0. for playback devices and {0.0.1. for recording devices,
// which is why the microphone's prefix differs. SetUp registers the devices under these ids, and
// the tests put the same strings, narrowed, into their requests.
constexpr char16_t kSpeakers[] = u"{0.0.0.00000000}.{pipe-e2e-speakers}";
constexpr char16_t kHeadphones[] = u"{0.0.0.00000000}.{pipe-e2e-headphones}";
constexpr char16_t kMic[] = u"{0.0.1.00000000}.{pipe-e2e-mic}";

std::string narrow(const char16_t* text) { return p::narrow(std::u16string(text)); }

// The whole reply is compared as text, so the order of the keys counts as well as their values.
// `text` goes in unescaped and so must hold no quote or backslash.
std::string reconcileReply(const std::string& text) {
    return "{\"ok\":false,\"error\":\"" + text + "\",\"reconcileRequired\":true,\"mutationOutcome\":\"committedGraphFailed\"}";
}

// An effect whose preparation fails: every graph holding it fails to build.
class UnpreparableEffect : public PluginBase {
public:
    const char* typeId() const override { return "test_unpreparable"; }
    const char* displayName() const override { return "Unpreparable"; }
    const char* category() const override { return "Test"; }
    // With no parameters, both lookups below can answer null for every index.
    std::uint32_t numParameters() const override { return 0; }
    const PluginParam* parameter(std::uint32_t) const override { return nullptr; }
    PluginParam* parameter(std::uint32_t) override { return nullptr; }

protected:
    // Refusing here is what makes the graph build fail. Once this effect sits in a chain, later
    // graph builds keep failing until it is taken out, which the graph failure test relies on for
    // its whole run of commands.
    bool preparePlugin(std::uint32_t, std::uint32_t, std::uint32_t) override { return false; }
    void processPlugin(AudioBlock&, const AudioBlock&) override {}
};

// Turns the performance counter into 100 ns units, the clock that the played chunks are stamped
// with: count times 10,000,000 divided by the counter's frequency. At 3,000,000 ticks a second, a
// count of 6,000,000 gives 20,000,000, which is 2 s.
std::int64_t now100ns() {
    p::LARGE_INTEGER count{};
    p::LARGE_INTEGER frequency{};
    p::QueryPerformanceCounter(&count);
    p::QueryPerformanceFrequency(&frequency);
    // The product is taken in floating point because a 64-bit integer would overflow: at a 10 MHz
    // counter that happens after about 25 hours of uptime.
    return static_cast<std::int64_t>(static_cast<long double>(count.QuadPart) * 10000000.0L / frequency.QuadPart);
}

// Level (peak of the RMS-equivalent sine, dB) of one channel of `samples`; -200 for silence.
double levelDb(const std::vector<float>& samples, std::size_t channels) {
    // Only the first channel is summed, since the index starts at 0 and moves by a whole frame.
    // `channels` must not be 0, or the loop would never advance.
    double sum = 0.0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < samples.size(); i += channels, ++n) sum += static_cast<double>(samples[i]) * static_cast<double>(samples[i]);
    // Returns before the logarithm, which has no finite value for a sum of zero, and before the
    // division by a count of zero.
    if (n == 0 || sum <= 0.0) return -200.0;
    // For a sine, the RMS times the square root of 2 is its peak. A 0.5 sine has a mean square of
    // 0.125 and an RMS of 0.354, so this gives 0.5 again, or -6.02 dB.
    return 20.0 * std::log10(std::sqrt(sum / static_cast<double>(n)) * std::sqrt(2.0));
}

// The level the device played between two times (100 ns, the performance counter's clock).
double playedLevelDb(const char16_t* device, std::int64_t from, std::int64_t to) {
    // Gathers the first channel of the chunks whose time stamp lies in the window and measures
    // them as one mono signal. The stamp decides for the whole chunk: none is cut at the window's
    // edges.
    std::vector<float> left;
    for (const as::PlayedChunk& chunk : as::playedAudio(device)) {
        const auto at = static_cast<std::int64_t>(chunk.time100ns);
        // A chunk without channels has to be skipped, because the loop below steps by the channel
        // count.
        if (chunk.channels == 0 || at < from || at > to) continue;
        for (std::size_t i = 0; i < chunk.samples.size(); i += chunk.channels) left.push_back(chunk.samples[i]);
    }
    // A window in which the device played nothing reads the same as silence: -200 passes a check
    // for quiet and fails a check for a tone.
    return left.empty() ? -200.0 : levelDb(left, 1);
}

// A complete engine for each test: the simulated cable driver, its virtual endpoints, two outputs
// and a microphone, then the engine and a pipe client connected to it. Tests drive it with JSON
// requests through the client, and look into the engine's state directly where no reply shows it.
class EndToEndPipeCommandsTest : public SimWorldTest {
protected:
    void SetUp() override {
        // What discovery remembers lives outside the fixture, so it is reset here and again in
        // TearDown to keep one test's endpoints out of the next.
        endpoint_control::resetDiscoveryForTesting();
        std::string error;
        // The order matters: the driver, the endpoints and the devices are in place before the
        // engine starts, and the client opens the pipe last because the running engine serves it.
        ASSERT_TRUE(driver.start({}, &error)) << error;
        ASSERT_TRUE(sa::installVirtualEndpoints());
        ASSERT_TRUE(as::addDevice(sa::physicalOutput(kSpeakers, u"Speakers")));
        ASSERT_TRUE(as::addDevice(sa::physicalOutput(kHeadphones, u"Headphones")));
        // The speakers are the default output for both roles. Tests that never select a device
        // therefore listen on the speakers.
        as::setDefaultEndpoint(p::eRender, p::eConsole, kSpeakers);
        as::setDefaultEndpoint(p::eRender, p::eMultimedia, kSpeakers);
        ASSERT_TRUE(as::addDevice(sa::physicalInput(kMic, u"Microphone")));
        engine = std::make_unique<Engine>();
        ASSERT_TRUE(startEngine(engine->impl()));
        ASSERT_TRUE(client.open(kPipeName));
    }
    void TearDown() override {
        // GoogleTest runs TearDown even when an ASSERT ended SetUp early, so the engine may not
        // exist yet. It is stopped while the driver it plays through is still running.
        if (engine) stopEngine(engine->impl());
        engine.reset();
        driver.stop();
        // The MIDI device list is shared by the process, so a test's devices are taken away here.
        setSimMidiDevices({});
        endpoint_control::resetDiscoveryForTesting();
    }
    std::string call(const std::string& request) { return client.call(request); }
    // A mismatch is recorded with its request and the test goes on. Only the plain acknowledgement
    // matches: commands that answer with data need another check.
    void expectOk(const std::string& request) { EXPECT_EQ(call(request), kOkReply) << request; }
    std::string driverCommand(const std::string& line) {
        const std::string reply = driver.command(line);
        // `rfind` with position 0 is a "starts with" test. The driver may add text after "ok", as
        // it does for the statistics, and the caller gets the whole reply.
        EXPECT_EQ(reply.rfind("ok", 0), 0u) << line << ": " << reply;
        return reply;
    }

    struct Row {
        std::string request;
        std::string reply;
    };
    // Sends the rows one after another over the same connection, so a row sees the state that the
    // accepted rows before it left behind. Moving a row can change the replies after it.
    void expectReplies(const std::vector<Row>& rows) {
        for (const Row& row : rows) EXPECT_EQ(call(row.request), row.reply) << row.request;
    }

    // Silence before a note from device 0, the note on the speakers while it sounds.
    static void expectNoteFromDeviceZeroHeard() {
        // Lets the sound and state of the preceding commands settle before the quiet stretch is
        // measured.
        p::Sleep(300);
        const std::int64_t quietFrom = now100ns();
        p::Sleep(400);
        const std::int64_t noteAt = now100ns();
        // 0x90 is a note-on on the first MIDI channel; key 69 is the A at 440 Hz, here with
        // velocity 110. A failed ASSERT returns only from this helper, so the calling test still
        // runs its remaining lines.
        ASSERT_EQ(playSimMidi(0, 0x90, 69, 110), 1u);
        p::Sleep(600);
        // The end is taken before the note-off, so the window holds no part of the release.
        const std::int64_t noteEnd = now100ns();
        playSimMidi(0, 0x80, 69, 0);
        EXPECT_LT(playedLevelDb(kSpeakers, quietFrom, noteAt), -80.0);
        // 2,000,000 units of 100 ns are 200 ms, left out for the note to travel through the engine
        // and build up. Of the 600 ms that the key is down, about the last 400 ms are judged.
        EXPECT_GT(playedLevelDb(kSpeakers, noteAt + 2000000, noteEnd), -40.0);
    }

    // Members are destroyed in reverse order: the client first, then the engine, and the driver
    // last.
    sim::CableDriver driver;
    std::unique_ptr<Engine> engine;
    PipeTestClient client;
};

TEST_F(EndToEndPipeCommandsTest, MixCommandsRefuseInTheirOrder) {
    // The refusals show which check comes first and that ids are matched strictly: "bus-07" is
    // refused although bus 7 exists. The last four rows build on each other. With no sends the
    // monitor answers -1; once cable 1 is sent to bus 4, asking for bus 3 or for bus 12 answers 4,
    // so the reply names the bus in use, not the one asked for.
    expectReplies({
        {R"({"cmd":"setSend","busId":"bus-1","gainDb":0,"muted":false})", errorReply("missing cable")},
        {R"({"cmd":"setSend","cable":"1","busId":"bus-1","gainDb":0,"muted":false})", errorReply("missing cable")},
        {R"({"cmd":"setSend","cable":1,"gainDb":0,"muted":false})", errorReply("missing busId")},
        {R"({"cmd":"setSend","cable":1,"busId":"bus-10","gainDb":0,"muted":false})", errorReply("invalid busId")},
        {R"({"cmd":"setSend","cable":1,"busId":"bus-07","gainDb":0,"muted":false})", errorReply("invalid busId")},
        {R"({"cmd":"setSend","cable":1,"busId":"bus-1","gainDb":"0","muted":false})",
         errorReply("missing or invalid send gainDb")},
        {R"({"cmd":"setSend","cable":1,"busId":"bus-1","gainDb":0})", errorReply("missing or invalid send muted")},
        {R"({"cmd":"setSend","cable":1,"busId":"bus-1","gainDb":0,"muted":false,"baseMuted":"no"})",
         errorReply("invalid send baseMuted")},
        // A cable the engine would ignore is refused rather than answered as stored.
        {R"({"cmd":"setSend","cable":12,"busId":"bus-1","gainDb":0,"muted":false})", errorReply("invalid cable index")},
        {R"({"cmd":"setSend","cable":10,"busId":"bus-1","gainDb":0,"muted":false})", errorReply("invalid cable index")},
        {R"({"cmd":"clearCableSends"})", errorReply("missing cable")},
        {R"({"cmd":"clearCableSends","cable":10})", errorReply("invalid cable index")},
        {R"({"cmd":"setMute","cable":0,"mute":1})", errorReply("missing or invalid mute")},
        {R"({"cmd":"setMute","cable":10,"mute":true})", errorReply("invalid cable index")},
        {R"({"cmd":"setBusGain","gainDb":0})", errorReply("missing busId")},
        {R"({"cmd":"setBusGain","busId":"bus-1","gainDb":"6"})", errorReply("missing or invalid gainDb")},
        {R"({"cmd":"setBusGain","busId":"monitor","gainDb":0})", errorReply("invalid busId")},
        {R"({"cmd":"setBusMute","busId":"bus-12","muted":true})", errorReply("invalid busId")},
        {R"({"cmd":"setBusMute","busId":"bus-1","muted":0})", errorReply("missing or invalid muted")},
        {R"({"cmd":"setMonitorBus","busId":"bus-3"})", R"({"ok":true,"data":{"monitorBus":-1}})"},
        {R"({"cmd":"setSend","cable":1,"busId":"bus-4","gainDb":-6,"muted":true})", kOkReply},
        {R"({"cmd":"setMonitorBus","busId":"bus-3"})", R"({"ok":true,"data":{"monitorBus":4}})"},
        {R"({"cmd":"setMonitorBus","busId":"bus-12"})", R"({"ok":true,"data":{"monitorBus":4}})"},
    });
    Engine::Impl& impl = *engine->impl();
    {
        // The engine keeps running in this process, so its mix state is read under its mutex. The
        // block ends before the next pipe call, leaving the mutex free for the command that clears
        // the sends.
        std::lock_guard<std::mutex> lock(impl.mixMutex);
        EXPECT_EQ(impl.selectedMonitorBus, -1) << "bus 12 requests none";
        // Only one `setSend` row was accepted, the one for cable 1. Every other cable must have no
        // sends, which shows that the refused rows stored nothing.
        for (std::size_t c = 0; c < kCables; ++c) EXPECT_EQ(impl.cableSends[c].size(), c == 1 ? 1u : 0u) << c;
        ASSERT_EQ(impl.cableSends[1].size(), 1u);
        EXPECT_TRUE(impl.cableSends[1][0].baseMuted) << "baseMuted follows muted when absent";
    }
    expectOk(R"({"cmd":"clearCableSends","cable":1})");
    std::lock_guard<std::mutex> lock(impl.mixMutex);
    EXPECT_TRUE(impl.cableSends[1].empty());
}

TEST_F(EndToEndPipeCommandsTest, SessionSnapshotAnswersWhatTheSavedManifestHolds) {
    // A bus gain, a send and an effect are set first, so that the snapshot has one record of each
    // kind to show.
    expectOk(R"({"cmd":"setBusGain","busId":"bus-4","gainDb":-6})");
    expectOk(R"({"cmd":"setSend","cable":1,"busId":"bus-4","gainDb":-3,"muted":false})");
    const std::string added = call(R"({"cmd":"addPlugin","cable":1,"typeId":"limiter"})");
    ASSERT_EQ(added.rfind(R"({"ok":true)", 0), 0u) << added;
    const std::string reply = call(R"({"cmd":"getSessionSnapshot"})");
    // The monitor bus's value is left out of the comparison; the schema and manifest versions are
    // fixed.
    ASSERT_EQ(reply.rfind(R"({"ok":true,"data":{"schema":1,"manifestVersion":5,"monitorBus":)", 0), 0u) << reply;
    // Cable 0 was not touched, so this is a cable's starting state: gain 1, muted and without a
    // MIDI device. The audio tests have to unmute their cable for this reason.
    EXPECT_NE(reply.find(R"("cables":[{"index":0,"topology":0,"gain":1.000000000,"muted":true,"midiDevice":-1,)"),
              std::string::npos)
        << reply;
    // The manifest stores linear gains, not decibels: -6 dB is 10^(-6/20), or 0.501187205.
    EXPECT_NE(reply.find(R"({"id":"bus-4","gain":0.501187205,"muted":false,"outputDevice":"","gainSet":true})"),
              std::string::npos)
        << reply;
    // The send's -3 dB becomes 10^(-3/20), or 0.707945764. It is kept apart from the gain of the
    // bus it feeds.
    EXPECT_NE(reply.find(R"("sends":[{"cable":1,"busId":"bus-4","gain":0.707945764,"muted":false}])"), std::string::npos)
        << reply;
    EXPECT_NE(reply.find(R"("plugins":[{"cable":1,"position":0,)"), std::string::npos) << reply;

    // The reply is the file just written: reading it back gives the same records.
    SessionManifest saved;
    std::string error;
    ASSERT_EQ(loadSessionManifest(sessionManifestPath(), saved, &error), ManifestLoadStatus::Loaded) << error;
    // Just one bus is saved, the one that was given a gain; the buses left alone have no record.
    ASSERT_EQ(saved.buses.size(), 1u);
    EXPECT_EQ(saved.buses[0].id, "bus-4");
    ASSERT_EQ(saved.plugins.size(), 1u);
    EXPECT_EQ(saved.plugins[0].identity, "limiter");
}

TEST_F(EndToEndPipeCommandsTest, SessionSnapshotThatCannotBeSavedIsRefused) {
    // The data folder's place is taken by a file: there is nowhere to write the session.
    std::filesystem::remove_all(world.kovaDataDir());
    // An empty file under the folder's name keeps the folder from being created again, so a save
    // that first makes its folder fails as well.
    writeFile(world.hostPath(std::string(SimWorld::kLocalAppData) + "\\KOVA"), "");
    EXPECT_EQ(call(R"({"cmd":"getSessionSnapshot"})"), errorReply("could not commit the live session snapshot"));
}

TEST_F(EndToEndPipeCommandsTest, ChannelAndDeviceCommandsRefuseInTheirOrder) {
    // There is one device, at index 0, so the request for index 3 below has nothing to open.
    setSimMidiDevices({{0, "Faders", "\\\\?\\usb#faders"}});
    // The recording side of cable 3, one of the engine's own endpoints. Feeding it back in as an
    // input would make a loop, so binding it must be refused.
    const std::string ownCapture = narrow(sa::virtualEndpointId(3, 1).c_str());
    // Cable 5 carries state from row to row: binding a device is refused until
    // `createInputChannel` has made it an input channel, and creating it a second time is
    // accepted. A cable of -1 counts as missing, while 12 is out of range. Removing an input
    // channel from cable 4, which never was one, succeeds.
    expectReplies({
        {R"({"cmd":"createInputChannel"})", errorReply("missing cable")},
        {R"({"cmd":"createInputChannel","cable":-1})", errorReply("missing cable")},
        {R"({"cmd":"createInputChannel","cable":12})", errorReply("cable out of range")},
        {R"({"cmd":"removeInputChannel","cable":12})", errorReply("cable out of range")},
        {R"({"cmd":"removeInputChannel","cable":4})", kOkReply},
        {R"({"cmd":"setChannelInputDevice","deviceId":""})", errorReply("missing cable")},
        {R"({"cmd":"setChannelInputDevice","cable":5})", errorReply("missing or invalid deviceId")},
        {R"({"cmd":"setChannelInputDevice","cable":5,"deviceId":5})", errorReply("missing or invalid deviceId")},
        {R"({"cmd":"setChannelInputDevice","cable":12,"deviceId":""})", errorReply("cable out of range")},
        {R"({"cmd":"setChannelInputDevice","cable":5,"deviceId":""})", errorReply("not an input channel")},
        {R"({"cmd":"createInputChannel","cable":5})", kOkReply},
        {R"({"cmd":"createInputChannel","cable":5})", kOkReply},
        {R"({"cmd":"setChannelInputDevice","cable":5,"deviceId":")" + ownCapture + "\"}",
         errorReply("refusing KOVA's own virtual endpoint as an input (feedback loop)")},
        {R"({"cmd":"setChannelInputDevice","cable":5,"deviceId":"{0.0.1.00000000}.{gone}"})",
         errorReply("input device not found (unplugged or disabled) (0x80070490)")},
        {R"({"cmd":"setChannelInputDevice","cable":5,"deviceId":")" + narrow(kMic) + "\"}", kOkReply},
        {R"({"cmd":"setControlSurfaceDevice"})", errorReply("device must be -1 or a non-negative index")},
        {R"({"cmd":"setControlSurfaceDevice","device":-2})", errorReply("device must be -1 or a non-negative index")},
        {R"({"cmd":"setControlSurfaceDevice","device":"0"})", errorReply("device must be -1 or a non-negative index")},
        {R"({"cmd":"setControlSurfaceDevice","device":3})", errorReply("failed to open control surface")},
        {R"({"cmd":"setControlSurfaceDevice","device":-1})", kOkReply},
        {R"({"cmd":"getMidiControlEvents"})", R"({"ok":true,"data":[]})"},
        {R"({"cmd":"listMidiDevices"})", R"({"ok":true,"data":[{"index":0,"name":"Faders","interfaceId":"\\\\?\\usb#faders"}]})"},
        {R"({"cmd":"selectDevice","deviceId":""})", errorReply("missing deviceId")},
        {R"({"cmd":"setBusOutputDevice","deviceId":""})", errorReply("missing busId")},
        {R"({"cmd":"setBusOutputDevice","busId":"bus-10","deviceId":""})", errorReply("invalid busId")},
        {R"({"cmd":"setBusOutputDevice","busId":"bus-1","deviceId":5})", errorReply("missing or invalid deviceId")},
        {R"({"cmd":"getBusOutputs"})", R"({"ok":true,"data":{}})"},
    });
    Engine::Impl& impl = *engine->impl();
    // The two refused bindings came before the microphone's, so the id held now has to be the
    // microphone's.
    EXPECT_EQ(impl.inputDeviceId[5], kMic);
    EXPECT_NE(call(R"({"cmd":"getCables"})").find(R"("isInput":true,"inputDevice":")" + narrow(kMic) + "\""),
              std::string::npos);
    // An empty device id unbinds the device and leaves the channel in place; it takes the removal
    // below to make cable 5 an application cable again.
    expectOk(R"({"cmd":"setChannelInputDevice","cable":5,"deviceId":""})");
    EXPECT_TRUE(impl.inputDeviceId[5].empty());
    expectOk(R"({"cmd":"removeInputChannel","cable":5})");
    EXPECT_EQ(impl.cableKind[5].load(), CableKind::AppCable);
    EXPECT_TRUE(impl.cableMapped[5].load()) << "the application stream is taken back";
}

TEST_F(EndToEndPipeCommandsTest, MidiChannelCommandsRefuseInTheirOrder) {
    setSimMidiDevices({{0, "Keys", "\\\\?\\usb#keys"}});
    // Cable 4 becomes an input channel first, so it cannot become a MIDI channel, while creating
    // cable 7 twice is accepted. On cable 0, an application cable, device -1 is accepted but
    // device 0 fails to open. The MIDI filter takes -1 to 15, so 16 and -2 mark the first values
    // outside on either side. `enabled` must be a real boolean; the number 1 is refused.
    expectReplies({
        {R"({"cmd":"createMidiChannel"})", errorReply("missing cable")},
        {R"({"cmd":"createMidiChannel","cable":12})", errorReply("cable out of range")},
        {R"({"cmd":"createInputChannel","cable":4})", kOkReply},
        {R"({"cmd":"createMidiChannel","cable":4})", errorReply("createMidiChannel failed")},
        {R"({"cmd":"createMidiChannel","cable":7})", kOkReply},
        {R"({"cmd":"createMidiChannel","cable":7})", kOkReply},
        {R"({"cmd":"setChannelMidiDevice","device":0})", errorReply("missing cable")},
        {R"({"cmd":"setChannelMidiDevice","cable":7})", errorReply("device must be -1 or a non-negative index")},
        {R"({"cmd":"setChannelMidiDevice","cable":7,"device":-2})", errorReply("device must be -1 or a non-negative index")},
        {R"({"cmd":"setChannelMidiDevice","cable":0,"device":-1})", kOkReply},
        {R"({"cmd":"setChannelMidiDevice","cable":0,"device":0})", errorReply("failed to open MIDI device")},
        {R"({"cmd":"setChannelMidiDevice","cable":7,"device":0})", kOkReply},
        {R"({"cmd":"getChannelInstrument"})", errorReply("missing cable")},
        {R"({"cmd":"getChannelInstrument","cable":0})", errorReply("not a MIDI channel")},
        {R"({"cmd":"setChannelMidiFilter","cable":7})", errorReply("midiChannel must be -1 or 0..15")},
        {R"({"cmd":"setChannelMidiFilter","cable":7,"midiChannel":16})", errorReply("midiChannel must be -1 or 0..15")},
        {R"({"cmd":"setChannelMidiFilter","cable":7,"midiChannel":-2})", errorReply("midiChannel must be -1 or 0..15")},
        {R"({"cmd":"setChannelMidiFilter","cable":0,"midiChannel":3})", errorReply("not a MIDI channel")},
        {R"({"cmd":"setChannelMidiFilter","cable":7,"midiChannel":3})", kOkReply},
        {R"({"cmd":"setChannelInstrumentEnabled","cable":7,"enabled":1})", errorReply("missing or invalid enabled")},
        {R"({"cmd":"setChannelInstrumentEnabled","cable":0,"enabled":false})", errorReply("not a MIDI channel")},
        {R"({"cmd":"setChannelInstrumentEnabled","cable":7,"enabled":false})", kOkReply},
    });
    Engine::Impl& impl = *engine->impl();
    EXPECT_EQ(impl.cableKind[7].load(), CableKind::MidiChannel);
    // The value of the one accepted filter row; the refused 16 and -2 left no trace.
    EXPECT_EQ(impl.midiChannelFilter[7], 3);
    EXPECT_FALSE(impl.instrumentEnabled[7]);
    // An ASSERT, because the next line dereferences the pointer.
    ASSERT_NE(impl.midiInput[7], nullptr);
    EXPECT_TRUE(impl.midiInput[7]->isConnected());
    std::string format;
    std::string path;
    std::string classUid;
    ASSERT_TRUE(engine->getChannelInstrument(7, &format, &path, &classUid));
    // The expected reply is put together from the engine's own answer, so the test does not fix
    // which instrument a new channel starts with. The path is inserted unescaped, so the
    // comparison holds for a path without quotes or backslashes. Only the built-in format carries
    // a `uiTypeId`.
    const std::string instrument = call(R"({"cmd":"getChannelInstrument","cable":7})");
    EXPECT_EQ(instrument, R"({"ok":true,"data":{"format":")" + format + R"(","path":")" + path + R"(","classUid":")" +
                              classUid + R"(","uiTypeId":")" + (format == "builtin" ? "builtin_synth" : "") + "\"}}");
    // The two refusals come before the accepted removal, so cable 7 is still a MIDI channel when
    // that last row is reached.
    expectReplies({
        {R"({"cmd":"removeMidiChannel","cable":7,"forceCleanup":"yes"})", errorReply("invalid forceCleanup")},
        {R"({"cmd":"removeMidiChannel","cable":12})", errorReply("cable out of range")},
        {R"({"cmd":"removeMidiChannel","cable":7,"forceCleanup":true})", kOkReply},
    });
    EXPECT_EQ(impl.cableKind[7].load(), CableKind::AppCable);
}

// A note from the MIDI device bound over the pipe plays the channel's instrument.
TEST_F(EndToEndPipeCommandsTest, NoteFromTheBoundMidiDeviceIsHeard) {
    setSimMidiDevices({{0, "Keys", ""}});
    // The channel is created before the device is bound to it, and the cable is unmuted because
    // cables start muted. Bus 0 is monitored so that the note reaches the speakers.
    for (const char* command :
         {R"({"cmd":"createMidiChannel","cable":7})", R"({"cmd":"setChannelMidiDevice","cable":7,"device":0})",
          R"({"cmd":"setSend","cable":7,"busId":"bus-0","gainDb":0,"muted":false})",
          R"({"cmd":"setMonitorBus","busId":"bus-0"})", R"({"cmd":"setMute","cable":7,"mute":false})"}) {
        // Only the start is compared, since a command such as `setMonitorBus` answers with data
        // after the "ok".
        EXPECT_EQ(call(command).rfind("{\"ok\":true", 0), 0u) << command;
    }
    // No instrument was chosen, so the note is played by the one a new MIDI channel starts with.
    expectNoteFromDeviceZeroHeard();
}

// The test module's sine instrument, a real VST3 module hosted on the message thread, plays
// a note from the bound device.
TEST_F(EndToEndPipeCommandsTest, NoteThroughAHostedVst3InstrumentIsHeard) {
    TestVst3Module module(world);
    ASSERT_TRUE(module.ok());
    setSimMidiDevices({{0, "Keys", ""}});
    // The raw string keeps the doubled backslashes as they stand, and the JSON parser turns each
    // pair into one.
    const std::string setInstrument =
        R"({"cmd":"setChannelInstrument","cable":7,"format":"vst3","path":"C:\\Program Files\\Common Files\\VST3\\KovaTestPlugins.vst3"})";
    // The instrument is set after the channel exists and before the keyboard is bound to it.
    for (const std::string& command :
         {std::string(R"({"cmd":"createMidiChannel","cable":7})"), setInstrument,
          std::string(R"({"cmd":"setChannelMidiDevice","cable":7,"device":0})"),
          std::string(R"({"cmd":"setSend","cable":7,"busId":"bus-0","gainDb":0,"muted":false})"),
          std::string(R"({"cmd":"setMonitorBus","busId":"bus-0"})"), std::string(R"({"cmd":"setMute","cable":7,"mute":false})")}) {
        const std::string reply = call(command);
        EXPECT_EQ(reply.rfind("{\"ok\":true", 0), 0u) << command << " " << reply;
    }
    expectNoteFromDeviceZeroHeard();
    // A new MIDI channel can already play notes with its starting instrument, so hearing one is
    // not enough. The module's own count shows that its sine did the processing.
    EXPECT_GT(module.control().processed[sim::test_vst3::kSine], 0u);
}

// The DPF test sine built as CLAP, hosted by the engine's own CLAP host, plays a note from
// the bound device.
TEST_F(EndToEndPipeCommandsTest, NoteThroughAHostedClapInstrumentIsHeard) {
    TestDpfPlugins plugins(world);
    ASSERT_TRUE(plugins.ok());
    setSimMidiDevices({{0, "Keys", ""}});
    std::string path;
    // Doubles each backslash for the JSON string, so C:\a becomes C:\\a. Both arms of the
    // conditional are made strings so that they have a common type.
    for (char c : plugins.clapPath(sim::test_dpf::kSineStereo)) path += c == '\\' ? std::string("\\\\") : std::string(1, c);
    const std::string setInstrument =
        R"({"cmd":"setChannelInstrument","cable":7,"format":"clap","path":")" + path + R"("})";
    for (const std::string& command :
         {std::string(R"({"cmd":"createMidiChannel","cable":7})"), setInstrument,
          std::string(R"({"cmd":"setChannelMidiDevice","cable":7,"device":0})"),
          std::string(R"({"cmd":"setSend","cable":7,"busId":"bus-0","gainDb":0,"muted":false})"),
          std::string(R"({"cmd":"setMonitorBus","busId":"bus-0"})"), std::string(R"({"cmd":"setMute","cable":7,"mute":false})")}) {
        const std::string reply = call(command);
        EXPECT_EQ(reply.rfind("{\"ok\":true", 0), 0u) << command << " " << reply;
    }
    expectNoteFromDeviceZeroHeard();
    // The plugin's own record of its run calls shows that the note went through it and not only
    // through the channel's starting instrument.
    EXPECT_GT(plugins.record(sim::test_dpf::kSineStereo, sim::test_dpf::kRun).calls, 0u);
}

// The built-in synthesiser through the pipe: a preset by its listed name, a note from the
// bound device heard on the channel's recording side at its pitch, the voice meter rising
// and falling with it.
TEST_F(EndToEndPipeCommandsTest, PluckPresetNoteIsRecordedAtItsPitchAndCountedAsAVoice) {
    setSimMidiDevices({{0, "Keys", ""}});
    // The channel is sent to the bus with its own number because cable 7's recording side carries
    // bus 7. No monitor bus is chosen, since nothing is measured at the speakers here.
    for (const char* command :
         {R"({"cmd":"createMidiChannel","cable":7})", R"({"cmd":"setChannelMidiDevice","cable":7,"device":0})",
          R"({"cmd":"setSend","cable":7,"busId":"bus-7","gainDb":0,"muted":false})",
          R"({"cmd":"setMute","cable":7,"mute":false})"}) {
        EXPECT_EQ(call(command).rfind("{\"ok\":true", 0), 0u) << command;
    }
    EXPECT_EQ(call(R"({"cmd":"listInstrumentPresets","cable":7})"),
              R"({"ok":true,"data":["Init","Warm Pad","Bright Lead","Sub Bass","Soft Keys","Pluck"]})");
    // Presets are counted from 0, so index 5 is the sixth name in the list above, "Pluck".
    expectOk(R"({"cmd":"loadInstrumentPreset","cable":7,"presetIndex":5})");
    const std::string recorded = world.root() + "/pluck.wav";
    // The recording starts before the key is pressed, so it holds silence first and the note's
    // onset can be searched for.
    driverCommand("capture-start 7 record=" + recorded);
    p::Sleep(300);
    auto telemetry = [&] { return call(R"({"cmd":"getInstrumentTelemetry","cable":7})"); };
    // No voice before the key goes down, so the one counted below belongs to this note.
    EXPECT_NE(telemetry().find(R"("activeVoices":0)"), std::string::npos);
    ASSERT_EQ(playSimMidi(0, 0x90, 69, 110), 1u);
    // The key is held for 100 ms and the meter is read while it is still down.
    p::Sleep(100);
    const std::string sounding = telemetry();
    EXPECT_NE(sounding.find(R"("activeVoices":1)"), std::string::npos) << sounding;
    EXPECT_NE(sounding.find(R"("voiceLimit":16)"), std::string::npos) << sounding;
    EXPECT_NE(sounding.find(R"("stolen":0)"), std::string::npos) << sounding;
    playSimMidi(0, 0x80, 69, 0);
    p::Sleep(600);  // the release is 200 ms
    const std::string after = telemetry();
    EXPECT_NE(after.find(R"("activeVoices":0)"), std::string::npos) << after;
    driverCommand("capture-stop 7");

    sim::WavAudio wav;
    std::string error;
    ASSERT_TRUE(sim::readWavFile(recorded, wav, error)) << error;
    // The channel count divides the sample count on the next line.
    ASSERT_GT(wav.channels, 0u);
    const std::size_t frames = wav.samples.size() / wav.channels;
    // The onset is the first frame whose first channel reaches 0.01. Searching for it spares the
    // test from knowing how long the recording ran before the note arrived.
    std::size_t onset = 0;
    while (onset < frames && std::fabs(wav.samples[onset * wav.channels]) < 0.01f) ++onset;
    // 4800 frames are 100 ms at 48 kHz, the length measured from the onset. If no note was
    // recorded, the search ends at `frames` and this check stops the test.
    ASSERT_LT(onset + 4800, frames) << "no note on the recording side";
    const std::size_t end = onset + wav.sampleRate / 10;
    const double fundamental = wavToneAmplitude(wav, 440.0, onset, end);
    EXPECT_GT(fundamental, 0.01);
    // 415.3 and 466.2 Hz are the semitones on either side of 440 Hz. A factor of four is 12 dB, so
    // a note tuned a semitone off would fail. A 100 ms window tells tones about 10 Hz apart, and
    // these neighbours are about 25 Hz away.
    EXPECT_GT(fundamental, 4.0 * wavToneAmplitude(wav, 415.3, onset, end));
    EXPECT_GT(fundamental, 4.0 * wavToneAmplitude(wav, 466.2, onset, end));
}

// Values saved for the earlier stand-in of the synthesiser (its forty named records) restore by
// id into the real one.
TEST_F(EndToEndPipeCommandsTest, SavedStandInParameterValuesRestoreById) {
    // A new MIDI channel has its instrument at once, so the values can be restored without
    // choosing one.
    expectOk(R"({"cmd":"createMidiChannel","cable":5})");
    std::string params;
    const char* const ids[] = {
        "osc1_wave", "osc2_wave", "osc2_semi", "osc2_fine", "osc_mix", "pulse_width", "sub_level", "noise_level",
        "unison", "detune", "spread", "filter_type", "cutoff", "resonance", "drive", "filter_env", "key_track",
        "amp_a", "amp_d", "amp_s", "amp_r", "flt_a", "flt_d", "flt_s", "flt_r", "lfo1_rate", "lfo1_shape",
        "lfo1_retrig", "lfo1_fade", "lfo2_rate", "lfo2_shape", "lfo2_retrig", "lfo2_fade", "mod1_src", "mod1_dst",
        "mod1_depth", "mod2_src", "mod2_dst", "mod2_depth", "mod3_src"};
    // Builds the members of a JSON object with a comma before each but the first:
    // "osc1_wave":1,"osc2_wave":1 and so on. The cutoff alone gets 1234, so that a value landing
    // on the wrong parameter shows.
    for (const char* id : ids) {
        if (!params.empty()) params += ",";
        params += std::string("\"") + id + "\":" + (std::string(id) == "cutoff" ? "1234" : "1");
    }
    // All forty ids must be known to the instrument: one renamed or dropped would lower `applied`
    // and raise `missing`.
    EXPECT_EQ(call(R"({"cmd":"restoreInstrumentParams","cable":5,"params":{)" + params + "}}"),
              R"({"ok":true,"data":{"applied":40,"missing":0}})");
    std::vector<InstrumentParamInfo> restored;
    ASSERT_TRUE(engine->getInstrumentParams(5, &restored));
    // The instrument lists 64 parameters, 24 more than were restored.
    ASSERT_EQ(restored.size(), 64u);
    // Index 12 is the cutoff's place in the id list above, counted from 0. This check and the ones
    // after it tie the instrument's parameter order to the saved ids.
    EXPECT_EQ(restored[12].value, 1234.0f);
    EXPECT_EQ(restored[39].id, "mod3_src");
    EXPECT_EQ(restored[39].value, 1.0f);
    EXPECT_EQ(restored[40].value, 0.0f);  // mod3_dst, new: its default
}

TEST_F(EndToEndPipeCommandsTest, ControlSurfaceEventsArriveOverThePipeInDrainsOf512) {
    setSimMidiDevices({{0, "Faders", ""}});
    expectOk(R"({"cmd":"setControlSurfaceDevice","device":0})");
    // Sends 600 control changes, more than one reply carries. The controller number runs from 0 to
    // 127 and starts over, so an event's place in the stream can be told from it.
    for (std::uint32_t i = 0; i < 600; ++i) {
        ASSERT_EQ(playSimMidi(0, 0xB0, static_cast<std::uint8_t>(i % 128), 7), 1u);
    }
    const std::string first = call(R"({"cmd":"getMidiControlEvents"})");
    // 0xB0 is 176 in decimal. The first reply has to start with controllers 0 and 1, so the oldest
    // events are delivered first and none was dropped from the front.
    ASSERT_EQ(first.rfind(R"({"ok":true,"data":[{"status":176,"data1":0,"data2":7},{"status":176,"data1":1,)", 0), 0u)
        << first.substr(0, 200);
    std::size_t objects = 0;
    // Each event object has one "status" key, so counting the key counts the events.
    for (std::size_t at = first.find("\"status\""); at != std::string::npos; at = first.find("\"status\"", at + 1)) ++objects;
    EXPECT_EQ(objects, 512u);
    const std::string rest = call(R"({"cmd":"getMidiControlEvents"})");
    std::size_t restObjects = 0;
    for (std::size_t at = rest.find("\"status\""); at != std::string::npos; at = rest.find("\"status\"", at + 1)) ++restObjects;
    // 600 events less the 512 already taken leave 88.
    EXPECT_EQ(restObjects, 88u);
    // The last event has index 599, and 599 modulo 128 is 87. It has to close the list, so the
    // tail of the stream was kept in order.
    EXPECT_NE(rest.find(R"({"status":176,"data1":87,"data2":7}]})"), std::string::npos);
}

// A keyboard played by another process of the world: an arpeggio is heard on the bus the
// channel is sent to, pulling the keyboard out mid-note silences it, and a control surface's
// events come back over the pipe.
TEST_F(EndToEndPipeCommandsTest, KeyboardInAnotherProcessPlaysAnArpeggioAndItsPullSilencesIt) {
    // Runs the MIDI tool as a child process and returns the first line of its output, which for
    // `plug` names the device in later calls. Output without a line break is returned whole.
    auto tool = [&](const std::vector<std::string>& args) {
        const ChildResult result = runChild(world, simTool("midi_tool"), args);
        EXPECT_EQ(result.exitCode, 0u) << result.out;
        return result.out.substr(0, result.out.find('\n'));
    };
    const std::string keys = tool({"plug", "Sim Keys", "--path", "\\\\?\\usb#sim-keys"});
    const std::string faders = tool({"plug", "Sim Faders"});
    // The indices follow the order of plugging in. The second device was plugged without a path,
    // so its interface id is empty.
    EXPECT_EQ(call(R"({"cmd":"listMidiDevices"})"),
              R"({"ok":true,"data":[{"index":0,"name":"Sim Keys","interfaceId":"\\\\?\\usb#sim-keys"},)"
              R"({"index":1,"name":"Sim Faders","interfaceId":""}]})");
    // The two devices take different roles: index 0 plays the channel's instrument, and index 1 is
    // the control surface, whose events are collected for the pipe.
    for (const char* command :
         {R"({"cmd":"createMidiChannel","cable":7})", R"({"cmd":"setChannelMidiDevice","cable":7,"device":0})",
          R"({"cmd":"setSend","cable":7,"busId":"bus-7","gainDb":0,"muted":false})",
          R"({"cmd":"setMute","cable":7,"mute":false})", R"({"cmd":"setControlSurfaceDevice","device":1})"}) {
        EXPECT_EQ(call(command).rfind("{\"ok\":true", 0), 0u) << command;
    }
    const std::string recorded = world.root() + "/arpeggio.wav";
    // Recording begins before the first note, so that the onset can be found in the file.
    driverCommand("capture-start 7 record=" + recorded);
    p::Sleep(300);
    // C4 E4 G4 for 150 ms each with 150 ms between, then C5 held until the pull.
    tool({"play", keys, "150", "90:3c:64", "80:3c:00", "90:40:64", "80:40:00", "90:43:64", "80:43:00", "90:48:64",
          "wait:450", "unplug"});
    p::Sleep(1500);  // the release, then a tail to judge
    driverCommand("capture-stop 7");

    // The bytes are hexadecimal: b0:07:40 is status 176, controller 7, value 64, which is the
    // first event expected below. The surface still works after the keyboard has been pulled.
    tool({"play", faders, "1", "b0:07:40", "b0:07:41", "b0:0a:00"});
    EXPECT_EQ(call(R"({"cmd":"getMidiControlEvents"})"),
              R"({"ok":true,"data":[{"status":176,"data1":7,"data2":64},{"status":176,"data1":7,"data2":65},)"
              R"({"status":176,"data1":10,"data2":0}]})");

    sim::WavAudio wav;
    std::string error;
    ASSERT_TRUE(sim::readWavFile(recorded, wav, error)) << error;
    ASSERT_GT(wav.channels, 0u);
    const std::size_t frames = wav.samples.size() / wav.channels;
    // All later positions count from this first audible frame, so the delay between starting the
    // recording and the child process playing does not matter.
    std::size_t onset = 0;
    while (onset < frames && std::fabs(wav.samples[onset * wav.channels]) < 0.01f) ++onset;
    // From one note-on to the next is 300 ms: 150 ms sounding and 150 ms of rest. At 48 kHz that
    // is 14,400 frames.
    const std::size_t step = wav.sampleRate * 300 / 1000;
    // Four whole steps, 1.2 s, have to follow the onset, so the four note windows below stay
    // inside the recording. It also keeps the tail's start near the end of this test from going
    // below zero.
    ASSERT_LT(onset + 4 * step, frames) << "no arpeggio on the bus";
    // The pitches of keys 3c, 40, 43 and 48 (60, 64, 67 and 72), in the order they are played.
    const double notes[] = {261.63, 329.63, 392.00, 523.25};
    for (std::size_t k = 0; k < 4; ++k) {
        // Each window opens 20 ms after its note should start and lasts 100 ms, so it closes at
        // 120 ms, before the key is released at 150 ms.
        const std::size_t from = onset + k * step + wav.sampleRate / 50;
        const std::size_t to = from + wav.sampleRate / 10;
        const double own = wavToneAmplitude(wav, notes[k], from, to);
        EXPECT_GT(own, 0.005) << k;
        for (std::size_t other = 0; other < 4; ++other) {
            if (other != k) {
                // The note that is due must be at least twice as strong as each of the other
                // three, which catches notes out of order or still ringing.
                EXPECT_GT(own, 2.0 * wavToneAmplitude(wav, notes[other], from, to)) << k << " " << other;
            }
        }
    }
    // The held C5 sounds until the pull (450 ms after its note-on) and stops once the dead
    // handle is seen, within a tick of the watchdog rather than after its presence checks.
    const std::size_t held = onset + 3 * step + wav.sampleRate * 150 / 1000;
    // This window covers 150 to 350 ms after the C5 began, past the length of the earlier notes
    // and before the pull.
    EXPECT_GT(wavToneAmplitude(wav, notes[3], held, held + wav.sampleRate / 5), 0.005) << "held until the pull";
    const std::size_t pulled = onset + 3 * step + wav.sampleRate * 750 / 1000;
    // The window opens 750 ms after the C5 began, 300 ms after the pull, and lasts 500 ms. A note
    // left hanging by the lost keyboard would still sound here.
    EXPECT_LT(wavToneAmplitude(wav, notes[3], pulled, pulled + wav.sampleRate / 2), 0.002) << "released after the pull";
    float tail = 0.0f;
    // Takes the peak over the last 200 ms at any frequency, so it also catches a click or noise
    // that the single-tone check above cannot see.
    for (std::size_t i = frames - wav.sampleRate / 5; i < frames; ++i) {
        tail = std::max(tail, std::fabs(wav.samples[i * wav.channels]));
    }
    EXPECT_LT(tail, 0.001f) << "silenced after the loss";
}

TEST_F(EndToEndPipeCommandsTest, GraphFailuresComeBackAsReconcileReplies) {
    Engine::Impl& impl = *engine->impl();
    // Puts the failing effect into cable 6's chain directly. The outcome means that the change was
    // kept although no graph could be built from it, and the effect stays there for all the
    // commands below.
    ASSERT_EQ(engine->applyGraphMutation([&] {
        impl.chains[6] = std::make_unique<PluginChain>(6);
        impl.chains[6]->appendPlugin(std::make_unique<UnpreparableEffect>(), "");
    }),
              Engine::GraphMutationOutcome::CommittedGraphFailed);
    // The commands address cables 0, 6 and 8 and the output device, yet they all fail at the graph
    // because it is built from all chains together. The replies tell the client that the change is
    // in. The latency command spells its outcome differently, so its reply is written out in full.
    expectReplies({
        {R"({"cmd":"createInputChannel","cable":6})", reconcileReply("input channel commit entered, but graph publication failed")},
        {R"({"cmd":"setChannelInputDevice","cable":6,"deviceId":")" + narrow(kMic) + "\"}",
         reconcileReply("input binding committed, but graph publication failed; reconciliation required")},
        {R"({"cmd":"removeInputChannel","cable":6})", reconcileReply("input channel removal entered, but graph publication failed")},
        {R"({"cmd":"selectDevice","deviceId":")" + narrow(kHeadphones) + "\"}", reconcileReply("device switch failed")},
        {R"({"cmd":"createMidiChannel","cable":8})", reconcileReply("MIDI channel commit entered, but graph publication failed")},
        {R"({"cmd":"setChannelInstrument","cable":8,"format":"builtin","path":""})",
         reconcileReply("instrument already loaded, but graph recovery failed")},
        {R"({"cmd":"removeMidiChannel","cable":8})", reconcileReply("MIDI channel removal entered, but graph publication failed")},
        {R"({"cmd":"setAudioLatency","targetMs":20,"adaptive":false})",
         R"({"ok":false,"error":"latency applied but the graph could not be republished","reconcileRequired":true,)"
         R"("mutationOutcome":"committed_graph_failed"})"},
        {R"({"cmd":"restoreChain","cable":0,"plugins":[{"typeId":"gate","instanceId":"g1"}]})",
         reconcileReply("plugin chain committed, but graph publication failed")},
    });
    // Cable 6 was made an input channel and then turned back; that it is an application cable
    // again shows that the removal took effect despite its failure reply.
    EXPECT_EQ(impl.cableKind[6].load(), CableKind::AppCable) << "the change stays in";
    // The chains belong to the running engine, so they are read under its lock. An ASSERT in here
    // leaves only the lambda, and the check after it still runs.
    engine->runUnderEngineLock([&] {
        ASSERT_EQ(impl.chains[0]->slots.size(), 1u) << "the restored chain stays in";
        EXPECT_EQ(impl.chains[0]->slots[0]->instanceId, "g1");
    });
    // None of the commands above may have marked the graph as ready, since the effect that cannot
    // be prepared is still in cable 6's chain.
    EXPECT_FALSE(impl.graphReady.load());
}

TEST_F(EndToEndPipeCommandsTest, EndpointPolicyAndLatencyCommandsRefuseInTheirOrder) {
    // Each request breaks one rule or more, and the reply shows which is checked first: a policy
    // without a direction is refused for that, whether or not a cable is given. The limits are
    // tried one step outside, cable 10 against 9 and 201 ms against 200.
    expectReplies({
        {R"({"cmd":"claimEndpoint","direction":"render","name":""})", errorReply("missing or invalid cable")},
        {R"({"cmd":"claimEndpoint","cable":"3","direction":"render","name":""})", errorReply("missing or invalid cable")},
        {R"({"cmd":"claimEndpoint","cable":3,"direction":"both","name":""})", errorReply("direction must be render or capture")},
        {R"({"cmd":"claimEndpoint","cable":3,"direction":"render"})", errorReply("missing or invalid name")},
        {R"({"cmd":"renameEndpoint","cable":3,"direction":"capture","name":7})", errorReply("missing or invalid name")},
        {R"({"cmd":"claimEndpoint","cable":12,"direction":"render","name":""})", errorReply("missing or invalid cable")},
        {R"({"cmd":"releaseEndpoint","cable":12,"direction":"render"})", errorReply("missing or invalid cable")},
        {R"({"cmd":"setDefaultEndpointPolicy","cable":3})", errorReply("missing or invalid direction")},
        {R"({"cmd":"setDefaultEndpointPolicy"})", errorReply("missing or invalid direction")},
        {R"({"cmd":"setDefaultEndpointPolicy","direction":"both","cable":3})", errorReply("direction must be render or capture")},
        {R"({"cmd":"setDefaultEndpointPolicy","direction":"render","cable":"3"})", errorReply("missing or invalid cable")},
        {R"({"cmd":"setDefaultEndpointPolicy","direction":"render","cable":10})", errorReply("cable must be -1..9")},
        {R"({"cmd":"setAudioLatency","adaptive":false})", errorReply("missing or invalid targetMs")},
        {R"({"cmd":"setAudioLatency","targetMs":201,"adaptive":false})",
         errorReply("targetMs must be 0 (device default) or 1-200")},
        {R"({"cmd":"setAudioLatency","targetMs":-5,"adaptive":false})",
         errorReply("targetMs must be 0 (device default) or 1-200")},
        {R"({"cmd":"setAudioLatency","targetMs":200,"adaptive":"true"})", errorReply("missing or invalid adaptive")},
    });
    // 200 ms is the largest target accepted, the counterpart of the refused 201. Only the start is
    // compared because more fields follow.
    const std::string latency = call(R"({"cmd":"setAudioLatency","targetMs":200,"adaptive":false})");
    EXPECT_EQ(latency.rfind(R"({"ok":true,"data":{"targetMs":200,"adaptive":false,)", 0), 0u) << latency;
    // A cable of -1 is a valid choice for the policy, though it is refused as a cable number
    // elsewhere.
    const std::string policy = call(R"({"cmd":"setDefaultEndpointPolicy","direction":"render","cable":-1})");
    EXPECT_EQ(policy.rfind(R"({"ok":true,"data":{"renderCable":-1,)", 0), 0u) << policy;
}

// What the endpoint commands ask of the driver when Windows does not do it: the stand-in
// driver takes only requests of the exact size and form, and keeps what they asked.
TEST_F(EndToEndPipeCommandsTest, EndpointCommandsFallBackToTheDriver) {
    // Hides cable 3's playback endpoint through the driver, then drops the cached endpoint list so
    // that the claim finds it hidden and has something to do.
    ASSERT_TRUE(sa::driverSetEndpointVisible(3, 0, false));
    endpoint_control::invalidateEndpointCache();
    std::remove(sim::driverEndpointStateFile().c_str());  // written again by each accepted request
    expectOk(R"({"cmd":"claimEndpoint","cable":3,"direction":"render","name":""})");
    // Exactly one visibility request reached the driver, and the empty name in the claim led to no
    // name request.
    EXPECT_NE(driver.command("stats").find(" visible=1 name=0 "), std::string::npos) << "sent once";
    std::string state = readFile(sim::driverEndpointStateFile());
    // The line reads cable 3, direction 0 for playback, visible 1. The file was deleted just
    // before the claim, so the line was written by it.
    EXPECT_NE(state.find("visible 3 0 1\n"), std::string::npos) << state;

    const std::u16string capture = sa::virtualEndpointId(2, 1);
    // The fault is limited to one call on one device, so the rename fails on the Windows side
    // while everything else goes on working.
    as::Fault refused;  // the Windows-side rename fails
    refused.call = as::Call::PolicySetPropertyValue;
    refused.deviceId = capture;
    ASSERT_TRUE(as::injectFault(refused));
    // The command still answers with a failure, although the driver has been given the name, as
    // the next checks show.
    EXPECT_EQ(call(R"({"cmd":"renameEndpoint","cable":2,"direction":"capture","name":"Chat Mic"})"),
              errorReply("windows-side rename failed"));
    state = readFile(sim::driverEndpointStateFile());
    // The state file writes the space as %20, which keeps each of its fields a single word.
    EXPECT_NE(state.find("name " + narrow(capture.c_str()) + " Chat%20Mic\n"), std::string::npos) << state;
    // The name count has gone up by one, and the visibility count still stands at the claim's one.
    EXPECT_NE(driver.command("stats").find(" visible=1 name=1 "), std::string::npos);
    // An injected fault lies outside the fixture, so it is cleared by hand.
    as::clearFaults();
}

TEST_F(EndToEndPipeCommandsTest, ACablePastTheLastIsRefusedByEveryCommandAndChangesNothing) {
    // Endpoints, routes, the driver's state file and its request counters are recorded here and
    // compared whole at the end. A refused command that still reached Windows or the driver would
    // show in one of them.
    const std::string endpointsBefore = call(R"({"cmd":"listDriverEndpoints"})");
    // The session's routes are read once they are ready (a slow start answers "not ready").
    std::string routesBefore;
    ASSERT_TRUE(test::eventually([&] {
        routesBefore = call(R"({"cmd":"getRoutes"})");
        return routesBefore.rfind("{\"ok\":true", 0) == 0;
    }, 10000)) << routesBefore;
    const std::string stateBefore = readFile(sim::driverEndpointStateFile());
    const std::string driverStatsBefore = driver.command("stats");
    const std::string endpointRefusal = errorReply("missing or invalid cable");
    const std::string channelRefusal = errorReply("cable out of range");
    // Cables run from 0 to 9, so 10 is the first one past the end. 2147483647 is the largest
    // signed 32-bit number, where adding to it or using it as an index unchecked would go wrong.
    for (const char* cable : {"10", "12", "2147483647"}) {
        const std::string c = cable;
        // The wording of the refusal differs between the endpoint, mix and channel commands, so
        // every row names its own.
        expectReplies({
            {R"({"cmd":"claimEndpoint","cable":)" + c + R"(,"direction":"render","name":"Game"})", endpointRefusal},
            {R"({"cmd":"renameEndpoint","cable":)" + c + R"(,"direction":"render","name":"Game"})", endpointRefusal},
            {R"({"cmd":"releaseEndpoint","cable":)" + c + R"(,"direction":"render"})", endpointRefusal},
            {R"({"cmd":"setMute","cable":)" + c + R"(,"mute":true})", errorReply("invalid cable index")},
            {R"({"cmd":"getPluginChain","cable":)" + c + "}", errorReply("invalid cable index")},
            {R"({"cmd":"createInputChannel","cable":)" + c + "}", channelRefusal},
            {R"({"cmd":"createMidiChannel","cable":)" + c + "}", channelRefusal},
            {R"({"cmd":"setChannelMidiDevice","cable":)" + c + R"(,"device":-1})", channelRefusal},
            {R"({"cmd":"setChannelMidiFilter","cable":)" + c + R"(,"midiChannel":-1})", channelRefusal},
            {R"({"cmd":"setChannelInstrument","cable":)" + c + R"(,"format":"builtin","path":""})", channelRefusal},
            {R"({"cmd":"getInstrumentParams","cable":)" + c + "}", channelRefusal},
            {R"({"cmd":"setInstrumentParam","cable":)" + c + R"(,"paramId":"osc1_wave","value":1})", channelRefusal},
            {R"({"cmd":"loadInstrumentPreset","cable":)" + c + R"(,"presetIndex":1})", channelRefusal},
            {R"({"cmd":"closeInstrumentEditor","cable":)" + c + "}", channelRefusal},
        });
        // The route reply carries more after the error text, so only its start is compared.
        const std::string route = call(R"({"cmd":"setRoute","cable":)" + c + R"(,"appIds":["c:/apps/tone/tone.exe"]})");
        EXPECT_EQ(route.rfind(R"({"ok":false,"error":"cable index is out of range",)", 0), 0u) << route;
    }
    // A name longer than an endpoint's description holds is refused before Windows or the
    // driver is asked: the endpoint keeps its name and the driver hears nothing.
    for (const std::size_t units : {std::size_t{256}, std::size_t{1} << 20}) {
        const std::string name(units, 'x');
        expectReplies({
            {R"({"cmd":"renameEndpoint","cable":4,"direction":"render","name":")" + name + "\"}",
             errorReply("missing or invalid name")},
            {R"({"cmd":"claimEndpoint","cable":4,"direction":"render","name":")" + name + "\"}",
             errorReply("missing or invalid name")},
        });
    }
    EXPECT_EQ(call(R"({"cmd":"listDriverEndpoints"})"), endpointsBefore);
    EXPECT_EQ(call(R"({"cmd":"getRoutes"})"), routesBefore);
    EXPECT_EQ(readFile(sim::driverEndpointStateFile()), stateBefore);
    // The driver's counters have to be the same text as before: even a request that the driver
    // turned down could show here.
    EXPECT_EQ(driver.command("stats"), driverStatsBefore);
    // The longest name that fits is taken whole.
    const std::string longest(255, 'y');
    expectOk(R"({"cmd":"renameEndpoint","cable":4,"direction":"render","name":")" + longest + "\"}");
    // Without this, the lookup below could answer from the list cached before the rename.
    endpoint_control::invalidateEndpointCache();
    const auto renamed = endpoint_control::findEndpoint(4, 0);
    ASSERT_TRUE(renamed);
    // Only the first 255 characters are compared, as the endpoint's full name may go on after the
    // part that was set.
    EXPECT_EQ(p::narrow(renamed->name).substr(0, 255), longest);
}

TEST_F(EndToEndPipeCommandsTest, StatusAnswersWhileAClaimHoldsTheDispatchLock) {
    // The endpoint stays disabled whatever the claim does, so the claim waits out all its
    // rediscovery attempts under the dispatch lock.
    const std::u16string endpoint = sa::virtualEndpointId(4, 0);
    // The endpoint starts disabled, and with a write lag of `kNever` a change to it does not show,
    // so the claim goes on waiting.
    ASSERT_TRUE(as::setDeviceState(endpoint, p::DEVICE_STATE_DISABLED));
    ASSERT_TRUE(as::setWriteLag(endpoint, as::kNever));
    endpoint_control::invalidateEndpointCache();
    // The claim gets its own connection, because a call blocks its client until the reply comes
    // and the status requests have to run meanwhile.
    PipeTestClient claimer;
    ASSERT_TRUE(claimer.open(kPipeName));
    // The async policy puts the call on its own thread; a deferred call would start only at
    // `get()`, after the polling. If an ASSERT ends the test early, the future is destroyed before
    // the claimer it uses, and waits for the call to finish.
    auto claim = std::async(std::launch::async, [&] {
        return claimer.call(R"({"cmd":"claimEndpoint","cable":4,"direction":"render","name":"Game"})");
    });
    bool sawClaim = false;
    // Polls until a status names the claim as the command in flight. Every reply on the way must
    // also be a good one, so a status refused or cut short by the claim fails at once.
    for (int i = 0; i < 2000 && !sawClaim; ++i) {
        const std::string status = call(R"({"cmd":"getStatus"})");
        ASSERT_EQ(status.rfind(R"({"ok":true,"data":{"running":true,)", 0), 0u) << status;
        sawClaim = status.find(R"("dispatchInFlightCmd":"claimEndpoint")") != std::string::npos;
        // Once the claim has finished it cannot be seen in flight any more, so polling on would be
        // useless. The check comes after `sawClaim` is set, so a sighting in this last round still
        // counts.
        if (claim.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) break;
    }
    EXPECT_TRUE(sawClaim) << "status never answered during the claim";
    EXPECT_EQ(claim.get(), errorReply("claim failed (audio service unavailable?)"));
}

// The audio follows the commands: measured at the output devices and on the recording sides
// of cables 1 and 2, which carry buses 1 and 2.
TEST_F(EndToEndPipeCommandsTest, MixAndDeviceCommandsChangeTheAudio) {
    driverCommand("override 1 capture=1:48000:1");
    driverCommand("override 2 capture=1:48000:1");
    // The tone plays on through all the phases below; only the commands change what is heard of
    // it.
    driverCommand("render-start 0 source=tone:1000");  // a 0.5 sine: -6 dB
    struct Levels {
        // Every level starts out as silence, in the same -200 that the measuring functions return
        // for it.
        double speakers = -200.0, headphones = -200.0, bus1 = -200.0, bus2 = -200.0;
    };
    int phase = 0;
    // The commands, a settling time, then 800 ms measured at both devices and on both
    // recording sides (the recordings' first part holds their start-up cushion).
    auto run = [&](const std::vector<std::string>& commands) {
        // The number is raised between the two names, so the first run writes bus1-0.wav and
        // bus2-1.wav and the next bus1-1.wav and bus2-2.wav. No run reuses a file of an earlier
        // one.
        const std::string rec1 = world.root() + "/bus1-" + std::to_string(phase) + ".wav";
        const std::string rec2 = world.root() + "/bus2-" + std::to_string(++phase) + ".wav";
        // The commands are sent before the recordings start, so the files hold no audio from the
        // state before them.
        for (const std::string& command : commands) {
            const std::string reply = call(command);
            EXPECT_EQ(reply.rfind("{\"ok\":true", 0), 0u) << command << ": " << reply;
        }
        driverCommand("capture-start 1 record=" + rec1);
        driverCommand("capture-start 2 record=" + rec2);
        p::Sleep(700);
        // The window at the devices is taken on the clock that their chunks are stamped with, and
        // both devices are judged over the same 800 ms.
        const std::int64_t from = now100ns();
        p::Sleep(800);
        const std::int64_t to = now100ns();
        driverCommand("capture-stop 1");
        driverCommand("capture-stop 2");
        Levels levels;
        levels.speakers = playedLevelDb(kSpeakers, from, to);
        levels.headphones = playedLevelDb(kHeadphones, from, to);
        auto recorded = [](const std::string& path) {
            sim::WavAudio wav;
            std::string error;
            // A recording that cannot be read counts as silence, so a phase that expects the tone
            // fails on it.
            if (!sim::readWavFile(path, wav, error) || wav.channels == 0) return -200.0;
            // Keeps the last 600 ms of about 1.5 s. Multiplying by the channel count last makes
            // the cut fall on a whole frame: at 48 kHz it is 28,800 frames times the channels.
            const std::size_t tail = static_cast<std::size_t>(wav.sampleRate) * 6 / 10 * wav.channels;
            if (wav.samples.size() < tail) return -200.0;
            return levelDb(std::vector<float>(wav.samples.end() - static_cast<std::ptrdiff_t>(tail), wav.samples.end()),
                           wav.channels);
        };
        levels.bus1 = recorded(rec1);
        levels.bus2 = recorded(rec2);
        return levels;
    };
    // The peak of the 0.5 sine, -6.02 dB; the levels below are given relative to it.
    const double tone = 20.0 * std::log10(0.5);
    constexpr double kSilent = -80.0;
    constexpr double kTolerance = 1.0;

    // Cable 0 feeds bus 1 alone, and bus 1 is monitored. The tone must appear unchanged at the
    // speakers and on cable 1's recording side, and nowhere else. Each later phase starts from the
    // state that this one leaves.
    Levels l = run({R"({"cmd":"setSend","cable":0,"busId":"bus-1","gainDb":0,"muted":false})",
                    R"({"cmd":"setMonitorBus","busId":"bus-1"})", R"({"cmd":"setMute","cable":0,"mute":false})"});
    EXPECT_NEAR(l.speakers, tone, kTolerance);
    EXPECT_NEAR(l.bus1, tone, kTolerance);
    EXPECT_LT(l.bus2, kSilent);
    EXPECT_LT(l.headphones, kSilent);

    // The bus gain lowers bus 1 and with it the speakers to about -18 dB. The new send to bus 2
    // has its own -6 dB and arrives at about -12 dB, untouched by the gain of bus 1.
    l = run({R"({"cmd":"setBusGain","busId":"bus-1","gainDb":-12})",
             R"({"cmd":"setSend","cable":0,"busId":"bus-2","gainDb":-6,"muted":false})"});
    EXPECT_NEAR(l.speakers, tone - 12.0, kTolerance);
    EXPECT_NEAR(l.bus1, tone - 12.0, kTolerance);
    EXPECT_NEAR(l.bus2, tone - 6.0, kTolerance);

    // Muting the cable cuts it at the source, so both of its sends fall silent while their
    // settings stay.
    l = run({R"({"cmd":"setMute","cable":0,"mute":true})"});
    EXPECT_LT(l.speakers, kSilent);
    EXPECT_LT(l.bus1, kSilent);
    EXPECT_LT(l.bus2, kSilent);

    // Unmuting brings back the earlier gains without setting them again. The monitored bus moves
    // to the headphones at the same -12 dB and leaves the speakers, while bus 2's recording does
    // not depend on the device.
    l = run({R"({"cmd":"setMute","cable":0,"mute":false})",
             R"({"cmd":"selectDevice","deviceId":")" + narrow(kHeadphones) + "\"}"});
    EXPECT_NEAR(l.headphones, tone - 12.0, kTolerance);
    EXPECT_LT(l.speakers, kSilent);
    EXPECT_NEAR(l.bus2, tone - 6.0, kTolerance);
    driverCommand("render-stop 0");
}

}  // namespace
}  // namespace kova::test
