// The engine's CLAP host entry points: module loading with its fixed failure texts, class
// selection, and the hosted effect and instrument built from the selected class.
#include <cmath>

#include "engine/hosting/clap/clap_describe.h"
#include "engine/hosting/clap/clap_entry_registry.h"
#include "engine/hosting/clap/clap_metadata.h"
#include "engine/hosting/clap/hosted_clap_instrument.h"
#include "engine/hosting/clap/hosted_clap_plugin.h"
#include "engine/hosting/hosts/juce_host.h"
#include "engine/process/plugin_paths.h"

namespace kova {

namespace ch = clap;

namespace {

// Stores the text only when the caller passed somewhere to put it, and answers false either way,
// so a bool step can report and leave with one return.
bool fail(std::string* error, const char* text) {
    if (error != nullptr) *error = text;
    return false;
}

// What steps 1 to 9 of a creation leave: the module and entry use, the factory and the copied class.
struct SelectedClass {
    // Module and entry are plain pointers with no destructor here, so each failing exit has to
    // release them itself or leave them loaded on purpose.
    platform::HMODULE module = nullptr;
    const clap_plugin_entry* entry = nullptr;
    const clap_plugin_factory* factory = nullptr;
    ch::ClapDescriptorCopy copy;
};

// One set of outcome texts per class kind; selectClass picks the set by its instrument flag and
// then the text by the result of the search.
struct KindTexts {
    const char* faulted;
    const char* invalid;
    const char* none;
    const char* several;
};

constexpr KindTexts kEffectTexts{
    "CLAP factory faulted while enumerating effects", "CLAP effect descriptor metadata is invalid",
    "module exposes no CLAP effect class",
    "module exposes multiple CLAP effect classes; explicit class selection is required"};
constexpr KindTexts kInstrumentTexts{
    "CLAP factory faulted while enumerating instruments", "CLAP instrument descriptor metadata is invalid",
    "module exposes no CLAP instrument class",
    "module exposes multiple CLAP instrument classes; explicit class selection is required"};

// Loads the module, initialises its entry and resolves its version: the shared first steps.
bool openEntry(const std::string& modulePath, SelectedClass& s, std::string* error) {
    const std::u16string widePath = fromUtf8(modulePath);
    if (widePath.empty()) return fail(error, "invalid .clap module path encoding");
    s.module = ch::loadClapModule(widePath);
    if (s.module == nullptr) return fail(error, "LoadLibrary failed for .clap module");
    s.entry = static_cast<const clap_plugin_entry*>(platform::GetProcAddress(s.module, "clap_entry"));
    // No entry pointer exists yet, so nothing can be recorded against one and the module is freed
    // directly.
    if (s.entry == nullptr) {
        (void)ch::freeClapModule(s.module);
        return fail(error, "no clap_entry export");
    }
    // The version is read before the entry is acquired, so a module with an unsuitable version is
    // turned away without taking a use of it.
    clap_version version{};
    const int read = ch::readClapEntryVersion(s.entry, version);
    // After a fault the entry is marked and the module stays loaded: this path makes no free call.
    // The later fault branches follow the same rule.
    if (read == ch::kClapReadFaulted) {
        ch::markClapEntryFaulted(s.entry);
        return fail(error, "CLAP entry metadata faulted");
    }
    // Major 0 marks CLAP's pre-1.0 interface; 0.25 is refused here, while 1.0 and later go on.
    if (version.major == 0) {
        ch::freeClapModuleOrRetain(s.entry, s.module);
        return fail(error, "incompatible CLAP version");
    }
    bool faulted = false;
    if (!ch::acquireClapEntry(s.entry, modulePath, faulted)) {
        // Only a failure without a fault gives the module back. No use was acquired, so this goes
        // through the module-only call and not releaseClapEntryAndModule.
        if (!faulted) ch::freeClapModuleOrRetain(s.entry, s.module);
        return fail(error, "clap_entry init() failed");
    }
    return true;
}

// Narrows a module down to one class: entry, factory, matching descriptor, then a copy of that
// descriptor in s. On true the caller holds the entry use and module. On false they were released,
// or left loaded after a fault, and error has the reason.
bool selectClass(const std::string& modulePath, const std::string& classUid, bool instrument, SelectedClass& s,
                 std::string* error) {
    std::string wantedId;
    // The class uid is checked before anything is loaded, so a malformed one costs no module load
    // and needs no clean-up.
    if (!ch::parseClapClassUid(modulePath, classUid, wantedId)) return fail(error, "invalid CLAP classUid");
    if (!openEntry(modulePath, s, error)) return false;
    std::uint32_t count = 0;
    const int factoryResult = ch::getClapPluginFactory(s.entry, s.factory, count);
    if (factoryResult == ch::kClapReadFaulted) {
        ch::markClapEntryFaulted(s.entry);
        return fail(error, "CLAP factory faulted");
    }
    if (factoryResult != ch::kClapReadOk) {
        // From here the entry is in use, so an ordinary failure must give up the entry and the
        // module together; freeing the module alone would leave the use outstanding.
        ch::releaseClapEntryAndModule(s.entry, s.module);
        return fail(error, "CLAP factory metadata is unavailable or invalid");
    }
    const KindTexts& texts = instrument ? kInstrumentTexts : kEffectTexts;
    ch::ClapClassMatch match;
    const int found = ch::findClapClass(s.factory, instrument, wantedId.c_str(), match);
    if (found == ch::kClapFindFaulted) {
        ch::markClapEntryFaulted(s.entry);
        return fail(error, texts.faulted);
    }
    // Anything but exactly one match is refused. None and several have their own texts, and
    // whatever result remains counts as invalid metadata.
    if (found != ch::kClapFindOne) {
        ch::releaseClapEntryAndModule(s.entry, s.module);
        return fail(error, found == ch::kClapFindNone      ? texts.none
                           : found == ch::kClapFindSeveral ? texts.several
                                                           : texts.invalid);
    }
    // The matched descriptor belongs to the module, so its fields are copied under the same fault
    // checks and later steps read the copy.
    const int copied = ch::copyClapDescriptor(match.descriptor, s.copy);
    if (copied == ch::kClapReadFaulted) {
        ch::markClapEntryFaulted(s.entry);
        return fail(error, "CLAP descriptor metadata faulted");
    }
    if (copied != ch::kClapReadOk) {
        ch::releaseClapEntryAndModule(s.entry, s.module);
        return fail(error, "CLAP descriptor metadata is invalid or unbounded");
    }
    // The plug-in's descriptor carries a CLAP version of its own, so a module that passed the
    // entry check can still offer a class with major 0.
    if (s.copy.major == 0) {
        ch::releaseClapEntryAndModule(s.entry, s.module);
        return fail(error, "incompatible plugin CLAP version");
    }
    return true;
}

std::unique_ptr<PluginBase> makeClapEffect(const std::string& modulePath, const std::string& classUid,
                                                 std::string* error) {
    auto selected = std::make_unique<SelectedClass>();
    if (!selectClass(modulePath, classUid, false, *selected, error)) return nullptr;
    // An empty descriptor name falls back to a generic label; the id, not the name, identifies the
    // class.
    const std::string name = selected->copy.name[0] != '\0' ? selected->copy.name : "CLAP Plugin";
    // The module and entry go to the hosted object here, which is why the failure path below makes
    // no release call of its own and just lets the object be destroyed.
    auto plugin = std::make_unique<HostedClapPlugin>(selected->module, selected->entry,
                                                     std::string("clap:id:") + selected->copy.id, modulePath, name);
    if (!plugin->createInstance(selected->factory, selected->copy.id)) {
        fail(error, "create_plugin/init failed");
        return nullptr;
    }
    return plugin;
}

std::unique_ptr<instruments::IInstrument> makeClapInstrument(const std::string& modulePath,
                                                                   const std::string& classUid, double sampleRate,
                                                                   int channels, std::string* error) {
    auto selected = std::make_unique<SelectedClass>();
    if (!selectClass(modulePath, classUid, true, *selected, error)) return nullptr;
    const std::string name = selected->copy.name[0] != '\0' ? selected->copy.name : "CLAP Instrument";
    auto instrument = std::make_unique<HostedClapInstrument>(
        selected->module, selected->entry, std::string("clap:id:") + selected->copy.id, name);
    if (!instrument->createInstance(selected->factory, selected->copy.id)) {
        fail(error, "create_plugin/init failed");
        return nullptr;
    }
    // The rate is cut to whole hertz, so 44100.7 becomes 44100. Values below 1, above 4.0e9 or NaN
    // fail the comparison and become 0, which keeps the cast within 32 bits.
    const auto rate = static_cast<std::uint32_t>(
        sampleRate >= 1.0 && sampleRate <= 4.0e9 ? std::trunc(sampleRate) : 0.0);
    // A zero or negative channel count means stereo.
    const auto channelCount = static_cast<std::uint32_t>(channels > 0 ? channels : 2);
    instrument->prepare(rate, channelCount, 4096);
    // The outcome of prepare is read through isReady, so this check must follow it; an instrument
    // that isn't ready is dropped instead of returned.
    if (!instrument->isReady()) {
        fail(error, "CLAP instrument has unsupported audio/note ports or failed activation");
        return nullptr;
    }
    return instrument;
}

}  // namespace

std::unique_ptr<PluginBase> createClapEffect(const std::string& modulePath, const std::string& classUid,
                                             std::string* error) {
    return makeClapEffect(modulePath, classUid, error);
}

std::unique_ptr<instruments::IInstrument> createClapInstrument(const std::string& modulePath,
                                                               const std::string& classUid, double sampleRate,
                                                               int channels, std::string* error) {
    return makeClapInstrument(modulePath, classUid, sampleRate, channels, error);
}

// Lists the module's classes without creating any. An empty result can mean a failed load, a
// fault, a bad descriptor or simply no usable class; invalidListing singles out a descriptor that
// was read but whose content was rejected.
std::vector<ClapClassInfo> describeClapModule(const std::string& modulePath, bool* invalidListing) {
    std::vector<ClapClassInfo> classes;
    if (invalidListing != nullptr) *invalidListing = false;
    SelectedClass s;
    // The failure text is not wanted here, so null is passed and fail skips the store.
    if (!openEntry(modulePath, s, nullptr)) return classes;
    std::uint32_t count = 0;
    const int factoryResult = ch::getClapPluginFactory(s.entry, s.factory, count);
    if (factoryResult == ch::kClapReadFaulted) {
        ch::markClapEntryFaulted(s.entry);
        return classes;
    }
    if (factoryResult != ch::kClapReadOk) {
        ch::releaseClapEntryAndModule(s.entry, s.module);
        return classes;
    }
    classes.reserve(count);  // at most 4096: the factory read bounds it
    auto copy = std::make_unique<ch::ClapDescriptorCopy>();
    for (std::uint32_t i = 0; i < count; ++i) {
        const clap_plugin_descriptor* descriptor = nullptr;
        int read = ch::getClapDescriptor(s.factory, i, descriptor);
        if (read == ch::kClapReadOk) {
            read = ch::copyClapDescriptor(descriptor, *copy);
            if (read == ch::kClapReadInvalid && invalidListing != nullptr) *invalidListing = true;
        }
        if (read != ch::kClapReadOk) {
            // One unreadable descriptor discards the whole listing, including classes already
            // gathered, so a caller doesn't get a partial list.
            classes.clear();
            if (read == ch::kClapReadFaulted) {
                // As in selectClass, a fault keeps the module loaded and other failures release
                // it.
                ch::markClapEntryFaulted(s.entry);
            } else {
                ch::releaseClapEntryAndModule(s.entry, s.module);
            }
            return classes;
        }
        // A class with a pre-1.0 version is skipped on its own and the rest are still listed;
        // selectClass would refuse it too.
        if (copy->major == 0) continue;
        classes.push_back(ClapClassInfo{std::string("clap:id:") + copy->id, copy->id,
                                        copy->name[0] != '\0' ? copy->name : "CLAP Plugin", copy->vendor,
                                        copy->isInstrument});
    }
    ch::releaseClapEntryAndModule(s.entry, s.module);
    return classes;
}

}  // namespace kova
