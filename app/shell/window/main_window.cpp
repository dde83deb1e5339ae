/*
 * Runs the main window: its size, its native frame, when it is revealed, and its way to the tray
 * and back. The constructor sets up the look-and-feel, then the web view, the tray icon and the
 * reveal gate, and attaches the native hooks last. The gate keeps the window cloaked until the
 * page has painted or a timeout passes. When JUCE replaces the native window, attachPeerHooks
 * gives the new one a fresh frame hook and moves a pending cloak to it. Page scripts and
 * visibility notices go through the web view held as the window's content.
 */
#include "app/shell/window/main_window.h"

#include <string>

#include "app/shell/web_view/kova_web_view.h"
#include "app/shell/window/look_and_feel.h"
#include "app/shell/window/tray_icon.h"
#include "app/store/steamworks_runtime.h"
#include "kova/juce8/window_messages.h"
#include "kova/platform/windows/dwm.h"

namespace {

using namespace kova::platform;

// Taken once from each dimension, so a centred window that fills the rest has 24 pixels free on
// each side.
constexpr int kMargin = 48;
constexpr int kFallbackWidth = 3840, kFallbackHeight = 2160;
constexpr std::uint32_t kTickMs = 50;
constexpr std::int32_t kRevealAfterPaintMs = 150;
constexpr std::int32_t kRevealTimeoutMs = 4000;

// An empty hook means the real clock. The function-local static is built on first use, so it does
// not depend on initialisation order between source files.
std::function<std::uint32_t()>& clockHook() {
    static std::function<std::uint32_t()> hook;
    return hook;
}

std::function<void()>& quitHook() {
    static std::function<void()> hook;
    return hook;
}

// Windows identifies a subclass by procedure and id together, so the installation and both
// removals must pass this same value.
constexpr UINT_PTR kSubclassId = 0x6B6F7661;  // "kova"
constexpr LONG_PTR kFrameStyles = WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
// SWP_FRAMECHANGED makes Windows recompute the non-client area; the other flags make it ignore the
// zero position and size passed with them.
constexpr UINT kFrameChanged = SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED;

// A cloaked window still counts as visible and is still composed, but the user does not see it.
// False means the compositor refused, and callers then go on without a cloak.
bool setCloak(HWND hwnd, bool cloak) {
    const BOOL value = cloak ? TRUE : FALSE;
    return DwmSetWindowAttribute(hwnd, DWMWA_CLOAK, &value, sizeof value) == S_OK;
}

// The margins of the window's state when they are not those last applied (or `force`).
void updateFrameMargins(FrameHookRecord& record, bool force) {
    const bool maximised = IsZoomed(record.hwnd) != FALSE;
    // frameExtended is true while the margins for a window that is not maximised are in force, so
    // equality here means nothing has changed.
    if (!force && record.frameExtended == !maximised)
        return;
    // MARGINS lists left, right, top, bottom: one pixel at the left and right edges, none when
    // maximised.
    const MARGINS margins = maximised ? MARGINS{0, 0, 0, 0} : MARGINS{1, 1, 0, 0};
    DwmExtendFrameIntoClientArea(record.hwnd, &margins);
    // Recorded before SetWindowPos, which can send WM_WINDOWPOSCHANGED back into frameHookProc;
    // the nested call then finds nothing to do instead of recursing.
    record.frameExtended = !maximised;
    SetWindowPos(record.hwnd, nullptr, 0, 0, 0, 0, kFrameChanged);
}

// The browser's window recomputes its frame after a move, a monitor change or a DPI change.
void refreshBrowserChild(HWND hwnd) {
    if (const HWND child = findBrowserChildWindow(hwnd))
        SetWindowPos(child, nullptr, 0, 0, 0, 0, kFrameChanged | SWP_NOOWNERZORDER);
}

}  // namespace

// A user area of 1920 by 1040 leaves 1872 by 992, so the window opens at 1460 by 980 with a
// minimum of 960 by 600. On 1000 by 600 both the size and the minimum become 952 by 552, so the
// minimum never exceeds the size. A null area uses the fallback size, which is also the upper
// resize limit in every case.
MainWindowGeometry mainWindowGeometry(const juce::Rectangle<int>* primaryUserArea) {
    int availableWidth = kFallbackWidth, availableHeight = kFallbackHeight;
    if (primaryUserArea != nullptr) {
        availableWidth = juce::jmax(0, primaryUserArea->getWidth() - kMargin);
        availableHeight = juce::jmax(0, primaryUserArea->getHeight() - kMargin);
    }
    return {juce::jmin(availableWidth, 1460), juce::jmin(availableHeight, 980), juce::jmin(availableWidth, 960),
            juce::jmin(availableHeight, 600), kFallbackWidth, kFallbackHeight};
}

FrameHookRecord::~FrameHookRecord() {
    // After WM_NCDESTROY or a failed installation the flag is false, and there is nothing to
    // remove.
    if (installed)
        RemoveWindowSubclass(hwnd, frameHookProc, kSubclassId);
}

HWND findBrowserChildWindow(HWND hwnd) {
    static const std::u16string prefix = u"Chrome_WidgetWin";
    // Looks at direct children only, topmost first, and returns the first match.
    for (HWND child = GetWindow(hwnd, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
        char16_t name[64] = {};
        const int length = GetClassNameW(child, name, 64);
        // The prefix is 16 characters long, so a class name with any suffix after it matches. A
        // failed call returns length 0 and is passed over.
        if (length >= 16 && std::u16string(name, 16) == prefix)
            return child;
    }
    return nullptr;
}

LRESULT frameHookProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR refData) {
    // The rest of the chain handles the message first, so the code below sees the window's state
    // after the change. Its result is returned unaltered.
    const LRESULT result = DefSubclassProc(hwnd, message, wParam, lParam);
    auto& record = *reinterpret_cast<FrameHookRecord*>(refData);
    switch (message) {
        case WM_WINDOWPOSCHANGED: {
            updateFrameMargins(record, false);
            const HMONITOR monitor = MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST);
            // This message comes many times during a drag, so the browser window is refreshed only
            // when the nearest monitor differs from the last one seen.
            if (monitor != record.lastMonitor) {
                record.lastMonitor = monitor;
                refreshBrowserChild(hwnd);
            }
            break;
        }
        case WM_EXITSIZEMOVE:
            updateFrameMargins(record, false);
            refreshBrowserChild(hwnd);
            break;
        case WM_DPICHANGED:
            // Forced, because a DPI change can leave the maximised state as it was and the
            // unforced call would then return early.
            updateFrameMargins(record, true);
            refreshBrowserChild(hwnd);
            break;
        case WM_NCDESTROY:
            // This is the last message a window gets, so the subclass must come off here. Clearing
            // the flag keeps the record's destructor from removing it again.
            RemoveWindowSubclass(hwnd, frameHookProc, kSubclassId);
            record.installed = false;
            break;
        default:
            break;
    }
    return result;
}

// Keeps the window cloaked during its first showing and checks every 50 ms whether to reveal it. A
// non-null hwnd means a cloak is being held; once it is null the gate is spent, even if the object
// still exists.
class MainWindow::ColdStartRevealGate : private juce::Timer {
public:
    explicit ColdStartRevealGate(MainWindow& window) : owner(window) {}
    // Destroying a waiting gate lifts the cloak, so the window cannot stay invisible, but does not
    // mark the reveal as done.
    ~ColdStartRevealGate() override {
        stopTimer();
        uncloak();
    }

    void start() { startTimer(static_cast<int>(kTickMs)); }
    void evaluate() {
        if (hwnd == nullptr)
            return;
        const std::uint32_t now = MainWindow::nowMs();
        // The signed difference stays right when the millisecond counter wraps: from 0xFFFFFFF0 to
        // 0x00000010 it is 32. A firstPaintAtMs of 0 means no paint has been stamped yet.
        if (owner.firstPaintReported && firstPaintAtMs != 0 &&
            static_cast<std::int32_t>(now - firstPaintAtMs) >= kRevealAfterPaintMs) {
            finish();
            return;
        }
        if (static_cast<std::int32_t>(now - startedAtMs) < kRevealTimeoutMs)
            return;
        finish();
        juce::Logger::writeToLog("[window] reveal gate timed out after " + juce::String(kRevealTimeoutMs) +
                                 " ms with no first-paint report; showing the window anyway");
    }
    // Does not destroy the gate, since this can run inside the gate's own timer callback.
    void finish() {
        stopTimer();
        uncloak();
        owner.revealDone = true;
    }
    void uncloak() {
        // The native window may already be gone when its peer was replaced, hence the IsWindow
        // test; the handle is forgotten either way.
        if (hwnd != nullptr && IsWindow(hwnd))
            setCloak(hwnd, false);
        hwnd = nullptr;
    }

    MainWindow& owner;
    HWND hwnd = nullptr;
    std::uint32_t startedAtMs = 0;
    std::uint32_t firstPaintAtMs = 0;

private:
    void timerCallback() override { evaluate(); }
};

// Listens only for a change of native peer, because the frame styles, the subclass and the cloak
// belong to one native window and are lost with it.
class MainWindow::PeerHookWatcher : public juce::ComponentMovementWatcher {
public:
    explicit PeerHookWatcher(MainWindow& window) : juce::ComponentMovementWatcher(&window), owner(window) {}
    void componentMovedOrResized(bool, bool) override {}
    void componentPeerChanged() override { owner.attachPeerHooks(); }
    void componentVisibilityChanged() override {}

private:
    MainWindow& owner;
};

MainWindow::MainWindow(const juce::String& name, bool startMinimised)
    : juce::DocumentWindow(name, juce::Colour(0xFF000000), juce::DocumentWindow::allButtons, true) {
    lookAndFeel = std::make_unique<KovaLookAndFeel>();
    // Made the default before the web view and the tray icon exist, so that they find it from the
    // start.
    juce::LookAndFeel::setDefaultLookAndFeel(lookAndFeel.get());

    setUsingNativeTitleBar(false);
    setTitleBarHeight(0);
    setTitleBarButtonsRequired(0, false);
    setDropShadowEnabled(true);
    setResizable(true, false);

    const auto* primary = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
    const MainWindowGeometry geometry = mainWindowGeometry(primary != nullptr ? &primary->userArea : nullptr);
    setResizeLimits(geometry.minWidth, geometry.minHeight, geometry.maxWidth, geometry.maxHeight);
    centreWithSize(geometry.width, geometry.height);

    // The safe pointer turns null when the window is deleted, so a late call from the page does
    // nothing.
    juce::Component::SafePointer<MainWindow> owner(this);
    auto* view = new KovaWebView(this, [owner] {
        if (owner != nullptr) owner->onFirstPaint();
    });
    // The native hotkey fallback shows and hides this window while no page is alive.
    view->toggleMainWindowVisibility = [owner] {
        if (owner != nullptr) owner->toggleVisibility();
    };
    // The window takes ownership of the raw pointer. False keeps the size set above instead of
    // fitting the window to the content.
    setContentOwned(view, false);

    trayIcon = std::make_unique<KovaTrayIcon>(*this);
    trayIcon->setIcon(drawTrayIconImage(trayIconSize()));
    trayIcon->setIconTooltip("KOVA");

    // The first call scans the installed fonts; done before anyone waits for a menu.
    juce::Component::SafePointer<MainWindow> self(this);
    juce::Timer::callAfterDelay(3000, [self] {
        if (self != nullptr)
            (void)uiFont(12.0f);
    });

    // Must come before setVisible, or the window would show before the page has painted. Started
    // minimised, nothing is armed and the first showFromTray does it.
    armRevealGate(!startMinimised);
    if (!startMinimised)
        setVisible(true);
    peerHookWatcher = std::make_unique<PeerHookWatcher>(*this);
    // The watcher reports only later changes, so the peer that already exists is hooked by hand.
    attachPeerHooks();
}

MainWindow::~MainWindow() {
    // The watcher goes first so that teardown cannot attach hooks again. The gate and the frame
    // hook follow while the native window still exists, since both act on it when destroyed.
    peerHookWatcher.reset();
    revealGate.reset();
    frameHook.reset();
    trayIcon.reset();
    // The content goes before the look-and-feel it was drawn with.
    clearContentComponent();
    // JUCE must stop using the object as its default before it is freed.
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
    lookAndFeel.reset();
}

std::uint32_t MainWindow::nowMs() {
    if (const auto& hook = clockHook())
        return hook();
    return juce::Time::getMillisecondCounter();
}

void MainWindow::destroyTrayIconForTests() { trayIcon.reset(); }

void MainWindow::setClockForTests(std::function<std::uint32_t()> clock) { clockHook() = std::move(clock); }
void MainWindow::setQuitHandlerForTests(std::function<void()> handler) { quitHook() = std::move(handler); }

void MainWindow::requestQuit() {
    if (const auto& hook = quitHook()) {
        hook();
        return;
    }
    if (auto* app = juce::JUCEApplicationBase::getInstance())
        app->systemRequestedQuit();
}

HWND MainWindow::nativeWindow() const {
    auto* peer = getPeer();
    return peer != nullptr ? peer->getNativeHandle() : nullptr;
}

bool MainWindow::isRevealGateWaiting() const {
    // A finished gate object stays around, so the handle and not the pointer tells whether it is
    // waiting.
    return revealGate != nullptr && revealGate->hwnd != nullptr;
}

void MainWindow::evaluateRevealGateForTests() {
    if (revealGate != nullptr)
        revealGate->evaluate();
}

// The first reveal is settled once: revealDone is set when the page had painted already, when
// cloaking fails, or when the gate finishes, and later calls then return at once.
void MainWindow::armRevealGate(bool aboutToBeShown) {
    if (!aboutToBeShown || revealDone)
        return;
    if (firstPaintReported) {
        revealDone = true;
        return;
    }
    // If an earlier gate is still waiting, this assignment destroys it and lifts its cloak; the
    // new gate cloaks again and its 4000 ms start afresh.
    revealGate = std::make_unique<ColdStartRevealGate>(*this);
    const HWND hwnd = nativeWindow();
    if (hwnd != nullptr && IsWindow(hwnd) && setCloak(hwnd, true)) {
        revealGate->hwnd = hwnd;
        revealGate->startedAtMs = nowMs();
        revealGate->start();
        return;
    }
    revealGate.reset();
    revealDone = true;
}

void MainWindow::onFirstPaint() {
    // Recorded even with no gate waiting, so that a window first shown after its page has painted
    // is not cloaked at all.
    firstPaintReported = true;
    if (revealGate != nullptr && revealGate->hwnd != nullptr) {
        // Only the first report is stamped, so repeated ones cannot push the reveal back. The
        // gate's timer normally finishes the job 150 ms later.
        if (revealGate->firstPaintAtMs == 0)
            revealGate->firstPaintAtMs = nowMs();
        revealGate->evaluate();
    }
}

void MainWindow::attachPeerHooks() {
    // Destroying the old record takes its subclass off the previous window. With no peer the
    // window stays unhooked until the watcher reports the next one.
    frameHook.reset();
    const HWND hwnd = nativeWindow();
    if (hwnd == nullptr)
        return;
    SetWindowLongPtrW(hwnd, GWL_STYLE, GetWindowLongPtrW(hwnd, GWL_STYLE) | kFrameStyles);
    // A style changed through SetWindowLongPtrW does not fully take effect until the frame is
    // recomputed.
    SetWindowPos(hwnd, nullptr, 0, 0, 0, 0, kFrameChanged);
    frameHook = std::make_unique<FrameHookRecord>();
    frameHook->hwnd = hwnd;
    // Subclass procedures run from the message thread's queue.
    kova::juce8::dispatchWindowMessagesOnMessageThread();
    // Windows keeps the record's address and hands it to frameHookProc with each message, so the
    // record must stay in place for as long as the subclass is installed.
    frameHook->installed =
        SetWindowSubclass(hwnd, frameHookProc, kSubclassId, reinterpret_cast<DWORD_PTR>(frameHook.get())) != FALSE;
    // A waiting gate follows the window to its new handle. Its start and paint times are kept, so
    // the change does not lengthen the wait; if the new window cannot be cloaked, the gate ends
    // and the window simply shows.
    if (revealGate != nullptr && revealGate->hwnd != nullptr && revealGate->hwnd != hwnd) {
        revealGate->uncloak();
        if (!IsWindow(hwnd)) {
            revealGate->finish();
        } else if (setCloak(hwnd, true)) {
            revealGate->hwnd = hwnd;
        } else {
            revealGate->finish();
        }
    }
}

void MainWindow::resized() {
    juce::DocumentWindow::resized();
    // centreWithSize in the constructor can lead here before any hook exists.
    if (frameHook != nullptr)
        updateFrameMargins(*frameHook, false);
}

juce::BorderSize<int> MainWindow::getBorderThickness() {
    // A maximised window has no resize border, so its content reaches the edges.
    if (frameHook != nullptr && IsZoomed(frameHook->hwnd))
        return {};
    return juce::ResizableWindow::getBorderThickness();
}

void MainWindow::closeButtonPressed() {
    if (closeToTray)
        hideToTray();
    else
        requestQuit();
}

void MainWindow::hideToTray() {
    const HWND hwnd = nativeWindow();
    if (hwnd != nullptr && IsWindow(hwnd)) {
        // The cloak takes the window off the screen before JUCE hides it. It must be lifted again
        // afterwards, or the next showing would stay invisible.
        const bool cloaked = setCloak(hwnd, true);
        setVisible(false);
        if (cloaked && IsWindow(hwnd))
            setCloak(hwnd, false);
    } else {
        setVisible(false);
    }
    if (auto* view = dynamic_cast<KovaWebView*>(getContentComponent()))
        view->notifyEditorHostVisible(false);
}

void MainWindow::showFromTray() {
    // Armed before the window is made visible, so a first showing from the tray also waits for the
    // page; after the first reveal this does nothing.
    armRevealGate(true);
    setVisible(true);
    setMinimised(false);
    toFront(true);
    if (auto* view = dynamic_cast<KovaWebView*>(getContentComponent()))
        view->notifyEditorHostVisible(true);
}

void MainWindow::toggleVisibility() {
    if (!isVisible() || isMinimised())
        showFromTray();
    else
        hideToTray();
}

bool MainWindow::wantsShowingFromTray() const {
    // Unlike toggleVisibility, this also counts a window covered by others as one to show.
    return !isVisible() || isMinimised() || isCoveredByOtherWindows();
}

bool MainWindow::askPage(const char* script, PageAnswer answer) {
    auto* view = dynamic_cast<KovaWebView*>(getContentComponent());
    if (view == nullptr)
        return false;
    // The script runs asynchronously: returning true means it was handed over, and the answer
    // comes later. JUCE's getResult gives null when the evaluation failed.
    view->evaluateJavascript(script, [answer = std::move(answer)](juce::WebBrowserComponent::EvaluationResult result) {
        answer(result.getResult());
    });
    return true;
}

bool MainWindow::isCoveredByOtherWindows() const {
    const HWND hwnd = nativeWindow();
    // Without a native window the answer is "not covered".
    return hwnd != nullptr && IsWindowCoveredByOthers(hwnd);
}

// False means no request was sent. True says only that the event was passed to the page; nothing
// here waits for a reply.
bool MainWindow::dispatchCloudQuitRequest() {
    if (!kova::steam::SteamworksRuntime::instance().snapshot().cloudAllowed)
        return false;
    auto* view = dynamic_cast<KovaWebView*>(getContentComponent());
    if (view == nullptr)
        return false;
    view->evaluateJavascript("window.dispatchEvent(new Event('kova-steam-cloud-quit-request')); ",
                             [](juce::WebBrowserComponent::EvaluationResult) {});
    return true;
}

void MainWindow::prepareForQuit() {
    // Needs the web view, so it has to run before the destructor clears the content. The result of
    // the hand-off is discarded.
    if (auto* view = dynamic_cast<KovaWebView*>(getContentComponent()))
        (void)view->handOffStagedDriverAtQuit();
}
