/*
 * Builds the answers that natives give the page and calls the completion once on each path. Engine
 * replies pass through without a new wrapper, so a refusal by the engine reaches the page in the
 * engine's own words.
 */
#include "app/bridge/natives/native_answers.h"

#include "common/json/json_door_var.h"

void completeOk(const NativeCompletion& completion, const juce::var& result) {
    auto* answer = new juce::DynamicObject();
    answer->setProperty("ok", true);
    if (!result.isVoid()) answer->setProperty("data", result);
    // The var takes over the reference-counted object, so nothing here deletes it.
    completion(juce::var(answer));
}

void completeError(const NativeCompletion& completion, const juce::String& message) {
    auto* answer = new juce::DynamicObject();
    answer->setProperty("ok", false);
    answer->setProperty("error", message);
    completion(juce::var(answer));
}

void forwardEngineReply(const NativeCompletion& completion, bool answered, const juce::String& replyText) {
    if (answered) {
        const juce::var reply = kova::json::readJsonValue(replyText);
        if (reply.isVoid()) {
            completeError(completion, "invalid engine reply");
            return;
        }
        completion(reply);
        return;
    }
    // Text without an answer is passed on only if it is an object whose reconcileRequired is a
    // real boolean true; 1 or "true" falls through to the plain error.
    if (replyText.isNotEmpty()) {
        const juce::var reply = kova::json::readJsonValue(replyText);
        if (reply.isObject() && reply.getProperty("reconcileRequired", false).isBool() &&
            static_cast<bool>(reply.getProperty("reconcileRequired", false))) {
            completion(reply);
            return;
        }
    }
    completeError(completion, "engine unavailable");
}
