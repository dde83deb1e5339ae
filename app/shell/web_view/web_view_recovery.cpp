/*
 * Sorts a failure text by its prefix and kind, and answers with what the host should do: nothing,
 * reload, or navigate to the root. onFailure picks the branch, and both recovering branches must
 * first obtain a slot from the sliding window in tryTakeReloadSlot. The outcome is a request only;
 * the caller carries it out. Flags remembered between reports keep a repeated hang from spending
 * further slots and the exhaustion message from repeating, until onApplicationPageLoaded clears
 * them.
 */
#include "app/shell/web_view/web_view_recovery.h"

#include "kova/platform/clock.h"

namespace {

constexpr const char* kPrefix = "ProcessFailed kind=";
constexpr std::size_t kMaxReloadsInWindow = 3;

void log(const juce::String& line) { juce::Logger::writeToLog(line); }

}  // namespace

ProcessFailureClass classifyProcessFailure(const juce::String& errorText) {
    if (!errorText.startsWith(kPrefix))
        return ProcessFailureClass::notProcessFailure;
    const juce::String rest = errorText.substring(static_cast<int>(std::char_traits<char>::length(kPrefix)));
    const int space = rest.indexOfChar(' ');
    // The kind ends at the first space, so "ProcessFailed kind=GPU_PROCESS_EXITED code=1" gives
    // "GPU_PROCESS_EXITED". An empty kind is handled like a failed page load.
    const juce::String kind = (space < 0 ? rest : rest.substring(0, space)).trim();
    if (kind.isEmpty())
        return ProcessFailureClass::notProcessFailure;
    if (kind == "RENDER_PROCESS_EXITED")
        return ProcessFailureClass::rendererExited;
    if (kind == "RENDER_PROCESS_UNRESPONSIVE")
        return ProcessFailureClass::rendererUnresponsive;
    for (const char* helper : {"GPU_PROCESS_EXITED", "UTILITY_PROCESS_EXITED", "SANDBOX_HELPER_PROCESS_EXITED",
                               "PPAPI_PLUGIN_PROCESS_EXITED", "PPAPI_BROKER_PROCESS_EXITED", "FRAME_RENDER_PROCESS_EXITED"})
        if (kind == helper)
            return ProcessFailureClass::helperExited;
    return ProcessFailureClass::otherProcessFailure;
}

// An empty function is replaced here because tryTakeReloadSlot calls the clock without testing it.
WebViewRecovery::WebViewRecovery(std::function<std::uint64_t()> clock) : nowMs(std::move(clock)) {
    if (!nowMs)
        nowMs = [] { return static_cast<std::uint64_t>(kova::platform::GetTickCount64()); };
}

WebViewRecovery::Outcome WebViewRecovery::onFailure(const juce::String& text, bool& uiAlive) {
    const ProcessFailureClass kind = classifyProcessFailure(text);
    if (kind == ProcessFailureClass::helperExited) {
        log("[KOVA] WebView2 helper process failed (" + text + "); the document is unaffected and recovers on its own");
        return {};
    }
    uiAlive = false;
    if (kind == ProcessFailureClass::otherProcessFailure) {
        log("[KOVA] WebView2 process failed with no reload path (" + text + "); UI marked dead until the app is restarted");
        return {};
    }
    if (kind == ProcessFailureClass::notProcessFailure) {
        log("[KOVA] page load failed (" + text + "); UI marked dead");
        // This is the one branch that can ask for the error page, and it does so only when no slot
        // is left for another navigation.
        if (!tryTakeReloadSlot()) {
            logRecoveryBudgetExhausted();
            return {true, Action::none};
        }
        return {false, Action::navigateToRoot};
    }
    if (kind == ProcessFailureClass::rendererUnresponsive) {
        // One hang may be reported many times. Only the first report may take a slot; the second
        // is logged and later ones are dropped silently. The flag is set before the slot is
        // requested, so a hang refused for lack of budget is not tried again either.
        if (hangReloadAttempted) {
            if (hangRepeatLogged)
                return {};
            hangRepeatLogged = true;
            log("[KOVA] renderer still unresponsive (" + text +
                "); one reload was already attempted for this hang, so further reports are ignored until it loads "
                "again or the process exits. UI stays marked dead.");
            return {};
        }
        hangReloadAttempted = true;
    } else {
        // An exit ends the hang, so a later hang may have a reload of its own.
        hangRepeatLogged = hangReloadAttempted = false;
    }
    log("[KOVA] renderer process failed (" + text + "); UI marked dead");
    if (!tryTakeReloadSlot()) {
        logRecoveryBudgetExhausted();
        return {};
    }
    log("[KOVA] reloading the document to recover the renderer");
    return {false, Action::reload};
}

// With attempts at 0, 10000 and 20000 ms, a fourth at 59999 is refused; at 60000 the first has
// reached the full window, is dropped, and the attempt is granted.
bool WebViewRecovery::tryTakeReloadSlot() {
    const std::uint64_t now = nowMs();
    std::vector<std::uint64_t> kept;
    for (std::uint64_t entry : reloadTimesMs)
        if (now - entry < reloadWindowMs)
            kept.push_back(entry);
    reloadTimesMs = std::move(kept);
    reloadCount = static_cast<int>(reloadTimesMs.size());
    // A refused attempt is not recorded, so asking again does not lengthen the wait.
    if (reloadTimesMs.size() >= kMaxReloadsInWindow)
        return false;
    reloadTimesMs.push_back(now);
    ++reloadCount;
    return true;
}

void WebViewRecovery::logRecoveryBudgetExhausted() {
    if (budgetExhaustedLogged)
        return;
    budgetExhaustedLogged = true;
    log("[KOVA] UI recovery budget exhausted (3 reloads in 60 s); no further reloads. The window frees a slot again "
        "once the oldest attempt ages out, but nothing re-enters this path on its own, so in practice the UI stays "
        "dead until KOVA is restarted. What is left on screen depends on which failure spent the budget: JUCE's "
        "plain-text error page after a failed navigation, the last presented frame after a renderer death. The tray "
        "icon still shows/hides the window and the mic hotkeys still fail closed.");
}

// The attempt times stay, so a page that loads and fails again soon still counts against the same
// budget.
void WebViewRecovery::onApplicationPageLoaded() {
    budgetExhaustedLogged = hangReloadAttempted = hangRepeatLogged = false;
}
