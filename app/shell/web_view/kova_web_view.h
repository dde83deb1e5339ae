// The main window's content: the browser showing the page of the `ui` folder, kept on the
// application's own origin, and the owner of the engine client and the meter stream. The
// page reaches the system only through native functions.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <optional>
#include <tuple>

#include "app/bridge/engine_client/engine_client.h"
#include "app/bridge/engine_client/meter_stream.h"
#include "app/services/telemetry/telemetry.h"
#include "app/shell/web_view/engine_polling.h"
#include "app/shell/hotkeys/hotkey_manager.h"
#include "app/shell/web_view/web_view_recovery.h"
#include "app/shell/web_view/liveness_probe.h"
#include "kova/web/web_browser_component.h"

class KovaWebView : public juce::WebBrowserComponent, private juce::Timer {
public:
    // Liveness-probe state shared with the page's probe answers.
    using StarvationProbeBox = kova::shell::StarvationProbeBox;

    // `firstPaint` runs each time the page reports its first paint (none: nothing is told).
    explicit KovaWebView(juce::DocumentWindow* mainWindow, std::function<void()> firstPaint = {});
    ~KovaWebView() override;

    void resized() override {}
    bool pageAboutToLoad(const juce::String& url) override;
    void pageFinishedLoading(const juce::String& url) override;
    bool pageLoadHadNetworkError(const juce::String& errorInfo) override;

    bool handOffStagedDriverAtQuit();
    void notifyEditorHostVisible(bool visible);
    void onGlobalHotkey(const juce::String& id, bool down);
    void nativeMicKill();
    bool tryTakeReloadSlot();
    void logRecoveryBudgetExhausted();
    void emitMeterFrame(const juce::var& data) { polling->emitMeterFrame(data); }
    void onReconcileRequired(juce::uint64 token, const juce::String& command, int cable, bool heavy);
    // The update client's status listener.
    void onUpdateStatus(const juce::String& statusJson);

    // The main window's show/hide, used by the native hotkey fallback while no page is alive.
    std::function<void()> toggleMainWindowVisibility;
    HotkeyManager& getHotkeyManager() { return *hotkeyManager; }
    Telemetry& getTelemetry() { return *telemetry; }

    // Test programs watch the services start and stop through this; each step names itself.
    static inline std::function<void(const char* step)> serviceStepsForTests;

    static std::optional<Resource> resourceProvider(const juce::String& path);
    static juce::String mimeTypeForExtension(const juce::String& extension);
    static juce::String appOrigin();
    static bool isAllowedPageUrl(const juce::String& url);

    // Read by tests and, later, by the recovery and polling code.
    bool isUiAlive() const { return uiAlive; }
    bool isPageLoaded() const { return pageLoaded; }
    bool anyRecoveryFlagSet() const { return recovery.anyFlagSet(); }
    void setRecoveryFlagsForTests() { recovery.setFlagsForTests(); }

private:
    using CreatedServices = std::tuple<std::unique_ptr<EngineClient>, std::unique_ptr<HotkeyManager>,
                                       std::unique_ptr<Telemetry>, std::shared_ptr<StarvationProbeBox>>;
    KovaWebView(CreatedServices services, juce::DocumentWindow* mainWindow, std::function<void()> firstPaint);
    KovaWebView(std::unique_ptr<EngineClient> engineClient, std::unique_ptr<HotkeyManager> hotkeyManager,
                std::unique_ptr<Telemetry> telemetry, std::shared_ptr<StarvationProbeBox> probeBox,
                juce::DocumentWindow* mainWindow, std::function<void()> firstPaint);
    static Options buildOptions(EngineClient& engineClient, HotkeyManager& hotkeys, Telemetry& telemetry,
                                std::shared_ptr<StarvationProbeBox> probeBox, juce::DocumentWindow* mainWindow,
                                std::function<void()> firstPaint);
    void timerCallback() override;
    // Hidden to the tray, the timer sleeps over the ticks that would only count; the window
    // showing brings the 33 ms ticks back at once.
    bool windowHidden() const;
    void resumeTicks();
    // A poll's reply came while the timer slept: the sleep ends where the next work now is.
    void wakeForReply();
    EnginePolling::Hooks pollingHooks();
    void emitScript(const juce::String& script);
    // One step of the liveness probe; the first thing every timer tick does.
    void probePageLiveness();
    bool probeEligible();

    std::unique_ptr<EngineClient> engineClient;
    std::unique_ptr<HotkeyManager> hotkeyManager;
    std::unique_ptr<Telemetry> telemetry;
    std::unique_ptr<MeterStream> meterStream;
    std::unique_ptr<EnginePolling> polling;
    WebViewRecovery recovery;
    std::shared_ptr<StarvationProbeBox> probeBox;
    bool pageLoaded = false;
    juce::DocumentWindow* mainWindow = nullptr;
    bool uiAlive = false;
    static constexpr int kTickMs = 33;
    static constexpr int kShownTicksAhead = 15;
    // Ticks the sleeping timer let pass, counted at the next tick; when the last tick ran.
    int ticksAsleep = 0;
    double lastTickMs = 0;
    class ShowWatcher;
    std::unique_ptr<ShowWatcher> showWatcher;

    JUCE_DECLARE_WEAK_REFERENCEABLE(KovaWebView)
};
