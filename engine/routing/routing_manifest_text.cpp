/*
 * Converts route records to the manifest's text and back, and does the same for the journal of
 * clears. Reading goes line by line, skips blank lines and gathers results in local containers
 * that reach the caller only after the last line has passed. Writing puts each record through the
 * same validation that ends the reading of one. For the manifest, a refusal carries the line, byte
 * offset and reason; the overloads without a damage argument drop them.
 */
#include <unordered_set>

#include "engine/ipc/requests/request_fields.h"
#include "engine/ipc/device_handlers/route_request.h"
#include "engine/process/persistence/json.h"
#include "engine/routing/flat_json_object.h"
#include "engine/routing/routing_files.h"

namespace kova {

namespace {

bool isManifestBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Lines are cut at the line feed alone, so the carriage return of the written "\r\n" comes off
// here. A line of blanks becomes empty and is then skipped.
std::string_view trimManifestLine(std::string_view line) {
    while (!line.empty() && isManifestBlank(line.front())) line.remove_prefix(1);
    while (!line.empty() && isManifestBlank(line.back())) line.remove_suffix(1);
    return line;
}

// The pointer leads into `members` and holds only while that vector is alive and unchanged; null
// means the key is absent.
const FlatJsonMember* findFlatMember(const std::vector<FlatJsonMember>& members, std::string_view key) {
    for (const FlatJsonMember& member : members)
        if (member.key == key) return &member;
    return nullptr;
}

// An optional string member: absent leaves `out` empty; an integer refuses.
bool optionalString(const std::vector<FlatJsonMember>& members, std::string_view key, std::string& out) {
    out.clear();
    const FlatJsonMember* member = findFlatMember(members, key);
    if (!member) return true;
    if (!member->isString) return false;
    out = member->text;
    return true;
}

// The comma flag is set by hand after the value, so that the next key of the object is set off
// from it.
void appendRecordString(JsonWriter& writer, const char* key, std::string_view value) {
    writer.key(key);
    appendJsonString(writer, value);
    writer.needComma = true;
}

}  // namespace

bool validateRouteRecord(const RouteRecord& record) {
    if (record.cable >= 10 || !isCanonicalAppId(record.appId)) return false;
    if (record.exePaths.size() > kRouteRecordMaxExePaths) return false;
    if (lengthAgainstLimit(record.displayName) > kRouteRecordMaxTextBytes ||
        lengthAgainstLimit(record.targetEndpointId) > kRouteRecordMaxTextBytes ||
        lengthAgainstLimit(record.routedAt) > kRouteRecordMaxStampBytes)
        return false;
    // The views borrow from the record, which outlives the set. A failed insert means a repeated
    // path, and that refuses the whole record.
    std::unordered_set<std::string_view> seen;
    for (const std::string& path : record.exePaths)
        if (!isCanonicalAppId(path) || !seen.insert(path).second) return false;
    return true;
}

// "a|b" gives two pieces. For "a|" the text left after the bar is empty, the loop runs once more,
// finds an empty piece and refuses. Pieces are gathered locally, so `out` is empty after a
// refusal.
bool splitExePaths(std::string_view text, std::vector<std::string>& out) {
    out.clear();
    if (text.empty()) return true;
    std::vector<std::string> pieces;
    for (;;) {
        const std::size_t bar = text.find('|');
        const std::string_view piece = text.substr(0, bar);
        // The count is tested before adding: the 64th piece is still taken, the 65th refuses.
        if (piece.empty() || pieces.size() == kRouteRecordMaxExePaths) return false;
        pieces.emplace_back(piece);
        if (bar == std::string_view::npos) break;
        text.remove_prefix(bar + 1);
    }
    out = std::move(pieces);
    return true;
}

// The inverse of splitExePaths: an empty list gives "", which reads back as no paths.
std::string joinExePaths(const std::vector<std::string>& paths) {
    std::string joined;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i > 0) joined.push_back('|');
        joined += paths[i];
    }
    return joined;
}

namespace {

// parseRouteRecord with the reason of a refusal.
bool parseRouteRecordWhy(std::string_view line, RouteRecord& out, const char*& why) {
    std::vector<FlatJsonMember> members;
    // `why` is set ahead of each check so that a plain `return false` already carries its reason;
    // a check that is moved must take its reason along. After a success it holds the last reason
    // set and means nothing.
    why = "not one flat JSON object of string and integer members";
    // The mark is not skipped; this only gives a clearer reason should the parse below refuse the
    // line.
    if (line.starts_with("\xEF\xBB\xBF")) why = "a byte order mark before the first record";
    if (!parseFlatJsonObject(line, members)) return false;
    RouteRecord record;
    const FlatJsonMember* appId = findFlatMember(members, "app_id");
    why = "\"app_id\" missing, empty or not a string";
    if (!appId || !appId->isString || appId->text.empty()) return false;
    record.appId = appId->text;
    std::string exePaths;
    why = "a text member that is not a string";
    if (!optionalString(members, "display_name", record.displayName) || !optionalString(members, "exe_paths", exePaths) ||
        !optionalString(members, "target_endpoint_id", record.targetEndpointId) ||
        !optionalString(members, "routed_at", record.routedAt))
        return false;
    const FlatJsonMember* cable = findFlatMember(members, "cable");
    why = "\"cable\" missing, not an integer or above 9";
    // The range is tested before the cast: 4294967296 cut to 32 bits would become 0, a valid
    // cable.
    if (!cable || cable->isString || cable->integer >= 10) return false;
    record.cable = static_cast<std::uint32_t>(cable->integer);
    // Optional: a line without this member keeps the default of false.
    if (const FlatJsonMember* revert = findFlatMember(members, "revert_pending")) {
        why = "\"revert_pending\" not 0 or 1";
        if (revert->isString || revert->integer > 1) return false;
        record.revertPending = revert->integer == 1;
    }
    why = "\"exe_paths\" or the record's limits";
    // The split has to come first, because validation counts and compares the resulting paths.
    if (!splitExePaths(exePaths, record.exePaths) || !validateRouteRecord(record)) return false;
    out = std::move(record);
    return true;
}

}  // namespace

bool parseRouteRecord(std::string_view line, RouteRecord& out) {
    const char* why = nullptr;
    return parseRouteRecordWhy(line, out, why);
}

bool parseRoutingManifest(std::string_view text, std::vector<RouteRecord>& out) {
    RoutingFileDamage damage;
    return parseRoutingManifest(text, out, damage);
}

bool parseRoutingManifest(std::string_view text, std::vector<RouteRecord>& out, RoutingFileDamage& damage) {
    damage = {};
    // Returns false itself, so each refusal below records its cause and leaves the function in one
    // statement.
    const auto refuse = [&damage](std::size_t line, std::size_t offset, std::string what) {
        damage = {true, line, offset, std::move(what)};
        return false;
    };
    if (text.size() > kRoutingManifestMaxBytes) return refuse(0, 0, "larger than 16 MiB");
    std::vector<RouteRecord> records;
    std::unordered_set<std::string> appIds;
    const std::size_t size = text.size();
    std::size_t lineNumber = 0;
    while (!text.empty()) {
        // The offset is the full size less what remains: after a first line of 30 bytes, its
        // ending included, the second starts at offset 30. Blank lines count in the line number,
        // so it matches what an editor shows.
        const std::size_t offset = size - text.size();
        ++lineNumber;
        const std::size_t end = text.find('\n');
        const std::string_view line = trimManifestLine(text.substr(0, end));
        // The line is consumed before the blank check; otherwise `continue` would meet the same
        // blank line for ever. `line` stays valid, since only the view moves and not the
        // characters.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty()) continue;
        RouteRecord record;
        const char* why = nullptr;
        if (!parseRouteRecordWhy(line, record, why)) return refuse(lineNumber, offset, why);
        // Two records for one application refuse the whole text instead of letting one of them
        // win.
        if (!appIds.insert(record.appId).second) return refuse(lineNumber, offset, "an \"app_id\" seen before");
        // The 2560th record is accepted; the next one refuses.
        if (records.size() == kRoutingManifestMaxRecords) return refuse(lineNumber, offset, "more than 2560 records");
        records.push_back(std::move(record));
    }
    out = std::move(records);
    return true;
}

bool formatRoutingManifest(const std::vector<RouteRecord>& records, std::string& text) {
    if (records.size() > kRoutingManifestMaxRecords) return false;
    // All records are checked before the first is written, so one invalid record refuses the whole
    // list.
    for (const RouteRecord& record : records)
        if (!validateRouteRecord(record)) return false;
    JsonWriter writer;
    for (const RouteRecord& record : records) {
        // Each record is an object of its own on its own line. Without the reset, the flag left by
        // the previous record would carry over into the next.
        writer.needComma = false;
        writer.beginObject();
        appendRecordString(writer, "app_id", record.appId);
        appendRecordString(writer, "display_name", record.displayName);
        appendRecordString(writer, "exe_paths", joinExePaths(record.exePaths));
        writer.key("cable");
        writer.uint64(record.cable);
        appendRecordString(writer, "target_endpoint_id", record.targetEndpointId);
        appendRecordString(writer, "routed_at", record.routedAt);
        writer.key("revert_pending");
        writer.uint64(record.revertPending ? 1 : 0);
        writer.out += "}\r\n";
        // Tested after each record, so the text stops growing at most one record past the limit,
        // and the last test covers the total.
        if (writer.out.size() > kRoutingManifestMaxBytes) return false;
    }
    text = std::move(writer.out);
    return true;
}

// Cables go into a set, so two lines for cable 3 give one entry. One bad line refuses the whole
// journal and leaves `out` empty.
bool parsePendingClears(std::string_view text, std::set<std::uint32_t>& out) {
    out.clear();
    std::set<std::uint32_t> cables;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        if (line.empty()) continue;
        // Starting at -1 means that a value left unset still fails the range test.
        std::int32_t cable = -1;
        if (!requestInt(line, "cable", cable) || cable < 0 || cable > 9) return false;
        cables.insert(static_cast<std::uint32_t>(cable));
    }
    out = std::move(cables);
    return true;
}

// The set iterates in ascending order, so cables 3 and 1 are written as the line for 1 and then
// the line for 3. An empty set gives an empty text.
std::string formatPendingClears(const std::set<std::uint32_t>& cables) {
    std::string text;
    for (const std::uint32_t cable : cables) text += "{\"cable\":" + std::to_string(cable) + "}\r\n";
    return text;
}

}  // namespace kova
