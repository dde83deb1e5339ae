// What the web view host does when its page fails: the failure report is classified, the UI
// marked dead, and the document reloaded or navigated back to the root within a budget of 3
// per 60 s. The budget runs on a monotonic clock, so setting the wall clock back cannot
// make old attempts look young.
#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>
#include <vector>

enum class ProcessFailureClass {
    notProcessFailure = 0,
    rendererExited = 1,
    rendererUnresponsive = 2,
    helperExited = 3,
    otherProcessFailure = 4,
};

ProcessFailureClass classifyProcessFailure(const juce::String& errorText);

class WebViewRecovery {
public:
    enum class Action { none, reload, navigateToRoot };
    struct Outcome {
        bool showErrorPage = false;
        Action action = Action::none;
    };

    // `nowMs`: monotonic milliseconds; the platform's tick count when not given.
    explicit WebViewRecovery(std::function<std::uint64_t()> nowMs = {});

    // One failure report; `uiAlive` is cleared unless a helper process failed.
    Outcome onFailure(const juce::String& errorText, bool& uiAlive);
    bool tryTakeReloadSlot();
    void logRecoveryBudgetExhausted();
    // A good application page load starts recovery afresh.
    void onApplicationPageLoaded();

    int getReloadCount() const { return reloadCount; }
    bool anyFlagSet() const { return budgetExhaustedLogged || hangReloadAttempted || hangRepeatLogged; }
    void setFlagsForTests() { budgetExhaustedLogged = hangReloadAttempted = hangRepeatLogged = true; }

    static constexpr std::uint64_t reloadWindowMs = 60000;

private:
    std::function<std::uint64_t()> nowMs;
    std::vector<std::uint64_t> reloadTimesMs;
    int reloadCount = 0;
    bool budgetExhaustedLogged = false, hangReloadAttempted = false, hangRepeatLogged = false;
};
