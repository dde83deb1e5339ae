// CLAP editors: the plug-in's gui drawn into a child window of the editor window, which a
// component of the window's content keeps at its own bounds.
#include <clap/ext/gui.h>
#include <clap/plugin.h>

#include <cmath>

#include "engine/hosting/editors/editor_window.h"
#include "engine/hosting/hosts/fault_guard.h"
#include "kova/platform/processes/memory.h"
#include "kova/platform/windows/windowing.h"

namespace kova::editor {

namespace {

// Registration and CreateWindowExW both look the class up by this name, so they have to share this
// one constant.
constexpr char16_t kHostClassName[] = u"KovaClapEditorHost";
// Size in pixels used when the plug-in has no get_size, when get_size answers false, or when
// either dimension comes back as 0.
constexpr int kFallbackWidth = 640;
constexpr int kFallbackHeight = 480;

void setError(std::string* error, const char* text) {
    if (error != nullptr) *error = text;
}

platform::LRESULT hostWindowProc(platform::HWND window, platform::UINT message, platform::WPARAM wParam,
                                 platform::LPARAM lParam) {
    return platform::DefWindowProcW(window, message, wParam, lParam);
}

// Once per process; a class that already exists is this one.
bool registerHostClass() {
    // The static initialiser runs a single time, so its answer is final: a failed registration is
    // not tried again, and later CLAP editors in this process then fail at the child window step.
    static const bool registered = [] {
        platform::WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = hostWindowProc;
        windowClass.lpszClassName = kHostClassName;
        return platform::RegisterClassW(&windowClass) != 0 || platform::GetLastError() == platform::ERROR_CLASS_ALREADY_EXISTS;
    }();
    return registered;
}

// The scale of the display that holds the owner's centre, else the main display's.
double ownerDisplayScale(platform::HWND owner) {
    const juce::Displays& displays = juce::Desktop::getInstance().getDisplays();
    const juce::Displays::Display* display = nullptr;
    platform::RECT rect{};
    // A missing owner, a failed query or an empty rectangle leaves `display` null, which leads to
    // the main display below. A rectangle from 100 to 900 across has its centre at 500.
    if (owner != nullptr && platform::GetWindowRect(owner, &rect) && rect.right > rect.left && rect.bottom > rect.top) {
        display = displays.getDisplayForPoint({static_cast<int>((rect.left + rect.right) / 2),
                                               static_cast<int>((rect.top + rect.bottom) / 2)});
    }
    if (display == nullptr) display = displays.getPrimaryDisplay();
    // The caller divides by this value, so a missing display or a scale that is not positive
    // becomes 1.0.
    return display != nullptr && display->scale > 0.0 ? display->scale : 1.0;
}

const clap_plugin_gui* guiOf(const KovaEditorWindow& window) { return static_cast<const clap_plugin_gui*>(window.clapGui); }
const clap_plugin* pluginOf(const KovaEditorWindow& window) { return static_cast<const clap_plugin*>(window.clapPlugin); }

// Runs the plug-in's destroy under the fault guard and drops the outcome, so a fault there does
// not change what the caller does next. A gui without destroy is simply left.
void destroyGuiGuarded(const clap_plugin_gui* gui, const clap_plugin* plugin) {
    runGuarded([gui, plugin] {
        if (gui->destroy != nullptr) gui->destroy(plugin);
    });
}

}  // namespace

// Holds the child window at this component's place in the editor window; destroys it last.
class ClapChildHolder : public juce::Component {
public:
    ~ClapChildHolder() override { destroyChild(); }
    // The holder already has its size and place by now, so the child is positioned at once instead
    // of waiting for the next move or resize.
    void adopt(platform::HWND child) {
        child_ = child;
        place();
    }
    // Clearing the handle makes a second call do nothing. That matters because the failure paths
    // of createClapContent call this while the holder is still the window's content, and its
    // destructor calls it again later.
    void destroyChild() {
        if (child_ != nullptr) platform::DestroyWindow(child_);
        child_ = nullptr;
    }
    void moved() override { place(); }
    void resized() override { place(); }
    void parentHierarchyChanged() override { place(); }

private:
    // Does nothing until there is both a child and a peer; parentHierarchyChanged tries again when
    // the holder's ancestry changes.
    void place() {
        juce::ComponentPeer* peer = getPeer();
        if (child_ == nullptr || peer == nullptr) return;
        const double scale = peer->getPlatformScaleFactor();
        // The area is relative to the peer's component and in logical units, while the child wants
        // pixels. A holder at (0, 30) sized 400 by 300 with a scale of 1.5 puts the child at (0,
        // 45) sized 600 by 450.
        const juce::Rectangle<int> area = peer->getComponent().getLocalArea(this, getLocalBounds());
        platform::SetWindowPos(child_, nullptr, static_cast<int>(std::lround(area.getX() * scale)),
                               static_cast<int>(std::lround(area.getY() * scale)),
                               static_cast<int>(std::lround(area.getWidth() * scale)),
                               static_cast<int>(std::lround(area.getHeight() * scale)),
                               platform::SWP_NOZORDER | platform::SWP_NOACTIVATE);
    }

    platform::HWND child_ = nullptr;
};

// Works in stages: query the extension, create and measure the gui, install the holder, create the
// child window, then parent and show. The window's clap fields are written only after the last
// stage succeeds. A failure after the holder is installed leaves the window visible with an empty
// holder as its content, for the caller to deal with.
bool createClapContent(KovaEditorWindow& window, const clap_plugin* plugin, platform::HWND owner, std::string* error) {
    if (plugin == nullptr) {
        setError(error, "plugin has no editor");
        return false;
    }
    // What the plug-in's own user interface allocates while it starts is the plug-in's.
    const platform::LeakChecksPausedHere pluginOwned;
    const clap_plugin_gui* gui = nullptr;
    bool supported = false;
    // Both get_extension and is_api_supported run plug-in code, hence the guard. The function
    // pointers are tested before is_api_supported is called; destroy, hide and get_size are not
    // demanded here and are tested for null where they are used.
    if (!runGuarded([&] {
             gui = static_cast<const clap_plugin_gui*>(plugin->get_extension(plugin, CLAP_EXT_GUI));
             supported = gui != nullptr && gui->is_api_supported != nullptr && gui->create != nullptr &&
                         gui->set_parent != nullptr && gui->show != nullptr &&
                         gui->is_api_supported(plugin, CLAP_WINDOW_API_X11, false);
         }).completed) {
        setError(error, "plugin editor crashed during creation");
        return false;
    }
    if (!supported) {
        setError(error, "plugin has no editor");
        return false;
    }
    bool created = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool sized = false;
    // The size is asked for only once create has succeeded. After a fault the gui is not
    // destroyed, because that would mean calling into the plug-in that has just faulted.
    if (!runGuarded([&] {
             created = gui->create(plugin, CLAP_WINDOW_API_X11, false);
             if (created && gui->get_size != nullptr) sized = gui->get_size(plugin, &width, &height);
         }).completed) {
        setError(error, "plugin editor crashed during creation");
        return false;
    }
    if (!created) {
        setError(error, "plugin editor creation failed");
        return false;
    }
    if (!sized || width == 0 || height == 0) {
        width = kFallbackWidth;
        height = kFallbackHeight;
    }
    // The plug-in's size is taken as pixels and divided down to logical units: 900 by 600 at a
    // scale of 1.5 gives a holder of 600 by 400, which place() multiplies back up.
    const double scale = ownerDisplayScale(owner);
    auto* holder = new ClapChildHolder();
    holder->setSize(static_cast<int>(std::lround(width / scale)), static_cast<int>(std::lround(height / scale)));
    // The window now owns the holder and resizes itself to fit it. The raw pointer below is good
    // only while this content stays in place.
    window.setContentOwned(holder, true);
    window.setVisible(true);

    platform::HWND child = nullptr;
    if (registerHostClass()) {
        // A WS_CHILD window needs a parent, so if the editor window has no native handle yet the
        // creation fails and the null check below handles it.
        child = platform::CreateWindowExW(0, kHostClassName, u"", platform::WS_CHILD | platform::WS_VISIBLE, 0, 0,
                                          static_cast<int>(width), static_cast<int>(height), nativeWindowOf(window),
                                          nullptr, nullptr, nullptr);
    }
    if (child == nullptr) {
        // The gui was created without a fault, so it has to be given back before leaving.
        destroyGuiGuarded(gui, plugin);
        setError(error, "editor host window creation failed");
        return false;
    }
    holder->adopt(child);
    clap_window_t hostWindow{};
    hostWindow.api = CLAP_WINDOW_API_X11;
    // The child's handle value travels as the X11 window id, matching the api named above and the
    // one passed to create.
    hostWindow.x11 = static_cast<clap_xwnd>(reinterpret_cast<std::uintptr_t>(child));
    bool parented = false;
    bool shown = false;
    if (!runGuarded([&] {
             // show is called only after the plug-in has accepted the parent; otherwise `shown`
             // stays false and the refusal path below is taken.
             parented = gui->set_parent(plugin, &hostWindow);
             if (parented) shown = gui->show(plugin);
         }).completed) {
        // The plug-in faulted, so only our own child window is taken down and the gui is not
        // called again.
        holder->destroyChild();
        setError(error, "plugin editor crashed during creation");
        return false;
    }
    if (!parented || !shown) {
        // The gui goes first, while the parent window it may be attached to still exists, and the
        // child window after it.
        destroyGuiGuarded(gui, plugin);
        holder->destroyChild();
        setError(error, "plugin editor refused the host window");
        return false;
    }
    // Set last, since setClapGuiShown and destroyClapGui take a null clapGui to mean there is
    // nothing to call. After any earlier failure they therefore do nothing.
    window.clapGui = const_cast<clap_plugin_gui*>(gui);
    window.clapPlugin = plugin;
    window.clapHostWindow = child;
    return true;
}

bool setClapGuiShown(KovaEditorWindow& window, bool show) {
    if (window.clapGui == nullptr || window.clapGuiFailed) return false;
    const clap_plugin_gui* gui = guiOf(window);
    const clap_plugin* plugin = pluginOf(window);
    bool answered = false;
    const GuardedOutcome outcome = runGuarded([&] {
        // A missing function counts as a refusal. hide was not checked at creation, so a gui
        // without it is marked failed the first time it is to be hidden.
        auto call = show ? gui->show : gui->hide;
        answered = call != nullptr && call(plugin);
    });
    // The mark is never cleared here: one fault or refusal stops later show, hide and destroy
    // calls for this window.
    if (!outcome.completed || !answered) window.clapGuiFailed = true;
    return !window.clapGuiFailed;
}

void destroyClapGui(KovaEditorWindow& window) {
    // A failed gui keeps its pointer but is not called. After a normal destroy the pointer is
    // cleared, so a second call returns here.
    if (window.clapGui == nullptr || window.clapGuiFailed) return;
    destroyGuiGuarded(guiOf(window), pluginOf(window));
    window.clapGui = nullptr;
}

}  // namespace kova::editor
