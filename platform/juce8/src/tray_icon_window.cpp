#include "kova/juce8/tray_icon_window.h"

#include "tray_host_watch.h"

namespace kova::juce8 {

bool prepareTrayIconWindow(juce::Component& icon, int size) {
#if JUCE_LINUX
    if (!icon.isOnDesktop())
        icon.addToDesktop(0);
    icon.setSize(size, size);
    // JUCE's first paint of a window sets its bounds again and replaces its size hints; done
    // now, before the hints and the docking, it cannot undo them inside the tray.
    if (auto* peer = icon.getPeer()) {
        peer->repaint(icon.getLocalBounds());
        peer->performAnyPendingRepaintsNow();
    }
    auto* watch = detail::TrayHostWatch::of(icon);
    return watch != nullptr && watch->dockNow(size);
#else
    (void)icon;
    (void)size;
    return true;
#endif
}

void activateForTrayClick(juce::Component& icon) {
#if JUCE_LINUX
    if (auto* peer = icon.getPeer())
        peer->grabFocus();
#else
    (void)icon;
#endif
}

}  // namespace kova::juce8
