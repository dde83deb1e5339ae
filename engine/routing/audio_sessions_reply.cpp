/*
 * Lists the applications that have audio sessions, merging the running applications with those
 * found on each active endpoint of direction 0. Process ids decide what is new, and excluded
 * system programs are dropped only while the reply is written.
 */
#include <unordered_set>

#include "engine/driver/endpoint_discovery.h"
#include "engine/ipc/transport/text_conversion.h"
#include "engine/routing/catalogue_replies.h"
#include "engine/routing/running_audio_apps.h"

namespace kova {

std::string listAudioSessionsReply() {
    std::vector<AppEntry> entries = listRunningAudioApps();
    std::unordered_set<std::uint32_t> seen;
    for (const AppEntry& entry : entries) seen.insert(entry.pid);
    for (const endpoint_control::EndpointInfo& endpoint : endpoint_control::discoverEndpoints()) {
        if (endpoint.direction != 0 || !endpoint.active) continue;
        for (AppEntry& entry : listEndpointAudioApps(endpoint.endpointId)) {
            // Matched by pid only: another process of a listed executable is listed again.
            if (seen.insert(entry.pid).second) entries.push_back(std::move(entry));
        }
    }
    JsonWriter writer = beginCatalogueReply();
    for (const AppEntry& entry : entries) {
        if (isExcludedApp(utf8ToWide(entry.exePath))) continue;
        writeAppEntry(writer, entry, true);
    }
    return endCatalogueReply(writer);
}

}  // namespace kova
