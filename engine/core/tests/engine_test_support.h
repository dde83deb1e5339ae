// Pieces the engine-core tests share: small effects, instruments and nodes, a device layer
// whose cables, output and captures the test sets, and an audio thread that follows the
// render side of the park handshake.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/device_layer.h"
#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "engine/core/operations/graph_gate.h"
#include "engine/core/tests/realtime_counts.h"
#include "engine/driver/shared_fields.h"
#include "engine/effects/plugin_base.h"
#include "engine/hosting/instruments/builtin_synth.h"
#include "engine/hosting/instruments/instrument.h"
#include "engine/hosting/instruments/instrument_source_node.h"
#include "kova/platform/clock.h"
#include "kova/platform/sync/sync.h"
#include "tests/support/sim_world.h"

namespace kova::test {

namespace p = kova::platform;

// The microphone and fake plug-in modules the engine tests install into their worlds.
inline constexpr char16_t kTestMic[] = u"{0.0.1.00000000}.{5a7a0002-0000-0000-0000-000000000001}";
inline constexpr const char* kFakeEqClap = "C:\\Plugins\\FakeEq.clap";
inline constexpr const char* kFakeSynthClap = "C:\\Plugins\\FakeSynth.clap";

// A field of a null object: not null itself, so that no sanitizer stops the access before
// the hardware does.
inline volatile std::uintptr_t gNullField = 0x10;
// The address is read from a volatile variable and the write goes through a volatile pointer, so
// the compiler can neither foresee the bad address nor drop the store. Address 0x10 lies in the
// first page, which is normally unmapped.
inline void writeThroughNull() { *reinterpret_cast<volatile int*>(gNullField) = 1; }

// Output = input x gain, with a latency the test sets; counts the render side's park calls.
class GainEffect : public PluginBase {
public:
    // The gain is fixed here. The "gain" parameter exists for lookup and is not read when audio is
    // processed, so changing its value does not change the output.
    explicit GainEffect(float gain = 1.0f, std::int32_t latency = 0) : gain_(gain), latency_(latency) {}

    const char* typeId() const override { return "test_gain"; }
    const char* displayName() const override { return "Test Gain"; }
    const char* category() const override { return "Test"; }
    std::uint32_t numParameters() const override { return 1; }
    // The index is ignored: whatever is asked for, the answer is the single parameter.
    const PluginParam* parameter(std::uint32_t) const override { return &param_; }
    PluginParam* parameter(std::uint32_t) override { return &param_; }
    std::int32_t latencySamples() const override { return latency_; }
    bool leavesGraphWhenDisabled() const override { return leaves; }
    void onAudioThreadParked() override { parkedCalls.fetch_add(1, std::memory_order_relaxed); }
    // Keeps the last notifier handed over without calling it, so a plug-in request arises when a
    // test invokes `notifier` with `notifierContext` itself.
    void setRequestNotifier(void* context, PluginRequestNotify notify) override {
        notifierContext = context;
        notifier = notify;
    }

    bool leaves = true;
    // Makes preparePlugin raise a real access violation instead of returning false, which
    // exercises fault containment rather than the ordinary refusal path.
    bool faultInPrepare = false;
    std::atomic<int> parkedCalls{0};
    void* notifierContext = nullptr;
    PluginRequestNotify notifier = nullptr;

protected:
    bool preparePlugin(std::uint32_t, std::uint32_t, std::uint32_t) override {
        if (faultInPrepare) writeThroughNull();
        return true;
    }
    void processPlugin(AudioBlock& out, const AudioBlock& in) override {
        // Samples are interleaved, so one flat loop covers all channels: 256 frames of 2 channels
        // are 512 samples. The input block must hold at least as many samples as the output block.
        const std::uint32_t samples = out.frames * out.channels;
        for (std::uint32_t i = 0; i < samples; ++i) out.data[i] = in.data[i] * gain_;
    }

private:
    float gain_;
    std::int32_t latency_;
    PluginParam param_{"gain", "Gain", 0.0f, 4.0f, 1.0f};
};

// An instrument that renders silence and counts what the engine asks of it.
class CountingInstrument : public instruments::IInstrument {
public:
    explicit CountingInstrument(std::int32_t latency = 0) : latency_(latency) {}
    void prepare(std::uint32_t, std::uint32_t, std::uint32_t) override {}
    void reset() override {
        // Counted before the fault, so a test can still see that the reset was attempted.
        resets.fetch_add(1);
        if (faultOnReset) writeThroughNull();
    }
    void render(float* out, std::uint32_t frames, const BlockMidiEvent*, std::uint32_t) override {
        // The output is taken to be interleaved stereo: 256 frames clear 512 floats. All-zero
        // bytes are 0.0f.
        std::memset(out, 0, sizeof(float) * frames * 2);
    }
    const char* name() const override { return "Counting"; }
    const char* typeId() const override { return "counting"; }
    std::int32_t latencySamples() const override { return latency_; }
    // `parkedWithReset` counts a subset of `parked`; the difference between them is the number of
    // parks that left the instrument's state alone.
    void onAudioThreadParked(bool reset) override {
        parked.fetch_add(1);
        if (reset) parkedWithReset.fetch_add(1);
    }
    std::uint32_t numParameters() const override { return static_cast<std::uint32_t>(params.size()); }
    // Null has two meanings here: an index past the end, or a slot the test left empty.
    // numParameters counts empty slots too, so callers have to check each result.
    PluginParam* parameter(std::uint32_t index) override { return index < params.size() ? params[index] : nullptr; }
    const PluginParam* parameter(std::uint32_t index) const override {
        return index < params.size() ? params[index] : nullptr;
    }

    bool faultOnReset = false;
    std::atomic<int> resets{0};
    std::atomic<int> parked{0};
    std::atomic<int> parkedWithReset{0};
    // Not owned: the test keeps the parameters alive for as long as the instrument may be asked
    // for them.
    std::vector<PluginParam*> params;

private:
    std::int32_t latency_;
};

// A source that writes a constant into every frame it is asked for.
class ConstantSource final : public AudioNode {
public:
    explicit ConstantSource(float value) : value_(value) {}
    bool prepare(std::uint32_t, std::uint32_t, std::uint32_t) override { return true; }
    void process(AudioBlock& out, const AudioBlock*, std::uint32_t) override {
        // A block without storage is skipped. Otherwise every channel of every frame gets the same
        // value, which makes the level after gains easy to predict.
        if (out.data == nullptr) return;
        for (std::uint32_t i = 0; i < out.frames * out.channels; ++i) out.data[i] = value_;
    }
    const char* name() const override { return "Constant"; }
    std::uint32_t numInputs() const override { return 0; }

private:
    float value_;
};

// A device stream that takes whatever a sink writes and remembers its loudest sample.
class FakeSinkOutput final : public SinkOutput {
public:
    std::uint32_t bufferFrames() const override { return 480; }
    std::uint32_t sampleRate() const override { return 48000; }
    std::uint32_t channels() const override { return channelCount; }
    // Always the full buffer of 480 frames, 10 ms at 48000 Hz, so a sink is never held back by a
    // device that is full.
    std::uint32_t writableFrames() override { return 480; }
    bool write(const float* frames, std::uint32_t count) override {
        // `count` is in frames while the loop runs over samples: 480 stereo frames add 480 to the
        // total and examine 960 values. The peak is a running maximum of magnitudes that no call
        // here clears.
        framesWritten += count;
        for (std::uint32_t i = 0; i < count * channelCount; ++i) loudest = std::max(loudest, std::fabs(frames[i]));
        return true;
    }

    std::uint32_t channelCount = 2;
    std::uint64_t framesWritten = 0;
    float loudest = 0.0f;
};

// A cable block in test memory.
struct FakeCable {
    alignas(64) CableSharedHeader header{};
    std::vector<std::uint8_t> ring = std::vector<std::uint8_t>(8192);
};

// A capture as its reader sees it.
struct FakeCapture {
    std::vector<std::uint8_t> storage = std::vector<std::uint8_t>(1u << 16);
    // Declared after `storage` because it takes the buffer's address during construction. The two
    // sizes must change together, and copying the struct would leave the copy's ring on the
    // original's buffer.
    ByteRing ring{storage.data(), 1u << 16};
    CaptureReaderView view;
    CaptureNodeCounters counters;
    std::u16string deviceId = u"{capture-device}";
};

// An empty slot in `cables` or `captures` means the device is absent, and the queries then answer
// null, false or an empty string. A test makes a device present by calling cable() or capture(),
// and can change its fields directly afterwards.
class FakeDevices : public EngineDeviceLayer {
public:
    explicit FakeDevices(Engine::Impl* impl) : EngineDeviceLayer(impl) {}

    CableSharedHeader* cableHeader(std::uint32_t cable) override {
        return cable < kCables && cables[cable] ? &cables[cable]->header : nullptr;
    }
    std::uint32_t monitorBufferFrames() override { return bufferFrames; }
    std::uint32_t monitorSampleRate() override { return sampleRate; }
    std::unique_ptr<AudioNode> makeCableSource(std::uint32_t cable) override {
        // `noSource` wins over the maker, and the maker over the constant source. A test can thus
        // make one cable fail while the others are still served.
        if (noSource[cable]) return nullptr;
        if (cableSourceMaker) return cableSourceMaker(cable);
        return std::make_unique<ConstantSource>(sourceValue[cable]);
    }
    std::unique_ptr<WasapiSinkNode> makeMonitorSink(const SinkLinks& links) override {
        // The latest links and the number of sinks are kept so a test can check how the graph was
        // wired. All sinks write to the one `sinkOutput`, so its totals run on across graph
        // rebuilds.
        lastLinks = links;
        ++sinksMade;
        return std::make_unique<WasapiSinkNode>(&sinkOutput, links);
    }
    bool hasCaptureNode(std::uint32_t cable) override { return cable < kCables && captures[cable] != nullptr; }
    std::unique_ptr<AudioNode> makeCaptureAdapter(std::uint32_t cable) override {
        return std::make_unique<ConstantSource>(sourceValue[cable]);
    }
    bool captureReader(std::uint32_t cable, CaptureReaderView& view) override {
        if (cable >= kCables || !captures[cable]) return false;
        view = captures[cable]->view;
        // The ring pointer is filled in on every call, so a test need not set it in `view`, and a
        // value placed there is replaced. When the cable has no capture, the caller's view is left
        // untouched.
        view.ring = &captures[cable]->ring;
        return true;
    }
    bool captureCounters(std::uint32_t cable, CaptureNodeCounters& counters) override {
        if (cable >= kCables || !captures[cable]) return false;
        counters = captures[cable]->counters;
        return true;
    }
    std::u16string captureDeviceId(std::uint32_t cable) override {
        return cable < kCables && captures[cable] ? captures[cable]->deviceId : std::u16string();
    }

    // Creates the cable on first use and returns the same one afterwards, so references stay valid
    // for the life of the layer. The index is not checked and must be below kCables.
    FakeCable& cable(std::uint32_t c) {
        if (!cables[c]) cables[c] = std::make_unique<FakeCable>();
        return *cables[c];
    }
    FakeCapture& capture(std::uint32_t c) {
        if (!captures[c]) captures[c] = std::make_unique<FakeCapture>();
        return *captures[c];
    }

    std::unique_ptr<FakeCable> cables[kCables];
    std::unique_ptr<FakeCapture> captures[kCables];
    float sourceValue[kCables] = {0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f};
    bool noSource[kCables] = {};
    // Makes the application cables' sources when set (a constant source otherwise).
    std::function<std::unique_ptr<AudioNode>(std::uint32_t)> cableSourceMaker;
    // With both at 0, outputBufferMs reports 0 ms, as it does when there is no usable rate.
    std::uint32_t bufferFrames = 0;
    std::uint32_t sampleRate = 0;
    FakeSinkOutput sinkOutput;
    SinkLinks lastLinks;
    int sinksMade = 0;
};

inline FakeDevices& installFakeDevices(Engine::Impl& impl) {
    auto devices = std::make_unique<FakeDevices>(&impl);
    // The reference is taken before the move. Moving the unique_ptr hands over ownership but
    // leaves the object where it is, so the reference holds until impl.devices is replaced or
    // destroyed.
    FakeDevices& ref = *devices;
    impl.devices = std::move(devices);
    return ref;
}

// Cable c as a MIDI channel holding `instrument` (a built-in synthesiser when null).
inline InstrumentSourceNode* makeMidiChannel(Engine::Impl& impl, std::uint32_t c,
                                             std::unique_ptr<instruments::IInstrument> instrument = nullptr) {
    impl.instrumentNode[c] = instrument ? std::make_unique<InstrumentSourceNode>(std::move(instrument))
                                        : std::make_unique<InstrumentSourceNode>();
    // Stored after the node is in place, so a thread that sees the kind as MidiChannel also finds
    // the node. The returned pointer stays owned by `impl`.
    impl.cableKind[c].store(CableKind::MidiChannel);
    return impl.instrumentNode[c].get();
}

// Cable c as an application cable whose driver stream runs at `rate` (0: none yet).
inline void makeAppCable(Engine::Impl& impl, std::uint32_t c, std::uint32_t rate = 0) {
    // An instrument node from an earlier makeMidiChannel is not removed; the kind is what changes.
    // The cable counts as mapped even while its rate is 0.
    impl.cableKind[c].store(CableKind::AppCable);
    impl.cableMapped[c].store(true);
    impl.cableRate[c].store(rate);
    impl.cableChannels[c].store(2);
}

inline PluginChain& chainOf(Engine::Impl& impl, std::uint32_t c) {
    // Created on first use and then reused, so repeated calls append to one chain in call order.
    if (!impl.chains[c]) impl.chains[c] = std::make_unique<PluginChain>(c);
    return *impl.chains[c];
}

// The result is in counter ticks, not in a unit of time. It has meaning together with the
// frequency that AudioThreadStandIn::start stores in the engine.
inline std::int64_t qpcNow() {
    p::LARGE_INTEGER now{};
    p::QueryPerformanceCounter(&now);
    return now.QuadPart;
}

// Follows the render side of the park handshake and, between parks, runs the published
// graph. Checks every graph it runs and counts what it allocates and locks.
class AudioThreadStandIn {
public:
    explicit AudioThreadStandIn(Engine::Impl& impl) : impl_(impl) {}
    ~AudioThreadStandIn() { stop(); }
    AudioThreadStandIn(const AudioThreadStandIn&) = delete;
    AudioThreadStandIn& operator=(const AudioThreadStandIn&) = delete;

    void start() {
        p::LARGE_INTEGER frequency{};
        p::QueryPerformanceFrequency(&frequency);
        impl_.qpcFrequency.store(frequency.QuadPart);
        if (impl_.parkAckEvent == nullptr) impl_.parkAckEvent = p::CreateEventW(nullptr, p::TRUE, p::FALSE, nullptr);
        exitEvent_ = p::CreateEventW(nullptr, p::TRUE, p::FALSE, nullptr);
        // The engine gets an event in place of a thread handle. Like a thread handle, it becomes
        // signalled when the thread ends and stays so, because it is a manual-reset event that
        // run() sets as its final act.
        impl_.renderThread = exitEvent_;
        // Set before the thread is created, because run() leaves its loop as soon as it finds
        // `running` clear.
        impl_.running.store(true);
        thread_ = std::thread([this] { run(); });
    }

    // Ends the thread as engine stop does (running cleared), then forgets the handles.
    void stop() {
        // Makes a second call harmless. The fixture stops the thread and then destroys the engine,
        // after which this object's destructor calls stop again; returning here keeps it from
        // touching `impl_`, which is gone by then.
        if (!thread_.joinable()) return;
        impl_.running.store(false);
        // Joined before any handle is closed, since run() sets both events on its way out.
        thread_.join();
        impl_.renderThread = nullptr;
        p::CloseHandle(exitEvent_);
        exitEvent_ = nullptr;
        if (impl_.parkAckEvent != nullptr) p::CloseHandle(impl_.parkAckEvent);
        impl_.parkAckEvent = nullptr;
    }

    // The thread ends on its own while the engine still counts as running.
    void exitNow() {
        exit_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    // A stalled thread is alive but neither renews its heartbeat nor acknowledges parks, and it
    // leaves a park it is already in.
    void setStalled(bool stalled) { stalled_.store(stalled); }

    std::uint64_t periods() const { return periods_.load(); }
    std::uint64_t idlePeriods() const { return idle_.load(); }
    std::uint64_t violations() const { return violations_.load(); }
    std::uint64_t parksAcknowledged() const { return parks_.load(); }
    // A plain value that the thread writes as it ends, so read it after stop() or exitNow() has
    // joined the thread.
    RealtimeCounts counts() const { return counts_; }

    // Waits until the thread has run `more` further periods of either kind.
    bool waitForPeriods(std::uint64_t more, bool published) {
        const std::uint64_t target = (published ? periods() : idlePeriods()) + more;
        for (int i = 0; i < 5000; ++i) {
            if ((published ? periods() : idlePeriods()) >= target) return true;
            p::Sleep(1);
        }
        return false;
    }

private:
    // The phase is 1 at the top of a pass and 2 while parked; run() sets it to 0 when the thread
    // is finished.
    void heartbeat(std::uint32_t phase) {
        impl_.renderHeartbeat.store(qpcNow(), std::memory_order_relaxed);
        impl_.renderPhase.store(phase, std::memory_order_relaxed);
    }

    void run() {
        armRealtimeCounts();
        while (!exit_.load() && impl_.running.load(std::memory_order_acquire)) {
            // Tested before the heartbeat, so the last time stamp grows old as it would with a
            // thread that is really stuck.
            if (stalled_.load()) {
                p::Sleep(1);
                continue;
            }
            heartbeat(1);
            if (impl_.parkRequested.load(std::memory_order_acquire)) {
                while (impl_.parkRequested.load(std::memory_order_acquire) && impl_.running.load() && !exit_.load() &&
                       !stalled_.load()) {
                    const std::uint32_t seq = impl_.parkRequestSeq.load(std::memory_order_acquire);
                    // Each request number is acknowledged once. If a second request arrives during
                    // a park, say 5 after 4, the numbers differ again and the stop is repeated
                    // before 5 is acknowledged.
                    if (impl_.parkAckSeq.load(std::memory_order_relaxed) != seq) {
                        Engine::Impl::stopAudioThreadProcessing(&impl_, impl_.parkResetInstruments.load());
                        // Stored with release after processing has stopped, so an engine thread
                        // that reads this number with acquire can change the graph knowing that
                        // the stop is complete.
                        impl_.parkAckSeq.store(seq, std::memory_order_release);
                        parks_.fetch_add(1);
                    }
                    // Set on every pass, not just for a new number, so a waiter that resets the
                    // event and waits again is woken about a millisecond later.
                    p::SetEvent(impl_.parkAckEvent);
                    heartbeat(2);
                    p::Sleep(1);
                }
                // Goes back to the top, so the exit and stall flags are checked again and the
                // graph and mixer are loaded afresh; the ones used before the park may have been
                // replaced.
                continue;
            }
            if (impl_.graphReady.load(std::memory_order_acquire)) {
                MixerNode* mixer = impl_.monitorMixer.load(std::memory_order_acquire);
                // A graph announced as ready must be prepared and have both a monitor mixer and an
                // output block for node 500, the master node's initial id. Breaches are counted
                // instead of asserted, and the test reads the total through violations().
                if (!impl_.graph->isReady() || mixer == nullptr || impl_.graph->outputBlock(500) == nullptr) {
                    violations_.fetch_add(1);
                } else {
                    for (std::uint32_t c = 0; c < kCables; ++c) {
                        // Gains are copied into the mixer each period, so a change made by the
                        // engine takes effect in the next block without a park.
                        mixer->setGain(c, impl_.cableMonitorGain[c].load(std::memory_order_relaxed));
                    }
                    impl_.graph->process(256);
                    periods_.fetch_add(1);
                }
            } else {
                idle_.fetch_add(1);
            }
            p::Sleep(1);
        }
        // Skipped when a pending park has already been acknowledged, since processing was stopped
        // then. Otherwise, for example with request 4 and acknowledgement 3, the thread stops
        // processing and stores 4, so an engine waiting for the park is not left without an
        // answer.
        if (!impl_.parkRequested.load() || impl_.parkAckSeq.load() != impl_.parkRequestSeq.load()) {
            Engine::Impl::stopAudioThreadProcessing(&impl_, true);
            impl_.parkAckSeq.store(impl_.parkRequestSeq.load(), std::memory_order_release);
        }
        impl_.renderPhase.store(0);
        p::SetEvent(impl_.parkAckEvent);
        counts_ = disarmRealtimeCounts();
        // Comes last because it stands for the end of the thread: whoever waits on renderThread
        // may then rely on the acknowledgement and the counts being written.
        p::SetEvent(exitEvent_);
    }

    Engine::Impl& impl_;
    std::thread thread_;
    p::HANDLE exitEvent_ = nullptr;
    std::atomic<bool> exit_{false};
    std::atomic<bool> stalled_{false};
    std::atomic<std::uint64_t> periods_{0};
    std::atomic<std::uint64_t> idle_{0};
    std::atomic<std::uint64_t> violations_{0};
    std::atomic<std::uint64_t> parks_{0};
    RealtimeCounts counts_;
};

// Captured engine log (standard output) and standard error.
class OutputCapture {
public:
    // GoogleTest allows one capture of each stream at a time, so two of these objects must not be
    // alive and unfinished together.
    OutputCapture() {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
    }
    ~OutputCapture() { finish(); }
    // Ends both captures and keeps their text. The flag lets the destructor and both accessors
    // call it freely, since GoogleTest's captured text can be fetched just once per capture.
    void finish() {
        if (done_) return;
        done_ = true;
        out_ = testing::internal::GetCapturedStdout();
        err_ = testing::internal::GetCapturedStderr();
    }
    // The first read ends the capture, so output printed afterwards is not included. Do the work
    // to be observed before calling out() or err().
    const std::string& out() {
        finish();
        return out_;
    }
    const std::string& err() {
        finish();
        return err_;
    }
    // Counts matches that do not overlap, because the search resumes after each match: "aa" occurs
    // twice in "aaaa". The needle must not be empty, or the position would not advance.
    static std::size_t count(const std::string& text, const std::string& needle) {
        std::size_t n = 0;
        for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
            ++n;
        }
        return n;
    }

private:
    bool done_ = false;
    std::string out_;
    std::string err_;
};

// A fresh world and engine per test; the engine gets a device layer the test controls.
class EngineFixture : public SimWorldTest {
protected:
    // Members are initialised in declaration order: the engine first, then the reference to its
    // state, then the device layer installed into that state. Moving the declarations around would
    // bind references to an engine that does not exist yet.
    EngineFixture() : engine(std::make_unique<Engine>()), impl(*engine->impl()), devices(installFakeDevices(impl)) {}
    ~EngineFixture() override {
        audio.stop();
        engine.reset();
    }

    std::unique_ptr<Engine> engine;
    Engine::Impl& impl;
    FakeDevices& devices;
    AudioThreadStandIn audio{impl};
};

}  // namespace kova::test
