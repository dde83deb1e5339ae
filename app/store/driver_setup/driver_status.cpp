/*
 * Gathers what the driver setup recorded in the registry and what the shipped release file
 * expects, then turns both into the JSON the page polls. readSteamDriverRegistry fills a
 * SteamDriverStatus, reducing registry text to numbers or a small character set on the way in.
 * steamDriverStatusJson adds the launcher's running flag and last outcome and decides whether
 * setup is needed. A value that cannot be read becomes 0 or empty instead of an error, so a
 * missing release file simply means that no build is expected.
 */
#include "app/store/driver_setup/driver_status.h"

#include <mutex>

#include "app/store/driver_setup/driver_setup_launcher.h"
#include "app/store/registry_text.h"
#include "common/json/json_door.h"
#include "kova/build_settings.h"

namespace kova::steam {

namespace p = kova::platform;

namespace {

constexpr const char16_t* kSteamKey = u"Software\\KOVA\\Steam";
constexpr juce::int64 kReleaseFileLimit = 1048576;

// Said once for each reason in a row: the page asks for the driver status again and again.
void sayReleaseFileRefused(const juce::String& why) {
    static std::mutex guard;
    static juce::String said;
    const std::lock_guard<std::mutex> lock(guard);
    if (said == why) return;
    said = why;
    juce::Logger::writeToLog("[SteamDriver] kova_driver_release.json was refused (" + why + "); no driver build is expected");
}

}  // namespace

std::uint32_t readSteamBuildValue(const char16_t* name) {
    const auto text = readRegistryText(p::HKEY_LOCAL_MACHINE, kSteamKey, name);
    return text ? parseSteamBuildText(*text) : 0;
}

// A missing or unreadable file gives 0 silently; one that was found but is too large or has
// unusable content is also logged with its reason.
std::uint32_t readDriverReleaseManifest(const juce::File& programFolder) {
    const juce::File file = programFolder.getChildFile("driver").getChildFile("kova_driver_release.json");
    if (!file.existsAsFile()) return 0;
    const auto refused = [](const juce::String& why) {
        sayReleaseFileRefused(why);
        return 0u;
    };
    // Checked before loading so that a huge file is never read into memory, and again on the
    // loaded bytes because the file may have grown in between.
    if (file.getSize() > kReleaseFileLimit) return refused("larger than 1048576 bytes");
    juce::MemoryBlock bytes;
    if (!file.loadFileAsData(bytes)) return 0;
    if (static_cast<juce::int64>(bytes.getSize()) > kReleaseFileLimit) return refused("larger than 1048576 bytes");
    const std::uint32_t build = driverBuildOfReleaseText(bytes.toString());
    if (build != 0) return build;
    // The build is already known to be 0; this second parse only picks the words for the log,
    // telling broken JSON from valid JSON that lacks the expected fields.
    const kova::json::DoorVerdict verdict =
        kova::json::readJson(std::string_view(static_cast<const char*>(bytes.getData()), bytes.getSize()), {});
    return refused(verdict.accepted() ? juce::String("no com.kova.driver.release schema with a driver version")
                                      : juce::String::fromUTF8(kova::json::refusalWords(verdict).c_str()));
}

SteamDriverStatus readSteamDriverRegistry(const juce::File& programFolder) {
    SteamDriverStatus status;
    status.installedBuild = readSteamBuildValue(u"InstalledDriverBuild");
    status.pendingBuild = readSteamBuildValue(u"DriverPendingBuild");
    if (const auto error = readRegistryText(p::HKEY_LOCAL_MACHINE, kSteamKey, u"LastError"))
        status.lastError = keptErrorWord(*error);
    status.expectedBuild = readDriverReleaseManifest(programFolder);
    if (const auto version = readRegistryText(p::HKEY_LOCAL_MACHINE, kSteamKey, u"InstalledEngineVersion"))
        status.installedEngineVersion = keptEngineVersion(*version);
    status.expectedEngineVersion = kova::build::applicationVersion;
    return status;
}

juce::var steamDriverStatusJson(const SteamDriverStatus& status) {
    return steamDriverStatusJson(status, driverSetupIsRunning(), lastDriverSetupOutcome());
}

juce::var steamDriverStatusJson(const SteamDriverStatus& status, bool running, const std::string& lastOutcome) {
    bool needed = false;
    // Without an expected build there is nothing to install, so even a pending build or a recorded
    // error does not ask for setup.
    if (status.expectedBuild != 0) {
        // Builds are compared by order, engine versions by equality. With 1020304 expected, an
        // installed 1020303 needs setup and 1020305 does not, while an engine version that differs
        // either way does.
        needed = status.pendingBuild != 0 || !status.lastError.empty() || status.installedBuild < status.expectedBuild ||
                 (!status.expectedEngineVersion.empty() && status.installedEngineVersion != status.expectedEngineVersion);
    }
    auto* object = new juce::DynamicObject();
    object->setProperty("needed", needed);
    object->setProperty("running", running);
    if (!lastOutcome.empty()) object->setProperty("lastOutcome", juce::String(lastOutcome));
    // Widened to 64 bits because a build can reach 4294967295, which would turn negative in a
    // 32-bit signed value.
    object->setProperty("installedBuild", static_cast<juce::int64>(status.installedBuild));
    object->setProperty("pendingBuild", static_cast<juce::int64>(status.pendingBuild));
    object->setProperty("expectedBuild", static_cast<juce::int64>(status.expectedBuild));
    object->setProperty("installedEngineVersion", juce::String(status.installedEngineVersion));
    object->setProperty("expectedEngineVersion", juce::String(status.expectedEngineVersion));
    if (!status.lastError.empty()) object->setProperty("lastError", juce::String(status.lastError));
    return juce::var(object);
}

}  // namespace kova::steam
