/*
 * Publishes versions.json and then copies the application's version into the uninstall entry in
 * the registry. The file is what counts: the registry step runs only after the file has been
 * replaced, and its outcome never changes the result of writeVersionsJson.
 */
#include "updater/state/installed_versions.h"

#include "kova/platform/registry/registry.h"
#include "kova/platform/text.h"
#include "updater/state/atomic_file.h"
#include "updater/frame/build_settings.h"
#include "updater/frame/test_hooks.h"
#include "updater/trust/install_paths.h"
#include "updater/trust/install_trust.h"
#include "updater/log/updater_log.h"

namespace kova::updater {

namespace p = kova::platform;

namespace {

// Upper limit for the registry value in UTF-16 units, without the terminator; a longer version is
// not written.
constexpr std::size_t kDisplayVersionUnits = 64;

}  // namespace

std::u16string versionsJsonPath(std::u16string_view installDir) { return std::u16string(installDir) + u"\\versions.json"; }

// Even an empty object yields "{}" and a line end, so an empty string can only mean failure.
std::string versionsJsonText(const nlohmann::json& versions) {
    if (!versions.is_object()) return {};
    try {
        return versions.dump(2, ' ', false, nlohmann::json::error_handler_t::strict) + "\n";
    } catch (const nlohmann::json::exception&) {
        return {};
    }
}

bool writeVersionsJson(std::u16string_view installDir, const nlohmann::json& versions) {
    const std::u16string path = versionsJsonPath(installDir);
    const std::string text = versionsJsonText(versions);
    // The test hook is asked before the write, so a forced failure leaves the old file untouched,
    // like a text that could not be built.
    if (text.empty() || failurePoint("versions-publish") || !writeFileAtomic(path, text)) {
        logLine(u"failed to write \"%s\"", path.c_str());
        return false;
    }
    logLine(u"versions.json rewritten");
    syncUninstallDisplayVersion(installDir, versions);
    return true;
}

void syncUninstallDisplayVersion(std::u16string_view installDir, const nlohmann::json& versions) {
    if (!versions.is_object()) return;
    const auto app = versions.find("app");
    if (app == versions.end() || !app->is_string()) return;
    std::u16string version;
    if (!p::utf8ToUtf16(app->get<std::string>(), version) || version.empty() || version.size() > kDisplayVersionUnits)
        return;
    const std::u16string registered = readRegisteredInstallLocation();
    // Another copy of the program, run from a different folder, must not change the version shown
    // for the registered one.
    if (registered.empty() || !equalsIgnoringCase(registered, installDir)) {
        logLine(u"ARP DisplayVersion left alone: no registration names this install");
        return;
    }
    const std::u16string key =
        std::u16string(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + kUninstallKeyName;
    // One successful write ends the loop. A key that can't be opened, or a value that can't be
    // set, moves on to the 32-bit view.
    for (p::REGSAM view : {p::KEY_WOW64_64KEY, p::KEY_WOW64_32KEY}) {
        p::HKEY opened = nullptr;
        if (p::RegOpenKeyExW(p::HKEY_LOCAL_MACHINE, key.c_str(), 0, p::KEY_SET_VALUE | view, &opened) != 0) continue;
        // The size is in bytes and includes the terminator that REG_SZ needs: "1.2.3" gives (5 +
        // 1) * 2 = 12.
        const p::LSTATUS status =
            p::RegSetValueExW(opened, u"DisplayVersion", 0, p::REG_SZ, reinterpret_cast<const p::BYTE*>(version.c_str()),
                              static_cast<p::DWORD>((version.size() + 1) * sizeof(char16_t)));
        p::RegCloseKey(opened);
        if (status == 0) {
            logLine(u"ARP DisplayVersion synced to %s", version.c_str());
            return;
        }
        logLine(u"could not sync ARP DisplayVersion (0x%08lX)", static_cast<unsigned long>(status));
    }
}

}  // namespace kova::updater
