/*
 * Turns a list of bindings into system hotkeys plus at most one watched push-to-talk key, and
 * reports both through one callback. Ordinary combinations arrive as WM_HOTKEY at a message-only
 * window whose user data points back to the manager. The push-to-talk key goes through a low-level
 * keyboard hook, which carries no user pointer and so finds the manager through hookOwner. Each
 * setHotkeys call tears the old set down first, so numbers and hook state start afresh.
 */
#include "app/shell/hotkeys/hotkey_manager.h"

#include "app/shell/hotkeys/hotkey_combination.h"
#include "kova/juce8/window_messages.h"
#include "kova/platform/processes/modules.h"

namespace p = kova::platform;

namespace {

constexpr char16_t kWindowClass[] = u"KovaHotkeyMsgWindow";

// The one manager whose hook is installed; read and written on the message thread only.
HotkeyManager* hookOwner = nullptr;

}  // namespace

HotkeyManager::HotkeyManager() {
    kova::juce8::dispatchWindowMessagesOnMessageThread();
    p::WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = &HotkeyManager::messageProcedure;
    windowClass.hInstance = p::GetModuleHandleW(nullptr);
    windowClass.lpszClassName = kWindowClass;
    p::RegisterClassW(&windowClass);  // a second manager finds the class already there
    messageWindow = p::CreateWindowExW(0, kWindowClass, u"", 0, 0, 0, 0, 0, p::HWND_MESSAGE, nullptr,
                                       windowClass.hInstance, nullptr);
    // Messages sent during creation arrive before this pointer is stored, which is why
    // messageProcedure checks it for null.
    if (messageWindow) p::SetWindowLongPtrW(messageWindow, p::GWLP_USERDATA, reinterpret_cast<p::LONG_PTR>(this));
}

HotkeyManager::~HotkeyManager() {
    // Comes before the window is destroyed, because unregistering needs its handle.
    unregisterAll();
    if (messageWindow) p::DestroyWindow(messageWindow);
}

p::LRESULT HotkeyManager::messageProcedure(p::HWND window, p::UINT message, p::WPARAM wParam, p::LPARAM lParam) {
    if (message != p::WM_HOTKEY) return p::DefWindowProcW(window, message, wParam, lParam);
    auto* self = reinterpret_cast<HotkeyManager*>(p::GetWindowLongPtrW(window, p::GWLP_USERDATA));
    if (!self) return 0;
    for (const auto& [number, id] : self->registered) {
        if (number == wParam) {
            // WM_HOTKEY reports presses only, so these ids get true and no matching release.
            if (self->onHotkey) self->onHotkey(id, true);
            break;
        }
    }
    return 0;
}

p::LRESULT HotkeyManager::keyboardHookProcedure(int code, p::WPARAM wParam, p::LPARAM lParam) {
    if (code == p::HC_ACTION && hookOwner && lParam) {
        const auto* event = reinterpret_cast<const p::KBDLLHOOKSTRUCT*>(lParam);
        // Windows sends the SYS variants while Alt is held; without them a push-to-talk
        // combination with Alt would go unnoticed.
        if (wParam == p::WM_KEYDOWN || wParam == p::WM_SYSKEYDOWN) hookOwner->onHookKey(event->vkCode, true);
        else if (wParam == p::WM_KEYUP || wParam == p::WM_SYSKEYUP) hookOwner->onHookKey(event->vkCode, false);
    }
    // The event is passed on in every case, so the push-to-talk key still reaches the program in
    // focus.
    return p::CallNextHookEx(nullptr, code, wParam, lParam);
}

void HotkeyManager::onHookKey(juce::uint32 virtualKey, bool press) {
    if (pushToTalkKey == 0 || virtualKey != pushToTalkKey) return;
    // Modifiers matter for the press alone. With Ctrl+K, letting go of Ctrl first and K second
    // still reports the release, so the key cannot stay stuck down.
    if (press) {
        auto held = [](int vk) { return p::GetAsyncKeyState(vk) < 0; };
        if ((pushToTalkModifiers & p::MOD_CONTROL) && !held(p::VK_CONTROL)) return;
        if ((pushToTalkModifiers & p::MOD_ALT) && !held(p::VK_MENU)) return;
        if ((pushToTalkModifiers & p::MOD_SHIFT) && !held(p::VK_SHIFT)) return;
        if ((pushToTalkModifiers & p::MOD_WIN) && !held(p::VK_LWIN) && !held(p::VK_RWIN)) return;
    }
    // Auto-repeat sends further key-downs while the key is held, and only a change of state gets
    // through. A release whose press lacked its modifiers is dropped here too.
    if (press == pushToTalkDown) return;
    pushToTalkDown = press;
    if (onHotkey) onHotkey(pushToTalkId, press);
}

juce::StringArray HotkeyManager::setHotkeys(const std::vector<HotkeyBinding>& bindings) {
    juce::StringArray failed;
    unregisterAll();
    if (!messageWindow) {
        for (const auto& binding : bindings) {
            if (binding.enabled && binding.combo.isNotEmpty()) failed.add(binding.id);
        }
        lastFailed = failed;
        return failed;
    }
    juce::uint32 number = 1;
    const HotkeyBinding* pushToTalk = nullptr;
    HotkeyCombination pushToTalkCombination;
    for (const auto& binding : bindings) {
        if (!binding.enabled || binding.combo.isEmpty()) continue;
        const auto combination = parseHotkeyCombination(binding.combo);
        if (!combination.isValid()) {
            failed.add(binding.id);
            continue;
        }
        if (binding.pushToTalk) {
            // The last valid push-to-talk binding wins. The hook waits until the loop is done, and
            // the pointer holds because bindings does not change during the call.
            pushToTalk = &binding;
            pushToTalkCombination = combination;
            continue;
        }
        // Numbers advance only on success: if the second of three combinations is refused, the
        // first has 1 and the third gets 2. MOD_NOREPEAT keeps a held key from reporting again and
        // again.
        if (p::RegisterHotKey(messageWindow, static_cast<int>(number), combination.modifiers | p::MOD_NOREPEAT,
                              combination.virtualKey)) {
            registered.emplace_back(number, binding.id);
            ++number;
        } else {
            failed.add(binding.id);
        }
    }
    if (pushToTalk) {
        pushToTalkKey = pushToTalkCombination.virtualKey;
        pushToTalkModifiers = pushToTalkCombination.modifiers;
        hookOwner = this;
        keyboardHook = p::SetWindowsHookExW(p::WH_KEYBOARD_LL, &HotkeyManager::keyboardHookProcedure,
                                            p::GetModuleHandleW(nullptr), 0);
        if (!keyboardHook) {
            hookOwner = nullptr;
            pushToTalkKey = 0;
            pushToTalkModifiers = 0;
            failed.add(pushToTalk->id);
        }
    }
    lastFailed = failed;
    return failed;
}

void HotkeyManager::unregisterAll() {
    if (messageWindow) {
        for (const auto& entry : registered) p::UnregisterHotKey(messageWindow, static_cast<int>(entry.first));
    }
    registered.clear();
    if (keyboardHook) {
        p::UnhookWindowsHookEx(keyboardHook);
        keyboardHook = nullptr;
    }
    if (hookOwner == this) hookOwner = nullptr;
    pushToTalkKey = 0;
    pushToTalkModifiers = 0;
    // A key still held when the bindings go gets its release here, since the hook that would have
    // seen it is removed. The destructor passes through as well, so onHotkey must still be
    // callable then.
    if (pushToTalkDown && onHotkey) onHotkey(pushToTalkId, false);
    pushToTalkDown = false;
}
