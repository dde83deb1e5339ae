// Bounded, guarded reads of a CLAP module's metadata: the entry's version, the plug-in
// factory, descriptors and their feature lists, and the choice of one class by classUid.
#pragma once

#include <clap/entry.h>
#include <clap/plugin-factory.h>
#include <clap/plugin.h>

#include <cstdint>
#include <string>

namespace kova::clap {

constexpr std::uint32_t kMaxClapClasses = 4096;
constexpr std::size_t kClapIdCapacity = 4096;
constexpr std::size_t kClapNameCapacity = 1024;
constexpr std::size_t kMaxClapFeatures = 256;      // entries, the terminating null included
constexpr std::size_t kClapFeatureCapacity = 1024;  // characters, the NUL included

// Results of the three-way reads: copied or usable, invalid or absent, faulted.
enum ClapReadResult : int { kClapReadOk = 0, kClapReadInvalid = 1, kClapReadFaulted = 2 };

struct ClapDescriptorCopy {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t revision = 0;
    char id[kClapIdCapacity] = {};
    char name[kClapNameCapacity] = {};
    char vendor[kClapNameCapacity] = {};
    bool isInstrument = false;
};

struct ClapClassMatch {
    const clap_plugin_descriptor* descriptor = nullptr;
    std::uint32_t index = 0;
    std::uint32_t matches = 0;
};

enum ClapFindResult : int { kClapFindOne = 0, kClapFindNone = 1, kClapFindSeveral = 2, kClapFindInvalid = 3,
                            kClapFindFaulted = 4 };

// Empty classUid → any class of the wanted kind; "clap:id:<id>"; "clap:<modulePath>:<id>"
// with the path exactly as given.
bool parseClapClassUid(const std::string& modulePath, const std::string& classUid, std::string& wantedId);

// Reads the entry's clap_version: kClapReadOk, kClapReadInvalid (no entry) or kClapReadFaulted.
int readClapEntryVersion(const clap_plugin_entry* entry, clap_version& version);
// get_factory("clap.plugin-factory") and its count, which must not exceed 4096.
int getClapPluginFactory(const clap_plugin_entry* entry, const clap_plugin_factory*& factory, std::uint32_t& count);
// get_plugin_descriptor(index): kClapReadOk, kClapReadInvalid (null or no factory), kClapReadFaulted.
int getClapDescriptor(const clap_plugin_factory* factory, std::uint32_t index,
                      const clap_plugin_descriptor*& descriptor);

// Unguarded scans; callers guard them. False for an invalid feature list.
bool clapFeaturesAreInstrument(const char* const* features, bool& isInstrument);
// Copies text that ends (NUL included) within `capacity`; null copies as "" when allowed.
bool copyBoundedText(const char* text, char* out, std::size_t capacity, bool allowNull);

bool clapDescriptorIsInstrument(const clap_plugin_descriptor* descriptor, bool& isInstrument);
int copyClapDescriptor(const clap_plugin_descriptor* descriptor, ClapDescriptorCopy& copy);
int findClapClass(const clap_plugin_factory* factory, bool wantInstrument, const char* wantedId,
                  ClapClassMatch& match);

}  // namespace kova::clap
