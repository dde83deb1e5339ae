/*
 * Reads the versions and the channel recorded in the installation and checks that a plan leaves
 * app and engine on one version. readInstalledVersions hands over its results only once the file
 * has been read and parsed and its channel accepted. checkCohort then takes that object, lets the
 * plan's versions stand in for the installed ones and compares the resulting pair.
 */
#include "updater/release/release_versions.h"

#include <array>
#include <vector>

#include "updater/release/release_rules.h"
#include "updater/text/utf8_text.h"
#include "updater/log/updater_log.h"
#include "kova/json/json_within_nesting.h"

namespace kova::updater {

using json = nlohmann::json;

bool readInstalledVersions(std::u16string_view installDir, json& installed, std::u16string& channel) {
    // Both outputs are emptied first and filled only at the end, so a failure leaves a null value
    // and an empty channel.
    installed = json();
    channel.clear();
    const std::u16string path = std::u16string(installDir) + u"\\versions.json";
    const privileged_input::File file = privileged_input::File::openAbsolute(
        path, kMaxPlanBytes, privileged_input::kReadAccess, privileged_input::loadNativeApi());
    std::vector<std::uint8_t> bytes;
    if (file.empty() || !privileged_input::readBounded(file, bytes)) {
        logLine(u"release authorization: cannot read installed versions.json");
        return false;
    }
    json root = kova::json::parseWithinNesting(bytes);
    if (root.is_discarded() || !root.is_object()) {
        logLine(u"release authorization: installed versions.json is invalid");
        return false;
    }
    const auto found = root.find("channel");
    if (found == root.end() || !found->is_string()) {
        logLine(u"release authorization: installed update channel is missing");
        return false;
    }
    const std::u16string read = wideFromUtf8(found->get_ref<const std::string&>());
    if (!isValidChannel(read)) {
        logLine(u"release authorization: installed update channel is invalid");
        return false;
    }
    installed = std::move(root);
    channel = read;
    return true;
}

bool checkCohort(const UpdatePlan& plan, const json& installed) {
    const PlanComponent* app = nullptr;
    const PlanComponent* engine = nullptr;
    for (const PlanComponent& component : plan.components) {
        if (component.component == u"app") app = &component;
        if (component.component == u"engine") engine = &component;
    }
    // A plan with neither component cannot change the pair, so a driver-only plan passes even
    // where no app or engine is recorded.
    if (app == nullptr && engine == nullptr) return true;
    const auto installedApp = installed.find("app");
    const auto installedEngine = installed.find("engine");
    // On a value that is not an object, find gives end(), so the two lookups above may run before
    // this test.
    if (!installed.is_object() || installedApp == installed.end() || !installedApp->is_string() ||
        installedEngine == installed.end() || !installedEngine->is_string()) {
        logLine(u"release authorization: installed app/engine cohort is missing");
        return false;
    }
    // The planned version counts where there is one, else the installed one: engine 2.0.1 alone
    // over an installed 2.0.0 pair compares 2.0.0 with 2.0.1 and is refused.
    const std::u16string appVersion =
        app != nullptr ? app->version : wideFromUtf8(installedApp->get_ref<const std::string&>());
    const std::u16string engineVersion =
        engine != nullptr ? engine->version : wideFromUtf8(installedEngine->get_ref<const std::string&>());
    std::array<std::uint32_t, 4> parts{};
    if (!parseVersion(appVersion, parts) || !parseVersion(engineVersion, parts) || appVersion != engineVersion) {
        logLine(u"release authorization: app/engine plan would leave an incompatible cohort (%s vs %s)",
                appVersion.c_str(), engineVersion.c_str());
        return false;
    }
    return true;
}

}  // namespace kova::updater
