// The notification-area icon: a click shows, fronts or hides the main window; a right click
// opens the show-or-hide and quit menu in the page's language and theme colours.
#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

#include <cstdint>
#include <functional>

#include "app/shell/window/tray_icon_owner.h"

class KovaLookAndFeel;

struct TrayMenuLabels {
    const char* code;
    const char16_t* show;
    const char16_t* hide;
    const char16_t* quit;
};

class KovaTrayIcon : public juce::SystemTrayIconComponent {
public:
    explicit KovaTrayIcon(TrayIconOwner& owner);
    ~KovaTrayIcon() override;

    // Shows `image` as the icon; the first call docks it in the tray.
    void setIcon(const juce::Image& image);
    void mouseDown(const juce::MouseEvent& event) override;
#if JUCE_LINUX
    void paint(juce::Graphics& g) override;
#endif
    void openMenu();
    void showMenu(std::uint32_t request);
    void applyPageTheme(const juce::var& answer);

    const TrayMenuLabels& currentLabels() const { return *labels; }
    // The items of the menu as it would open now: (id, text).
    juce::PopupMenu buildMenu() const;

    static const TrayMenuLabels& labelsFor(const juce::String& language);
    // Runs the 200 ms wait for the page's theme; tests hold it on a clock they step.
    using DelayFunction = std::function<void(int milliseconds, std::function<void()> callback)>;
    static void setDelayForTests(DelayFunction delay);
    // The script asking the page for its language and theme variables.
    static const char* themeProbeScript();

private:
    void runMenuAction(int result);

    TrayIconOwner* owner;
    const TrayMenuLabels* labels;
    std::uint32_t requestCounter = 0;
    std::uint32_t pendingRequest = 0;

    JUCE_DECLARE_WEAK_REFERENCEABLE(KovaTrayIcon)
};

// Takes the page's answer to the theme probe: its language picks `labels` (even when the
// colours are refused) and its colours, all readable, become `look`'s menu theme; a danger
// colour it cannot read alone keeps the current one.
void applyThemeAnswer(const juce::var& answer, KovaLookAndFeel* look, const TrayMenuLabels*& labels);

// The product mark on a transparent square of `size` pixels.
juce::Image drawTrayIconImage(int size);
// The mark drawn into a square of `side` pixels at the context's origin.
void drawTrayMark(juce::Graphics& g, float side);
// The small-icon size at the system DPI, or 32 when unknown or implausible.
int trayIconSize();
