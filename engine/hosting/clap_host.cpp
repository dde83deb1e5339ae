// Hosted CLAP effects and instruments come from the installed plug-in source until the CLAP
// host lands; without one every CLAP module is refused as unloadable.
#include <cmath>

#include "engine/hosting/juce_host.h"
#include "engine/hosting/plugin_source_seam.h"

namespace kova {

namespace {

constexpr const char* kUnloadable = "LoadLibrary failed for .clap module";

}  // namespace

// A source without an effect factory is treated like no source at all. Once a source is called,
// the error text is left to it, and its result is passed on unchanged, null included.
std::unique_ptr<PluginBase> createClapEffect(const std::string& modulePath, const std::string& classUid,
                                             std::string* error) {
    const auto source = hostedPluginSource();
    if (!source || !source->createEffect) {
        if (error != nullptr) *error = kUnloadable;
        return nullptr;
    }
    return source->createEffect("clap", modulePath, classUid, error);
}

// Unlike an effect, an instrument is also prepared here, so the caller gets either a prepared one
// or null. When preparation fails, the instrument is destroyed on return.
std::unique_ptr<instruments::IInstrument> createClapInstrument(const std::string& modulePath,
                                                               const std::string& classUid, double sampleRate,
                                                               int channels, std::string* error) {
    const auto source = hostedPluginSource();
    if (!source || !source->createInstrument) {
        if (error != nullptr) *error = kUnloadable;
        return nullptr;
    }
    auto instrument = source->createInstrument("clap", modulePath, classUid, error);
    if (!instrument) return nullptr;
    const auto channelCount = static_cast<std::uint32_t>(channels > 0 ? channels : 0);
    // The range test comes before rounding, so the cast stays in range; NaN fails both
    // comparisons. 44100.5 becomes 44101, while -1 and 5000000 become 0. Zero is still passed to
    // the preparation step, as is a channel count of zero.
    const auto rate = static_cast<std::uint32_t>(
        sampleRate > 0.0 && sampleRate <= 4.0e6 ? std::lround(sampleRate) : 0);
    if (!instruments::prepareInstrumentGuarded(*instrument, rate, channelCount, 4096)) {
        if (error != nullptr) *error = "CLAP instrument has unsupported audio/note ports or failed activation";
        return nullptr;
    }
    return instrument;
}

}  // namespace kova
