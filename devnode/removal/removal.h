// The `remove` command's pieces: the removal log, the query-remove with retries and the
// product's endpoint records in the registry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kova/platform/registry/registry.h"

namespace kova::devnode {

// The removal log's path for the rest of the process; empty when there is none.
extern std::u16string removeLogPath;
// Opens (or creates) the "logs" folder two levels above the INF the caller named.
void openRemoveLog(const std::u16string& givenInf);
// One line to standard error and, when there is a log, to the log.
void logRemove(const std::u16string& text);

bool queryRemoveWithRetry(const std::u16string& instanceId, std::uint32_t timeoutMs);

struct EndpointRecordCandidate {
    platform::HKEY flowKey = nullptr;
    std::u16string label;
    std::u16string endpointId;
};

struct EndpointRecordCleanup {
    std::vector<std::u16string> removed;
    std::vector<std::u16string> failed;
    std::vector<std::u16string> unreadable;
    bool listedAll = true;
};

EndpointRecordCleanup deleteEndpointRecords(platform::HKEY root, const std::u16string& base, std::uint32_t timeoutMs);
platform::LSTATUS deleteRegistryTree(platform::HKEY parent, const std::u16string& name);
std::vector<std::u16string> listSubkeyNames(platform::HKEY key, bool& ok);
void orderPropertiesLast(std::vector<std::u16string>& names);

}  // namespace kova::devnode
