/*
 * Turns a table row and the page's arguments into one engine request, sends it and forwards the
 * reply. requestFor does the checking and writing, and its empty text means refusal, on which
 * makeCommandNative answers with the row's message instead of sending. Any field form added to the
 * enum needs its case in requestFor.
 */
#include "app/bridge/natives/command_natives.h"

#include "app/bridge/natives/native_argument_forms.h"

namespace native_forms {
namespace {

bool passesCheck(Check check, const juce::Array<juce::var>& args) {
    switch (check) {
        case Check::none: return true;
        case Check::arrayAtOne: return argument(args, 1).isArray();
        case Check::objectOrArrayAtOne: return argument(args, 1).isObject() || argument(args, 1).isArray();
    }
    // Reached only by a value that is none of the enumerators, which is then refused.
    return false;
}

}  // namespace

juce::String requestFor(const CommandNative& native, const juce::Array<juce::var>& args) {
    if (args.size() < native.leastArguments || !passesCheck(native.check, args)) return {};
    RequestText request(native.command);
    // Remembers the last Form::flag written, so a flagOrPrevious field must come after the flag it
    // copies; with none before it, it falls back to false.
    bool previousFlag = false;
    for (const auto& field : native.fields) {
        // Rows with fewer than six fields leave the rest default-initialised, and the first null
        // key ends the row.
        if (field.key == nullptr) break;
        const bool given = field.position < args.size();
        const juce::var value = argument(args, field.position);
        switch (field.form) {
            case Form::integer: request.integer(field.key, value); break;
            case Form::text: request.text(field.key, value); break;
            // An argument given as empty text is left out here but written by textIfPresent, which
            // looks only at the argument count.
            case Form::textIfNotEmpty:
                if (value.toString().isNotEmpty()) request.text(field.key, value);
                break;
            case Form::textIfPresent:
                if (given) request.text(field.key, value);
                break;
            case Form::formatOrBuiltin: request.text(field.key, given ? value : juce::var("builtin")); break;
            case Form::flag:
                previousFlag = flag(value);
                request.flag(field.key, previousFlag);
                break;
            case Form::flagOrPrevious: request.flag(field.key, given ? flag(value) : previousFlag); break;
            case Form::number: request.raw(field.key, number(value)); break;
            case Form::gain: request.raw(field.key, gain(value)); break;
            case Form::json: request.raw(field.key, jsonValue(value)); break;
            case Form::listIfArray:
                if (const auto* items = value.getArray()) request.raw(field.key, list(*items));
                break;
        }
    }
    return request.finish();
}

// The completion moves into the reply callback, so the page is answered when the engine client
// calls it back.
void sendForwarding(const RequestSender& send, const juce::String& request, NativeCompletion completion) {
    send(request, [completion = std::move(completion)](bool answered, const juce::String& reply) {
        forwardEngineReply(completion, answered, reply);
    });
}

kova::ui::NativeFunction makeCommandNative(const CommandNative& native, RequestSender send) {
    // The row is captured by reference, not copied, so it must outlive the returned function; a
    // temporary row would leave it dangling.
    return [&native, send = std::move(send)](const juce::Array<juce::var>& args, NativeCompletion completion) {
        const auto request = requestFor(native, args);
        if (request.isEmpty()) {
            completeError(completion, native.refusal);
            return;
        }
        sendForwarding(send, request, std::move(completion));
    };
}

}  // namespace native_forms
