/*
 * Turns the text of a restoreChain request into a cable, a cleanup flag and an ordered list of
 * entries, stopping at the first broken rule with its refusal text. Each array element is split
 * into raw member views, from which the identity, enabled flag, parameters and instance id are
 * taken in turn. Limits and duplicates are checked across the entries while the list grows. A path
 * that does not match its format is the exception: it is noted on the entry and the request goes
 * on. After a refusal the output may be partly filled and must not be used.
 */
#include "engine/ipc/chain_handlers/restore_chain_request.h"

#include <unordered_set>

#include "engine/effects/plugin_chain.h"
#include "engine/ipc/requests/request_fields.h"
#include "engine/process/persistence/json.h"
#include "engine/process/plugin_paths.h"
#include "engine/process/manifest/session_manifest.h"

namespace kova {

namespace {

constexpr ParamListTexts kParamTexts = {"invalid plugin parameter id", "duplicate plugin parameter id",
                                        "invalid plugin parameter value", "too many parameters in plugin entry"};
// The request object, the "plugins" array, the entry, its "params" object.
constexpr int kParamsDepth = 4;

// The first match wins. The pointer leads into the given vector, so it is good just as long as
// that vector is neither changed nor destroyed.
const JsonMemberView* findMember(const std::vector<JsonMemberView>& members, const char* key) {
    for (const JsonMemberView& member : members) {
        if (jsonStringEquals(member.key, key)) return &member;
    }
    return nullptr;
}

// A missing member or one that is not a string reads as empty.
std::string stringMember(const std::vector<JsonMemberView>& members, const char* key) {
    const JsonMemberView* member = findMember(members, key);
    std::string value;
    if (member == nullptr || !decodeJsonStringValue(member->value, &value)) value.clear();
    return value;
}

// Every member of the object, repeats included; false when it is no well-formed object.
bool scanAllMembers(std::string_view raw, std::vector<JsonMemberView>& members) {
    std::size_t position = 0;
    // The scan has to end exactly at the end of the text. For {"a":1}x it stops at 7 while the
    // size is 8, so the trailing character makes the object malformed.
    return scanJsonObjectViews(raw, position, kParamsDepth, members) && position == raw.size();
}

// The entry's "params". An object the reader refuses for any reason but a repeated id
// contributes nothing; a repeated id, as written or once decoded, refuses the request:
// otherwise the entry would silently restore none of its values.
bool readParams(const std::vector<JsonMemberView>& entry, std::vector<ParamValueEntry>& out, const char*& error) {
    const JsonMemberView* params = findMember(entry, "params");
    // The size is tested first because front() and back() are undefined on an empty view.
    if (params == nullptr || params->value.size() < 2 || params->value.front() != '{' || params->value.back() != '}') {
        return true;
    }
    std::vector<JsonMemberView> members;
    if (!scanAllMembers(params->value, members)) return true;
    if (!collectParamValues(members, kMaxEntryParams, kParamTexts, out, error)) return false;
    bool escaped = false;
    for (const JsonMemberView& member : members) escaped = escaped || member.key.find('\\') != std::string_view::npos;
    if (escaped && !parseJsonObjectMembers(params->value, nullptr)) {
        error = kParamTexts.duplicateId;
        return false;
    }
    return true;
}

bool fail(std::string& error, const char* text) {
    error = text;
    return false;
}

}  // namespace

bool parseRestoreChainRequest(std::string_view request, RestoreChainRequest& out, std::string& error) {
    std::int32_t cable = -1;
    // A missing cable and a negative one get the same text. The sign is settled here, before the
    // cast to unsigned below.
    if (!requestInt(request, "cable", cable) || cable < 0) return fail(error, "missing cable index");
    if (cable >= 10) return fail(error, "invalid cable index");
    out.cable = static_cast<std::uint32_t>(cable);
    if (!requestBoolOr(request, "forceCleanup", false, out.forceCleanup)) return fail(error, "invalid forceCleanup");
    const std::string plugins = requestRawMember(request, "plugins", '[', ']');
    if (plugins.empty()) return fail(error, "missing plugins array");

    std::size_t totalParams = 0;
    std::unordered_set<std::string> instanceIds;
    for (const std::string& element : splitJsonArray(plugins)) {
        // Tested before the entry is added, so 100 entries pass and the 101st is refused.
        if (out.entries.size() >= kMaxRestoreEntries) return fail(error, "plugin chain exceeds 100-slot limit");
        std::vector<JsonMemberView> members;
        const bool readable = parseJsonObjectViews(element, &members);
        RestoreChainEntry entry;
        entry.typeId = stringMember(members, "typeId");
        entry.format = stringMember(members, "format");
        entry.path = stringMember(members, "path");
        entry.classUid = stringMember(members, "classUid");
        if (entry.classUid.empty()) entry.classUid = stringMember(members, "descriptorId");
        entry.instanceId = stringMember(members, "instanceId");
        const JsonMemberView* enabled = findMember(members, "enabled");
        // An element that could not be read as an object is refused here too, with the same text.
        // The value is compared as raw JSON, so the string "true" fails because its quotes are
        // part of it.
        if (!readable || (enabled != nullptr && enabled->value != "true" && enabled->value != "false")) {
            return fail(error, "invalid plugin enabled");
        }
        entry.enabled = enabled == nullptr || enabled->value == "true";
        const char* paramError = nullptr;
        if (!readParams(members, entry.params, paramError)) return fail(error, paramError);
        totalParams += entry.params.size();
        if (totalParams > kMaxRestoreParams) return fail(error, "too many aggregate plugin parameters");

        // An entry names either a built-in type or an external plug-in. Mixing them is refused
        // because hosted() decides by an empty typeId alone.
        if (!entry.typeId.empty()) {
            if (!entry.format.empty() || !entry.path.empty() || !entry.classUid.empty()) {
                return fail(error, "plugin entry ambiguously mixes typeId and external identity");
            }
            if (entry.typeId.size() > kMaxPluginIdentityBytes) return fail(error, "plugin type identity is too long");
            entry.identity = entry.typeId;
        } else {
            if ((entry.format != "vst3" && entry.format != "clap") || entry.path.empty()) {
                return fail(error, "entry needs typeId or valid vst3/clap format+path");
            }
            if (entry.path.size() > kMaxPluginPathBytes || entry.classUid.size() > kMaxPluginIdentityBytes) {
                return fail(error, "external plugin identity is too long");
            }
            // Not a refusal: prepareEntry sees the error, skips loading and puts a placeholder in
            // the chain, so the other entries are still restored.
            if (!pluginPathMatchesFormat(entry.format, entry.path)) entry.error = kInvalidPluginPathError;
            entry.identity = entry.classUid.empty() ? entry.path : entry.classUid;
        }
        if (entry.instanceId.empty()) {
            entry.legacy.present = true;
            entry.legacy.sourceVersion = kDerivedInstanceSourceVersion;
            // The entry is not in the list yet, so the size is its own index: the third entry gets
            // 2.
            entry.legacy.position = static_cast<std::uint32_t>(out.entries.size());
            entry.legacy.identity = entry.identity;
            entry.instanceId = migrateLegacyInstanceId(kDerivedInstanceSourceVersion, out.cable, entry.legacy.position,
                                                       entry.identity);
        }
        // Derived ids go through the same form and duplicate checks as given ones.
        if (!isValidInstanceId(entry.instanceId)) return fail(error, "invalid plugin instanceId");
        if (!instanceIds.insert(entry.instanceId).second) {
            return fail(error, "duplicate plugin instanceId in restore chain");
        }
        out.entries.push_back(std::move(entry));
    }
    // Has to wait for the end of the loop, when the number of entries is known.
    if (out.forceCleanup && !out.entries.empty()) {
        return fail(error, "forceCleanup is valid only for an empty desired chain");
    }
    return true;
}

}  // namespace kova
