/*
 * Supplies the functions the page calls by name for autostart, version, language, runtime and
 * hotkey matters. `makeApplicationNative` turns a name into a function that checks its arguments,
 * does the work and answers through the completion it is given. Autostart lives in a registry
 * value, reached through `RunKey`, and changes to it are read back before they are reported as
 * done. A marker file makes the autostart default a one-time step.
 */
#include "app/bridge/natives/application_natives.h"

#include <juce_events/juce_events.h>

#include "app/bridge/autostart/run_key.h"
#include "app/bridge/native_support/cache_files.h"
#include "app/services/install_folders.h"
#include "app/bridge/natives/native_answers.h"
#include "app/services/telemetry/telemetry.h"
#include "app/store/registry_text.h"
#include "app/store/runtime_context_json.h"
#include "app/store/steam_bridge_module.h"
#include "app/store/steamworks_runtime.h"
#include "kova/platform/shell/locale.h"
#include "kova/platform/processes/process_info.h"
#include "kova/platform/registry/registry.h"

namespace kova::bridge {

namespace p = kova::platform;

namespace {

std::u16string executableOr(const std::u16string& named) { return named.empty() ? moduleFilePath() : named; }

// A missing argument counts as false, so `setAutostart` without arguments turns autostart off.
bool argumentFlag(const juce::Array<juce::var>& args, int index) {
    return index < args.size() && static_cast<bool>(args[index]);
}

juce::var autostartAnswer(const AutostartState& state) {
    auto* answer = new juce::DynamicObject();
    answer->setProperty("ok", true);
    answer->setProperty("data", state.enabled);
    answer->setProperty("minimized", state.minimized);
    return juce::var(answer);
}

// Anything but an array gives no bindings, and elements that are not objects are skipped.
// Duplicate ids are kept in order.
std::vector<HotkeyBinding> bindingsOf(const juce::var& list) {
    std::vector<HotkeyBinding> bindings;
    if (!list.isArray()) return bindings;
    for (const juce::var& element : *list.getArray()) {
        auto* object = element.getDynamicObject();
        if (object == nullptr) continue;
        HotkeyBinding binding;
        binding.id = object->getProperty("id").toString();
        binding.combo = object->getProperty("combo").toString();
        binding.pushToTalk = static_cast<bool>(object->getProperty("pushToTalk"));
        // A binding without this property is on, whereas a missing `pushToTalk` means false.
        binding.enabled = object->hasProperty("enabled") ? static_cast<bool>(object->getProperty("enabled")) : true;
        if (binding.id.isNotEmpty()) bindings.push_back(binding);
    }
    return bindings;
}

// The answer is computed at each call, not when the function is made. `refusal` is kept as a
// pointer, so it must outlive the function; the callers pass literals.
kova::ui::NativeFunction withoutArguments(const char* refusal, std::function<juce::var()> answer) {
    return [refusal, answer = std::move(answer)](const juce::Array<juce::var>& args, NativeCompletion completion) {
        if (!args.isEmpty()) completeError(completion, refusal);
        else completeOk(completion, answer());
    };
}

}  // namespace

// Without a value the result is a default `AutostartState`. An empty path stands for the running
// program.
AutostartState readAutostartValue(const std::u16string& executablePath) {
    const RunKey key(p::KEY_QUERY_VALUE);
    const auto text = key.read();
    if (!text) return {};
    return autostartStateOfText(*text, executableOr(executablePath));
}

// True means the registry was seen in the wanted state, not merely that a call succeeded.
bool setAutostartValue(bool enable, bool minimized, const std::u16string& executablePath) {
    const RunKey key(p::KEY_QUERY_VALUE | p::KEY_SET_VALUE);
    // Without the key there is no value either: nothing starts with Windows, as asked.
    if (!enable && key.missing()) return true;
    if (!key.open()) return false;
    if (!enable) {
        // No value to remove is already the wanted state.
        if (!key.read()) return true;
        // Read again after removal, so a value that is still there is reported as failure.
        return key.remove() && !key.read();
    }
    const std::u16string executable = executableOr(executablePath);
    if (executable.empty()) return false;
    const std::u16string text = autostartCommandText(executable, minimized);
    if (!key.write(text)) return false;
    const auto back = key.read();
    // The text must come back exactly as written.
    return back && *back == text;
}

// Turns autostart on once for a user, minimised. The marker file records that this was done, so a
// later choice to turn it off is not undone at the next call.
void applyAutostartDefault(const std::u16string& executablePath) {
    const std::u16string localAppData = localAppDataFolder();
    if (localAppData.empty()) return;
    const std::u16string folder = localAppData + u"\\KOVA";
    const std::u16string marker = folder + u"\\autostart-default-applied";
    if (stampOf(marker)) return;
    if (!ensureFolder(folder)) return;
    // Written before the registry is touched: if the marker cannot be stored, nothing changes, as
    // the default would otherwise be applied again and again. The price is that a failure below is
    // logged and not retried.
    if (!replaceFile(marker, "1")) return;
    // An existing value is left alone, whatever command it holds.
    if (RunKey(p::KEY_QUERY_VALUE).read()) return;
    if (!setAutostartValue(true, true, executablePath)) juce::Logger::writeToLog("Could not turn on run-at-startup.");
}

juce::String getSystemLanguage() {
    p::WCHAR name[p::LOCALE_NAME_MAX_LENGTH] = {};
    // The returned length includes the terminating NUL, so 1 would be an empty name and 0 is
    // failure. The fallbacks are JUCE's user language, then "en".
    if (p::GetUserDefaultLocaleName(name, p::LOCALE_NAME_MAX_LENGTH) > 1)
        return juce::String(juce::CharPointer_UTF16(reinterpret_cast<const juce::CharPointer_UTF16::CharType*>(name)));
    const juce::String language = juce::SystemStats::getUserLanguage();
    return language.isNotEmpty() ? language : "en";
}

juce::String applicationVersion() {
    auto* application = juce::JUCEApplicationBase::getInstance();
    // There is no instance when the code runs outside a JUCE application.
    return application != nullptr ? application->getApplicationVersion() : juce::String("0.0.0");
}

juce::var appInfoJson() {
    // One snapshot feeds the fields on build, distribution and manager, so these agree with each
    // other.
    const kova::steam::RuntimeContext context = kova::steam::SteamworksRuntime::instance().snapshot();
    auto* info = new juce::DynamicObject();
    info->setProperty("version", applicationVersion());
    info->setProperty("steamBuild", context.steamManaged);
    info->setProperty("distribution", kova::steam::runtimeKindName(context.kind));
    // Steam takes precedence; the updater flag counts only when Steam does not manage the copy.
    info->setProperty("managedBy", context.steamManaged    ? "steam"
                                   : context.updaterAllowed ? "standalone"
                                                            : "unresolved");
    info->setProperty("runtimeContext", kova::steam::getRuntimeContextJson());
    return juce::var(info);
}

// An unknown name gives an empty function, which the caller must test before calling. The hotkey
// functions hold `hotkeys` by reference, so it must outlive them.
kova::ui::NativeFunction makeApplicationNative(const juce::String& name, HotkeyControls& hotkeys) {
    if (name == "setAutostart") {
        return [](const juce::Array<juce::var>& args, NativeCompletion completion) {
            const bool enable = argumentFlag(args, 0);
            if (setAutostartValue(enable, argumentFlag(args, 1))) completeOk(completion);
            else completeError(completion, enable ? "failed to write or verify the Windows startup command"
                                                  : "failed to remove the Windows startup command");
        };
    }
    if (name == "getAutostart") {
        return [](const juce::Array<juce::var>&, NativeCompletion completion) {
            // This answer is already complete, with "minimized" beside "data", so it goes straight
            // to the completion.
            completion(autostartAnswer(readAutostartValue()));
        };
    }
    if (name == "getAppVersion") {
        return [](const juce::Array<juce::var>&, NativeCompletion completion) { completeOk(completion, applicationVersion()); };
    }
    if (name == "getAppInfo") {
        return [](const juce::Array<juce::var>&, NativeCompletion completion) { completeOk(completion, appInfoJson()); };
    }
    if (name == "getOsBuild") return withoutArguments("getOsBuild takes no arguments", [] { return juce::var(getOsBuild()); });
    if (name == "getRuntimeContext")
        return withoutArguments("getRuntimeContext takes no arguments", [] { return kova::steam::getRuntimeContextJson(); });
    if (name == "getSystemLanguage") {
        return [](const juce::Array<juce::var>&, NativeCompletion completion) { completeOk(completion, getSystemLanguage()); };
    }
    if (name == "setGlobalHotkeys") {
        return [&hotkeys](const juce::Array<juce::var>& args, NativeCompletion completion) {
            // A missing or void second argument passes -1, the value also used below for no cable.
            hotkeys.setMicCable(args.size() >= 2 && !args[1].isVoid() ? static_cast<int>(args[1]) : -1);
            hotkeys.setHotkeys(bindingsOf(args.isEmpty() ? juce::var() : args[0]));
            // Built after `setHotkeys`, so it can report the bindings that call failed to set.
            completeOk(completion, hotkeyStatusJson(hotkeys));
        };
    }
    if (name == "getGlobalHotkeyStatus") {
        return [&hotkeys](const juce::Array<juce::var>&, NativeCompletion completion) {
            completeOk(completion, hotkeyStatusJson(hotkeys));
        };
    }
    // Reading hands the latch over: the cable is fetched first, then the latch is cleared, so a
    // second call answers false and -1 unless it was set again.
    if (name == "getNativeMicKill") {
        return [&hotkeys](const juce::Array<juce::var>&, NativeCompletion completion) {
            int cable = -1;
            if (hotkeys.isMicKillLatched()) {
                cable = hotkeys.getMicKillCable();
                hotkeys.setMicKill(false, -1);
            }
            auto* data = new juce::DynamicObject();
            data->setProperty("latched", cable >= 0);
            data->setProperty("cable", cable);
            completeOk(completion, juce::var(data));
        };
    }
    return {};
}

}  // namespace kova::bridge

// "failed" is always present, as an empty array when nothing failed.
juce::var hotkeyStatusJson(const HotkeyControls& hotkeys) {
    juce::Array<juce::var> failed;
    for (const auto& id : hotkeys.getLastFailed()) failed.add(id);
    auto* status = new juce::DynamicObject();
    status->setProperty("failed", failed);
    return juce::var(status);
}
