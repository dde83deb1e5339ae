// Hosted CLAP effects and instruments come from the fake plug-in registry until the CLAP
// host lands.
#include <cmath>

#include "engine/hosting/fake_plugins.h"
#include "engine/hosting/juce_host.h"

namespace kova {

std::unique_ptr<PluginBase> createClapEffect(const std::string& modulePath, const std::string& classUid,
                                             std::string* error) {
    return createFakeEffect("clap", modulePath, classUid, error);
}

std::unique_ptr<instruments::IInstrument> createClapInstrument(const std::string& modulePath,
                                                               const std::string& classUid, double sampleRate,
                                                               int channels, std::string* error) {
    auto instrument = createFakeInstrument("clap", modulePath, classUid, error);
    if (!instrument) return nullptr;
    const auto channelCount = static_cast<std::uint32_t>(channels > 0 ? channels : 0);
    const auto rate = static_cast<std::uint32_t>(
        sampleRate > 0.0 && sampleRate <= 4.0e6 ? std::lround(sampleRate) : 0);
    if (!instruments::prepareInstrumentGuarded(*instrument, rate, channelCount, 4096)) {
        if (error != nullptr) *error = "CLAP instrument has unsupported audio/note ports or failed activation";
        return nullptr;
    }
    return instrument;
}

}  // namespace kova
