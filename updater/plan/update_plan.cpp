/*
 * Turns the JSON text of a plan into an UpdatePlan, stopping at the first fault that refuses it
 * and logging one line for it. parsePlan checks the root, the installation folder and the flags,
 * then hands each entry to readComponent and applies the rules that span entries: no duplicates,
 * and no driver beside app or engine. An untrusted folder is the one fault it can read past, when
 * the caller asks for that.
 */
#include "updater/plan/update_plan.h"

#include <nlohmann/json.hpp>

#include "updater/trust/install_paths.h"
#include "updater/trust/install_trust.h"
#include "updater/state/journal_values.h"
#include "updater/text/utf8_text.h"
#include "updater/log/updater_log.h"
#include "kova/json/json_within_nesting.h"

namespace kova::updater {
namespace {

using json = nlohmann::json;

// Accepts ASCII digits and letters of either case; the text is not normalised.
bool isHex64(std::u16string_view text) {
    if (text.size() != 64) return false;
    for (char16_t c : text) {
        const bool hex = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
        if (!hex) return false;
    }
    return true;
}

// An absent flag is fine and reads as false. A present one must be a real boolean: the string
// "true" or the number 1 is refused, not converted.
bool readFlag(const json& root, const char* key, const char16_t* refusal, bool& out) {
    out = false;
    const auto found = root.find(key);
    if (found == root.end()) return true;
    if (!found->is_boolean()) {
        logLine(refusal);
        return false;
    }
    out = found->get<bool>();
    return true;
}

// The name is checked before the version, digest and path, so the later log lines quote a known
// component. On refusal `out` may be partly filled.
bool readComponent(const json& entry, PlanComponent& out) {
    const auto text = [&entry](const char* key, std::u16string& value) {
        const auto found = entry.find(key);
        // get_ref needs a value that really is a string, so the type is tested first.
        if (found == entry.end() || !found->is_string()) return false;
        value = wideFromUtf8(found->get_ref<const std::string&>());
        return true;
    };
    if (!entry.is_object() || !text("component", out.component) || !text("version", out.version) ||
        !text("zip", out.zip) || !text("sha256", out.sha256)) {
        logLine(u"plan component entry is malformed");
        return false;
    }
    if (out.component != u"app" && out.component != u"engine" && out.component != u"driver") {
        logLine(u"plan has unknown component \"%s\"", out.component.c_str());
        return false;
    }
    if (!isDottedVersion(out.version)) {
        logLine(u"plan version for %s is invalid", out.component.c_str());
        return false;
    }
    if (!isHex64(out.sha256)) {
        logLine(u"plan sha256 for %s is not 64 hex chars", out.component.c_str());
        return false;
    }
    if (!privileged_input::isValidAbsolutePath(out.zip)) {
        logLine(u"plan zip for %s is not a plain local path: \"%s\"", out.component.c_str(), out.zip.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool parsePlan(std::string_view text, UpdatePlan& plan, bool* untrustedInstallDir) {
    if (untrustedInstallDir != nullptr) *untrustedInstallDir = false;
    plan = UpdatePlan{};
    // A failed parse comes back as a discarded value. A root that is valid JSON but no object,
    // such as an array, gets the same refusal.
    const json root = kova::json::parseWithinNesting(text);
    if (root.is_discarded() || !root.is_object()) {
        logLine(u"plan is not valid JSON");
        return false;
    }
    const auto installDir = root.find("installDir");
    const auto components = root.find("components");
    // The type tests come before the size tests, and the count is limited before any entry is
    // read: four entries are refused here.
    if (installDir == root.end() || !installDir->is_string() || components == root.end() || !components->is_array() ||
        components->empty() || components->size() > kMaxPlanComponents) {
        logLine(u"plan is missing installDir or components");
        return false;
    }
    // Trimmed before the trust check, so "C:\Program Files\KOVA\" is compared and stored without
    // its last backslash.
    plan.installDir = trimTrailingSeparators(wideFromUtf8(installDir->get_ref<const std::string&>()));
    if (!isTrustedInstallDir(plan.installDir)) {
        logLine(u"plan installDir \"%s\" is not the trusted install location \u2014 refusing", plan.installDir.c_str());
        // With the flag given, reading goes on so that the caller gets the remaining fields; the
        // final return still yields false.
        if (untrustedInstallDir == nullptr) return false;
        *untrustedInstallDir = true;
    }
    if (!readFlag(root, "relaunchApp", u"plan relaunchApp is not a boolean", plan.relaunchApp) ||
        !readFlag(root, "quiet", u"plan quiet is not a boolean", plan.quiet)) {
        return false;
    }
    bool driver = false;
    bool appOrEngine = false;
    for (const json& entry : *components) {
        PlanComponent component;
        if (!readComponent(entry, component)) return false;
        // Compares with the entries accepted so far, which are at most two.
        for (const PlanComponent& earlier : plan.components) {
            if (equalsIgnoringCase(earlier.component, component.component)) {
                logLine(u"plan contains duplicate component %s", component.component.c_str());
                return false;
            }
        }
        (component.component == u"driver" ? driver : appOrEngine) = true;
        plan.components.push_back(std::move(component));
    }
    // Tested after the loop, so the order of the entries does not matter.
    if (driver && appOrEngine) {
        logLine(u"plan refused: driver updates must be a separate hot-swap transaction so app/engine updates can "
                u"never depend on a kernel-driver transition");
        return false;
    }
    return untrustedInstallDir == nullptr || !*untrustedInstallDir;
}

}  // namespace kova::updater
