#include "engine/hosting/quarantine.h"

#include <mutex>
#include <set>

namespace kova {

namespace {

std::string foldPath(const std::string& path) {
    std::string folded = path;
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
        else if (c == '/') c = '\\';
    }
    return folded;
}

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
    return q.paths.count(foldPath(modulePath)) != 0;
}

void quarantinePluginForTesting(const std::string& modulePath) {
    QuarantineSet& q = quarantine();
    std::lock_guard<std::mutex> lock(q.mutex);
    q.paths.insert(foldPath(modulePath));
}

void clearPluginQuarantineForTesting() {
    QuarantineSet& q = quarantine();
    std::lock_guard<std::mutex> lock(q.mutex);
    q.paths.clear();
}

}  // namespace kova
