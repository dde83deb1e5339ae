/*
 * Loads a CLAP module, walks its plug-in factory and turns each descriptor that has an id into a
 * record, without creating a plug-in. The calls follow CLAP's order: a compatible entry, a
 * successful init, then the factory, then deinit. The output list is cleared first and again on
 * failure, so a false result leaves it empty.
 */
#include "engine/hosting/clap_describe.h"

#include <clap/entry.h>
#include <clap/plugin-factory.h>
#include <clap/plugin-features.h>

#include <cstring>

#include "engine/process/plugin_paths.h"
#include "kova/platform/modules.h"

namespace kova {

namespace {

constexpr std::uint32_t kClapMaxClasses = 4096;

// The feature list ends with a null pointer, so no length is needed; a null list counts as having
// no features.
bool hasFeature(const clap_plugin_descriptor& descriptor, const char* feature) {
    if (descriptor.features == nullptr) return false;
    for (const char* const* f = descriptor.features; *f != nullptr; ++f)
        if (std::strcmp(*f, feature) == 0) return true;
    return false;
}

// Building a std::string from a null pointer is undefined, so a missing name or vendor becomes
// empty text.
std::string textOf(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

}  // namespace

bool describeClapModule(const std::string& modulePath, std::vector<ClapClassRecord>& classes) {
    classes.clear();
    const std::u16string widePath = fromUtf8(modulePath);
    if (widePath.empty()) return false;
    platform::HMODULE module = platform::LoadLibraryExW(widePath.c_str(), nullptr, 0);
    if (module == nullptr) return false;
    const auto* entry = static_cast<const clap_plugin_entry_t*>(platform::GetProcAddress(module, "clap_entry"));
    if (entry == nullptr || !clap_version_is_compatible(entry->clap_version) || entry->init == nullptr ||
        entry->get_factory == nullptr || entry->deinit == nullptr)
        return false;
    if (!entry->init(modulePath.c_str())) return false;
    bool ok = false;
    const auto* factory = static_cast<const clap_plugin_factory_t*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
    if (factory != nullptr && factory->get_plugin_count != nullptr && factory->get_plugin_descriptor != nullptr) {
        const std::uint32_t count = factory->get_plugin_count(factory);
        // Checked before the reserve, so an absurd count cannot ask for memory: 4096 passes, 4097
        // fails.
        if (count <= kClapMaxClasses) {
            classes.reserve(count);
            for (std::uint32_t i = 0; i < count; ++i) {
                const clap_plugin_descriptor_t* d = factory->get_plugin_descriptor(factory, i);
                // An entry without an id is skipped, not fatal: three descriptors with one null
                // give two records and success.
                if (d == nullptr || d->id == nullptr) continue;
                classes.push_back(ClapClassRecord{"clap:id:" + std::string(d->id), textOf(d->name), textOf(d->vendor),
                                                  hasFeature(*d, CLAP_PLUGIN_FEATURE_INSTRUMENT)});
            }
            ok = true;
        }
    }
    entry->deinit();
    if (!ok) classes.clear();
    return ok;
}

}  // namespace kova
