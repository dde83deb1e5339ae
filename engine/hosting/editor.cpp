/*
 * Keeps the books of plug-in and instrument editors without drawing a window. An operation is
 * first written to a call log, then checked, and its change to the map of open editors or to the
 * notifier is made in a callback handed to the JUCE host's message thread. One mutex guards the
 * map, the notifier and the log together. The functions for tests read that state back, or act out
 * a user closing an editor or the owner vanishing, which are the two events that send a notice.
 */
#include "engine/hosting/editor.h"

#include <map>
#include <mutex>
#include <utility>

#include "engine/hosting/editor_host.h"
#include "engine/hosting/juce_host.h"

namespace kova::editor {

namespace {

using EditorKey = std::pair<std::uint32_t, std::uint32_t>;  // cable, slot

// Touched on the message thread; the mutex covers the calls made directly while the host is
// down and the test observers.
struct EditorState {
    // Not recursive: code that holds it must not call record() or notify(), since both lock it
    // again.
    std::mutex mutex;
    // A hidden editor keeps its entry with false; only destroying it removes the entry. Opening
    // {3, 1}, then hiding it, leaves {3, 1} -> false, still listed by openEditorsForTesting().
    std::map<EditorKey, bool> openEditors;  // key -> visible
    void* notifyContext = nullptr;
    StateSaveNotifier notify = nullptr;
    std::vector<std::string> calls;
};

// A function-local static is built on first use, and its construction is thread-safe, so callers
// need no set-up order.
EditorState& editorState() {
    static EditorState instance;
    return instance;
}

void setError(std::string* error, const char* text) {
    if (error != nullptr) *error = text;
}

// Runs on the calling thread before any check, so refused calls are logged too. The lock is
// released on return, before the caller goes on to the message thread.
void record(const std::string& call) {
    EditorState& s = editorState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls.push_back(call);
}

// The leading space joins the numbers to the operation's name: cable 3 and slot 1 give
// "openPluginEditor 3 1".
std::string keyText(std::uint32_t cable, std::uint32_t slot) {
    return " " + std::to_string(cable) + " " + std::to_string(slot);
}

bool openEditorWindow(EditorKey key) {
    JuceHost::instance().callOnMessageThread([key] {
        EditorState& s = editorState();
        std::lock_guard<std::mutex> lock(s.mutex);
        // Assignment through the key covers both cases: a new editor gets an entry, and a hidden
        // one becomes visible again without a duplicate.
        s.openEditors[key] = true;
    });
    return true;
}

// The notifier is called outside the lock, so that it may use the editor layer itself.
void notify(StateSaveNoticeKind kind, std::uint32_t cable, std::uint32_t slot) {
    EditorState& s = editorState();
    void* context = nullptr;
    StateSaveNotifier callback = nullptr;
    {
        // Context and callback are copied under one lock, so they always belong to the same
        // registration.
        std::lock_guard<std::mutex> lock(s.mutex);
        context = s.notifyContext;
        callback = s.notify;
    }
    if (callback != nullptr) callback(context, kind, cable, slot);
}

}  // namespace

void setStateSaveNotifier(void* context, StateSaveNotifier notifyFn) {
    record("setStateSaveNotifier");
    JuceHost& host = JuceHost::instance();
    // Without a ready host the registration is dropped, not kept for later; the call still shows
    // in the log.
    if (!host.isReady()) return;
    host.callOnMessageThread([context, notifyFn] {
        EditorState& s = editorState();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.notifyContext = context;
        s.notify = notifyFn;
    });
}

void clearStateSaveNotifier() {
    record("clearStateSaveNotifier");
    // There is no readiness check here, unlike in setStateSaveNotifier(), so that the stored
    // context is also let go while the host is down.
    JuceHost::instance().callOnMessageThread([] {
        EditorState& s = editorState();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.notifyContext = nullptr;
        s.notify = nullptr;
    });
}

// The checks run in a fixed order, which decides the error text: a null plug-in reports "slot not
// found" even when the host is down too.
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
    // Only hosted plug-ins bring an editor of their own.
    const char* format = plugin->format();
    if (format == nullptr || *format == '\0') {
        setError(error, "plugin has no editor");
        return false;
    }
    return openEditorWindow({cable, slot});
}

// An instrument shares the map with effects under the reserved slot number, so each cable has at
// most one instrument editor.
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
    const char* typeId = instrument->typeId();
    if (typeId == nullptr || *typeId == '\0') {  // the built-in synthesiser
        setError(error, "instrument has no editor");
        return false;
    }
    return openEditorWindow({cable, kInstrumentEditorSlot});
}

void closePluginEditor(std::uint32_t cable, std::uint32_t slot, bool destroy) {
    record("closePluginEditor" + keyText(cable, slot) + (destroy ? " destroy" : " hide"));
    JuceHost& host = JuceHost::instance();
    if (!host.isReady()) return;
    host.callOnMessageThread([cable, slot, destroy] {
        EditorState& s = editorState();
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = s.openEditors.find({cable, slot});
        // Closing an editor that is not open does nothing, so a repeated destroy is harmless.
        if (it == s.openEditors.end()) return;
        if (destroy) s.openEditors.erase(it);
        else it->second = false;
    });
}

// Only logged: neither the visibility flag nor the owner changes the entries of the map.
void setEditorHost(std::uint64_t ownerWindow, bool visible, const EditorTheme& theme) {
    (void)theme;  // no windows are drawn here
    record("setEditorHost " + std::to_string(ownerWindow) + (visible ? " visible" : " hidden"));
}

void closeAllPluginEditors() {
    record("closeAllPluginEditors");
    JuceHost::instance().callOnMessageThread([] {
        EditorState& s = editorState();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.openEditors.clear();
    });
}

std::vector<EditorWindowInfo> openEditorsForTesting() {
    EditorState& s = editorState();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::vector<EditorWindowInfo> list;
    for (const auto& [key, visible] : s.openEditors) list.push_back({key.first, key.second, visible});
    return list;
}

std::vector<std::string> editorCallsForTesting() {
    EditorState& s = editorState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.calls;
}

// The notifier is left registered; only the log and the map are emptied.
void resetEditorsForTesting() {
    EditorState& s = editorState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls.clear();
    s.openEditors.clear();
}

// Mimics the close button: the entry goes first and the notice follows, so a callback that asks
// for the open editors no longer finds this one. An editor that was not open sends nothing.
void userClosesEditorForTesting(std::uint32_t cable, std::uint32_t slot) {
    JuceHost::instance().callOnMessageThread([cable, slot] {
        bool existed = false;
        {
            EditorState& s = editorState();
            std::lock_guard<std::mutex> lock(s.mutex);
            // erase() returns the number of entries removed, 0 or 1 here. The inner block ends the
            // lock before notify() takes the same mutex.
            existed = s.openEditors.erase({cable, slot}) != 0;
        }
        if (!existed) return;
        notify(slot == kInstrumentEditorSlot ? StateSaveNoticeKind::InstrumentEditorClosed
                                             : StateSaveNoticeKind::EffectEditorClosed,
               cable, slot);
    });
}

// Sends a single notice for the loss of the owner, not one per editor, and sends it even when none
// was open. Cable and slot are passed as 0 and name no editor.
void ownerGoneForTesting() {
    JuceHost::instance().callOnMessageThread([] {
        {
            EditorState& s = editorState();
            std::lock_guard<std::mutex> lock(s.mutex);
            s.openEditors.clear();
        }
        notify(StateSaveNoticeKind::OwnerGone, 0, 0);
    });
}

}  // namespace kova::editor
