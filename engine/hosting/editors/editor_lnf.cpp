/*
 * Draws and lays out the title bar of the editor windows from a stored theme, with one shared
 * look-and-feel built on first use. applyTheme stores the theme and resolves the font name that
 * painting then uses. Buttons copy the theme when they are created, so a later applyTheme does not
 * reach buttons that already exist. The shared instance and the current theme are plain statics
 * without a lock, which is why they belong to the message thread.
 */
#include "engine/hosting/editors/editor_lnf.h"

#include "engine/hosting/editors/editor_font_candidates.h"

#include <atomic>
#include <memory>

namespace kova::editor {

namespace {

constexpr int kTitleButtonMinimise = juce::DocumentWindow::minimiseButton;
constexpr int kTitleButtonMaximise = juce::DocumentWindow::maximiseButton;
constexpr int kTitleButtonClose = juce::DocumentWindow::closeButton;

std::atomic<int> fontResolutions{0};

juce::Colour colourOf(std::uint32_t argb) { return juce::Colour(static_cast<juce::uint32>(argb)); }

// Held by pointer so that the instance can be destroyed on request; otherwise it would live until
// static destruction, when JUCE may already be shut down.
std::unique_ptr<KovaEditorLnf>& sharedLnf() {
    static std::unique_ptr<KovaEditorLnf> instance;
    return instance;
}

EditorTheme& currentTheme() {
    static EditorTheme theme;
    return theme;
}

}  // namespace

juce::String resolveEditorFontFamily(const std::string& fontFamily) {
    const juce::StringArray installed = juce::Font::findAllTypefaceNames();
    // Candidates form the outer loop, so their order decides and not the order of the installed
    // list. A request for "inter" returns "Inter" if that is how the system spells it.
    for (const std::string& text : editorFontCandidates(fontFamily)) {
        const juce::String candidate = juce::String::fromUTF8(text.data(), static_cast<int>(text.size()));
        for (const juce::String& name : installed)
            if (name.equalsIgnoreCase(candidate)) return name;
    }
    return juce::Font::getDefaultSansSerifFontName();
}

int fontResolutionsForTesting() { return fontResolutions.load(); }

KovaEditorLnf::KovaEditorLnf() = default;
KovaEditorLnf::~KovaEditorLnf() = default;

void KovaEditorLnf::applyTheme(const EditorTheme& theme) {
    // Compared before theme_ is overwritten, or a change could never be seen. The empty-name test
    // below covers the first call, where an empty family equals the default and would otherwise
    // leave the font unresolved.
    const bool fontChanged = theme.fontFamily != theme_.fontFamily;
    theme_ = theme;
    if (fontChanged || resolvedFontName_.isEmpty()) {
        resolvedFontName_ = resolveEditorFontFamily(theme_.fontFamily);
        ++fontResolutions;
    }
    setColour(juce::DocumentWindow::textColourId, colourOf(theme_.textPrimary));
    setColour(juce::ResizableWindow::backgroundColourId, colourOf(theme_.bgApp));
}

void KovaEditorLnf::drawDocumentWindowTitleBar(juce::DocumentWindow& window, juce::Graphics& g, int w, int h,
                                               int titleSpaceX, int titleSpaceW, const juce::Image* /*icon*/,
                                               bool /*drawTitleTextOnLeft*/) {
    g.setColour(colourOf(theme_.bgPanel));
    g.fillRect(0, 0, w, h);
    // The border is painted over the bottom pixel row of the panel, so it must follow the fill.
    g.setColour(colourOf(theme_.border));
    g.fillRect(0, h - 1, w, 1);
    g.setColour(colourOf(theme_.textPrimary));
    // The text height follows the bar: a bar 30 high gives 13.2. The title is inset by 6 on each
    // side, so a space of 200 leaves 188 for text.
    g.setFont(juce::Font(resolvedFontName_, "Bold", static_cast<float>(h) * 0.44f));
    g.drawText(window.getName(), juce::Rectangle<int>(titleSpaceX + 6, 0, titleSpaceW - 12, h),
               juce::Justification::centredLeft, true);
}

juce::Button* KovaEditorLnf::createDocumentWindowButton(int buttonType) {
    // Any type other than close or maximise becomes minimise, so the button only ever holds one of
    // three values. The caller takes ownership of the returned button.
    const int type = buttonType == kTitleButtonClose      ? kTitleButtonClose
                     : buttonType == kTitleButtonMaximise ? kTitleButtonMaximise
                                                          : kTitleButtonMinimise;
    return new KovaEditorTitleButton(type, theme_);
}

void KovaEditorLnf::positionDocumentWindowButtons(juce::DocumentWindow& /*window*/, int titleBarX, int titleBarY,
                                                  int titleBarW, int titleBarH, juce::Button* minimiseButton,
                                                  juce::Button* maximiseButton, juce::Button* closeButton,
                                                  bool positionTitleBarButtonsOnLeft) {
    // Buttons are at most 28 high and centred: a bar of 40 puts them 6 down, while a bar of 24
    // makes them 24 high with no offset.
    const int height = juce::jmin(28, titleBarH);
    const int y = titleBarY + (titleBarH - height) / 2;
    constexpr int kWidth = 32;
    constexpr int kStep = 34;
    if (positionTitleBarButtonsOnLeft) {
        int x = titleBarX + 6;
        for (juce::Button* b : {closeButton, minimiseButton, maximiseButton}) {
            if (b == nullptr) continue;
            b->setBounds(x, y, kWidth, height);
            x += kStep;
        }
    } else {
        // The 38 is the button width plus a margin of 6, and the step leaves a gap of 2. In a bar
        // 400 wide starting at 0, close sits at 362, maximise at 328 and minimise at 294. A
        // missing button is skipped without leaving a hole.
        int x = titleBarX + titleBarW - 38;
        for (juce::Button* b : {closeButton, maximiseButton, minimiseButton}) {
            if (b == nullptr) continue;
            b->setBounds(x, y, kWidth, height);
            x -= kStep;
        }
    }
}

KovaEditorTitleButton::KovaEditorTitleButton(int buttonType, const EditorTheme& theme)
    : juce::Button(buttonType == kTitleButtonClose      ? "close"
                   : buttonType == kTitleButtonMaximise ? "maximise"
                                                        : "minimise"),
      buttonType_(buttonType),
      theme_(theme) {}

KovaEditorTitleButton::~KovaEditorTitleButton() = default;

void KovaEditorTitleButton::paintButton(juce::Graphics& g, bool highlighted, bool down) {
    const juce::Component* parent = getParentComponent();
    // With the button or its parent disabled, hover and press are ignored and the button paints in
    // its resting look.
    if (!isEnabled() || (parent != nullptr && !parent->isEnabled())) highlighted = down = false;
    const float cx = static_cast<float>(getWidth()) * 0.5f;
    const float cy = static_cast<float>(getHeight()) * 0.5f;
    const bool close = buttonType_ == kTitleButtonClose;

    if (highlighted || down) {
        juce::Colour background;
        if (close) {
            background = colourOf(theme_.danger);
            if (down) {
                // Pressing darkens each colour channel and keeps the alpha; the cast truncates, so
                // the default danger red of 239 becomes 207 and its 68 becomes 59.
                const auto scale = [](juce::uint8 v) { return static_cast<juce::uint8>(v * 0.86956525); };
                background = juce::Colour(scale(background.getRed()), scale(background.getGreen()),
                                          scale(background.getBlue()), background.getAlpha());
            }
        } else {
            // A faint wash of the text colour, with alpha 26 of 255 when pressed and 15 when
            // hovered, so it follows light and dark themes alike.
            background = colourOf(theme_.textPrimary).withAlpha(static_cast<juce::uint8>(down ? 26 : 15));
        }
        g.setColour(background);
        g.fillRoundedRectangle(getLocalBounds().toFloat(), 3.0f);
    }

    juce::Colour glyph = colourOf(theme_.textSecondary);
    // White replaces the theme's text colour on the close button because its background is then
    // the danger colour.
    if (highlighted || down) glyph = close ? juce::Colours::white : colourOf(theme_.textPrimary);
    g.setColour(glyph);
    if (close) {
        juce::Path cross;
        cross.startNewSubPath(cx - 4.0f, cy - 4.0f);
        cross.lineTo(cx + 4.0f, cy + 4.0f);
        cross.startNewSubPath(cx + 4.0f, cy - 4.0f);
        cross.lineTo(cx - 4.0f, cy + 4.0f);
        g.strokePath(cross, juce::PathStrokeType(1.4f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    } else if (buttonType_ == kTitleButtonMaximise) {
        g.drawRoundedRectangle(cx - 4.4f, cy - 4.4f, 8.8f, 8.8f, 1.0f, 1.2f);
    } else {
        g.fillRect(cx - 6.0f, cy - 0.5f, 12.0f, 1.0f);
    }
}

KovaEditorLnf& getSharedEditorLnf() {
    std::unique_ptr<KovaEditorLnf>& lnf = sharedLnf();
    if (!lnf) {
        lnf = std::make_unique<KovaEditorLnf>();
        // The theme is read at creation, so a theme set beforehand is used, and so is the latest
        // one when the instance is rebuilt after being destroyed.
        lnf->applyTheme(currentTheme());
    }
    return *lnf;
}

void destroySharedEditorLnf() { sharedLnf().reset(); }

// Only changes what the next shared instance starts with; one that already exists needs applyTheme
// to follow.
void setCurrentEditorTheme(const EditorTheme& theme) { currentTheme() = theme; }
const EditorTheme& currentEditorTheme() { return currentTheme(); }

}  // namespace kova::editor
