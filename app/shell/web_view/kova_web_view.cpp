/*
 * Hosts the application's page in a WebView2 browser and runs the services behind it. The
 * constructors make the services first, build the browser options around them, then start them one
 * by one and navigate to the root. From then on one timer drives the work: each tick steps the
 * liveness probe, lets the polling act, and works out how long the timer can sleep. Replies and
 * visibility changes can cut that sleep short, so the slept ticks are kept in ticksAsleep and
 * counted later. Service callbacks reach the view through weak references, and the destructor
 * stops the services before releasing them.
 */
#include "app/shell/web_view/kova_web_view.h"

#include "app/bridge/bridge.h"
#include "app/services/drive_file.h"
#include "app/services/update_work/update_work.h"
#include "app/shell/web_view/clipboard_natives.h"
#include "app/store/steamworks_runtime.h"
#include "app/shell/hotkeys/native_hotkeys.h"
#include "app/shell/web_view/page_events.h"
#include "app/shell/web_view/page_scripts.h"
#include "app/shell/web_view/page_origin.h"
#include "app/shell/web_view/web_view_resources.h"
#include "kova/json/json_format.h"
#include "kova/platform/com.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/shell/shell.h"
#include "kova/platform/windows/window_frame.h"
#include "kova/platform/world.h"

namespace {

using kova::shell::firstPaintHookScript;
using kova::shell::originGuardScript;
using kova::shell::pageDefaultsScript;

// An empty string means the folder could not be found; userDataFolder then returns an empty File.
std::u16string roamingAppData() {
    using namespace kova::platform;
    LPWSTR path = nullptr;
    if (SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &path) != 0 || path == nullptr)
        return {};
    std::u16string out(path);
    // The shell allocated this buffer and leaves freeing it to the caller, so the text has to be
    // copied out first.
    CoTaskMemFree(path);
    return out;
}

// %APPDATA%\KOVA\WebView2, created when missing; a failure to create it is ignored.
juce::File userDataFolder() {
    const std::u16string appData = roamingAppData();
    if (appData.empty())
        return {};
    const std::u16string kova = appData + u"\\KOVA";
    const std::u16string folder = kova + u"\\WebView2";
    // The parent comes first because CreateDirectoryW makes only the last part of a path. When a
    // folder is already there the call fails, which is the usual case after the first run and does
    // no harm.
    kova::platform::CreateDirectoryW(kova.c_str(), nullptr);
    kova::platform::CreateDirectoryW(folder.c_str(), nullptr);
    return driveFile(folder);
}

// Holds the options that need no service; buildOptions adds the native functions that do.
juce::WebBrowserComponent::Options buildBaseOptions() {
    using Options = juce::WebBrowserComponent::Options;
    const auto origin = KovaWebView::appOrigin();
    auto options = Options{}
                       .withBackend(Options::Backend::webview2)
                       .withWinWebView2Options(Options::WinWebView2{}
                                                   .withUserDataFolder(userDataFolder())
                                                   .withBackgroundColour(juce::Colour(0xff000000))
                                                   .withStatusBarDisabled()
                                                   .withBuiltInErrorPageDisabled())
                       .withKeepPageLoadedWhenBrowserIsHidden()
                       .withResourceProvider([](const juce::String& path) { return KovaWebView::resourceProvider(path); });
    // The scripts are added in the order listed, the origin guard first. The origin is quoted as
    // JSON so that it lands in the guard as a string literal, and an empty script is not
    // registered.
    for (const juce::String& script : juce::StringArray{originGuardScript(kova::json::quoted(origin)), pageDefaultsScript(), firstPaintHookScript()})
        if (script.isNotEmpty())
            options = options.withUserScript(script);
    return std::move(options)
        .withNativeFunction("readClipboardText", &kova::shell::readClipboardText)
        .withNativeFunction("writeClipboardText", &kova::shell::writeClipboardText);
}

}  // namespace

namespace {

// Does nothing unless a test has set the hook.
void step(const char* name) {
    if (KovaWebView::serviceStepsForTests)
        KovaWebView::serviceStepsForTests(name);
}

// The step is reported after construction, so a constructor that throws leaves no step behind.
template <typename T>
std::unique_ptr<T> created(const char* name) {
    auto made = std::make_unique<T>();
    step(name);
    return made;
}

}  // namespace

// The browser base takes its options at construction, and those options need the services, yet
// members are initialised only after the base. So this constructor makes the services in a lambda,
// the next one unpacks the tuple, and the last one hands them to buildOptions before they become
// members.
KovaWebView::KovaWebView(juce::DocumentWindow* window, std::function<void()> firstPaint)
    : KovaWebView(
          [] {
              // Made in this order before the browser exists; none is started yet.
              auto probe = std::make_shared<StarvationProbeBox>();
              auto madeTelemetry = created<Telemetry>("telemetry created");
              auto hotkeys = created<HotkeyManager>("hotkeys created");
              auto client = created<EngineClient>("engine client created");
              return std::make_tuple(std::move(client), std::move(hotkeys), std::move(madeTelemetry), std::move(probe));
          }(),
          window, std::move(firstPaint)) {}

KovaWebView::KovaWebView(CreatedServices services, juce::DocumentWindow* window, std::function<void()> firstPaint)
    : KovaWebView(std::move(std::get<0>(services)), std::move(std::get<1>(services)), std::move(std::get<2>(services)),
                  std::move(std::get<3>(services)), window, std::move(firstPaint)) {}

// The base is initialised before the members, so the pointers are still full when buildOptions
// dereferences them. Moving a unique_ptr afterwards does not move the object it owns, so
// references taken there still point at the same services.
KovaWebView::KovaWebView(std::unique_ptr<EngineClient> client, std::unique_ptr<HotkeyManager> hotkeys,
                         std::unique_ptr<Telemetry> service, std::shared_ptr<StarvationProbeBox> probe,
                         juce::DocumentWindow* window, std::function<void()> firstPaint)
    : juce::WebBrowserComponent(buildOptions(*client, *hotkeys, *service, probe, window, std::move(firstPaint))),
      engineClient(std::move(client)),
      hotkeyManager(std::move(hotkeys)),
      telemetry(std::move(service)),
      probeBox(std::move(probe)),
      mainWindow(window) {
    // The callbacks below hold this weak reference instead of the view, so one that runs after the
    // view is gone finds null and does nothing.
    juce::WeakReference<KovaWebView> self(this);
    // Installed before start, so that no reconcile request can come while there is nobody to take
    // it.
    engineClient->setReconcileHandler([self](juce::uint64 token, const juce::String& command, int cable, bool heavy) {
        if (auto* view = self.get())
            view->onReconcileRequired(token, command, cable, heavy);
    });
    step("reconcile handler installed");
    engineClient->start();
    step("engine client started");
    meterStream = std::make_unique<MeterStream>();
    // Made before the meter stream starts, because the frame callback uses polling without a null
    // test.
    polling = std::make_unique<EnginePolling>(pollingHooks());
    meterStream->start([self](const juce::String& frame) {
        if (auto* view = self.get())
            view->polling->onMeterFrame(frame);
    });
    step("meter stream started");
    telemetry->getUpdateClient().setWork(updateClientWork(*telemetry));
    telemetry->getUpdateClient().onStatus = [self](const juce::String& statusJson) {
        if (auto* view = self.get())
            view->onUpdateStatus(statusJson);
    };
    step("update listener installed");
    telemetry->startSession();
    step("telemetry started");
    hotkeyManager->onHotkey = [self](const juce::String& id, bool down) {
        if (auto* view = self.get())
            view->onGlobalHotkey(id, down);
    };
    step("hotkey callback installed");
    // Navigation waits until the services are started and their callbacks set, as the page can
    // call native functions once it loads.
    goToURL(getResourceProviderRoot());
    step("navigated to the root");
    showWatcher = std::make_unique<ShowWatcher>(*this);
    // Set before the timer starts, so that a visibility change ahead of the first tick measures
    // from here and not from zero.
    lastTickMs = juce::Time::getMillisecondCounterHiRes();
    startTimer(kTickMs);
    step("timer started");
}

KovaWebView::~KovaWebView() {
    // Goes first: a tick uses the polling, the meter stream and the engine client, all released
    // below.
    stopTimer();
    // Has to follow the timer's stop at once. A visibility change would call resumeTicks, which
    // finds an interval other than 33 ms and would start the timer again.
    showWatcher.reset();
    step("timer stopped");
    // Stopped while polling still exists, since a frame is passed straight to it.
    meterStream->stop();
    step("meter stream stopped");
    telemetry->endSession();
    step("telemetry stopped");
    engineClient->stop();
    step("engine client stopped");
    // Released here, in this order, rather than left to the members' order; the browser base
    // outlives them, but no page call can run on this thread before it is gone too.
    polling.reset();
    meterStream.reset();
    step("meter stream destroyed");
    telemetry.reset();
    step("telemetry destroyed");
    hotkeyManager.reset();
    step("hotkeys destroyed");
    engineClient.reset();
    step("engine client destroyed");
    // The engine process is left running.
}

// Static because it runs before the view exists: it can use only what is passed in, never a
// member.
juce::WebBrowserComponent::Options KovaWebView::buildOptions(EngineClient& client, HotkeyManager& hotkeys,
                                                             Telemetry& service,
                                                             std::shared_ptr<StarvationProbeBox> probe,
                                                             juce::DocumentWindow* window,
                                                             std::function<void()> firstPaint) {
    const Bridge bridge{client, hotkeys, service, window};
    // The uiPong function holds its own share of the probe box. The browser base outlives the
    // view's members, so the box must not depend on the probeBox member alone.
    auto options = bridge.apply(buildBaseOptions())
                       .withNativeFunction("uiFirstPaint",
                                           [firstPaint = std::move(firstPaint)](const juce::Array<juce::var>&,
                                                                                std::function<void(juce::var)> completion) {
                                               if (firstPaint)
                                                   firstPaint();
                                               // Completed with an empty value even when there is
                                               // no firstPaint, so that the page's call is settled.
                                               completion(juce::var());
                                           })
                       .withNativeFunction("uiPong", [probe](const juce::Array<juce::var>& args,
                                                             std::function<void(juce::var)> completion) {
                           // The arguments are wrapped back into a var because the handler checks
                           // for itself that it was given an array.
                           kova::shell::handleUiPong(probe.get(), juce::var(args), kova::shell::probeNowMs());
                           completion(juce::var());
                       });
    step("options built");
    return options;
}

std::optional<juce::WebBrowserComponent::Resource> KovaWebView::resourceProvider(const juce::String& path) {
    // The folder is found again for every request, beside the running program.
    auto served = kova::shell::serveResource(kova::shell::uiFolderBesideProgram(), path);
    if (!served)
        return std::nullopt;
    return Resource{std::move(served->data), served->mimeType};
}

juce::String KovaWebView::mimeTypeForExtension(const juce::String& extension) {
    return kova::shell::mimeTypeForExtension(extension);
}

juce::String KovaWebView::appOrigin() {
    return kova::shell::appOriginFromRoot(getResourceProviderRoot());
}

bool KovaWebView::isAllowedPageUrl(const juce::String& url) {
    return kova::shell::isAllowedPageUrl(url, appOrigin());
}

// Returning false cancels the navigation. Clearing pageLoaded keeps probeEligible false until an
// allowed page has finished loading.
bool KovaWebView::pageAboutToLoad(const juce::String& url) {
    pageLoaded = false;
    // A navigation disarms the probe; the line cap and the hidden report last.
    kova::shell::probeStep(*probeBox, 0, false);
    if (isAllowedPageUrl(url))
        return true;
    juce::Logger::writeToLog("[KOVA] rejected pre-navigation outside app origin");
    return false;
}

// Has three outcomes: an allowed page that is not inert marks the UI alive and restarts the
// polling's view of the page, an inert page is only logged, and any other page marks the UI dead
// and may lead back to the root.
void KovaWebView::pageFinishedLoading(const juce::String& url) {
    const bool inert = kova::shell::isInertPageUrl(url);
    if (isAllowedPageUrl(url) && !inert) {
        pageLoaded = true;
        if (const juce::String scripts = pageDefaultsScript(); scripts.isNotEmpty())
            evaluateJavascript(scripts);
        uiAlive = true;
        recovery.onApplicationPageLoaded();
        if (polling)
            polling->onPageLoaded();
        // The new document's state and lists, and a probe it may be due, go out at the next tick.
        resumeTicks();
        return;
    }
    if (inert) {
        juce::Logger::writeToLog("[KOVA] inert page loaded (" + url + "); UI stays marked dead");
        return;
    }
    juce::Logger::writeToLog("[KOVA] blocked navigation outside app origin");
    // From here global hotkeys are routed as for a dead page, until an application page loads
    // again.
    uiAlive = false;
    // The slot limits how often this happens, so a page that keeps landing outside the origin
    // cannot cause an endless loop of navigations.
    if (tryTakeReloadSlot())
        goToURL(getResourceProviderRoot());
}

// The recovery object decides both things separately: what to do next, and through the return
// value whether the error page is shown.
bool KovaWebView::pageLoadHadNetworkError(const juce::String& errorInfo) {
    const WebViewRecovery::Outcome outcome = recovery.onFailure(errorInfo, uiAlive);
    if (outcome.action == WebViewRecovery::Action::none)
        return outcome.showErrorPage;
    // Never inside the backend's callback: posted, and dropped once the view is gone.
    juce::WeakReference<KovaWebView> self(this);
    // Only this flag goes into the posted call. Reload refreshes the current page; an action that
    // is neither none nor reload goes back to the root.
    const bool reload = outcome.action == WebViewRecovery::Action::reload;
    juce::MessageManager::callAsync([self, reload] {
        if (auto* view = self.get()) {
            if (reload)
                view->refresh();
            else
                view->goToURL(getResourceProviderRoot());
        }
    });
    return outcome.showErrorPage;
}

bool KovaWebView::tryTakeReloadSlot() { return recovery.tryTakeReloadSlot(); }

void KovaWebView::logRecoveryBudgetExhausted() { recovery.logRecoveryBudgetExhausted(); }

bool KovaWebView::handOffStagedDriverAtQuit() {
    // The store edition updates itself through the store: nothing is handed over there.
    if (!kova::steam::SteamworksRuntime::instance().snapshot().updaterAllowed || telemetry == nullptr)
        return false;
    return telemetry->getUpdateClient().handOffStagedDriverAtQuit();
}

void KovaWebView::notifyEditorHostVisible(bool visible) {
    // The empty callback drops the reply: a failed request is not noticed or repeated here.
    engineClient->send(kova::shell::editorHostVisibleRequest(visible), [](bool, const juce::String&) {});
}

void KovaWebView::emitScript(const juce::String& script) { evaluateJavascript(script); }

// The targets are put together anew for each key event, so a toggleMainWindowVisibility set after
// construction is picked up. uiAlive tells the router whether a page is there to take the event.
void KovaWebView::onGlobalHotkey(const juce::String& id, bool down) {
    kova::shell::NativeHotkeyTargets targets;
    targets.emit = [this](const juce::String& script) { emitScript(script); };
    targets.toggleWindow = toggleMainWindowVisibility;
    targets.send = [this](const juce::String& request) { engineClient->send(request, [](bool, const juce::String&) {}); };
    targets.hotkeys = hotkeyManager.get();
    kova::shell::routeGlobalHotkey(uiAlive, id, down, targets);
}

// Fills in only the engine and hotkey targets; emit and toggleWindow stay unset, since this path
// does not go through the page.
void KovaWebView::nativeMicKill() {
    kova::shell::NativeHotkeyTargets targets;
    targets.send = [this](const juce::String& request) { engineClient->send(request, [](bool, const juce::String&) {}); };
    targets.hotkeys = hotkeyManager.get();
    kova::shell::nativeMicKill(targets);
}

void KovaWebView::onReconcileRequired(juce::uint64 token, const juce::String& command, int cable, bool heavy) {
    emitScript(kova::shell::reconcileScript(token, command, cable, heavy));
}

void KovaWebView::onUpdateStatus(const juce::String& statusJson) {
    // A status for which no script is made is dropped without a message to the page.
    if (const auto script = kova::shell::updateStatusScript(statusJson))
        emitScript(*script);
}

// The window hidden or shown again, wherever in the component's parents that happened.
class KovaWebView::ShowWatcher : public juce::ComponentMovementWatcher {
public:
    explicit ShowWatcher(KovaWebView& o) : juce::ComponentMovementWatcher(&o), owner(o) {}
    void componentMovedOrResized(bool, bool) override {}
    void componentPeerChanged() override {}
    // Runs on hiding as well as showing. Either way the 33 ms pace returns, and the next tick
    // chooses a new sleep from the window's state at that time.
    void componentVisibilityChanged() override { owner.resumeTicks(); }

private:
    KovaWebView& owner;
};

// Reads the top component's own visible flag, so a minimised window does not count as hidden here.
// A view without a parent is its own top component.
bool KovaWebView::windowHidden() const {
    const auto* top = getTopLevelComponent();
    return top != nullptr && !top->isVisible();
}

void KovaWebView::resumeTicks() {
    // At the 33 ms pace no sleep is in progress, and starting the timer again would only push the
    // next tick back.
    if (getTimerInterval() == kTickMs)
        return;
    // The ticks that passed while it slept count at the next one, which comes at the usual pace.
    const double sinceMs = juce::Time::getMillisecondCounterHiRes() - lastTickMs;
    // With 14 ticks planned asleep and 200 ms gone, 200 / 33 gives 6: the next tick counts 6
    // skipped ones and then itself. The upper limit keeps a late wake-up from counting more ticks
    // than the polling allowed to be skipped.
    ticksAsleep = juce::jlimit(0, ticksAsleep, static_cast<int>(sinceMs / kTickMs));
    startTimer(kTickMs);
}

void KovaWebView::wakeForReply() {
    if (getTimerInterval() == kTickMs)
        return;
    // The poll answered can be due again: the sleep ends at the first tick with work as it
    // now stands, counted from the last tick, and no sooner.
    const double sinceMs = juce::Time::getMillisecondCounterHiRes() - lastTickMs;
    const int passed = static_cast<int>(sinceMs / kTickMs);
    // Asked as quiet because the timer is already asleep, which timerCallback allows only when
    // nothing needs the ticks between.
    int ahead = polling->idleTicksAhead(true);
    if (!windowHidden())
        ahead = std::min(ahead, kShownTicksAhead);
    // Disconnected, the ticks slept while a reconnect probe was out do not count down: only
    // ticks that run can tell when the next probe is due.
    if (ahead <= passed + 1 || !polling->isWasConnected()) {
        resumeTicks();
        return;
    }
    // The running sleep already ends at tick ticksAsleep + 1. Work due then or later needs no
    // change, and the sleep is never lengthened here.
    if (ahead > ticksAsleep)
        return;
    ticksAsleep = ahead - 1;
    // The timer counts from now but the work is counted from the last tick, so the time gone is
    // taken off: 10 ticks ahead with 200 ms gone leaves 330 - 200 = 130 ms, and 9 ticks are
    // recorded as skipped.
    startTimer(std::max(1, static_cast<int>(ahead * kTickMs - sinceMs)));
}

// The hooks capture the bare view, which is why the destructor releases polling before the meter
// stream and the engine client they reach.
EnginePolling::Hooks KovaWebView::pollingHooks() {
    EnginePolling::Hooks hooks;
    hooks.isConnected = [this] { return engineClient->isConnected(); };
    hooks.send = [this](juce::String request, EnginePolling::ReplyCallback onReply) {
        engineClient->send(std::move(request), std::move(onReply));
    };
    hooks.setMetersActive = [this](bool on) { meterStream->setActive(on); };
    hooks.metersRefused = [this] { return meterStream->isRefused(); };
    hooks.isShowing = [this] { return isShowing(); };
    hooks.replyArrived = [this] { wakeForReply(); };
    hooks.evaluate = [this](const juce::String& script, std::function<void()> done) {
        if (!done) {
            evaluateJavascript(script);
            return;
        }
        // The script can complete after the view is gone; done is then dropped, as it leads back
        // into the polling.
        juce::WeakReference<KovaWebView> self(this);
        evaluateJavascript(script, [self, done = std::move(done)](juce::WebBrowserComponent::EvaluationResult) {
            if (self.get() != nullptr)
                done();
        });
    };
    return hooks;
}

bool KovaWebView::probeEligible() {
    if (!pageLoaded)
        return false;
    auto* top = getTopLevelComponent();
    auto* peer = top != nullptr ? top->getPeer() : nullptr;
    if (peer == nullptr)
        return false;
    // Another application's window in front: the page's thread is what starves then. Asked on
    // every tick, so only the foreground window is looked at (the layer keeps it from the
    // window manager's notices), never the stacking above it, and first: the window's own
    // state costs the display a round trip each.
    const kova::platform::HWND foreground = kova::platform::GetForegroundWindow();
    // The foreground window is taken up to its root first, so a child window inside this one
    // counts as this window being in front. With no foreground window at all there is nothing to
    // blame for starvation, and no probe is sent.
    if (foreground == nullptr ||
        kova::platform::GetAncestor(foreground, kova::platform::GA_ROOT) ==
            static_cast<kova::platform::HWND>(peer->getNativeHandle()))
        return false;
    return isShowing() && !peer->isMinimised();
}

void KovaWebView::probePageLiveness() {
    if (probeBox == nullptr)
        return;
    const std::int64_t now = kova::shell::probeNowMs();
    // probeStep is called even when the view is not eligible, because that call is what disarms
    // the probe. The value it returns is the send time, which the page's answer must bring back.
    if (const auto probe = kova::shell::probeStep(*probeBox, now, probeEligible()))
        evaluateJavascript(kova::shell::livenessProbeScript(*probe));
}

void KovaWebView::timerCallback() {
    // The slept ticks are counted before the polling's own tick, so that its counters stand where
    // they would after an unbroken run of 33 ms ticks.
    polling->skipIdleTicks(ticksAsleep);
    ticksAsleep = 0;
    lastTickMs = juce::Time::getMillisecondCounterHiRes();
    // Stepped before the sleep is worked out, because the armed flag read below has to reflect
    // this tick.
    probePageLiveness();
    polling->timerCallback();
    // Hidden, or shown with the probe at rest (the window in front) and the meters streaming,
    // a tick only counts until the next poll is due. Shown, the sleep stays short: whether
    // another window came to the front, or this one was minimised, is seen at a tick.
    const bool hidden = windowHidden();
    int ahead = polling->idleTicksAhead(hidden || probeBox == nullptr || !probeBox->armed);
    // The cap of 15 ticks means a shown window is looked at again after about 495 ms at the
    // latest, even if the next poll is further off.
    if (!hidden)
        ahead = std::min(ahead, kShownTicksAhead);
    // The tick that ends the sleep counts itself, so 15 ticks ahead makes 14 asleep and an
    // interval of 495 ms. One tick ahead gives 0 asleep and the ordinary 33 ms.
    ticksAsleep = ahead - 1;
    // Starting a timer restarts its countdown, so it is left alone when the interval is already
    // right. After wakeForReply set an odd remainder such as 130 ms, this puts it back on a whole
    // number of ticks.
    if (getTimerInterval() != ahead * kTickMs)
        startTimer(ahead * kTickMs);
}
