/*
 * Lets the page work the native window it is drawn in. Most calls go through posted, which queues
 * the action for the message thread and answers ok without waiting for it, so an ok does not say
 * that the window changed. Tray calls add a cast to MainWindowControls on top of that. Dragging
 * goes round the queue and talks to the window handle directly.
 */
#include "app/bridge/natives/window_natives.h"

#include "app/bridge/natives/native_answers.h"
#include "app/bridge/natives/main_window_controls.h"
#include "kova/platform/windows/dwm.h"
#include "kova/platform/windows/window_commands.h"

namespace kova::bridge {

namespace p = kova::platform;

namespace {

using Window = juce::Component::SafePointer<juce::DocumentWindow>;

// Null both for a missing window and for one that has no native peer yet; the callers then send
// nothing.
p::HWND handleOf(juce::DocumentWindow* window) {
    auto* peer = window != nullptr ? window->getPeer() : nullptr;
    return peer != nullptr ? peer->getNativeHandle() : nullptr;
}

void sendSystemCommand(juce::DocumentWindow* window, p::WPARAM command) {
    if (const p::HWND hwnd = handleOf(window)) p::SendMessageW(hwnd, p::WM_SYSCOMMAND, command, 0);
}

// The state is asked when the action runs, so two quick double-clicks maximise and then restore.
void maximiseOrRestore(juce::DocumentWindow* window) {
    if (const p::HWND hwnd = handleOf(window))
        p::SendMessageW(hwnd, p::WM_SYSCOMMAND, p::IsZoomed(hwnd) ? p::SC_RESTORE : p::SC_MAXIMIZE, 0);
}

// An action other than these three, the empty text included, is ignored.
void runWindowAction(const juce::String& action, juce::DocumentWindow* window) {
    if (action == "minimize") {
        sendSystemCommand(window, p::SC_MINIMIZE);
    } else if (action == "maximize") {
        maximiseOrRestore(window);
    } else if (action == "close") {
        // Close-to-tray belongs to the window's own close request, not to the page's button.
        if (auto* app = juce::JUCEApplicationBase::getInstance()) app->systemRequestedQuit();
    }
}

// A native that answers {"ok":true} and posts `action` for the window as it is then.
template <typename Action>
kova::ui::NativeFunction posted(juce::DocumentWindow* mainWindow, MessageThreadPoster post, Action action) {
    return [mainWindow, post, action](const juce::Array<juce::var>& args, NativeCompletion completion) {
        // The safe pointer is made at the time of the call and becomes null if the window is
        // deleted while the action waits in the queue. The raw pointer must therefore still be
        // valid, or null, when the page calls. The arguments are copied for the same wait.
        Window window(mainWindow);
        post([window, args, action] {
            if (window != nullptr) action(window.getComponent(), args);
        });
        completeOk(completion);
    };
}

template <typename Call>
kova::ui::NativeFunction onMainWindow(juce::DocumentWindow* mainWindow, const MessageThreadPoster& post, Call call) {
    return posted(mainWindow, post, [call](juce::DocumentWindow* window, const juce::Array<juce::var>& args) {
        // For a window of another type the cast gives null and the call is skipped, while the page
        // still gets its ok.
        if (auto* main = dynamic_cast<MainWindowControls*>(window)) call(*main, args);
    });
}

}  // namespace

kova::ui::NativeFunction makeWindowNative(const juce::String& name, juce::DocumentWindow* mainWindow,
                                          const MessageThreadPoster& post) {
    if (name == "windowControl") {
        return posted(mainWindow, post, [](juce::DocumentWindow* window, const juce::Array<juce::var>& args) {
            runWindowAction(args.isEmpty() ? juce::String() : args[0].toString(), window);
        });
    }
    if (name == "windowDoubleClick")
        return posted(mainWindow, post, [](juce::DocumentWindow* window, const juce::Array<juce::var>&) {
            maximiseOrRestore(window);
        });
    if (name == "windowDrag") {
        return [mainWindow](const juce::Array<juce::var>&, NativeCompletion completion) {
            if (const p::HWND hwnd = handleOf(mainWindow)) {
                // The mouse capture has to be let go first, or the system's move loop would not
                // get the mouse. SendMessageW returns when that loop ends, so the page is answered
                // after the drag is over.
                p::ReleaseCapture();
                p::SendMessageW(hwnd, p::WM_SYSCOMMAND, p::SC_MOVE | p::HTCAPTION, 0);
            }
            completeOk(completion);
        };
    }
    if (name == "hideToTray")
        return onMainWindow(mainWindow, post, [](MainWindowControls& window, const juce::Array<juce::var>&) { window.hideToTray(); });
    if (name == "toggleWindow")
        return onMainWindow(mainWindow, post,
                            [](MainWindowControls& window, const juce::Array<juce::var>&) { window.toggleVisibility(); });
    if (name == "setCloseToTray")
        return onMainWindow(mainWindow, post, [](MainWindowControls& window, const juce::Array<juce::var>& args) {
            // A missing argument counts as false, which makes the close button quit.
            window.setCloseToTray(!args.isEmpty() && static_cast<bool>(args[0]));
        });
    return {};
}

}  // namespace kova::bridge
