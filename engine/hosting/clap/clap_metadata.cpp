/*
 * Reads what a CLAP module says about itself and finds the class a host asked for. Plug-in memory
 * is read and plug-in functions are called under guarded, and a call that does not complete comes
 * back as a faulted result, or as plain false from the bool reader. The text and feature scans
 * take no guard themselves: they do the bounded reading inside the guards of the descriptor copy
 * and the class search. The id parsed from a class uid is what the search takes as its wanted id,
 * an empty one matching any class.
 */
#include "engine/hosting/clap/clap_metadata.h"

#include <cstring>

#include "engine/hosting/clap/clap_guard.h"

namespace kova::clap {

// Tries the clap:id: form first, so text after that prefix is never taken for a path. For the
// module path /p/a.clap, the uid clap:/p/a.clap:x.gain gives x.gain, while another path, or
// nothing after the prefix, gives false. True with an empty wantedId means any class.
bool parseClapClassUid(const std::string& modulePath, const std::string& classUid, std::string& wantedId) {
    wantedId.clear();
    if (classUid.empty()) return true;
    static constexpr std::string_view kIdPrefix = "clap:id:";
    if (classUid.compare(0, kIdPrefix.size(), kIdPrefix) == 0) {
        if (classUid.size() == kIdPrefix.size()) return false;
        wantedId = classUid.substr(kIdPrefix.size());
        return true;
    }
    const std::string pathPrefix = "clap:" + modulePath + ":";
    if (classUid.size() > pathPrefix.size() && classUid.compare(0, pathPrefix.size(), pathPrefix) == 0) {
        wantedId = classUid.substr(pathPrefix.size());
        return true;
    }
    return false;
}

int readClapEntryVersion(const clap_plugin_entry* entry, clap_version& version) {
    if (entry == nullptr) return kClapReadInvalid;
    clap_version copied{};
    // The version goes into a local first, so a fault partway leaves the caller's value as it was.
    if (!guarded([&] { copied = entry->clap_version; })) return kClapReadFaulted;
    version = copied;
    return kClapReadOk;
}

int getClapPluginFactory(const clap_plugin_entry* entry, const clap_plugin_factory*& factory, std::uint32_t& count) {
    factory = nullptr;
    count = 0;
    if (entry == nullptr) return kClapReadInvalid;
    const clap_plugin_factory* found = nullptr;
    std::uint32_t reported = 0;
    bool usable = false;
    // An early return from the lambda leaves usable false, which tells an incomplete factory from
    // a fault. The outputs are set only after the last check, so on failure they stay null and 0.
    if (!guarded([&] {
            if (entry->get_factory == nullptr) return;
            found = static_cast<const clap_plugin_factory*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
            if (found == nullptr || found->get_plugin_count == nullptr || found->get_plugin_descriptor == nullptr)
                return;
            reported = found->get_plugin_count(found);
            usable = true;
        }))
        return kClapReadFaulted;
    // The class bound belongs here, so that no caller ever sizes anything by a larger count.
    if (!usable || reported > kMaxClapClasses) return kClapReadInvalid;
    factory = found;
    count = reported;
    return kClapReadOk;
}

int getClapDescriptor(const clap_plugin_factory* factory, std::uint32_t index,
                      const clap_plugin_descriptor*& descriptor) {
    descriptor = nullptr;
    if (factory == nullptr) return kClapReadInvalid;
    const clap_plugin_descriptor* found = nullptr;
    if (!guarded([&] { found = factory->get_plugin_descriptor(factory, index); })) return kClapReadFaulted;
    descriptor = found;
    return found != nullptr ? kClapReadOk : kClapReadInvalid;
}

bool clapFeaturesAreInstrument(const char* const* features, bool& isInstrument) {
    isInstrument = false;
    if (features == nullptr) return true;
    bool instrument = false;
    for (std::size_t i = 0;; ++i) {
        // The index is checked before the entry is read. The terminating null must be among the
        // first 256 entries, so at most 255 features pass.
        if (i >= kMaxClapFeatures) return false;
        const char* feature = features[i];
        if (feature == nullptr) break;
        const std::size_t length = strnlen(feature, kClapFeatureCapacity);
        if (length >= kClapFeatureCapacity) return false;
        // The scan goes on after a match, so a bad entry further down still makes the list
        // invalid.
        if (std::strcmp(feature, "instrument") == 0) instrument = true;
    }
    isInstrument = instrument;
    return true;
}

bool copyBoundedText(const char* text, char* out, std::size_t capacity, bool allowNull) {
    out[0] = '\0';
    if (text == nullptr) return allowNull;
    const std::size_t length = strnlen(text, capacity);
    // A length equal to capacity means no NUL was found in range. With a capacity of 1024, 1023
    // characters fit and 1024 are refused, leaving out empty.
    if (length >= capacity) return false;
    std::memcpy(out, text, length + 1);
    return true;
}

bool clapDescriptorIsInstrument(const clap_plugin_descriptor* descriptor, bool& isInstrument) {
    isInstrument = false;
    if (descriptor == nullptr) return false;
    bool valid = false;
    bool instrument = false;
    if (!guarded([&] { valid = clapFeaturesAreInstrument(descriptor->features, instrument); })) return false;
    isInstrument = instrument;
    return valid;
}

int copyClapDescriptor(const clap_plugin_descriptor* descriptor, ClapDescriptorCopy& copy) {
    if (descriptor == nullptr) return kClapReadInvalid;
    bool valid = false;
    ClapDescriptorCopy* target = &copy;
    if (!guarded([&] {
            target->major = descriptor->clap_version.major;
            target->minor = descriptor->clap_version.minor;
            target->revision = descriptor->clap_version.revision;
            // The chain stops at the first bad field, so after a failure the copy may be partly
            // filled. The id must be present and non-empty, while a null name or vendor becomes an
            // empty string.
            valid = copyBoundedText(descriptor->id, target->id, kClapIdCapacity, false) && target->id[0] != '\0' &&
                    copyBoundedText(descriptor->name, target->name, kClapNameCapacity, true) &&
                    copyBoundedText(descriptor->vendor, target->vendor, kClapNameCapacity, true) &&
                    clapFeaturesAreInstrument(descriptor->features, target->isInstrument);
        }))
        return kClapReadFaulted;
    return valid ? kClapReadOk : kClapReadInvalid;
}

namespace {

struct FindState {
    const clap_plugin_factory* factory;
    bool wantInstrument;
    const char* wantedId;
    ClapClassMatch* match;
    int result;
    char id[kClapIdCapacity];
};

// Runs inside one guard: no object here needs destroying.
void enumerateClasses(FindState& s) {
    const clap_plugin_factory* f = s.factory;
    if (f == nullptr || f->get_plugin_count == nullptr || f->get_plugin_descriptor == nullptr) {
        s.result = kClapFindInvalid;
        return;
    }
    const std::uint32_t count = f->get_plugin_count(f);
    if (count > kMaxClapClasses) {
        s.result = kClapFindInvalid;
        return;
    }
    const bool anyId = s.wantedId == nullptr || s.wantedId[0] == '\0';
    for (std::uint32_t i = 0; i < count; ++i) {
        const clap_plugin_descriptor* d = f->get_plugin_descriptor(f, i);
        bool instrument = false;
        // One invalid descriptor ends the whole search as invalid, even when a match was already
        // found.
        if (d == nullptr || !copyBoundedText(d->id, s.id, kClapIdCapacity, false) ||
            !clapFeaturesAreInstrument(d->features, instrument)) {
            s.result = kClapFindInvalid;
            return;
        }
        if (!anyId && std::strcmp(s.id, s.wantedId) != 0) continue;
        if (instrument != s.wantInstrument) continue;
        // The first match is kept and later ones are only counted, so two fitting classes give
        // kClapFindSeveral together with the descriptor of the lower index.
        if (s.match->matches == 0) {
            s.match->descriptor = d;
            s.match->index = i;
        }
        ++s.match->matches;
    }
    s.result = s.match->matches == 0 ? kClapFindNone : s.match->matches == 1 ? kClapFindOne : kClapFindSeveral;
}

}  // namespace

int findClapClass(const clap_plugin_factory* factory, bool wantInstrument, const char* wantedId,
                  ClapClassMatch& match) {
    match = ClapClassMatch{};
    // Keeps the 4096-byte id buffer off the stack, one per thread. Its pointers belong to the
    // current call and are set anew by the next.
    static thread_local FindState state;
    state.factory = factory;
    state.wantInstrument = wantInstrument;
    state.wantedId = wantedId;
    state.match = &match;
    state.result = kClapFindInvalid;
    FindState* s = &state;
    if (!guarded([s] { enumerateClasses(*s); })) return kClapFindFaulted;
    return state.result;
}

}  // namespace kova::clap
