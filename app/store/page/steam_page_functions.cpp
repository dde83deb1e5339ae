/*
 * Turns Steam runtime snapshots, the current user's registry and the executable's path into
 * answers for the page. The autostart setter and getter share steamAutostartCommand, so the text
 * one writes is the text the other recognises. The update and health answers are built from one
 * snapshot and touch nothing else. The status answer alone may start the runtime again, paced by a
 * file-level clock that has no lock and so belongs to the message thread.
 */
#include "app/store/page/steam_page_functions.h"

#include "app/bridge/autostart/run_key.h"
#include "app/store/driver_setup/driver_status.h"
#include "app/store/registry_text.h"
#include "app/store/runtime_context_json.h"
#include "app/store/steamworks_runtime.h"
#include "app/store/store_clock.h"
#include "kova/build_settings.h"

namespace kova::steam {

namespace p = kova::platform;

namespace {

// Conversion stops at the first NUL, since only the pointer is handed over and not the length.
juce::String textOf(const std::u16string& text) {
    return juce::String(juce::CharPointer_UTF16(reinterpret_cast<const juce::CharPointer_UTF16::CharType*>(text.c_str())));
}

std::u16string wideOf(const juce::String& text) {
    const auto* utf16 = reinterpret_cast<const char16_t*>(text.toUTF16().getAddress());
    return std::u16string(utf16);
}

// An argument the page left out counts as false instead of being read past the end.
bool flagAt(const juce::Array<juce::var>& args, int index) { return index < args.size() && static_cast<bool>(args[index]); }

// Steam management wins over the updater flag. The update and health answers pass false for
// standaloneWord, so they say "steam" or "unresolved" and never "standalone".
const char* managedBy(const RuntimeContext& context, bool standaloneWord) {
    if (context.steamManaged) return "steam";
    return standaloneWord && context.updaterAllowed ? "standalone" : "unresolved";
}

// The last retry of the store session's start, on the message thread only.
juce::uint32 gRetryClock = 0;

}  // namespace

// For example "C:/Steam/steam.exe" with id 480 and minimized gives "C:\Steam\steam.exe" -applaunch
// 480 --start-minimized, with the quotes kept around the path. The quotes keep a path with spaces
// in one piece on the command line.
juce::String steamAutostartCommand(const juce::String& steamExe, std::uint32_t appId, const juce::String& exePath,
                                   bool minimized) {
    juce::String command = steamExe.isEmpty() || appId == 0
                               ? "\"" + exePath + "\""
                               : "\"" + steamExe.replaceCharacter('/', '\\') + "\" -applaunch " + juce::String(appId);
    if (minimized) command += " --start-minimized";
    return command;
}

juce::String readSteamExePath() {
    const auto stored = readRegistryText(p::HKEY_CURRENT_USER, u"Software\\Valve\\Steam", u"SteamExe");
    if (!stored) return {};
    const juce::String value = textOf(*stored);
    // The copy with backslashes serves the test only. The caller gets the stored spelling, and
    // steamAutostartCommand converts the slashes when it builds a command.
    const juce::String copy = value.replaceCharacter('/', '\\');
    const bool absolute = copy.startsWithChar('\\') ||
                          (copy.length() >= 2 && juce::CharacterFunctions::isLetter(copy[0]) && copy[1] == ':');
    return absolute ? value : juce::String();
}

// Each way through calls the completion once and returns. Success is reported only after the
// registry has been read back.
void setSteamAutostart(const juce::Array<juce::var>& args, const NativeCompletion& completion) {
    if (SteamworksRuntime::instance().snapshot().kind == RuntimeKind::unresolved) {
        completeError(completion, "installation context is unresolved");
        return;
    }
    const bool enabled = flagAt(args, 0);
    const bool minimized = flagAt(args, 1);
    // Turning autostart on needs Steam's path, because the command would otherwise fall back to
    // starting the program directly. Turning it off needs no path.
    if (enabled) {
        const juce::String steamExe = readSteamExePath();
        if (steamExe.isEmpty()) {
            completeError(completion, "Steam's install location is unknown. Open Steam once, then try again.");
            return;
        }
        const std::u16string command =
            wideOf(steamAutostartCommand(steamExe, kova::build::steamAppId, textOf(bridge::moduleFilePath()), minimized));
        const bridge::RunKey key(p::KEY_QUERY_VALUE | p::KEY_SET_VALUE, true);
        const bool written = key.open() && key.write(command);
        const auto back = written ? key.read() : std::nullopt;
        // The command is never empty, so a value that cannot be read back, taken here as empty
        // text, counts as a failure.
        if (!written || back.value_or(std::u16string()) != command) {
            completeError(completion, "failed to write or verify the Windows startup command");
            return;
        }
        completeOk(completion);
        return;
    }
    const bridge::RunKey key(p::KEY_QUERY_VALUE | p::KEY_SET_VALUE);
    if (!key.open() || !key.read()) {
        // No key, or no value in it: nothing starts with Windows, as asked.
        if (key.open() || key.missing()) {
            completeOk(completion);
            return;
        }
        completeError(completion, "failed to remove the Windows startup command");
        return;
    }
    const bool removed = key.remove();
    // A value that can still be read after the removal is reported as a failure, even if the
    // removal call succeeded.
    if (!removed || key.read()) {
        completeError(completion, "failed to remove the Windows startup command");
        return;
    }
    completeOk(completion);
}

void getSteamAutostart(const juce::Array<juce::var>&, const NativeCompletion& completion) {
    const bridge::RunKey key(p::KEY_QUERY_VALUE);
    const auto value = key.read();
    if (!value) {
        completeOk(completion, false);
        return;
    }
    const juce::String stored = textOf(*value);
    const juce::String steamExe = readSteamExePath();
    const juce::String exePath = textOf(bridge::moduleFilePath());
    bool on = false;
    // Both command forms are tried with and without the minimised switch, so an entry that starts
    // the program directly also reads as on. The comparison is exact: a different path, id or
    // extra argument reads as off.
    for (const bool minimized : {false, true}) {
        on = on || stored == steamAutostartCommand(steamExe, kova::build::steamAppId, exePath, minimized) ||
             stored == steamAutostartCommand({}, 0, exePath, minimized);
    }
    completeOk(completion, on);
}

void steamUpdateStatusJson(const juce::Array<juce::var>&, const NativeCompletion& completion) {
    const RuntimeContext context = SteamworksRuntime::instance().snapshot();
    auto* status = new juce::DynamicObject();
    status->setProperty("state", "idle");
    status->setProperty("components", juce::Array<juce::var>());
    status->setProperty("managedBy", managedBy(context, false));
    completeOk(completion, juce::var(status));
}

void steamInstallHealthJson(const juce::Array<juce::var>&, const NativeCompletion& completion) {
    const RuntimeContext context = SteamworksRuntime::instance().snapshot();
    const bool unresolved = context.kind == RuntimeKind::unresolved;
    auto* health = new juce::DynamicObject();
    health->setProperty("health", unresolved ? "unknown" : "ok");
    health->setProperty("needsRepair", unresolved);
    health->setProperty("managedBy", managedBy(context, false));
    completeOk(completion, juce::var(health));
}

juce::var steamStatusJson() {
    SteamworksRuntime& runtime = SteamworksRuntime::instance();
    const juce::uint32 now = storeMillisecondCounter();
    // One context serves the availability check, "managedBy" and "runtimeContext" alike; it is
    // taken again only after a retry.
    RuntimeContext context = runtime.snapshot();
    // Unsigned subtraction survives the counter's wrap: with a last retry at 4294967000 and now at
    // 9704, the difference is 10000 and a retry is due.
    if (!context.steamAvailable && static_cast<juce::uint32>(now - gRetryClock) >= 10000) {
        // Set before the attempt, so that a failed start also waits the full interval.
        gRetryClock = now;
        runtime.initialise();
        context = runtime.snapshot();
    }
    const juce::File programFolder = juce::File::getSpecialLocation(juce::File::currentExecutableFile).getParentDirectory();
    auto* status = new juce::DynamicObject();
    status->setProperty("steam", runtime.describeSteamAccount());
    status->setProperty("driverSetup", steamDriverStatusJson(readSteamDriverRegistry(programFolder)));
    status->setProperty("managedBy", managedBy(context, true));
    status->setProperty("runtimeContext", runtimeContextToJson(context));
    return juce::var(status);
}

}  // namespace kova::steam
