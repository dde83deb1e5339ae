// A VST3 module built on the SDK's interface headers only: two pass-through effects and a
// sine instrument in one component/controller class each. The second effect's TUID is
// chosen so that its deprecated id equals the first effect's unique id.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "pluginterfaces/base/ipluginbase.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivstevents.h"
#include "pluginterfaces/vst/vstspeaker.h"
#include "sim/plugins/test_vst3/test_vst3_control.h"

namespace Steinberg::Vst {
// Gives the interface's iid its definition in this module, since only the SDK's headers are used;
// without it the iidEqual checks in queryInterface would not link.
DEF_CLASS_IID(IComponent)
DEF_CLASS_IID(IAudioProcessor)
DEF_CLASS_IID(IEditController)
}  // namespace Steinberg::Vst

using namespace Steinberg;
using namespace Steinberg::Vst;
namespace tv = kova::sim::test_vst3;

namespace {

// Rows follow ClassIndex, because classId copies them by index. The second row depends on the
// first, so the two have to be changed together.
const TUID kClassIds[tv::kClassCount] = {
    {'K', 'O', 'V', 'A', 'T', 'e', 's', 't', 'E', 'f', 'f', 'e', 'c', 't', 'A', '!'},
    {75, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 30, 18, 7, 24, 29},
    {'K', 'O', 'V', 'A', 'T', 'e', 's', 't', 'S', 'i', 'n', 'e', 'I', 'n', 's', 't'},
};

// Without a usable file the module works on a zeroed private block: every switch then reads as no
// fault, the listing is Normal, and the counts stay inside the process.
tv::Control* control() {
    // A function-local static is set up on first use, so atLoad can already call this during
    // loading. The environment is read just that once; later changes to it have no effect.
    static tv::Control* mapped = [] {
        static tv::Control local{};
        const char* path = std::getenv(tv::kControlEnv);
        if (path == nullptr || *path == '\0') return &local;
        const int fd = ::open(path, O_RDWR);
        if (fd < 0) return &local;
        // MAP_SHARED lets the tests see counts and change switches while the module runs, and the
        // mapping outlives the descriptor closed below. The file must already be at least
        // sizeof(Control) bytes long.
        void* p = ::mmap(nullptr, sizeof(tv::Control), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        return p == MAP_FAILED ? &local : static_cast<tv::Control*>(p);
    }();
    return mapped;
}

// The builtin works on a plain integer, so Control stays a simple shared layout while concurrent
// calls lose no counts.
void bump(std::uint32_t& counter) { __atomic_add_fetch(&counter, 1u, __ATOMIC_SEQ_CST); }

#pragma GCC diagnostic ignored "-Winfinite-recursion"
// The volatile array and the addition after the call keep each frame on the stack instead of
// letting the recursion become a loop. With over 4096 bytes a frame, fewer than 2048 calls fill an
// 8 MiB stack.
[[gnu::noinline]] int recurseForever(int depth) {
    volatile char pad[4096];
    pad[0] = static_cast<char>(depth);
    return recurseForever(depth + 1) + pad[0];
}

// Counts the call and faults when the phase's switch says so.
void enterPhase(tv::Phase phase, std::uint32_t classIndex) {
    tv::Control* c = control();
    // Counting comes before any fault, so a test can still find the fatal call in the shared file
    // after the process has died.
    bump(c->calls[phase][classIndex]);
    const tv::PhaseSwitch s = c->switches[phase];
    if (s.fault == 0 || (s.classIndex != tv::kAnyClass && s.classIndex != classIndex)) return;
    // With fromCall 2, the first call counts 1 and returns, and the second and later ones fault; 0
    // and 1 both mean from the first call. Under kAnyClass each class still needs to reach
    // fromCall by its own count.
    if (c->calls[phase][classIndex] < s.fromCall) return;
    namespace mb = kova::sim::misbehaving;
    // A value outside Fault matches no case, so the call simply goes on.
    switch (static_cast<tv::Fault>(s.fault)) {
        // Address 16 lies in the first page, which is normally left unmapped; volatile keeps the
        // compiler from dropping the write.
        case tv::Fault::Segfault: *reinterpret_cast<volatile int*>(std::uintptr_t{16}) = 1; break;
        // Nothing in this module catches it, so it leaves through whichever entry point called
        // enterPhase.
        case tv::Fault::Throw: throw std::runtime_error("test plug-in threw");
        case tv::Fault::StackOverflow: recurseForever(0); break;
        case tv::Fault::Hang: mb::sleepForever();
        case tv::Fault::Abort: mb::perform(mb::Act::Abort, c->report); break;
        case tv::Fault::Print: mb::perform(mb::Act::Print, c->report); break;
        case tv::Fault::Allocate: mb::perform(mb::Act::Allocate, c->report); break;
        case tv::Fault::ForkChildren: mb::perform(mb::Act::ForkChildren, c->report); break;
        case tv::Fault::Grandchild: mb::perform(mb::Act::Grandchild, c->report); break;
        case tv::Fault::None: break;
    }
}

// Runs while the module is being loaded, before any of its entry points.
[[gnu::constructor]] void atLoad() { enterPhase(tv::kLoad, 0); }

// Read afresh on each use, so a test can switch the listing while the module stays loaded. Unknown
// values behave as Normal.
tv::Listing listing() { return static_cast<tv::Listing>(__atomic_load_n(&control()->listing, __ATOMIC_SEQ_CST)); }

std::int32_t classCount() { return listing() == tv::Listing::TooMany ? 257 : static_cast<std::int32_t>(tv::kClassCount); }

// The classes past the third (only with TooMany) have ids of their own and Effect A's ways.
std::uint32_t kindOf(std::int32_t index) {
    // Also keeps the index within Control's three-element arrays: class 200 counts as Effect A.
    return index < static_cast<std::int32_t>(tv::kClassCount) ? static_cast<std::uint32_t>(index) : tv::kEffectA;
}

void classId(std::int32_t index, TUID out) {
    // createInstance looks ids up through this same function, so under RepeatedId the shared id
    // finds index 0 first and makes an Effect A.
    if (index == tv::kEffectB && listing() == tv::Listing::RepeatedId) index = tv::kEffectA;
    if (index < static_cast<std::int32_t>(tv::kClassCount)) {
        std::memcpy(out, kClassIds[index], sizeof(TUID));
        return;
    }
    // The last two bytes hold the index, high byte first: 3 ends in 0, 3 and 256 ends in 1, 0, so
    // no two extra classes share an id.
    const TUID extra = {'K', 'O', 'V', 'A', 'E', 'x', 't', 'r', 'a', 'C', 'l', 'a', 's', 's',
                        static_cast<char>(index >> 8), static_cast<char>(index & 0xFF)};
    std::memcpy(out, extra, sizeof(TUID));
}

std::string className(std::int32_t index) {
    if (index >= static_cast<std::int32_t>(tv::kClassCount)) return "KOVA Test Extra " + std::to_string(index);
    if (index == tv::kEffectB && listing() == tv::Listing::LineBreakInName) return "KOVA Test\nEffect B";
    return tv::kClassNames[index];
}

// Widens byte by byte, which suits ASCII text only. At most 127 characters are copied, leaving the
// last of the 128 places for the terminator.
void copyName(String128 out, const char* text) {
    std::size_t i = 0;
    for (; text[i] != '\0' && i < 127; ++i) out[i] = static_cast<char16>(text[i]);
    out[i] = 0;
}

// One object serves as component, processor and controller under a single reference count. A gain
// set through the controller therefore reaches process directly through gain_, with no message
// between two halves.
class TestPlugin final : public IComponent, public IAudioProcessor, public IEditController {
public:
    // classIndex must be below kClassCount, as it indexes the arrays in Control; createInstance
    // ensures this by passing kindOf's result.
    explicit TestPlugin(std::uint32_t classIndex) : index_(classIndex) {}
    ~TestPlugin() { bump(control()->destroyed[index_]); }

    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override {
        // FUnknown and IPluginBase are reachable through more than one base. Going through
        // IComponent each time resolves that and gives callers one stable pointer to compare for
        // identity.
        if (FUnknownPrivate::iidEqual(iid, FUnknown::iid) || FUnknownPrivate::iidEqual(iid, IComponent::iid) ||
            FUnknownPrivate::iidEqual(iid, IPluginBase::iid)) {
            *obj = static_cast<IComponent*>(this);
        } else if (FUnknownPrivate::iidEqual(iid, IAudioProcessor::iid)) {
            *obj = static_cast<IAudioProcessor*>(this);
        } else if (FUnknownPrivate::iidEqual(iid, IEditController::iid)) {
            *obj = static_cast<IEditController*>(this);
        } else {
            *obj = nullptr;
            return kNoInterface;
        }
        // The pointer handed out carries its own reference, which the caller must release.
        addRef();
        return kResultOk;
    }
    uint32 PLUGIN_API addRef() override { return ++refs_; }
    uint32 PLUGIN_API release() override {
        // The count is kept in a local because the members are gone once delete has run.
        const uint32 left = --refs_;
        if (left == 0) delete this;
        return left;
    }

    // IPluginBase (shared by the component and the controller)
    tresult PLUGIN_API initialize(FUnknown*) override {
        // A host that initializes the component and the controller separately reaches this twice
        // on the same object, and both calls count.
        enterPhase(tv::kInitialize, index_);
        return kResultOk;
    }
    tresult PLUGIN_API terminate() override { return kResultOk; }

    // IComponent
    tresult PLUGIN_API getControllerClassId(TUID) override { return kNotImplemented; }
    tresult PLUGIN_API setIoMode(IoMode) override { return kResultOk; }
    int32 PLUGIN_API getBusCount(MediaType type, BusDirection dir) override {
        // Effects have one audio input, one audio output and no event bus; the sine has an event
        // input in place of the audio input.
        if (type == kAudio) return (dir == kInput && isSine()) ? 0 : 1;
        if (type == kEvent) return (dir == kInput && isSine()) ? 1 : 0;
        return 0;
    }
    tresult PLUGIN_API getBusInfo(MediaType type, BusDirection dir, int32 index, BusInfo& bus) override {
        // No bus count exceeds 1, so 0 is the only valid index.
        if (index != 0 || getBusCount(type, dir) == 0) return kInvalidArgument;
        bus.mediaType = type;
        bus.direction = dir;
        bus.channelCount = type == kAudio ? 2 : 1;
        copyName(bus.name, type == kAudio ? (dir == kInput ? "In" : "Out") : "MIDI");
        bus.busType = kMain;
        bus.flags = BusInfo::kDefaultActive;
        return kResultOk;
    }
    tresult PLUGIN_API getRoutingInfo(RoutingInfo&, RoutingInfo&) override { return kNotImplemented; }
    tresult PLUGIN_API activateBus(MediaType, BusDirection, int32, TBool) override { return kResultOk; }
    tresult PLUGIN_API setActive(TBool state) override {
        // Shares kSetup with setupProcessing. In the usual order, setupProcessing then
        // setActive(true), a new class's counts are 1 and 2, so fromCall 2 puts the fault in
        // activation. Deactivating is not counted.
        if (state) enterPhase(tv::kSetup, index_);
        return kResultOk;
    }
    tresult PLUGIN_API setState(IBStream*) override { return kResultOk; }
    tresult PLUGIN_API getState(IBStream*) override { return kResultOk; }

    // IAudioProcessor
    tresult PLUGIN_API setBusArrangements(SpeakerArrangement* inputs, int32 numIns, SpeakerArrangement* outputs,
                                          int32 numOuts) override {
        const int32 wantIns = isSine() ? 0 : 1;
        // The counts are checked before either array is read, so the sine accepts a null inputs
        // pointer.
        if (numIns != wantIns || numOuts != 1) return kResultFalse;
        if (numIns == 1 && inputs[0] != SpeakerArr::kStereo) return kResultFalse;
        if (outputs[0] != SpeakerArr::kStereo) return kResultFalse;
        control()->lastOutputChannels[index_] = 2;
        return kResultOk;
    }
    tresult PLUGIN_API getBusArrangement(BusDirection dir, int32 index, SpeakerArrangement& arr) override {
        if (index != 0 || (dir == kInput && isSine())) return kInvalidArgument;
        arr = SpeakerArr::kStereo;
        return kResultOk;
    }
    tresult PLUGIN_API canProcessSampleSize(int32 size) override {
        return size == kSample32 ? kResultOk : kResultFalse;
    }
    uint32 PLUGIN_API getLatencySamples() override { return index_ == tv::kEffectB ? 64 : 0; }
    tresult PLUGIN_API setupProcessing(ProcessSetup& setup) override {
        enterPhase(tv::kSetup, index_);
        // renderSine divides by this rate, so a zero or negative one is replaced; the control
        // block below still records what the host sent.
        sampleRate_ = setup.sampleRate > 0 ? setup.sampleRate : 48000.0;
        control()->lastSampleRate[index_] = setup.sampleRate;
        control()->lastMaxBlock[index_] = static_cast<std::uint32_t>(setup.maxSamplesPerBlock);
        return kResultOk;
    }
    tresult PLUGIN_API setProcessing(TBool) override { return kResultOk; }
    tresult PLUGIN_API process(ProcessData& data) override {
        // Counted ahead of the early return, so calls without output buffers show up too.
        bump(control()->processed[index_]);
        if (data.numOutputs < 1 || data.outputs[0].channelBuffers32 == nullptr) return kResultOk;
        AudioBusBuffers& out = data.outputs[0];
        if (!isSine()) {
            for (int32 c = 0; c < out.numChannels; ++c) {
                // Output channels without a matching input are silenced: with mono in and stereo
                // out, channel 0 is copied and channel 1 is zero.
                const bool haveIn = data.numInputs > 0 && c < data.inputs[0].numChannels;
                for (int32 f = 0; f < data.numSamples; ++f)
                    out.channelBuffers32[c][f] = haveIn ? data.inputs[0].channelBuffers32[c][f] * gain_ : 0.0f;
            }
            return kResultOk;
        }
        renderSine(data, out);
        return kResultOk;
    }
    uint32 PLUGIN_API getTailSamples() override { return 0; }

    // IEditController
    tresult PLUGIN_API setComponentState(IBStream*) override { return kResultOk; }
    int32 PLUGIN_API getParameterCount() override { return 1; }
    tresult PLUGIN_API getParameterInfo(int32 index, ParameterInfo& info) override {
        if (index != 0) return kInvalidArgument;
        // Zeroing also sets stepCount to 0, a continuous parameter, and unitId to 0, the root
        // unit.
        std::memset(&info, 0, sizeof info);
        info.id = 0;
        copyName(info.title, "Gain");
        copyName(info.shortTitle, "Gain");
        // Must agree with gain_'s initial value.
        info.defaultNormalizedValue = 1.0;
        info.flags = ParameterInfo::kCanAutomate;
        return kResultOk;
    }
    tresult PLUGIN_API getParamStringByValue(ParamID, ParamValue, String128 out) override {
        copyName(out, "gain");
        return kResultOk;
    }
    tresult PLUGIN_API getParamValueByString(ParamID, TChar*, ParamValue&) override { return kNotImplemented; }
    // The plain value is the gain factor itself, so 0.5 halves an effect's signal.
    ParamValue PLUGIN_API normalizedParamToPlain(ParamID, ParamValue v) override { return v; }
    ParamValue PLUGIN_API plainParamToNormalized(ParamID, ParamValue v) override { return v; }
    ParamValue PLUGIN_API getParamNormalized(ParamID) override { return gain_; }
    tresult PLUGIN_API setParamNormalized(ParamID, ParamValue v) override {
        // Used by the effects' next samples; the sine's output does not depend on it.
        gain_ = static_cast<float>(v);
        return kResultOk;
    }
    tresult PLUGIN_API setComponentHandler(IComponentHandler*) override { return kResultOk; }
    IPlugView* PLUGIN_API createView(FIDString) override {
        // The call is counted, and can fault, even though the answer is always null.
        enterPhase(tv::kView, index_);
        return nullptr;
    }

private:
    bool isSine() const { return index_ == tv::kSine; }

    // Plays one note at a time. The note, level and phase live in members, so a note held across
    // blocks continues without a jump. Events are expected in order of sampleOffset.
    void renderSine(ProcessData& data, AudioBusBuffers& out) {
        IEventList* events = data.inputEvents;
        const int32 count = events != nullptr ? events->getEventCount() : 0;
        int32 next = 0;
        for (int32 f = 0; f < data.numSamples; ++f) {
            while (next < count) {
                Event e{};
                // An event not yet due stays pending and is fetched again at the next frame: one
                // with offset 10 takes effect just before sample 10 is computed.
                if (events->getEvent(next, e) != kResultOk || e.sampleOffset > f) break;
                // A new note replaces the sounding one without resetting the phase. A note-on with
                // velocity 0 falls to the branch below and acts as a note-off.
                if (e.type == Event::kNoteOnEvent && e.noteOn.velocity > 0) {
                    note_ = e.noteOn.pitch;
                    // Full velocity peaks at a quarter of full scale.
                    level_ = 0.25f * e.noteOn.velocity;
                } else if ((e.type == Event::kNoteOffEvent && e.noteOff.pitch == note_) ||
                           (e.type == Event::kNoteOnEvent && e.noteOn.pitch == note_)) {
                    // Only the sounding pitch can stop the tone: after 60 then 64, releasing 60
                    // leaves 64 playing.
                    note_ = -1;
                }
                ++next;
            }
            float v = 0.0f;
            if (note_ >= 0) {
                // Equal temperament around note 69: 69 gives 440 Hz, 81 gives 880 and 57 gives
                // 220.
                const double hz = 440.0 * std::pow(2.0, (note_ - 69) / 12.0);
                phase_ += hz / sampleRate_;
                // One subtraction is enough while the frequency is below the sample rate; note
                // 127, about 12544 Hz, advances roughly 0.26 cycles a sample at 48000.
                if (phase_ >= 1.0) phase_ -= 1.0;
                v = level_ * static_cast<float>(std::sin(2.0 * 3.14159265358979323846 * phase_));
            }
            for (int32 c = 0; c < out.numChannels; ++c) out.channelBuffers32[c][f] = v;
        }
    }

    // Starts at 1 for the creator's own reference, which createInstance drops.
    std::atomic<uint32> refs_{1};
    std::uint32_t index_;
    double sampleRate_ = 48000.0;
    float gain_ = 1.0f;
    // -1 means silence, since 0 is a valid pitch.
    int note_ = -1;
    float level_ = 0.0f;
    // In cycles, from 0 up to but not including 1.
    double phase_ = 0.0;
};

// Lives as a static in GetPluginFactory, so its reference calls return a constant and never delete
// it.
class TestFactory final : public IPluginFactory2 {
public:
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override {
        if (FUnknownPrivate::iidEqual(iid, FUnknown::iid) || FUnknownPrivate::iidEqual(iid, IPluginFactory::iid) ||
            FUnknownPrivate::iidEqual(iid, IPluginFactory2::iid)) {
            *obj = this;
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }

    tresult PLUGIN_API getFactoryInfo(PFactoryInfo* info) override {
        *info = PFactoryInfo("KOVA Test", "", "", PFactoryInfo::kUnicode);
        return kResultOk;
    }
    int32 PLUGIN_API countClasses() override { return classCount(); }
    tresult PLUGIN_API getClassInfo(int32 index, PClassInfo* info) override {
        // The limit follows the current listing, so indexes 3 to 256 are valid only under TooMany.
        if (index < 0 || index >= classCount()) return kInvalidArgument;
        TUID id;
        classId(index, id);
        *info = PClassInfo(id, PClassInfo::kManyInstances, kVstAudioEffectClass, className(index).c_str());
        return kResultOk;
    }
    tresult PLUGIN_API getClassInfo2(int32 index, PClassInfo2* info) override {
        if (index < 0 || index >= classCount()) return kInvalidArgument;
        TUID id;
        classId(index, id);
        *info = PClassInfo2(id, PClassInfo::kManyInstances, kVstAudioEffectClass, className(index).c_str(), 0,
                            kindOf(index) == tv::kSine ? "Instrument|Synth" : "Fx", "KOVA Test", "1.0.0", "VST 3.7");
        return kResultOk;
    }
    tresult PLUGIN_API createInstance(FIDString cid, FIDString iid, void** obj) override {
        *obj = nullptr;
        // Searches the ids as currently listed, so every class the factory reports can be looked
        // up, extras included.
        for (std::int32_t i = 0; i < classCount(); ++i) {
            TUID id;
            classId(i, id);
            if (!FUnknownPrivate::iidEqual(cid, id)) continue;
            const std::uint32_t kind = kindOf(i);
            // Counted only once an id has matched, and before the allocation, so a throw here
            // leaves no object behind and *obj null.
            enterPhase(tv::kCreate, kind);
            auto* plugin = new TestPlugin(kind);
            const tresult result = plugin->queryInterface(iid, obj);
            // On success the count goes 1, 2, 1 and the host holds the last reference. For an
            // unsupported interface it goes from 1 to 0, which deletes the object and bumps
            // destroyed.
            plugin->release();
            return result;
        }
        return kNoInterface;
    }
};

}  // namespace

extern "C" {
SMTG_EXPORT_SYMBOL bool ModuleEntry(void*) {
    // Counts entry calls made by the host, separately from kLoad, which atLoad has already counted
    // by then.
    bump(control()->moduleLoads);
    return true;
}
SMTG_EXPORT_SYMBOL bool ModuleExit() { return true; }
SMTG_EXPORT_SYMBOL IPluginFactory* PLUGIN_API GetPluginFactory() {
    // Every request counts, though the factory is built once, on the first call that gets past
    // this line.
    enterPhase(tv::kFactory, 0);
    static TestFactory factory;
    return &factory;
}
}
