// One saved chain entry of the session manifest, as the placeholder effect and the
// session restore read it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kova {

struct SessionManifestParam {
    std::string id;
    float value = 0.0f;
};

struct SessionManifestPlugin {
    std::uint32_t cable = 0;
    std::uint32_t position = 0;  // slot in the cable's chain, from 0
    std::string instanceId;
    std::string identity;  // built-in type id or hosted class identifier
    std::string format;    // empty for built-ins, "vst3" or "clap"
    std::string path;      // hosted module path, empty for built-ins
    bool enabled = true;
    std::vector<SessionManifestParam> params;
    // The effect's saved state still has to be found under its pre-version-5 key.
    bool hasLegacyState = false;
    std::uint32_t legacyStateSourceVersion = 0;
    std::uint32_t legacyStatePosition = 0;
    std::string legacyStateIdentity;
};

}  // namespace kova
