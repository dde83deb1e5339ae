// The editor windows and the state they share, all on the JUCE message thread.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "engine/hosting/editors/editor_host.h"
#include "engine/hosting/editors/editor_lnf.h"
#include "engine/hosting/editors/state_save_notice.h"
#include "kova/platform/windows/desktop_windows.h"

struct clap_plugin;

namespace kova::editor {

using EditorKey = std::pair<std::uint32_t, std::uint32_t>;  // cable, slot (ordered by cable, then slot)

class KovaEditorWindow : public juce::DocumentWindow {
public:
    KovaEditorWindow(EditorKey key, const juce::String& title);
    ~KovaEditorWindow() override;
    void closeButtonPressed() override;

    EditorKey editorKey;
    juce::AudioPluginInstance* vst3Instance = nullptr;  // not owned; set while it shows a VST3 editor
    void* clapGui = nullptr;  // not owned: the plug-in's clap_plugin_gui while it shows a CLAP editor
    const void* clapPlugin = nullptr;
    platform::HWND clapHostWindow = nullptr;
    bool clapGuiFailed = false;
};

class OwnerWatchdog : public juce::Timer {
public:
    ~OwnerWatchdog() override;
    void timerCallback() override;
};

struct OpenEditorEntry {
    std::unique_ptr<KovaEditorWindow> window;
    bool visibleRequested = true;
};

struct EditorHostState {
    platform::HWND ownerWindow = nullptr;
    platform::HANDLE ownerProcess = nullptr;
    std::uint32_t ownerProcessId = 0;
    bool visible = true;
    EditorTheme theme;
    void* notifyContext = nullptr;
    StateSaveNotifier notify = nullptr;
    std::unique_ptr<OwnerWatchdog> watchdog;
    std::map<EditorKey, OpenEditorEntry> openEditors;
    std::map<EditorKey, platform::RECT> rememberedPositions;
};

// The process's state; on the message thread.
EditorHostState& editorHostState();

// Placement on the owner's monitor and the remembered places.
void placeEditorOnOwnerMonitor(KovaEditorWindow& window, platform::HWND owner);
bool restoreEditorPosition(KovaEditorWindow& window, const platform::RECT& remembered);
void rememberEditorPosition(EditorHostState& s, const KovaEditorWindow& window);
platform::HWND nativeWindowOf(const juce::Component& window);

// CLAP editors. The content: the plug-in's gui in a child window sized to it; false with
// the error text otherwise. Showing or hiding the gui: false once the gui has failed (a
// fault or a refusal), after which it is never called again. Destroying it: once, unless
// it failed.
bool createClapContent(KovaEditorWindow& window, const clap_plugin* plugin, platform::HWND owner, std::string* error);
bool setClapGuiShown(KovaEditorWindow& window, bool show);
void destroyClapGui(KovaEditorWindow& window);

}  // namespace kova::editor
