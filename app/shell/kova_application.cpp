/*
 * Carries one copy of the program from its claim on the session to its quit. The constructor takes
 * the claim; a copy that loses it forwards its command line and quits in initialise, while the
 * winner opens the log, the store runtime and the window, and shutdown closes them in reverse.
 * News from other copies is moved to the message thread before it touches the application. When
 * cloud saving is allowed, a quit waits for the page or a timer, whichever comes first, with
 * quitPending letting just one of them finish it.
 */
#include "app/shell/kova_application.h"

#include "app/bridge/natives/application_natives.h"
#include "app/shell/startup/application_startup.h"
#include "app/shell/window/main_window.h"
#include "app/store/cloud_quit.h"
#include "app/store/steamworks_runtime.h"

namespace {

using kova::steam::RuntimeKind;
using kova::steam::SteamworksRuntime;

// The timer's log text in systemRequestedQuit spells this number out, so the two change together.
constexpr int kCloudFlushWaitMs = 5000;

std::u16string wide(const juce::String& text) {
    return std::u16string(reinterpret_cast<const char16_t*>(text.toUTF16().getAddress()));
}

juce::String narrow(const std::u16string& text) {
    return juce::String(juce::CharPointer_UTF16(reinterpret_cast<const juce::CharPointer_UTF16::CharType*>(text.c_str())));
}

std::function<void()>& quitHook() {
    static std::function<void()> hook;
    return hook;
}

// JUCE's quit, or the test's stand-in for it.
void quitNow() {
    if (const auto& hook = quitHook()) hook();
    else juce::JUCEApplicationBase::quit();
}

KovaApplication* runningApplication() {
    return dynamic_cast<KovaApplication*>(juce::JUCEApplicationBase::getInstance());
}

// The instance's thread hands its news to the message thread, where the application lives.
kova::platform::AppInstance::TextHandler onMessageThread(void (*deliver)(KovaApplication&, const juce::String&)) {
    return [deliver](const std::u16string& text) {
        // The text is converted and moved into the message, and the application is looked up only
        // on delivery, so news that arrives after it is gone is dropped.
        juce::MessageManager::callAsync([deliver, text = narrow(text)] {
            if (auto* app = runningApplication()) deliver(*app, text);
        });
    };
}

}  // namespace

KovaApplication::KovaApplication() {
    juce::MessageManager::getInstance()->registerBroadcastListener(this);
    instance = std::make_unique<kova::platform::AppInstance>(
        wide(kova::app::applicationName),
        onMessageThread([](KovaApplication& app, const juce::String& line) { app.anotherInstanceStarted(line); }),
        onMessageThread([](KovaApplication& app, const juce::String& message) {
            app.actionListenerCallback(message);
        }));
    // Only the edition's detection is known here: the store runtime starts later.
    if (SteamworksRuntime::instance().snapshot().kind != RuntimeKind::standalone)
        instance->broadcast(wide(kova::app::restartRequiredMessage));
    kova::app::prepareWebViewEnvironment();
    // The broadcast above goes out before the claim, so a store copy announces itself even when it
    // then loses to a running one.
    claimed = instance->claim();
    if (!claimed) instance->forward(wide(getCommandLineParameters()));
}

KovaApplication::~KovaApplication() {
    instance.reset();
    // Without a shutdown the log may still be JUCE's logger; it must not outlive its object.
    if (logger != nullptr && juce::Logger::getCurrentLogger() == logger.get()) juce::Logger::setCurrentLogger(nullptr);
    logger.reset();
    mainWindow.reset();
}

const juce::String KovaApplication::getApplicationName() { return kova::app::applicationName; }
const juce::String KovaApplication::getApplicationVersion() { return kova::app::applicationVersion; }
bool KovaApplication::moreThanOneInstanceAllowed() { return true; }

void KovaApplication::initialise(const juce::String& commandLine) {
    // The losing copy has handed its command line over; it opens neither the log nor a window.
    if (!claimed) {
        quitNow();
        return;
    }
    // The log comes first so that whatever the store runtime and the window write while starting
    // lands in it.
    logger = kova::app::openApplicationLog();
    juce::Logger::setCurrentLogger(logger.get());
    const bool startMinimised = kova::app::asksToStartMinimized(commandLine);
    SteamworksRuntime::instance().initialise();
    if (SteamworksRuntime::instance().snapshot().updaterAllowed) kova::bridge::applyAutostartDefault();
    mainWindow = std::make_unique<MainWindow>(getApplicationName(), startMinimised);
}

void KovaApplication::shutdown() {
    // A losing copy registered in its constructor too, so this precedes the claim check; the rest
    // was never opened there.
    juce::MessageManager::getInstance()->deregisterBroadcastListener(this);
    if (!claimed) return;
    if (mainWindow != nullptr) {
        mainWindow->prepareForQuit();
        mainWindow.reset();
    }
    SteamworksRuntime::instance().shutdown();
    // Detached only after the window and the runtime have closed, so their last lines are still
    // written.
    juce::Logger::setCurrentLogger(nullptr);
    logger.reset();
}

void KovaApplication::anotherInstanceStarted(const juce::String& commandLine) {
    if (!kova::app::asksToStartMinimized(commandLine) && mainWindow != nullptr) mainWindow->showFromTray();
}

void KovaApplication::actionListenerCallback(const juce::String& message) {
    // A copy that lost the claim is on its way out and tells the user nothing.
    if (!claimed || message != kova::app::restartRequiredMessage || restartNoticeShown) return;
    // The notice belongs to a standalone copy that hears a store copy start; a store copy ignores
    // the same message.
    if (SteamworksRuntime::instance().snapshot().kind != RuntimeKind::standalone) return;
    restartNoticeShown = true;
    if (mainWindow != nullptr) mainWindow->showFromTray();
    kova::app::showLaunchFromStoreNotice(mainWindow != nullptr ? mainWindow->nativeWindow() : nullptr);
}

void KovaApplication::systemRequestedQuit() {
    if (!SteamworksRuntime::instance().snapshot().cloudAllowed) {
        quitNow();
        return;
    }
    // A second close during the wait changes nothing: the page is not asked twice and the timer is
    // not restarted.
    if (quitPending) return;
    if (mainWindow == nullptr) {
        quitNow();
        return;
    }
    // The flag and the callback are set before the page is asked, so even an immediate answer
    // finds a quit to finish.
    quitPending = true;
    kova::steam::setCloudQuitReadyCallback([] { finishPendingQuit("the page"); });
    if (mainWindow->dispatchCloudQuitRequest()) {
        // The timer is not cancelled when the page answers first; it fires later, finds no pending
        // quit and returns.
        juce::Timer::callAfterDelay(kCloudFlushWaitMs, [] { finishPendingQuit("the 5000 ms wait"); });
        return;
    }
    // The request was not dispatched, so no answer is awaited: the wait is undone and the quit
    // happens at once.
    quitPending = false;
    kova::steam::setCloudQuitReadyCallback({});
    quitNow();
}

void KovaApplication::finishPendingQuit(const char* caller) {
    // Static and looked up afresh, because the timer may fire once the application is gone.
    auto* app = runningApplication();
    if (app == nullptr || !app->quitPending) return;
    app->quitPending = false;
    if (caller != nullptr) juce::Logger::writeToLog(juce::String("[steam] cloud quit released by ") + caller);
    kova::steam::setCloudQuitReadyCallback({});
    quitNow();
}

void KovaApplication::setQuitForTests(std::function<void()> quit) { quitHook() = std::move(quit); }

// JUCE's main calls this through createInstance and owns the object it returns.
juce::JUCEApplicationBase* createApplicationInstance() { return new KovaApplication(); }
