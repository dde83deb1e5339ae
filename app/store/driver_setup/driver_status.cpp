#include "app/store/driver_setup/driver_status.h"

#include "app/store/driver_setup/driver_setup_launcher.h"
#include "app/store/registry_text.h"
#include "kova/build_settings.h"

namespace kova::steam {

namespace p = kova::platform;

namespace {

constexpr const char16_t* kSteamKey = u"Software\\KOVA\\Steam";
constexpr juce::int64 kReleaseFileLimit = 1048576;

}  // namespace

std::uint32_t readSteamBuildValue(const char16_t* name) {
    const auto text = readRegistryText(p::HKEY_LOCAL_MACHINE, kSteamKey, name);
    return text ? parseSteamBuildText(*text) : 0;
}

std::uint32_t readDriverReleaseManifest(const juce::File& programFolder) {
    const juce::File file = programFolder.getChildFile("driver").getChildFile("kova_driver_release.json");
    if (!file.existsAsFile() || file.getSize() > kReleaseFileLimit) return 0;
    juce::MemoryBlock bytes;
    if (!file.loadFileAsData(bytes) || static_cast<juce::int64>(bytes.getSize()) > kReleaseFileLimit) return 0;
    return driverBuildOfReleaseText(bytes.toString());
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
    if (status.expectedBuild != 0) {
        needed = status.pendingBuild != 0 || !status.lastError.empty() || status.installedBuild < status.expectedBuild ||
                 (!status.expectedEngineVersion.empty() && status.installedEngineVersion != status.expectedEngineVersion);
    }
    auto* object = new juce::DynamicObject();
    object->setProperty("needed", needed);
    object->setProperty("running", running);
    if (!lastOutcome.empty()) object->setProperty("lastOutcome", juce::String(lastOutcome));
    object->setProperty("installedBuild", static_cast<juce::int64>(status.installedBuild));
    object->setProperty("pendingBuild", static_cast<juce::int64>(status.pendingBuild));
    object->setProperty("expectedBuild", static_cast<juce::int64>(status.expectedBuild));
    object->setProperty("installedEngineVersion", juce::String(status.installedEngineVersion));
    object->setProperty("expectedEngineVersion", juce::String(status.expectedEngineVersion));
    if (!status.lastError.empty()) object->setProperty("lastError", juce::String(status.lastError));
    return juce::var(object);
}

}  // namespace kova::steam
