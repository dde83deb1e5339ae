// The main window's content: the browser showing the page of the `ui` folder, kept on the
// application's own origin, and the owner of the engine client and the meter stream. The
// page reaches the system only through native functions.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <optional>

#include "app/bridge/engine_client.h"
#include "app/bridge/meter_stream.h"
#include "app/shell/liveness_probe.h"
#include "kova/web/web_browser_component.h"

class KovaWebView : public juce::WebBrowserComponent, private juce::Timer {
public:
    // Liveness-probe state shared with the page's probe answers.
    using StarvationProbeBox = kova::shell::StarvationProbeBox;

    explicit KovaWebView(juce::DocumentWindow* mainWindow);
    ~KovaWebView() override;

    void resized() override {}
    bool pageAboutToLoad(const juce::String& url) override;
    void pageFinishedLoading(const juce::String& url) override;
    bool pageLoadHadNetworkError(const juce::String& errorInfo) override;

    bool handOffStagedDriverAtQuit();
    void notifyEditorHostVisible(bool visible);

    static std::optional<Resource> resourceProvider(const juce::String& path);
    static juce::String mimeTypeForExtension(const juce::String& extension);
    static juce::String appOrigin();
    static bool isAllowedPageUrl(const juce::String& url);

    // Read by tests and, later, by the recovery and polling code.
    bool isUiAlive() const { return uiAlive; }
    bool isPageLoaded() const { return pageLoaded; }
    bool anyRecoveryFlagSet() const { return budgetExhaustedLogged || hangReloadAttempted || hangRepeatLogged; }
    void setRecoveryFlagsForTests() { budgetExhaustedLogged = hangReloadAttempted = hangRepeatLogged = true; }

private:
    KovaWebView(std::unique_ptr<EngineClient> engineClient, std::shared_ptr<StarvationProbeBox> probeBox,
                juce::DocumentWindow* mainWindow);
    static Options buildOptions(EngineClient& engineClient, std::shared_ptr<StarvationProbeBox> probeBox,
                                juce::DocumentWindow* mainWindow);
    void timerCallback() override;
    bool takeReloadSlot();
    // One step of the liveness probe; the first thing every timer tick does.
    void probePageLiveness();
    bool probeEligible();

    std::unique_ptr<EngineClient> engineClient;
    std::unique_ptr<MeterStream> meterStream;
    std::shared_ptr<StarvationProbeBox> probeBox;
    bool pageLoaded = false;
    juce::DocumentWindow* mainWindow = nullptr;
    bool uiAlive = false;
    bool budgetExhaustedLogged = false, hangReloadAttempted = false, hangRepeatLogged = false;

    JUCE_DECLARE_WEAK_REFERENCEABLE(KovaWebView)
};
