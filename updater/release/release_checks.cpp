/*
 * Decides whether an update plan may go ahead and writes the confirmed archive sizes into it. The
 * installed versions and channel are read first and the app/engine pair is checked before any
 * request is sent. Then each component, in plan order, must be a strict upgrade and be confirmed
 * by authorizeRelease. A failure returns at once: later components are not asked about, and sizes
 * already written for earlier ones stay in the plan.
 */
#include "updater/release/release_checks.h"

#include "kova/platform/clock.h"
#include "updater/state/journal_values.h"
#include "updater/release/release_authority.h"
#include "updater/release/release_versions.h"
#include "updater/text/utf8_text.h"
#include "updater/log/updater_log.h"

namespace kova::updater {

namespace p = kova::platform;

bool runReleaseChecks(std::u16string_view installDir, UpdatePlan& plan) {
    nlohmann::json installed;
    std::u16string channel;
    if (!readInstalledVersions(installDir, installed, channel)) return false;
    if (!checkCohort(plan, installed)) return false;
    // One wait for each gap between attempts, indexed by attempt - 1; raising kReleaseAttempts
    // needs a further entry here.
    static constexpr p::DWORD kRetryWaitMs[] = {2000, 5000};
    for (PlanComponent& component : plan.components) {
        const char16_t* name = component.component.c_str();
        const char16_t* version = component.version.c_str();
        const auto found = installed.find(utf8FromWide(component.component));
        if (found == installed.end() || !found->is_string()) {
            logLine(u"release authorization: installed version for %s is missing", name);
            return false;
        }
        const std::u16string current = wideFromUtf8(found->get_ref<const std::string&>());
        if (!isDottedVersion(current) || compareVersions(component.version, current) != 1) {
            logLine(u"release authorization: refusing non-upgrade %s %s over %s", name, version, current.c_str());
            return false;
        }
        bool authorized = false;
        // Every refusal is retried alike, a mismatching answer as well as a network failure.
        for (int attempt = 1; attempt <= kReleaseAttempts && !authorized; ++attempt) {
            std::uint64_t size = 0;
            authorized = authorizeRelease(component, channel, size);
            if (authorized) {
                component.authorizedSize = size;
            } else if (attempt < kReleaseAttempts) {
                const p::DWORD wait = kRetryWaitMs[attempt - 1];
                logLine(u"release authorization attempt %d of %d failed for %s %s; retrying in %lu ms", attempt,
                        kReleaseAttempts, name, version, static_cast<unsigned long>(wait));
                p::Sleep(wait);
            }
        }
        if (!authorized) {
            logLine(u"release authorization failed for %s %s; install untouched", name, version);
            return false;
        }
    }
    return true;
}

}  // namespace kova::updater
