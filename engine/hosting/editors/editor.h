// The editors of hosted plug-ins and instruments, in top-level windows of the engine owned by
// the desktop application's main window (see editor_host.h): they open only while that
// window lives, hide and show with it, wear its colours, and close when it goes away.
// Everything runs on the JUCE message thread; the calls below hop there and wait.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/effects/plugin_base.h"
#include "engine/hosting/editors/state_save_notice.h"
#include "engine/hosting/instruments/instrument.h"

namespace kova::editor {

// The slot number of a cable's instrument editor.
constexpr std::uint32_t kInstrumentEditorSlot = 0xFFFFFFFFu;

// Stored on the message thread; nothing when the host is not ready.
void setStateSaveNotifier(void* context, StateSaveNotifier notify);
// Cleared on the message thread, or directly when the host is not ready.
void clearStateSaveNotifier();

// Open or raise the editor; false with the error text ("slot not found", "no instrument",
// "plugin host not running", "plugin has no editor", "instrument has no editor", "editor
// host window is not available", "plugin editor crashed during creation").
bool openPluginEditor(std::uint32_t cable, std::uint32_t slot, PluginBase* plugin, std::string* error);
bool openInstrumentEditor(std::uint32_t cable, instruments::IInstrument* instrument, std::string* error);
// Hides (destroy false) or destroys the editor; nothing without such an editor or host.
void closePluginEditor(std::uint32_t cable, std::uint32_t slot, bool destroy);
// Destroys every editor without notices. Meant for the message thread; hops there otherwise.
void closeAllPluginEditors();

// Observation and user actions for tests.
struct EditorWindowInfo {
    std::uint32_t cable = 0;
    std::uint32_t slot = 0;
    bool visible = false;
    std::uintptr_t nativeWindow = 0;  // the window's id on the display
    std::string title;
    std::uint32_t closeButtonDanger = 0;  // the theme its close button was made with
    std::uintptr_t clapHostWindow = 0;    // a CLAP editor's child window, else 0
    bool clapGuiFailed = false;
};
std::vector<EditorWindowInfo> openEditorsForTesting();
// Every call of the operations above, in order, e.g. "closePluginEditor 3 4294967295 destroy".
std::vector<std::string> editorCallsForTesting();
// Forgets the calls, the open editors (destroyed), the owner and the remembered places.
void resetEditorsForTesting();
// Clicks the window's close button and waits until the destroy it posts has run.
void userClosesEditorForTesting(std::uint32_t cable, std::uint32_t slot);

}  // namespace kova::editor
