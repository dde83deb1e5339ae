// The plug-in catalogue commands. The scanner is made by the first of them and kept by the
// server; they run under the dispatch lock, so it is made at most once.
#include <string>
#include <vector>

#include "engine/ipc/pipe_server.h"
#include "engine/ipc/requests/replies.h"

namespace kova {

// Creates the scanner on first use, whichever catalogue command comes first, and returns the same
// object afterwards. The reference stays valid as long as the server keeps its scanner.
PluginScanner& PipeServer::pluginScanner() {
    if (!scanner) scanner = std::make_unique<PluginScanner>();
    return *scanner;
}

std::string PipeServer::handleListPlugins(const std::string& request) {
    (void)request;
    // The handler works on its own copy, so the reply is not built from a list that a scan may be
    // changing.
    const std::vector<PluginScanEntry> entries = pluginScanner().copyEntries();
    JsonWriter writer;
    writer.beginArray();
    for (const PluginScanEntry& entry : entries) {
        writer.beginObject();
        writer.key("id");
        writer.string(entry.id);
        writer.key("classUid");
        writer.string(entry.classUid);
        writer.key("descriptorId");
        // The same value as classUid, offered under a second key.
        writer.string(entry.classUid);
        writer.key("name");
        writer.string(entry.name);
        writer.key("vendor");
        writer.string(entry.vendor);
        writer.key("format");
        writer.string(entry.format);
        writer.key("path");
        writer.string(entry.path);
        writer.key("isInstrument");
        writer.boolean(entry.isInstrument);
        writer.key("probed");
        writer.boolean(entry.probed);
        writer.key("blacklisted");
        writer.boolean(entry.blacklisted);
        // Category and subtitle are left out when empty, so a client must accept entries without
        // these keys.
        if (!entry.category.empty()) {
            writer.key("category");
            writer.string(entry.category);
        }
        if (!entry.subtitle.empty()) {
            writer.key("subtitle");
            writer.string(entry.subtitle);
        }
        writer.out.push_back('}');
        writer.needComma = true;
    }
    writer.out.push_back(']');
    return makeOkDataReply(writer.out);
}

// The reply is a success either way; `started` carries what startScan returned. The handler does
// not wait for results, which are followed through handleGetPluginScanStatus.
std::string PipeServer::handleRescanPlugins(const std::string& request) {
    (void)request;
    const bool started = pluginScanner().startScan();
    return makeOkDataReply(started ? "{\"started\":true}" : "{\"started\":false}");
}

std::string PipeServer::handleGetPluginScanStatus(const std::string& request) {
    (void)request;
    // One copy feeds all four fields, so they are not fetched from the scanner one at a time while
    // a scan moves on.
    const PluginScanProgress progress = pluginScanner().copyProgress();
    JsonWriter writer;
    writer.beginObject();
    writer.key("fraction");
    writer.number(progress.fraction, 3, 0.0f);
    writer.key("current");
    writer.string(progress.current);
    writer.key("done");
    writer.boolean(progress.done);
    writer.key("scanned");
    writer.uint64(progress.scanned);
    writer.out.push_back('}');
    return makeOkDataReply(writer.out);
}

}  // namespace kova
