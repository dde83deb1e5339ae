/*
 * Runs a setup program in a test's world with an elevated token, and sets or deletes registry keys
 * that a test wants in place. Both setup runs share one helper for the token and limits. The
 * has-run value follows the install run only, and depends on its result; the two setters at the
 * end change the registry without running anything.
 */
#include "tests/support/store/install_script.h"

#include "kova/platform/registry/registry.h"
#include "kova/platform/text.h"

namespace kova::test {

namespace p = kova::platform;
using p::registry_host::View;

namespace {
constexpr char16_t kRuntimeKey[] = u"SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64";
constexpr char16_t kWebsiteKey[] =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{4B4F5641-5550-4441-5445-520000000001}_is1";

ChildResult elevated(const SimWorld& world, const std::string& program, const std::vector<std::string>& args) {
    ChildOptions options;
    options.env["KOVA_SIM_TOKEN"] = "elevated";
    options.separateStreams = true;
    options.timeoutMs = 60000;
    return runChild(world, program, args, options);
}
}  // namespace

InstallScriptRun runStoreInstallScript(const SimWorld& world, const std::string& setupProgram,
                                       const std::string& installDir, unsigned long build,
                                       const std::string& engineVersion) {
    InstallScriptRun run;
    run.setup = elevated(world, setupProgram, {"install", installDir, std::to_string(build)});
    // hasRunWritten stays false when the setup fails, and also when the registry write itself
    // does. Build 42 with engine "1.2" gives the value name "KovaAudioDriver42v1.2".
    if (run.setup.exited && run.setup.exitCode == 0) {
        const std::string name = "KovaAudioDriver" + std::to_string(build) + "v" + engineVersion;
        run.hasRunWritten =
            p::registry_host::setDword(View::Machine32, u"SOFTWARE\\KOVA\\Steam\\InstallScript", p::widen(name), 1);
    }
    return run;
}

ChildResult runStoreUninstallScript(const SimWorld& world, const std::string& setupProgram) {
    return elevated(world, setupProgram, {"uninstall"});
}

// Removal deletes the whole key, not just the "Installed" value, and returns what deleteKey
// reports.
bool setVcRuntimeInstalled(bool installed) {
    if (!installed) return p::registry_host::deleteKey(View::Machine64, kRuntimeKey);
    return p::registry_host::setDword(View::Machine64, kRuntimeKey, u"Installed", 1);
}

// The view picks which of two separate entries is touched, so an entry made with wow64View true
// has to be removed with true.
bool setWebsiteEditionInstalled(bool installed, bool wow64View) {
    const View view = wow64View ? View::Machine32 : View::Machine64;
    if (!installed) return p::registry_host::deleteKey(view, kWebsiteKey);
    return p::registry_host::setString(view, kWebsiteKey, u"DisplayName", u"KOVA");
}

}  // namespace kova::test
