// Text identities of VST3 plug-in classes, as requests and saved state name them, and the
// engine's record of one class found in a module. Pure functions: no plug-in code runs.
#pragma once

#include <cstdint>
#include <string>

namespace kova {

// What identifies one VST3 class as JUCE reports it.
struct Vst3ClassIds {
    std::uint32_t uniqueId = 0;
    std::uint32_t deprecatedUid = 0;
    std::string vendor;  // UTF-8
    std::string name;    // UTF-8
};

struct HostedPluginDesc {
    std::string id;        // the class identity; the hosted adapters' type id
    std::string classUid;  // the same identity
    std::string format;    // "vst3"
    std::string name;
    std::string vendor;
    std::string category;
    std::string path;  // the module path as the caller gave it
    std::uint32_t uniqueId = 0;
    std::uint32_t deprecatedUid = 0;
    bool isInstrument = false;
};

// Exactly 8 lower-case hexadecimal digits.
std::string hex8(std::uint32_t value);
// FNV-1a 64 over vendor, a zero byte and name, ASCII letters folded to lower case.
std::uint64_t vst3NameHash(const std::string& vendor, const std::string& name);
// "vst3:name:" + 16 lower-case hexadecimal digits.
std::string vst3NameIdentity(std::uint64_t hash);
// "vst3:juce:<uniqueId>:<deprecatedUid>", or the name identity when both ids are 0.
std::string vst3ClassUid(const Vst3ClassIds& ids);
// Whether `requested` names the class: its exact identity, a pair in either order or with
// one half zero, or one id after "vst3:uid:" or "vst3:deprecated:".
bool matchesVst3ClassUid(const Vst3ClassIds& ids, const std::string& requested);

}  // namespace kova
