/*
 * Draws popup menus in the theme's colours and picks the interface font. The constructor loads the
 * default colours through applyMenuTheme, which can be called again with others; fills and text
 * colours go into JUCE's colour table, the borders and the danger colour into members.
 * preparePopupMenuWindow asks the Windows compositor for a border and records whether it agreed,
 * and the background painter reads that flag to decide whether to draw the outline itself.
 */
#include "app/shell/window/look_and_feel.h"

#include "app/shell/window/css_colour.h"
#include "kova/platform/windows/dwm.h"

namespace {

const juce::Colour defaultSurface{0xFF18181B}, defaultBorderStrong{0xFF525257}, defaultBorderSubtle{0xFF262626},
    defaultText{0xFFD4D4D4}, defaultAccent{0xFF6B8FB8}, defaultAccentContrast{0xFF07131E},
    defaultDanger{0xFFEF4444};

// The values are positional, in the order of JUCE's UIColour: window, widget and menu background,
// outline, default text, default fill, highlighted text, highlighted fill, menu text.
juce::LookAndFeel_V4::ColourScheme kovaScheme() {
    return {0xFF000000, 0xFF0A0A0A, 0xFF18181B, 0xFF525257, 0xFFD4D4D4,
            0xFF6B8FB8, 0xFF07131E, 0xFF6B8FB8, 0xFFD4D4D4};
}

}  // namespace

KovaLookAndFeel::KovaLookAndFeel() : juce::LookAndFeel_V4(kovaScheme()) {
    applyMenuTheme(defaultSurface, defaultBorderStrong, defaultBorderSubtle, defaultText, defaultAccent,
                   defaultAccentContrast, defaultDanger);
}

KovaLookAndFeel::~KovaLookAndFeel() = default;

void KovaLookAndFeel::applyMenuTheme(juce::Colour surface, juce::Colour strong, juce::Colour subtle, juce::Colour text,
                                     juce::Colour accent, juce::Colour accentContrast, juce::Colour dangerColour) {
    // Opaque whatever alpha the caller passed, so nothing behind the menu shows through the fill.
    setColour(juce::PopupMenu::backgroundColourId, surface.withAlpha(1.0f));
    setColour(juce::PopupMenu::textColourId, text);
    setColour(juce::PopupMenu::highlightedBackgroundColourId, accent);
    setColour(juce::PopupMenu::highlightedTextColourId, accentContrast);
    borderStrong = strong;
    borderSubtle = subtle;
    danger = dangerColour;
}

void KovaLookAndFeel::drawPopupMenuBackgroundWithOptions(juce::Graphics& g, int width, int height,
                                                         const juce::PopupMenu::Options&) {
    g.fillAll(findColour(juce::PopupMenu::backgroundColourId));
    // With the compositor's border in place, a line drawn here would double it.
    if (!dwmBorderApplied) {
        g.setColour(borderStrong);
        g.drawRect(0, 0, width, height, 1);
    }
}

void KovaLookAndFeel::drawPopupMenuItemWithOptions(juce::Graphics& g, const juce::Rectangle<int>& area,
                                                   bool isHighlighted, const juce::PopupMenu::Item& item,
                                                   const juce::PopupMenu::Options&) {
    if (item.isSeparator) {
        g.setColour(borderSubtle);
        // In a separator 9 pixels high the line falls at offset 4, with 4 pixels above and below.
        // The clamp stops a very narrow area from giving a negative width.
        g.fillRect(area.getX() + 2, area.getY() + area.getHeight() / 2, juce::jmax(0, area.getWidth() - 4), 1);
        return;
    }
    // A default-constructed colour, transparent black, stands for "no colour of its own".
    const bool ownColour = item.colour != juce::Colour();
    juce::Colour textColour;
    // A highlighted item with its own colour uses it as the fill under white text; otherwise that
    // colour goes to the text. Disabled items never get the fill, only text at 45% of its alpha.
    if (isHighlighted && item.isEnabled) {
        g.setColour(ownColour ? item.colour : findColour(juce::PopupMenu::highlightedBackgroundColourId));
        g.fillRoundedRectangle(area.toFloat(), 3.0f);
        textColour = ownColour ? juce::Colours::white : findColour(juce::PopupMenu::highlightedTextColourId);
    } else {
        textColour = ownColour ? item.colour : findColour(juce::PopupMenu::textColourId);
    }
    if (!item.isEnabled)
        textColour = textColour.withMultipliedAlpha(0.45f);
    g.setColour(textColour);
    g.setFont(getPopupMenuFont());
    // The 10 pixels on each side match the 20 added in getIdealPopupMenuItemSizeWithOptions;
    // change both together, or text that should fit gets squeezed.
    const auto textArea = area.withTrimmedLeft(10).withWidth(juce::jmax(0, area.getWidth() - 20));
    g.drawFittedText(item.text, textArea, juce::Justification::centredLeft, 1);
}

juce::Font KovaLookAndFeel::getPopupMenuFont() {
    return uiFont(12.0f);
}

void KovaLookAndFeel::getIdealPopupMenuItemSizeWithOptions(const juce::String& text, bool isSeparator,
                                                           int standardMenuItemHeight, int& idealWidth,
                                                           int& idealHeight, const juce::PopupMenu::Options&) {
    if (isSeparator) {
        idealWidth = 120;
        idealHeight = 9;
        return;
    }
    idealHeight = standardMenuItemHeight > 0 ? standardMenuItemHeight : 28;
    // Rounded up so that a fraction of a pixel is not lost: text 130.2 wide counts as 131 and
    // gives an item of 151, while short text stays at 120.
    const int textWidth = static_cast<int>(std::ceil(getPopupMenuFont().getStringWidthFloat(text)));
    idealWidth = juce::jmax(120, textWidth + 20);
}

void KovaLookAndFeel::preparePopupMenuWindow(juce::Component& window) {
    auto* peer = window.getPeer();
    if (peer == nullptr || peer->getNativeHandle() == nullptr)
        return;
    using namespace kova::platform;
    const HWND hwnd = peer->getNativeHandle();
    const DWORD corner = DWMWCP_ROUNDSMALL;
    DwmSetWindowAttribute(hwnd, DWMWA_WINDOW_CORNER_PREFERENCE, &corner, sizeof corner);
    // Windows expects a COLORREF, with red in the lowest byte, so the default 0xFF525257 becomes
    // 0x00575252.
    const DWORD colour = static_cast<DWORD>(borderStrong.getRed()) | (static_cast<DWORD>(borderStrong.getGreen()) << 8) |
                         (static_cast<DWORD>(borderStrong.getBlue()) << 16);
    // Where Windows refuses the attribute the flag is false, and the background painter draws the
    // outline instead.
    dwmBorderApplied = DwmSetWindowAttribute(hwnd, DWMWA_BORDER_COLOR, &colour, sizeof colour) == S_OK;
}

int KovaLookAndFeel::getPopupMenuBorderSizeWithOptions(const juce::PopupMenu::Options&) {
    return 4;
}

bool parseCssColour(const juce::String& text, juce::Colour& out) {
    const auto argb = kova::shell::parseCssColourArgb(text);
    if (argb)
        out = juce::Colour(static_cast<juce::uint32>(*argb));
    return argb.has_value();
}

juce::String chooseUiFontFamily(const juce::StringArray& installed, const juce::String& fallback) {
    // The order is the preference and the first hit wins. Names must match whole and in the same
    // case; the fallback is returned without being looked up.
    for (const char* family : {"Inter", "Segoe UI Variable Text", "Segoe UI"})
        if (installed.contains(family, false))
            return family;
    return fallback;
}

juce::Font uiFont(float height) {
    // Listing the typefaces is slow, so only the first call does it; a font installed later is not
    // noticed until the program restarts.
    static const juce::String family =
        chooseUiFontFamily(juce::Font::findAllTypefaceNames(), juce::Font::getDefaultSansSerifFontName());
    return juce::Font(family, "Regular", height);
}
