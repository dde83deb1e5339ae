#include "app/shell/startup/application_startup.h"

#include "app/services/drive_file.h"

#include <string>
#include <string_view>

#include "kova/platform/processes/environment.h"
#include "kova/platform/text/well_formed_utf8.h"
#include "kova/platform/world.h"

namespace kova::app {

namespace p = kova::platform;

namespace {

constexpr const char16_t* kNoticeTitle = u"Launch KOVA from Steam";
constexpr const char16_t* kNoticeText =
    u"KOVA is already running outside Steam. Quit KOVA and launch it from Steam to use that install. Your audio "
    u"keeps running until then, and your settings carry over.";

// The page's texts reach the log as JUCE holds them: a lone surrogate of a cut emoji is three
// bytes that are no UTF-8. Every line is written well-formed, with U+FFFD for what was not.
class WellFormedFileLogger final : public juce::FileLogger {
public:
    using juce::FileLogger::FileLogger;

    void logMessage(const juce::String& message) override {
        const std::string_view bytes(message.toRawUTF8(), message.getNumBytesAsUTF8());
        const std::string repaired = p::wellFormedUtf8(bytes);
        juce::FileLogger::logMessage(repaired == bytes ? message
                                                       : juce::String::fromUTF8(repaired.data(), static_cast<int>(repaired.size())));
    }
};

}  // namespace

juce::String prepareWebViewEnvironment() {
    juce::String arguments = "--disable-features=CalculateNativeWinOcclusion";
    arguments += " --disable-background-timer-throttling --disable-renderer-backgrounding "
                 "--disable-backgrounding-occluded-windows";
    p::WCHAR debug[8] = {};
    const p::DWORD length = p::GetEnvironmentVariableW(u"KOVA_WEBVIEW_DEBUG", debug, 8);
    // A value that does not fit answers the size it needs, and the buffer is untouched.
    if (length > 0 && length < 8 && debug[0] == u'1') arguments += " --remote-debugging-port=9222";
    // The UTF-16 copy lives in the string's own storage while `arguments` does.
    const std::u16string wide(reinterpret_cast<const char16_t*>(arguments.toUTF16().getAddress()));
    p::SetEnvironmentVariableW(u"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", wide.c_str());
    return arguments;
}

juce::File applicationLogFile() {
    const std::u16string localAppData = p::environmentVariable(u"LOCALAPPDATA");
    if (localAppData.empty()) return {};
    return driveFile(localAppData + u"\\KOVA\\app.log");
}

std::unique_ptr<juce::FileLogger> openApplicationLog() {
    const juce::File file = applicationLogFile();
    if (file == juce::File()) return nullptr;
    return std::make_unique<WellFormedFileLogger>(file, juce::String("KOVA ") + applicationVersion + " starting", logSizeKept);
}

bool asksToStartMinimized(const juce::String& commandLine) { return commandLine.contains(startMinimizedOption); }

void showLaunchFromStoreNotice(p::HWND owner) {
    p::MessageBoxW(owner, kNoticeText, kNoticeTitle, p::MB_ICONINFORMATION | p::MB_SETFOREGROUND);
}

}  // namespace kova::app
