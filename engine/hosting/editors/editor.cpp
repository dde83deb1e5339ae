/*
 * Opens, hides, places and destroys the windows that show the editors of VST3 and CLAP plug-ins. A
 * request is logged on the calling thread, checked, and then carried out on the JUCE message
 * thread, where the shared host state holds the open windows, the owner window with its process,
 * the theme and the notifier. setEditorHost() has to adopt a living owner before an editor can
 * open. From then on a timer watches that owner, and its loss closes every editor. Windows are
 * taken out of the shared map before they are destroyed, so code run by their destruction does not
 * find them there.
 */
#include "engine/hosting/editors/editor.h"

#include <mutex>
#include <utility>

#include "engine/hosting/editors/editor_window.h"
#include "engine/hosting/hosts/fault_guard.h"
#include "engine/hosting/hosts/juce_host.h"
#include "engine/hosting/clap/hosted_clap_instrument.h"
#include "engine/hosting/clap/hosted_clap_plugin.h"
#include "engine/hosting/vst3/hosted_vst3_instrument.h"
#include "engine/hosting/vst3/hosted_vst3_plugin.h"
#include "kova/platform/processes/memory.h"
#include "kova/platform/processes/process.h"

namespace kova::editor {

namespace {

constexpr int kTitleBarHeight = 34;
// The owner's end is noticed at the next tick: if it dies 300 ms after one, the editors close
// about 700 ms later.
constexpr int kWatchdogPeriodMs = 1000;

// Guards only the call log, which is written on the callers' threads; the editor state is kept
// apart in editorHostState().
std::mutex gCallsMutex;
std::vector<std::string> gCalls;

void record(const std::string& call) {
    std::lock_guard<std::mutex> lock(gCallsMutex);
    gCalls.push_back(call);
}

std::string keyText(std::uint32_t cable, std::uint32_t slot) {
    return " " + std::to_string(cable) + " " + std::to_string(slot);
}

void setError(std::string* error, const std::string& text) {
    if (error != nullptr) *error = text;
}

void notify(EditorHostState& s, StateSaveNoticeKind kind, std::uint32_t cable, std::uint32_t slot) {
    if (s.notify != nullptr) s.notify(s.notifyContext, kind, cable, slot);
}

// A window handle can be reused after its window is gone, so IsWindow alone proves little; the
// window must also still belong to the remembered process. The zero-length wait then polls that
// process: WAIT_TIMEOUT means its handle is not signalled, so it still runs.
bool isOwnerAlive(const EditorHostState& s) {
    if (s.ownerWindow == nullptr || s.ownerProcess == nullptr || s.ownerProcessId == 0) return false;
    if (!platform::IsWindow(s.ownerWindow)) return false;
    platform::DWORD pid = 0;
    if (platform::GetWindowThreadProcessId(s.ownerWindow, &pid) == 0 || pid != s.ownerProcessId) return false;
    return platform::WaitForSingleObject(s.ownerProcess, 0) == platform::WAIT_TIMEOUT;
}

// May be called repeatedly: the timer is created once and restarted only when stopped, so a call
// between two ticks does not postpone the next check.
void ensureWatchdog(EditorHostState& s) {
    if (s.ownerWindow == nullptr) return;
    if (!s.watchdog) s.watchdog = std::make_unique<OwnerWatchdog>();
    if (!s.watchdog->isTimerRunning()) s.watchdog->startTimer(kWatchdogPeriodMs);
}

// The frame is shown before the CLAP gui inside it and hidden after it. If the gui refuses to
// show, the frame is hidden again, so no empty window is left. toFront(false) raises the window
// without taking the keyboard focus.
void applyVisibility(KovaEditorWindow& window, bool show) {
    const bool clapGui = window.clapGui != nullptr && !window.clapGuiFailed;
    if (show) {
        window.setVisible(true);
        if (clapGui && !setClapGuiShown(window, true)) {
            window.setVisible(false);
            return;
        }
        window.toFront(false);
    } else {
        if (clapGui) setClapGuiShown(window, false);
        window.setVisible(false);
    }
}

// Makes the native window owned by the given one, or free-standing when that is null. An owned
// window stays above its owner and, as a tool window, has no taskbar button.
void applyOwner(KovaEditorWindow& window, platform::HWND owner) {
    platform::HWND native = nativeWindowOf(window);
    if (native == nullptr) return;
    const bool wasVisible = window.isVisible();
    // Windows updates the taskbar button for a changed style only across a hide and show, so a
    // visible window is hidden first and shown again at the end.
    if (wasVisible) window.setVisible(false);
    platform::SetWindowLongPtrW(native, platform::GWLP_HWNDPARENT, reinterpret_cast<platform::LONG_PTR>(owner));
    platform::SetWindowLongPtrW(native, platform::GWL_EXSTYLE,
                                owner != nullptr ? platform::WS_EX_TOOLWINDOW : platform::WS_EX_APPWINDOW);
    // Moves and resizes nothing: SWP_FRAMECHANGED makes Windows apply the styles just set, which
    // it otherwise keeps cached.
    platform::SetWindowPos(native, nullptr, 0, 0, 0, 0,
                           platform::SWP_NOSIZE | platform::SWP_NOMOVE | platform::SWP_NOZORDER |
                               platform::SWP_NOACTIVATE | platform::SWP_FRAMECHANGED);
    if (wasVisible) {
        window.setVisible(true);
        window.toFront(false);
    }
}

// The process handle is owned by the state and closed here. All three fields are reset together
// because isOwnerAlive() relies on them as a set; a second call finds null and closes nothing.
void forgetOwner(EditorHostState& s) {
    if (s.ownerProcess != nullptr) platform::CloseHandle(s.ownerProcess);
    s.ownerWindow = nullptr;
    s.ownerProcess = nullptr;
    s.ownerProcessId = 0;
}

void closeEditorsForLostOwner() noexcept {
    EditorHostState& s = editorHostState();
    // The notice goes out before any window is destroyed. With no owner and no editor there is
    // nothing to report, so a second call in a row stays silent.
    if (s.ownerWindow != nullptr || s.ownerProcessId != 0 || s.ownerProcess != nullptr || !s.openEditors.empty())
        notify(s, StateSaveNoticeKind::OwnerGone, 0, 0);
    forgetOwner(s);
    s.visible = false;
    // The map is emptied before the windows are destroyed, so a call that comes back in from a
    // plug-in's teardown cannot disturb the loop. The clear() that follows is needed because a
    // moved-from map has no guaranteed content.
    std::map<EditorKey, OpenEditorEntry> closing = std::move(s.openEditors);
    s.openEditors.clear();
    for (auto& [key, entry] : closing) {
        rememberEditorPosition(s, *entry.window);
        entry.window.reset();
    }
    // Stopped, not deleted: this function may be running inside the watchdog's own
    // timerCallback().
    if (s.watchdog) s.watchdog->stopTimer();
}

void destroyEditor(std::uint32_t cable, std::uint32_t slot) {
    EditorHostState& s = editorHostState();
    auto it = s.openEditors.find({cable, slot});
    if (it == s.openEditors.end()) return;
    // The window is moved out and its entry erased first, so a nested call for the same key
    // returns early. The position is read while the window still exists.
    std::unique_ptr<KovaEditorWindow> window = std::move(it->second.window);
    s.openEditors.erase(it);
    rememberEditorPosition(s, *window);
    window.reset();
}

// The VST3 editor as the window's content; an error text on failure.
bool createVst3Content(KovaEditorWindow& window, juce::AudioPluginInstance* instance, std::string* error) {
    if (instance == nullptr) {
        setError(error, "plugin has no editor");
        return false;
    }
    juce::AudioProcessorEditor* created = nullptr;
    // What the plug-in's own user interface allocates while it starts (its own display
    // connection, toolkit caches) is the plug-in's.
    const platform::LeakChecksPausedHere pluginOwned;
    // Plug-in code runs under the fault guard, so a crash while it builds its editor becomes an
    // error text. `created` stays null when the plug-in says it has no editor.
    const GuardedOutcome outcome = runGuarded([&] {
        if (instance->hasEditor()) created = instance->createEditorIfNeeded();
    });
    if (!outcome.completed) {
        setError(error, "plugin editor crashed during creation");
        return false;
    }
    if (created == nullptr) {
        setError(error, "plugin has no editor");
        return false;
    }
    // Set only once an editor exists: the window's destructor takes it as the sign that there is a
    // VST3 editor to delete.
    window.vst3Instance = instance;
    // The window does not own this content, so ~KovaEditorWindow deletes the editor itself. The
    // second argument makes the window take the editor's size.
    window.setContentNonOwned(created, true);
    return true;
}

// What an editor shows: a VST3 instance or a CLAP plug-in (at most one is set).
struct EditorSource {
    juce::AudioPluginInstance* vst3 = nullptr;
    const clap_plugin* clap = nullptr;
};

// On the message thread.
bool openEditorWindow(EditorKey key, const juce::String& title, const EditorSource& source, std::string* error) {
    EditorHostState& s = editorHostState();
    // A dead owner may be found here before the watchdog ticks; the clean-up is then done at once
    // and not left to the timer.
    if (s.ownerWindow == nullptr || !isOwnerAlive(s)) {
        closeEditorsForLostOwner();
        setError(error, "editor host window is not available");
        return false;
    }
    auto existing = s.openEditors.find(key);
    if (existing != s.openEditors.end()) {
        existing->second.visibleRequested = true;
        applyVisibility(*existing->second.window, s.visible);
        return true;
    }
    auto window = std::make_unique<KovaEditorWindow>(key, title);
    std::string contentError;
    const bool made = source.clap != nullptr ? createClapContent(*window, source.clap, s.ownerWindow, &contentError)
                                             : createVst3Content(*window, source.vst3, &contentError);
    if (!made) {
        window.reset();
        setError(error, contentError.empty() ? "plugin has no editor" : contentError);
        return false;
    }
    window->setVisible(true);
    applyOwner(*window, s.ownerWindow);
    // The remembered place is kept per cable and slot, so it outlives the window. When there is
    // none, or it cannot be restored, the window goes to the owner's monitor.
    auto remembered = s.rememberedPositions.find(key);
    if (remembered == s.rememberedPositions.end() || !restoreEditorPosition(*window, remembered->second))
        placeEditorOnOwnerMonitor(*window, s.ownerWindow);
    // While the host is hidden the new window is hidden as well, but its entry asks for
    // visibility, so setEditorHost() shows it once the host becomes visible.
    applyVisibility(*window, s.visible);
    s.openEditors[key] = OpenEditorEntry{std::move(window), true};
    ensureWatchdog(s);
    return true;
}

// Runs `fn` on the message thread; false when the host refused the work.
bool onMessageThread(const std::function<void()>& fn) {
    try {
        JuceHost::instance().callOnMessageThread(fn);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The lambda writes to locals of this function by reference, which works only because the hop
// waits until the work is done. `find` runs on the message thread too and yields the title and the
// source; a source with neither pointer set means there is no editor.
bool openOnMessageThread(EditorKey key, const std::function<EditorSource(juce::String&)>& find, const char* noEditor,
                         std::string* error) {
    bool ok = false;
    std::string failure;
    const bool ran = onMessageThread([&] {
        juce::String title;
        const EditorSource source = find(title);
        if (source.vst3 == nullptr && source.clap == nullptr) {
            failure = noEditor;
            return;
        }
        ok = openEditorWindow(key, title, source, &failure);
        if (!ok && failure.empty()) failure = noEditor;
    });
    // Refused work never set `ok`, so this text is the one reported. On success the caller's error
    // string is left untouched.
    if (!ran) failure = "plugin host not running";
    if (!ok) setError(error, failure);
    return ok;
}

}  // namespace

EditorHostState& editorHostState() {
    static EditorHostState state;
    return state;
}

// The theme colour is read as ARGB. The look-and-feel is shared by all editor windows and not
// owned by them, so it has to outlive each one; the destructor detaches it.
KovaEditorWindow::KovaEditorWindow(EditorKey key, const juce::String& title)
    : juce::DocumentWindow(title, juce::Colour(static_cast<juce::uint32>(editorHostState().theme.bgApp)),
                           juce::DocumentWindow::closeButton, true),
      editorKey(key) {
    setLookAndFeel(&getSharedEditorLnf());
    setUsingNativeTitleBar(false);
    setTitleBarHeight(kTitleBarHeight);
    setTitleBarTextCentred(false);
    setDropShadowEnabled(true);
    setResizable(false, false);
}

KovaEditorWindow::~KovaEditorWindow() {
    // The gui goes before its child window, which the content takes with it.
    destroyClapGui(*this);
    if (vst3Instance != nullptr) {
        // The content is detached before the editor is deleted, so the window holds no pointer to
        // a dead component. The editor is looked up again through the instance, and its deletion
        // is guarded because it runs plug-in code.
        juce::AudioPluginInstance* instance = vst3Instance;
        clearContentComponent();
        runGuarded([instance] {
            if (juce::AudioProcessorEditor* active = instance->getActiveEditor()) delete active;
        });
    }
    setLookAndFeel(nullptr);
}

void KovaEditorWindow::closeButtonPressed() {
    // The key is copied because the posted lambda must not use `this`: destroyEditor() deletes the
    // window it would point to. Deleting the window right here would destroy it in the middle of
    // its own button callback.
    const EditorKey key = editorKey;
    // The window goes after this call has returned; the notice is sent even when it is gone.
    juce::MessageManager::callAsync([key] {
        destroyEditor(key.first, key.second);
        EditorHostState& s = editorHostState();
        notify(s,
               key.second == kInstrumentEditorSlot ? StateSaveNoticeKind::InstrumentEditorClosed
                                                   : StateSaveNoticeKind::EffectEditorClosed,
               key.first, key.second);
    });
}

// Stops the timer before the object goes, so no callback can reach a half-destroyed watchdog.
OwnerWatchdog::~OwnerWatchdog() { stopTimer(); }

void OwnerWatchdog::timerCallback() {
    EditorHostState& s = editorHostState();
    // The owner may have been forgotten since the last tick; with nothing to watch the timer ends
    // itself, and ensureWatchdog() starts it again for the next owner.
    if (s.ownerWindow == nullptr) {
        stopTimer();
        return;
    }
    if (!isOwnerAlive(s)) closeEditorsForLostOwner();
}

void setStateSaveNotifier(void* context, StateSaveNotifier notifyFn) {
    record("setStateSaveNotifier");
    JuceHost& host = JuceHost::instance();
    if (!host.isReady()) return;
    onMessageThread([context, notifyFn] {
        EditorHostState& s = editorHostState();
        s.notifyContext = context;
        s.notify = notifyFn;
    });
}

void clearStateSaveNotifier() {
    record("clearStateSaveNotifier");
    auto clear = [] {
        EditorHostState& s = editorHostState();
        s.notifyContext = nullptr;
        s.notify = nullptr;
    };
    // When the message thread does not take the work, the fields are cleared on the calling
    // thread, so the old context is not kept just because the host is down.
    if (!onMessageThread(clear)) clear();
}

bool openPluginEditor(std::uint32_t cable, std::uint32_t slot, PluginBase* plugin, std::string* error) {
    record("openPluginEditor" + keyText(cable, slot));
    if (plugin == nullptr) {
        setError(error, "slot not found");
        return false;
    }
    if (!JuceHost::instance().isReady()) {
        setError(error, "plugin host not running");
        return false;
    }
    // The plug-in is examined on the message thread, where its type decides which pointer is set.
    // A plug-in that is neither a hosted VST3 nor a hosted CLAP leaves both null and ends in
    // "plugin has no editor".
    return openOnMessageThread(
        {cable, slot},
        [plugin](juce::String& title) {
            title = juce::String::fromUTF8(plugin->displayName());
            EditorSource source;
            if (auto* hosted = dynamic_cast<HostedVst3Plugin*>(plugin)) source.vst3 = hosted->juceInstance();
            else if (auto* clap = dynamic_cast<HostedClapPlugin*>(plugin)) source.clap = clap->clapPlugin();
            return source;
        },
        "plugin has no editor", error);
}

bool openInstrumentEditor(std::uint32_t cable, instruments::IInstrument* instrument, std::string* error) {
    record("openInstrumentEditor" + keyText(cable, kInstrumentEditorSlot));
    if (instrument == nullptr) {
        setError(error, "no instrument");
        return false;
    }
    if (!JuceHost::instance().isReady()) {
        setError(error, "plugin host not running");
        return false;
    }
    // Works as for effects, but under the reserved slot number, which closeButtonPressed() uses to
    // tell an instrument's notice from an effect's.
    return openOnMessageThread(
        {cable, kInstrumentEditorSlot},
        [instrument](juce::String& title) {
            title = juce::String::fromUTF8(instrument->name());
            EditorSource source;
            if (auto* hosted = dynamic_cast<HostedVst3Instrument*>(instrument)) source.vst3 = hosted->juceInstance();
            else if (auto* clap = dynamic_cast<HostedClapInstrument*>(instrument)) source.clap = clap->clapPlugin();
            return source;
        },
        "instrument has no editor", error);
}

void closePluginEditor(std::uint32_t cable, std::uint32_t slot, bool destroy) {
    record("closePluginEditor" + keyText(cable, slot) + (destroy ? " destroy" : " hide"));
    if (!JuceHost::instance().isReady()) return;
    onMessageThread([cable, slot, destroy] {
        EditorHostState& s = editorHostState();
        auto it = s.openEditors.find({cable, slot});
        if (it == s.openEditors.end()) return;
        if (destroy) {
            // `it` is dead after this call, since destroyEditor() erases the entry; only the other
            // branch may go on using it.
            destroyEditor(cable, slot);
        } else {
            // Remembers that this editor was hidden by request, so that showing the host again
            // does not bring it back.
            it->second.visibleRequested = false;
            applyVisibility(*it->second.window, false);
        }
    });
}

// Adopts a new owner if one is given, then brings the theme and visibility of the open editors in
// line with it. The current owner is kept when it is named again and still alive, or when the
// requested window cannot be adopted while the current one lives.
void setEditorHost(std::uint64_t ownerWindow, bool visible, const EditorTheme& theme) {
    record("setEditorHost " + std::to_string(ownerWindow) + (visible ? " visible" : " hidden"));
    if (!JuceHost::instance().isReady()) return;
    onMessageThread([ownerWindow, visible, theme] {
        EditorHostState& s = editorHostState();
        auto* requested = reinterpret_cast<platform::HWND>(static_cast<std::uintptr_t>(ownerWindow));
        const bool ownerValid = s.ownerWindow != nullptr && isOwnerAlive(s);
        bool ownerChanged = false;
        bool show = visible;
        if (!(requested == s.ownerWindow && ownerValid)) {
            bool adopted = false;
            platform::DWORD pid = 0;
            if (requested != nullptr && platform::IsWindow(requested) &&
                platform::GetWindowThreadProcessId(requested, &pid) != 0 && pid != 0) {
                // SYNCHRONIZE is the one right needed to wait on the process. An open handle also
                // keeps Windows from giving the id to another process.
                platform::HANDLE process = platform::OpenProcess(platform::SYNCHRONIZE, platform::FALSE, pid);
                platform::DWORD pidAgain = 0;
                // Window and process are checked again because either could have ended between
                // reading the id and opening the handle. If the second reading gives another id,
                // the handle is closed and the window is not adopted.
                if (process != nullptr && platform::IsWindow(requested) &&
                    platform::GetWindowThreadProcessId(requested, &pidAgain) != 0 && pidAgain == pid &&
                    platform::WaitForSingleObject(process, 0) == platform::WAIT_TIMEOUT) {
                    if (s.ownerProcess != nullptr) platform::CloseHandle(s.ownerProcess);
                    s.ownerWindow = requested;
                    s.ownerProcess = process;
                    s.ownerProcessId = pid;
                    ownerChanged = adopted = true;
                } else if (process != nullptr) {
                    platform::CloseHandle(process);
                }
            }
            if (!adopted && !ownerValid) {
                // Neither the requested window nor the old one can own the editors, so they are
                // closed and the host counts as hidden, whatever the caller asked for.
                closeEditorsForLostOwner();
                show = false;
            }
        }
        const bool previousVisible = s.visible;
        s.visible = show;
        s.theme = theme;
        setCurrentEditorTheme(theme);
        getSharedEditorLnf().applyTheme(theme);
        const juce::Colour background(static_cast<juce::uint32>(theme.bgApp));
        for (auto& [key, entry] : s.openEditors) {
            KovaEditorWindow& window = *entry.window;
            if (ownerChanged) applyOwner(window, s.ownerWindow);
            window.setBackgroundColour(background);
            // An opaque component promises to fill its whole area, so this must follow the colour:
            // alpha 255 (0xFF202020) is opaque, alpha 128 (0x80202020) is not.
            window.setOpaque(background.getAlpha() == 255);
            window.repaint();
            window.sendLookAndFeelChange();
            window.repaint();
            // A theme change alone leaves visibility as it is, so windows are not raised for it.
            // An editor hidden by closePluginEditor() stays hidden: visibleRequested is false, so
            // false && true gives false.
            if (ownerChanged || previousVisible != show) applyVisibility(window, entry.visibleRequested && show);
        }
        ensureWatchdog(s);
    });
}

void closeAllPluginEditors() {
    record("closeAllPluginEditors");
    onMessageThread([] {
        EditorHostState& s = editorHostState();
        // The order matters: the windows go first because they use the shared look-and-feel, which
        // is destroyed last. Positions are not recorded on this path.
        std::map<EditorKey, OpenEditorEntry> closing = std::move(s.openEditors);
        s.openEditors.clear();
        closing.clear();
        s.watchdog.reset();
        forgetOwner(s);
        destroySharedEditorLnf();
    });
}

std::vector<EditorWindowInfo> openEditorsForTesting() {
    std::vector<EditorWindowInfo> list;
    // Filled by reference while the caller waits; when the host refuses the work, the list stays
    // empty.
    onMessageThread([&list] {
        for (const auto& [key, entry] : editorHostState().openEditors) {
            const auto* close = dynamic_cast<const KovaEditorTitleButton*>(entry.window->getCloseButton());
            list.push_back({key.first, key.second, entry.window->isVisible(),
                            reinterpret_cast<std::uintptr_t>(nativeWindowOf(*entry.window)),
                            entry.window->getName().toStdString(), close != nullptr ? close->theme().danger : 0u,
                            reinterpret_cast<std::uintptr_t>(entry.window->clapHostWindow), entry.window->clapGuiFailed});
        }
    });
    return list;
}

std::vector<std::string> editorCallsForTesting() {
    std::lock_guard<std::mutex> lock(gCallsMutex);
    return gCalls;
}

void resetEditorsForTesting() {
    {
        std::lock_guard<std::mutex> lock(gCallsMutex);
        gCalls.clear();
    }
    // Tears down like closeAllPluginEditors() but keeps the look-and-feel, and also sets the host
    // visible and drops the remembered places, so one test does not affect the next.
    onMessageThread([] {
        EditorHostState& s = editorHostState();
        std::map<EditorKey, OpenEditorEntry> closing = std::move(s.openEditors);
        s.openEditors.clear();
        closing.clear();
        s.watchdog.reset();
        forgetOwner(s);
        s.visible = true;
        s.rememberedPositions.clear();
    });
}

void userClosesEditorForTesting(std::uint32_t cable, std::uint32_t slot) {
    onMessageThread([cable, slot] {
        auto& editors = editorHostState().openEditors;
        auto it = editors.find({cable, slot});
        if (it == editors.end()) return;
        // triggerClick() only posts the click, so this goes through closeButtonPressed() as a
        // user's click would, with its notice included.
        if (juce::Button* close = it->second.window->getCloseButton()) close->triggerClick();
    });
    // The click and the destroy it posts run later on the message thread; two hops pass them.
    onMessageThread([] {});
    onMessageThread([] {});
}

}  // namespace kova::editor
