// What the notification-area icon needs from the window it shows and hides; the window hands
// itself to the icon as one, so the icon knows nothing else of it.
#pragma once

#include <juce_core/juce_core.h>

#include <functional>

class TrayIconOwner {
public:
    // The page's answer to a script, or null when it gave none.
    using PageAnswer = std::function<void(const juce::var* value)>;

    virtual ~TrayIconOwner() = default;

    // Hidden, minimised or covered: a click shows it rather than hiding it.
    virtual bool wantsShowingFromTray() const = 0;
    virtual void showFromTray() = 0;
    virtual void hideToTray() = 0;
    virtual void quitFromTray() = 0;
    // Runs `script` in the page and hands its answer on; false, with `answer` never called,
    // when no page is there to ask.
    virtual bool askPage(const char* script, PageAnswer answer) = 0;
};
