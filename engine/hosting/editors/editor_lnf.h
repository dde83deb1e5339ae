// The editor windows' own title bar, drawn in the desktop application's colours and font so
// that an editor looks like part of the window that owns it. One look-and-feel per process,
// shared by every editor window; it lives on the JUCE message thread.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <string>

#include "engine/hosting/editors/editor_host.h"

namespace kova::editor {

// The first comma-separated entry of `fontFamily` (quotes group an entry), then "Inter",
// "Segoe UI Variable Text" and "Segoe UI": the first installed one in its installed spelling,
// else JUCE's default sans-serif name.
juce::String resolveEditorFontFamily(const std::string& fontFamily);
// How often the look-and-feel has resolved its font (a theme change keeping the family
// reuses the resolved name).
int fontResolutionsForTesting();

class KovaEditorLnf : public juce::LookAndFeel_V4 {
public:
    KovaEditorLnf();
    ~KovaEditorLnf() override;

    void applyTheme(const EditorTheme& theme);
    const EditorTheme& theme() const { return theme_; }
    const juce::String& resolvedFontName() const { return resolvedFontName_; }

    void drawDocumentWindowTitleBar(juce::DocumentWindow& window, juce::Graphics& g, int w, int h, int titleSpaceX,
                                    int titleSpaceW, const juce::Image* icon, bool drawTitleTextOnLeft) override;
    juce::Button* createDocumentWindowButton(int buttonType) override;
    void positionDocumentWindowButtons(juce::DocumentWindow& window, int titleBarX, int titleBarY, int titleBarW,
                                       int titleBarH, juce::Button* minimiseButton, juce::Button* maximiseButton,
                                       juce::Button* closeButton, bool positionTitleBarButtonsOnLeft) override;

private:
    EditorTheme theme_;
    juce::String resolvedFontName_;
};

class KovaEditorTitleButton : public juce::Button {
public:
    KovaEditorTitleButton(int buttonType, const EditorTheme& theme);
    ~KovaEditorTitleButton() override;

    int buttonType() const { return buttonType_; }
    const EditorTheme& theme() const { return theme_; }

    void paintButton(juce::Graphics& g, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

private:
    int buttonType_;
    EditorTheme theme_;
};

// Created on first use and themed with the editor layer's current theme.
KovaEditorLnf& getSharedEditorLnf();
// Destroys the shared look-and-feel (no window may still use it); the next use recreates it.
void destroySharedEditorLnf();
// The theme the shared look-and-feel is created with; on the message thread.
void setCurrentEditorTheme(const EditorTheme& theme);
const EditorTheme& currentEditorTheme();

}  // namespace kova::editor
