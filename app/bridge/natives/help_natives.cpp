/*
 * Gives the page a settings export, an application picker, the installed notices, the Stream Deck
 * link and the opening of web addresses. helpNativeOf picks a closure by name. The two file
 * choosers check what they can at once and then continue in a posted call, while the others answer
 * before they return. Each outcome ends in one completion, either with a value or with a short
 * error text.
 */
#include "app/bridge/natives/help_natives.h"

#include "app/bridge/native_support/cache_files.h"
#include "app/bridge/native_support/external_url.h"
#include "app/services/install_folders.h"
#include "app/bridge/natives/native_answers.h"
#include "app/bridge/native_support/settings_export.h"
#include "app/bridge/native_support/shell_open.h"
#include "app/bridge/native_support/streamdeck_link.h"
#include "app/bridge/native_support/third_party_notices.h"
#include "kova/platform/shell/file_dialogs.h"
#include "kova/platform/shell/shell.h"
#include "kova/platform/text.h"

namespace p = kova::platform;

namespace {

using Args = juce::Array<juce::var>;
using kova::ui::NativeFunction;

// Counts UTF-16 units, not bytes, and includes the terminating null.
constexpr p::DWORD kPathUnits = 32768;

// Null without a window or without a native peer; the chooser then opens with no owner.
void* ownerWindowOf(juce::DocumentWindow* mainWindow) {
    auto* peer = mainWindow ? mainWindow->getPeer() : nullptr;
    return peer ? peer->getNativeHandle() : nullptr;
}

std::u16string documentsFolder() {
    // The shell allocates this text, so it is copied and then freed with CoTaskMemFree. On failure
    // the folder is empty, and chooseFile then passes no start folder.
    p::LPWSTR path = nullptr;
    if (p::SHGetKnownFolderPath(p::FOLDERID_Documents, 0, nullptr, &path) != p::S_OK || !path) return {};
    std::u16string folder(path);
    p::CoTaskMemFree(path);
    return folder;
}

juce::String fromWide(const std::u16string& text) { return juce::String::fromUTF8(p::narrow(text).c_str()); }

// The chooser's path, empty when it closed without a file.
juce::String chooseFile(bool save, const char16_t* title, const char16_t* filter, const std::u16string& startFolder,
                        const std::u16string& initialName, void* owner) {
    // One buffer carries the suggested name in and the chosen path out. copy adds no terminator,
    // so the zero fill provides it, and the limit of one unit less keeps the last null in place
    // for a long name.
    std::u16string buffer(kPathUnits, u'\0');
    initialName.copy(buffer.data(), std::min<std::size_t>(initialName.size(), kPathUnits - 1));
    p::OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = owner;
    // The filter is a list of null-terminated texts ended by one more null, which the literal's
    // own terminator supplies. It stays a raw pointer because a string built from it would stop at
    // the first null.
    dialog.lpstrFilter = filter;
    dialog.lpstrFile = buffer.data();
    dialog.nMaxFile = kPathUnits;
    dialog.lpstrInitialDir = startFolder.empty() ? nullptr : startFolder.c_str();
    dialog.lpstrTitle = title;
    // OFN_NOCHANGEDIR keeps the dialog from moving the process's working directory to the folder
    // the user browsed to.
    dialog.Flags = p::OFN_EXPLORER | p::OFN_NOCHANGEDIR | (save ? p::OFN_OVERWRITEPROMPT : p::OFN_FILEMUSTEXIST);
    const p::BOOL chosen = save ? p::GetSaveFileNameW(&dialog) : p::GetOpenFileNameW(&dialog);
    // Zero means a cancelled dialog as well as one that failed, so both look the same to the
    // callers.
    if (!chosen) return {};
    // Going through c_str cuts the text at the first null instead of taking all the buffer's
    // units.
    return fromWide(std::u16string(buffer.c_str()));
}

// The posted call holds its own copy of the completion. This relies on post returning false only
// when the call will not run; otherwise the page would be answered twice.
void postOrCancel(const MessageThreadPoster& post, const NativeCompletion& completion, std::function<void()> call) {
    // A message thread that takes no more calls is shutting down: no chooser can open.
    if (!post(std::move(call))) completeError(completion, "cancelled");
}

NativeFunction saveFile(juce::DocumentWindow* mainWindow, MessageThreadPoster post) {
    return [mainWindow, post](const Args& args, NativeCompletion completion) {
        // The count is tested first so that the indexing after it is valid. The limit applies to
        // UTF-8 bytes, not characters, so an umlaut counts as two; content of exactly the limit
        // passes.
        if (args.size() != 2 || !args[0].isString() || !args[1].isString() ||
            !isValidSettingsExportName(args[0].toString()) ||
            static_cast<std::size_t>(args[1].toString().getNumBytesAsUTF8()) > kSettingsExportLimit) {
            completeError(completion, "invalid");
            return;
        }
        // Copied out of args because the posted call may run after this function has returned,
        // when the argument array may be gone.
        const juce::String name = args[0].toString();
        const juce::String content = args[1].toString();
        // The window may be gone by the time the posted call runs.
        juce::Component::SafePointer<juce::DocumentWindow> owner(mainWindow);
        // The chooser blocks the posted call until the user closes it, and the file is written in
        // the same call right after. The page gets the chosen path, "cancelled" or "write_failed".
        postOrCancel(post, completion, [owner, name, content, completion] {
            const juce::String chosen = chooseFile(true, u"Save settings", u"*.json\0*.json\0", documentsFolder(),
                                                   p::widen(name.toStdString()), ownerWindowOf(owner.getComponent()));
            if (chosen.isEmpty()) {
                completeError(completion, "cancelled");
                return;
            }
            if (kova::bridge::replaceFile(p::widen(chosen.toStdString()), settingsFileBytes(content))) {
                completeOk(completion, chosen);
            } else {
                completeError(completion, "write_failed");
            }
        });
    };
}

NativeFunction pickInstalledApp(juce::DocumentWindow* mainWindow, MessageThreadPoster post) {
    return [mainWindow, post](const Args&, NativeCompletion completion) {
        // Made at the time of the call, so it covers only the wait until the posted call runs;
        // mainWindow itself must be alive or null whenever the page calls the native.
        juce::Component::SafePointer<juce::DocumentWindow> owner(mainWindow);
        postOrCancel(post, completion, [owner, completion] {
            // With no start folder and no suggested name, the dialog decides where it opens.
            const juce::String path = chooseFile(false, u"Locate application executable", u"*.exe\0*.exe\0", {}, {},
                                                 ownerWindowOf(owner.getComponent()));
            if (path.isEmpty()) {
                completeError(completion, "cancelled");
                return;
            }
            // The object is reference-counted, and the var made from it below takes over its
            // ownership. The id and the name are both derived from the path.
            auto* app = new juce::DynamicObject();
            app->setProperty("id", applicationIdOfPath(path));
            app->setProperty("name", applicationNameOfPath(path));
            app->setProperty("exePath", path);
            app->setProperty("kind", "manual");
            completeOk(completion, juce::var(app));
        });
    };
}

// Refuses any argument instead of ignoring it. The notices are read again at each call, with
// nothing kept in between.
NativeFunction getThirdPartyNotices() {
    return [](const Args& args, NativeCompletion completion) {
        if (!args.isEmpty()) {
            completeError(completion, "getThirdPartyNotices takes no arguments");
            return;
        }
        const NoticesResult notices = readThirdPartyNotices(kova::bridge::applicationFolder());
        if (notices.ok) {
            completeOk(completion, notices.text);
        } else {
            completeError(completion, notices.error);
        }
    };
}

NativeFunction getStreamDeckLinkToken() {
    return [](const Args&, NativeCompletion completion) {
        const std::u16string path = streamDeckLinkFile();
        // The size is looked at before reading, so a folder, an empty file or one above the limit
        // is never opened. The file can change between the two steps, which is why the read has
        // the limit too and the text is tested for emptiness again.
        const auto stamp = path.empty() ? std::nullopt : kova::bridge::stampOf(path);
        const auto text = stamp && stamp->isFile && stamp->size >= 1 && stamp->size <= kStreamDeckLinkFileLimit
                              ? kova::bridge::readSmallFile(path, kStreamDeckLinkFileLimit)
                              : std::nullopt;
        if (!text || text->empty()) {
            completeError(completion, "Stream Deck link is unavailable");
            return;
        }
        // A file that was read but holds no usable token gets its own error, so the page can tell
        // it from a missing link.
        const auto token = streamDeckTokenOf(*text);
        if (!token) {
            completeError(completion, "invalid Stream Deck link capability");
            return;
        }
        auto* link = new juce::DynamicObject();
        link->setProperty("token", *token);
        link->setProperty("port", kStreamDeckLinkPort);
        completeOk(completion, juce::var(link));
    };
}

NativeFunction openExternalUrl() {
    return [](const Args& args, NativeCompletion completion) {
        // A call without arguments becomes an empty address and goes through the same check as any
        // other.
        const juce::String url = args.isEmpty() ? juce::String() : args[0].toString();
        // Must stay ahead of openInShell, which hands the text to Windows. The Steam state is read
        // afresh for each call, not when the native is made.
        if (!isAllowedExternalUrl(kova::steam::SteamworksRuntime::instance().snapshot(), url)) {
            completeError(completion, "external URL is not allowed");
            return;
        }
        if (openInShell(p::widen(url.toStdString()))) {
            completeOk(completion);
        } else {
            completeError(completion, "could not open the default browser");
        }
    };
}

}  // namespace

// The choosers copy post into their closures, so the reference need not outlive this call.
NativeFunction helpNativeOf(const juce::String& name, juce::DocumentWindow* mainWindow, const MessageThreadPoster& post) {
    if (name == "saveFile") return saveFile(mainWindow, post);
    if (name == "pickInstalledApp") return pickInstalledApp(mainWindow, post);
    if (name == "getThirdPartyNotices") return getThirdPartyNotices();
    if (name == "openExternalUrl") return openExternalUrl();
    if (name == "getStreamDeckLinkToken") return getStreamDeckLinkToken();
    return {};
}
