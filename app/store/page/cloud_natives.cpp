/*
 * Builds the callbacks through which the page reaches its cloud settings. Each one checks its
 * arguments where it takes any, calls the store code and answers through the completion. For read
 * and write, an error means a malformed call; the outcome itself, even a failed one, travels as a
 * word in "result" of a successful answer. The quit callback also releases the work that waits for
 * the page.
 */
#include "app/store/page/cloud_natives.h"

#include <juce_events/juce_events.h>

#include "app/bridge/natives/native_answers.h"
#include "app/store/cloud/cloud_settings.h"
#include "app/store/cloud/conflict_copies.h"
#include "app/store/cloud_quit.h"
#include "app/store/steamworks_runtime.h"
#include "app/store/store_clock.h"

namespace kova::steam {

namespace {

// Demands the exact count as well as the type, so the callers can index `args` without further
// checks.
bool stringsOnly(const juce::Array<juce::var>& args, int count) {
    if (args.size() != count) return false;
    for (const juce::var& arg : args)
        if (!arg.isString()) return false;
    return true;
}

juce::var resultObject(const char* word) {
    auto* object = new juce::DynamicObject();
    object->setProperty("result", word);
    return juce::var(object);
}

}  // namespace

kova::ui::NativeFunction makeSteamCloudStatusNative() {
    return [](const juce::Array<juce::var>&, NativeCompletion completion) {
        completeOk(completion, cloudStatusToJson(queryCloudStatus()));
    };
}

kova::ui::NativeFunction makeSteamCloudReadNative() {
    return [](const juce::Array<juce::var>& args, NativeCompletion completion) {
        if (!stringsOnly(args, 1)) {
            completeError(completion, "need (accountId)");
            return;
        }
        juce::String text;
        const CloudReadResult result = readCloudSettingsDocument(text, args[0].toString());
        juce::var data = resultObject(cloudReadResultName(result));
        // The text is added only after a successful read, so the page cannot take an empty text
        // for real settings.
        if (result == cloud_read_ok) data.getDynamicObject()->setProperty("text", text);
        completeOk(completion, data);
    };
}

kova::ui::NativeFunction makeSteamCloudWriteNative() {
    return [](const juce::Array<juce::var>& args, NativeCompletion completion) {
        if (!stringsOnly(args, 2)) {
            completeError(completion, "need (settingsJson, accountId)");
            return;
        }
        const CloudWriteResult result = writeCloudSettingsDocument(args[0].toString(), args[1].toString());
        completeOk(completion, resultObject(cloudWriteResultName(result)));
    };
}

kova::ui::NativeFunction makeSteamCloudKeepCopyNative() {
    return [](const juce::Array<juce::var>& args, NativeCompletion completion) {
        // Checked on each call and before the arguments, so outside a Steam-managed run this error
        // comes first.
        if (!SteamworksRuntime::instance().snapshot().steamManaged) {
            completeError(completion, "Steam context required");
            return;
        }
        if (!stringsOnly(args, 1)) {
            completeError(completion, "need (settingsJson)");
            return;
        }
        juce::String path;
        // On success the answer is the path that keepConflictCopy filled in; a false return
        // becomes an error.
        if (keepConflictCopy(settingsFolder(), args[0].toString(), storeCurrentTimeMillis(), path)) completeOk(completion, path);
        else completeError(completion, "the conflict copy could not be written");
    };
}

kova::ui::NativeFunction makeSteamCloudQuitReadyNative(MessagePoster post) {
    // An empty poster would throw when called, so it is replaced before the lambda copies it.
    if (!post) post = [](std::function<void()> call) { return juce::MessageManager::callAsync(std::move(call)); };
    return [post](const juce::Array<juce::var>&, NativeCompletion completion) {
        // Taken before the answer goes out. It may be empty, and the page is answered all the
        // same.
        std::function<void()> continuation = takeCloudQuitReadyCallback();
        completeOk(completion);
        // Posted, so that it runs after the page has its answer.
        if (continuation) post(std::move(continuation));
    };
}

}  // namespace kova::steam
