// The router's two files in %APPDATA%\KOVA: the route table ("routing_manifest.json", one
// JSON object per line) and the journal of accepted but unfinished clears
// ("routing_clear_pending.json", one {"cable":N} line per cable). Both are rewritten whole
// through a temporary file and a rename; readers give all or nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kova {

enum class RoutingFileStatus : std::uint8_t {
    Loaded = 0,      // read and valid (an empty file is valid)
    Absent = 1,      // ERROR_FILE_NOT_FOUND
    Unreadable = 2,  // anything else
};

struct RouteRecord {
    std::string appId;                  // canonical application id
    std::string displayName;            // at most 4096 bytes
    std::vector<std::string> exePaths;  // at most 64 canonical ids, distinct
    std::uint32_t cable = 0;            // 0..9
    std::string targetEndpointId;       // empty while the cable's endpoint was absent
    std::string routedAt;               // "YYYY-MM-DDTHH:MM:SSZ" (UTC)
    bool revertPending = false;
};

inline constexpr std::size_t kRoutingManifestMaxBytes = 16777215;
inline constexpr std::size_t kRoutingManifestMaxRecords = 2560;
inline constexpr std::size_t kPendingClearsMaxBytes = 65535;
inline constexpr std::size_t kRouteRecordMaxExePaths = 64;
inline constexpr std::size_t kRouteRecordMaxTextBytes = 4096;
inline constexpr std::size_t kRouteRecordMaxStampBytes = 128;

// %APPDATA%\KOVA, created one level deep on each call; empty when the folder is unknown.
std::u16string routingDataDirectory();
std::u16string routingManifestPath();  // empty with an empty folder
std::u16string pendingClearsPath();
// Routes and unroutes about to reach the policy, in the manifest's line format, kept from just
// before the first policy call until the manifest holds them: a restart then knows every
// redirect the router may have made.
std::u16string routeIntentsPath();

// Replaces the file with exactly `bytes` through "<path>.tmp"; no retry. On failure the old
// file is intact and no temporary is left.
bool writeFileReplacing(const std::u16string& path, const std::string& bytes);

// The routing file a "<name>.tmp" was made for; empty for any other name.
std::u16string_view replacingTemporaryTarget(std::u16string_view name);
bool isRoutingFileName(std::u16string_view name);
// The router's temporaries (routing files, icon cache) that a killed engine left, last written
// before `runStart` (a FILETIME value); logs one line with the count.
std::size_t removeStaleRouterTemporaries(std::uint64_t runStart);

bool validateRouteRecord(const RouteRecord& record);
// "" gives no paths; an empty piece or more than 64 refuse.
bool splitExePaths(std::string_view text, std::vector<std::string>& out);
std::string joinExePaths(const std::vector<std::string>& paths);

// One trimmed line.
bool parseRouteRecord(std::string_view line, RouteRecord& out);
// All or nothing: `out` is replaced only on success.
bool parseRoutingManifest(std::string_view text, std::vector<RouteRecord>& out);
// The file's text; false (and `text` unspecified) on an invalid record or a limit.
bool formatRoutingManifest(const std::vector<RouteRecord>& records, std::string& text);

// Why a text or a file cannot be the manifest: set only for faults of the file itself (its
// content, its size, a folder or a link in its place), not for a passing open failure.
struct RoutingFileDamage {
    bool damaged = false;
    std::size_t line = 0;    // 1-based line of a content fault, 0 for the whole file
    std::size_t offset = 0;  // byte offset of that line
    std::string what;
};

// `out` is emptied first and holds the records only on Loaded.
RoutingFileStatus readRoutingManifest(std::vector<RouteRecord>& out);
// The same, saying what makes an Unreadable file damaged (when it is).
RoutingFileStatus readRoutingManifest(std::vector<RouteRecord>& out, RoutingFileDamage& damage);
// parseRoutingManifest that says where and why it refused.
bool parseRoutingManifest(std::string_view text, std::vector<RouteRecord>& out, RoutingFileDamage& damage);
// Moves a damaged manifest aside to "<name>.bad", else the first free "<name>.bad.N" (N 1..4);
// with all five taken, ".bad.4" is replaced. The name it went to, empty when the move failed.
std::u16string moveManifestAside();
bool serializeRoutingManifest(const std::vector<RouteRecord>& records);
// The intent record, read and written as the manifest is; an empty list deletes the file.
RoutingFileStatus readRouteIntents(std::vector<RouteRecord>& out);
bool saveRouteIntents(const std::vector<RouteRecord>& records);

// The journal's text: all lines or nothing (`out` emptied on refusal).
bool parsePendingClears(std::string_view text, std::set<std::uint32_t>& out);
std::string formatPendingClears(const std::set<std::uint32_t>& cables);
RoutingFileStatus loadPendingClears(std::set<std::uint32_t>& out);
// An empty set deletes the file.
bool savePendingClears(const std::set<std::uint32_t>& cables);

}  // namespace kova
