// Effect types by id: the process-wide registry filled once at engine start with the
// built-in effects, then only read (without a lock) by the pipe and the session restore.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/effects/plugin_base.h"

namespace kova {

using PluginFactory = std::function<std::unique_ptr<PluginBase>()>;

// One type offered in the type list.
struct PluginTypeInfo {
    std::string typeId;
    std::string displayName;
    std::string category;
};

class PluginRegistry {
public:
    static PluginRegistry& instance();

    PluginRegistry() = default;
    PluginRegistry(const PluginRegistry&) = delete;
    PluginRegistry& operator=(const PluginRegistry&) = delete;

    // A second registration of the same id is logged and dropped; the first stays.
    void registerType(const char* typeId, const char* displayName, const char* category, PluginFactory factory,
                      bool listed);
    // A new effect, owned by the caller; null (and a log line) for an unknown id.
    // Ids are compared byte for byte.
    std::unique_ptr<PluginBase> create(const char* typeId) const;
    bool contains(const char* typeId) const;
    // Listed types in registration order.
    const std::vector<PluginTypeInfo>& listedTypes() const { return listed_; }

private:
    struct Entry {
        std::string typeId;
        std::string displayName;
        std::string category;
        PluginFactory factory;
    };
    const Entry* find(const char* typeId) const;

    std::vector<PluginTypeInfo> listed_;
    std::vector<Entry> entries_;
};

}  // namespace kova
