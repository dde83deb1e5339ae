// The windowed KOVA: one copy per session, the web view's environment, the log, the store
// runtime, the main window, and a quit that waits (at most 5 s) for the page to flush its
// cloud settings in the store edition. The engine is a separate program and outlives it.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

#include "kova/platform/pipes/app_instance.h"

class MainWindow;

class KovaApplication : public juce::JUCEApplication, private juce::ActionListener {
public:
    KovaApplication();
    ~KovaApplication() override;

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    // The session's single copy is kept by the layer's instance claim, taken in the
    // constructor; JUCE's own Linux check cannot hand a command line over.
    bool moreThanOneInstanceAllowed() override;
    void initialise(const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted(const juce::String& commandLine) override;
    void systemRequestedQuit() override;
    void suspended() override {}
    void resumed() override {}

    // Ends a quit that waits for the page's cloud flush; the second caller finds nothing. The
    // caller ("the page", "the 5000 ms wait") is named in the log when it ends the quit.
    static void finishPendingQuit(const char* caller = nullptr);

    // What quitting does; tests replace JUCE's quit, which ends the process's message loop.
    static void setQuitForTests(std::function<void()> quit);

    MainWindow* getMainWindow() const { return mainWindow.get(); }
    bool isQuitPending() const { return quitPending; }
    // False in a copy that found another one holding the session's claim.
    bool ownsTheSession() const { return claimed; }

private:
    void actionListenerCallback(const juce::String& message) override;

    bool restartNoticeShown = false;
    bool quitPending = false;
    std::unique_ptr<MainWindow> mainWindow;
    std::unique_ptr<juce::FileLogger> logger;
    std::unique_ptr<kova::platform::AppInstance> instance;
    bool claimed = false;
};

juce::JUCEApplicationBase* createApplicationInstance();
