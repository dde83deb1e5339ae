/*
 * Provides the page's natives for reading the third-party notices and for opening a web address in
 * the default browser. helpNativeOf maps a name to a function; that function does its work when
 * called and answers through its completion, with an error text on each failed path.
 */
#include "app/bridge/help_natives.h"

#include "app/bridge/external_url.h"
#include "app/bridge/install_folders.h"
#include "app/bridge/native_answers.h"
#include "app/bridge/shell_open.h"
#include "app/bridge/third_party_notices.h"
#include "kova/platform/text.h"

namespace p = kova::platform;

namespace {

using Args = juce::Array<juce::var>;
using kova::ui::NativeFunction;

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

NativeFunction openExternalUrl() {
    return [](const Args& args, NativeCompletion completion) {
        // A missing argument becomes an empty address, which isAllowedExternalUrl refuses, so it
        // needs no error of its own.
        const juce::String url = args.isEmpty() ? juce::String() : args[0].toString();
        // The runtime state is read at each call, not when the native is made. Keep this check
        // ahead of openInShell, which is handed the page's text.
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

// An empty function means the name is not one of these.
NativeFunction helpNativeOf(const juce::String& name, juce::DocumentWindow*, const MessageThreadPoster&) {
    if (name == "getThirdPartyNotices") return getThirdPartyNotices();
    if (name == "openExternalUrl") return openExternalUrl();
    return {};
}
