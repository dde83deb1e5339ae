// The application's look-and-feel: JUCE's V4 with the product's dark scheme and a popup menu
// drawn in the page's theme colours, and the user-interface font.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class KovaLookAndFeel : public juce::LookAndFeel_V4 {
public:
    KovaLookAndFeel();
    ~KovaLookAndFeel() override;

    void applyMenuTheme(juce::Colour surface, juce::Colour borderStrong, juce::Colour borderSubtle, juce::Colour text,
                        juce::Colour accent, juce::Colour accentContrast, juce::Colour danger);

    juce::Colour getBorderStrong() const { return borderStrong; }
    juce::Colour getBorderSubtle() const { return borderSubtle; }
    juce::Colour getDanger() const { return danger; }
    bool isDwmBorderApplied() const { return dwmBorderApplied; }

    void drawPopupMenuBackgroundWithOptions(juce::Graphics&, int width, int height,
                                            const juce::PopupMenu::Options&) override;
    void drawPopupMenuItemWithOptions(juce::Graphics&, const juce::Rectangle<int>& area, bool isHighlighted,
                                      const juce::PopupMenu::Item& item, const juce::PopupMenu::Options&) override;
    juce::Font getPopupMenuFont() override;
    void getIdealPopupMenuItemSizeWithOptions(const juce::String& text, bool isSeparator, int standardMenuItemHeight,
                                              int& idealWidth, int& idealHeight,
                                              const juce::PopupMenu::Options&) override;
    void preparePopupMenuWindow(juce::Component& window) override;
    int getPopupMenuBorderSizeWithOptions(const juce::PopupMenu::Options&) override;

private:
    juce::Colour borderStrong;
    juce::Colour borderSubtle;
    juce::Colour danger;
    bool dwmBorderApplied = false;
};

// Reads "#rgb", "#rrggbb", "rgb(r, g, b)" and "rgba(r g b / a)" with whole-number channels
// (clamped to 0..255, alpha ignored) into an opaque colour; anything else leaves `out` alone.
bool parseCssColour(const juce::String& text, juce::Colour& out);

// The interface family ("Inter" when installed, chosen once per process) at `height`.
juce::Font uiFont(float height);
// The family uiFont chooses from a list of installed families.
juce::String chooseUiFontFamily(const juce::StringArray& installed, const juce::String& fallback);
