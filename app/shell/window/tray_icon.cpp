/*
 * Turns clicks on the tray icon into calls on the window that owns it, and builds the right-click
 * menu. A right click asks the page for its language and colours, and the menu opens on the answer
 * or after 200 ms, whichever comes first; a request number keeps the later of the two from opening
 * it again. An answer in time changes the label row and the default look-and-feel before the menu
 * is built, so later menus keep them too. The icon's image is drawn here as vector shapes scaled
 * to the size asked for.
 */
#include "app/shell/window/tray_icon.h"

#include "app/shell/window/css_colour.h"
#include "app/shell/window/look_and_feel.h"
#include "kova/juce8/tray_icon_window.h"
#include "kova/platform/processes/system_modules.h"

namespace {

// The first row is the fallback for an unknown language and the labels in use before a page has
// answered, so it has to stay first. Codes are two lower-case letters, as labelsFor compares them.
// The icon keeps a pointer into this table, which static storage keeps valid.
const TrayMenuLabels labelTable[] = {
    {"en", u"Show KOVA", u"Hide KOVA", u"Quit"},
    {"de", u"KOVA anzeigen", u"KOVA ausblenden", u"Beenden"},
    {"es", u"Mostrar KOVA", u"Ocultar KOVA", u"Salir"},
    {"fr", u"Afficher KOVA", u"Masquer KOVA", u"Quitter"},
    {"it", u"Mostra KOVA", u"Nascondi KOVA", u"Esci"},
    {"ja", u"KOVA を表示", u"KOVA を隠す", u"終了"},
    {"ko", u"KOVA 표시", u"KOVA 숨기기", u"종료"},
    {"pt", u"Mostrar KOVA", u"Ocultar KOVA", u"Sair"},
    {"ru", u"Показать KOVA", u"Скрыть KOVA", u"Выход"},
    {"zh", u"显示 KOVA", u"隐藏 KOVA", u"退出"},
};

juce::String text16(const char16_t* text) {
    return juce::String(juce::CharPointer_UTF16(reinterpret_cast<const juce::CharPointer_UTF16::CharType*>(text)));
}

// The hook is empty until a test sets it, and it is shared by every icon in the process.
KovaTrayIcon::DelayFunction& delayHook() {
    static KovaTrayIcon::DelayFunction hook;
    return hook;
}

void runAfterDelay(int milliseconds, std::function<void()> callback) {
    if (const auto& hook = delayHook())
        hook(milliseconds, std::move(callback));
    else
        juce::Timer::callAfterDelay(milliseconds, std::move(callback));
}

}  // namespace

KovaTrayIcon::KovaTrayIcon(TrayIconOwner& window) : owner(&window), labels(&labelTable[0]) {}

void KovaTrayIcon::setIcon(const juce::Image& image) {
    kova::juce8::prepareTrayIconWindow(*this, image.getWidth());
    setIconImage(image, image);
}

KovaTrayIcon::~KovaTrayIcon() = default;

#if JUCE_LINUX
// The tray decides an X11 icon's size (22 px in trayer, where the system's small icon is 16):
// the mark is drawn at the size given, where JUCE would put the image in the top-left corner.
void KovaTrayIcon::paint(juce::Graphics& g) {
    drawTrayMark(g, static_cast<float>(juce::jmin(getWidth(), getHeight())));
}
#endif

// The result is an object with the language and seven colour strings. A missing language or
// variable comes back as an empty string, not as an absent field.
const char* KovaTrayIcon::themeProbeScript() {
    return "(()=>{const r=document.documentElement,s=getComputedStyle(r),v=n=>s.getPropertyValue(n).trim();return{"
           "lang:r.lang||'',surface:v('--modal-surface'),borderStrong:v('--border-strong'),borderSubtle:v('--border-"
           "subtle'),text:v('--text-primary'),accent:v('--accent'),accentContrast:v('--accent-contrast'),danger:v('--"
           "danger')};})()";
}

// The first two letters decide, whatever their case: "pt-BR" and "PT" both find the "pt" row,
// while an empty or unlisted language gets the first row.
const TrayMenuLabels& KovaTrayIcon::labelsFor(const juce::String& language) {
    const juce::String code = language.substring(0, 2).toLowerCase();
    for (const auto& row : labelTable)
        if (code == row.code)
            return row;
    return labelTable[0];
}

void KovaTrayIcon::setDelayForTests(DelayFunction delay) { delayHook() = std::move(delay); }

void KovaTrayIcon::mouseDown(const juce::MouseEvent& event) {
    kova::juce8::activateForTrayClick(*this);
    if (event.mods.isRightButtonDown()) {
        openMenu();
        return;
    }
    if (owner->wantsShowingFromTray())
        owner->showFromTray();
    else
        owner->hideToTray();
}

// Two paths race to showMenu with the same request number: the page's answer and the 200 ms timer.
// A second right click before the menu opens takes a new number, say 2, and whatever still arrives
// for 1 is dropped.
void KovaTrayIcon::openMenu() {
    const std::uint32_t request = ++requestCounter;
    // Set before the page is asked, since an answer delivered during the askPage call would
    // otherwise look stale and be ignored.
    pendingRequest = request;
    juce::WeakReference<KovaTrayIcon> self(this);
    const bool asked = owner->askPage(themeProbeScript(), [self, request](const juce::var* value) {
        // An answer that comes after the timer has opened the menu finds 0 here, so it cannot
        // change labels or colours under an open menu. The weak reference covers an icon destroyed
        // while waiting.
        if (self == nullptr || self->pendingRequest != request)
            return;
        if (value != nullptr)
            self->applyPageTheme(*value);
        self->showMenu(request);
    });
    // With no page to ask there is nothing to wait for, so the menu opens at once with the labels
    // and colours already in use.
    if (!asked) {
        showMenu(request);
        return;
    }
    runAfterDelay(200, [self, request] {
        if (self != nullptr)
            self->showMenu(request);
    });
}

// The item ids are the contract with runMenuAction: 1 shows, 2 hides, 3 quits. Show or hide is
// settled when the menu is built, so a window that changes state while the menu is open still gets
// the action the user read.
juce::PopupMenu KovaTrayIcon::buildMenu() const {
    juce::PopupMenu menu;
    if (owner->wantsShowingFromTray())
        menu.addItem(1, text16(labels->show), true, false);
    else
        menu.addItem(2, text16(labels->hide), true, false);
    menu.addSeparator();
    juce::PopupMenu::Item quit(text16(labels->quit));
    quit.itemID = 3;
    if (auto* look = dynamic_cast<KovaLookAndFeel*>(&juce::LookAndFeel::getDefaultLookAndFeel()))
        quit.colour = look->getDanger();
    menu.addItem(std::move(quit));
    return menu;
}

void KovaTrayIcon::showMenu(std::uint32_t request) {
    if (pendingRequest != request)
        return;
    // Clearing the number first makes the other path fail the check above. The counter is raised
    // before use, so the first request is 1 and 0 can stand for no request.
    pendingRequest = 0;
    juce::WeakReference<KovaTrayIcon> self(this);
    buildMenu().showMenuAsync(juce::PopupMenu::Options(), [self](int result) {
        if (self != nullptr)
            self->runMenuAction(result);
    });
}

// JUCE reports 0 when the menu is dismissed without a choice, which matches no branch and does
// nothing.
void KovaTrayIcon::runMenuAction(int result) {
    if (result == 1)
        owner->showFromTray();
    else if (result == 2)
        owner->hideToTray();
    else if (result == 3)
        owner->quitFromTray();
}

void KovaTrayIcon::applyPageTheme(const juce::var& answer) {
    applyThemeAnswer(answer, dynamic_cast<KovaLookAndFeel*>(&juce::LookAndFeel::getDefaultLookAndFeel()), labels);
}

void applyThemeAnswer(const juce::var& answer, KovaLookAndFeel* look, const TrayMenuLabels*& labels) {
    const kova::shell::ThemeAnswer read = kova::shell::readThemeAnswer(answer);
    // The labels change before the colours are looked at, so an answer with unreadable colours
    // still switches the language.
    labels = &KovaTrayIcon::labelsFor(read.languageCode);
    if (look == nullptr || !read.colours)
        return;
    const auto& c = *read.colours;
    const juce::Colour danger = read.danger ? juce::Colour(static_cast<juce::uint32>(*read.danger)) : look->getDanger();
    look->applyMenuTheme(juce::Colour(c[0]), juce::Colour(c[1]), juce::Colour(c[2]), juce::Colour(c[3]),
                         juce::Colour(c[4]), juce::Colour(c[5]), danger);
}

juce::Image drawTrayIconImage(int size) {
    juce::Image image(juce::Image::ARGB, size, size, true);
    juce::Graphics g(image);
    drawTrayMark(g, static_cast<float>(size));
    return image;
}

// The shapes are laid out on a 64-unit grid and scaled to fit: at side 32 the factor is 0.5, so
// the square from 4 to 60 lands on pixels 2 to 30. The saved state undoes the scaling when the
// function returns.
void drawTrayMark(juce::Graphics& g, float side) {
    juce::Graphics::ScopedSaveState saved(g);
    g.addTransform(juce::AffineTransform::scale(side / 64.0f));
    // The mark: a rounded square holding a "K" of three strokes.
    g.setColour(juce::Colour(0xFF6B8FB8));
    g.fillRoundedRectangle(4.0f, 4.0f, 56.0f, 56.0f, 12.0f);
    juce::Path k;
    k.startNewSubPath(22.0f, 16.0f);
    k.lineTo(22.0f, 48.0f);
    k.startNewSubPath(44.0f, 16.0f);
    k.lineTo(25.0f, 33.0f);
    k.lineTo(45.0f, 48.0f);
    g.setColour(juce::Colour(0xFF07131E));
    g.strokePath(k, juce::PathStrokeType(6.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
}

// Both functions are looked up by name at run time because older Windows versions lack them, and
// importing them directly would stop the program from starting there.
int trayIconSize() {
    using namespace kova::platform;
    constexpr int kSmallIconWidth = 49;
    const HMODULE user32 = GetModuleHandleW(u"user32.dll");
    if (user32 == nullptr)
        return 32;
    const auto metrics = reinterpret_cast<GetSystemMetricsForDpiFunction>(GetProcAddress(user32, "GetSystemMetricsForDpi"));
    const auto dpi = reinterpret_cast<GetDpiForSystemFunction>(GetProcAddress(user32, "GetDpiForSystem"));
    if (metrics == nullptr || dpi == nullptr)
        return 32;
    const int size = metrics(kSmallIconWidth, dpi());
    // A failed metrics call returns 0 and so falls outside the range. At 144 DPI a usual answer is
    // 24, which passes.
    return size >= 16 && size <= 256 ? size : 32;
}
