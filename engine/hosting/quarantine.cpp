#include "engine/hosting/quarantine.h"
#include "engine/hosting/plugin_path_key.h"

#include <mutex>
#include <set>

namespace kova {

namespace {

struct QuarantineSet {
    std::mutex mutex;
    std::set<std::string> paths;
};

QuarantineSet& quarantine() {
    static QuarantineSet instance;
    return instance;
}

}  // namespace

bool isPluginQuarantined(const std::string& modulePath) {
    if (modulePath.empty()) return false;
    QuarantineSet& q = quarantine();
    std::lock_guard<std::mutex> lock(q.mutex);
    return q.paths.count(pluginPathKey(modulePath)) != 0;
}

void quarantinePluginForTesting(const std::string& modulePath) {
    QuarantineSet& q = quarantine();
    std::lock_guard<std::mutex> lock(q.mutex);
    q.paths.insert(pluginPathKey(modulePath));
}

void clearPluginQuarantineForTesting() {
    QuarantineSet& q = quarantine();
    std::lock_guard<std::mutex> lock(q.mutex);
    q.paths.clear();
}

}  // namespace kova
