// Test plug-ins whose state calls do what the test says: accept, refuse, fault (after which
// they report no state support), or fail to give their state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/effects/plugin_base.h"
#include "engine/hosting/instruments/instrument.h"

namespace kova::test {

// Chooses how set() answers: Accept keeps the bytes, Refuse only returns false, Fault also
// withdraws state support, and Throw leaves by an exception.
enum class ApplyBehaviour { Accept, Refuse, Fault, Throw };

// Both script and record: the test sets the behaviour fields first and reads getCalls and applied
// afterwards. The plug-ins below hold only a reference, so this object must outlive them, and
// changes made to it midway take effect at once.
struct ScriptedState {
    std::string typeId = "vst3:uid:FX";
    std::vector<std::uint8_t> state{1, 2, 3};
    bool supportsState = true;
    bool getFails = false;
    ApplyBehaviour apply = ApplyBehaviour::Accept;
    int getCalls = 0;
    std::vector<std::uint8_t> applied;

    bool get(std::vector<std::uint8_t>& out) {
        // Counted before the failure check, so failed attempts show up too.
        ++getCalls;
        if (getFails) return false;
        out = state;
        return true;
    }
    bool set(const std::uint8_t* data, std::size_t size) {
        switch (apply) {
            case ApplyBehaviour::Accept:
                // Replaces what an earlier call stored. The other behaviours leave `applied` as it
                // was, so a test can tell that nothing was taken.
                applied.assign(data, data + size);
                return true;
            case ApplyBehaviour::Refuse:
                return false;
            case ApplyBehaviour::Fault:
                // hasStateBlob() reads this flag, so each plug-in sharing the script reports no
                // state support from now on. get() does not look at it.
                supportsState = false;
                return false;
            case ApplyBehaviour::Throw:
                // An int is not a std::exception, so a handler for that type alone lets it
                // through.
                throw 1;
        }
        return false;
    }
};

class ScriptedEffect final : public PluginBase {
public:
    explicit ScriptedEffect(ScriptedState& script) : script_(script) {}
    // The pointer leads into the script's string and stays valid only while that string is
    // unchanged.
    const char* typeId() const override { return script_.typeId.c_str(); }
    const char* displayName() const override { return "Scripted"; }
    const char* category() const override { return "External"; }
    bool hasStateBlob() const override { return script_.supportsState; }
    // Const here, yet the call still raises getCalls, because constness does not reach through the
    // reference.
    bool getState(std::vector<std::uint8_t>& out) const override { return script_.get(out); }
    bool setState(const std::uint8_t* data, std::size_t size) override { return script_.set(data, size); }
    std::uint32_t numParameters() const override { return 0; }
    const PluginParam* parameter(std::uint32_t) const override { return nullptr; }
    PluginParam* parameter(std::uint32_t) override { return nullptr; }

protected:
    bool preparePlugin(std::uint32_t, std::uint32_t, std::uint32_t) override { return true; }
    void processPlugin(AudioBlock&, const AudioBlock&) override {}

private:
    ScriptedState& script_;
};

class ScriptedInstrument final : public instruments::IInstrument {
public:
    explicit ScriptedInstrument(ScriptedState& script) : script_(script) {}
    bool hasStateBlob() const override { return script_.supportsState; }
    bool getState(std::vector<std::uint8_t>& out) const override { return script_.get(out); }
    bool setState(const std::uint8_t* data, std::size_t size) override { return script_.set(data, size); }
    void prepare(std::uint32_t, std::uint32_t, std::uint32_t) override {}
    void reset() override {}
    void render(float*, std::uint32_t, const BlockMidiEvent*, std::uint32_t) override {}
    const char* name() const override { return "Scripted"; }
    const char* typeId() const override { return script_.typeId.c_str(); }

private:
    ScriptedState& script_;
};

}  // namespace kova::test
