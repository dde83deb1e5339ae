/*
 * Keeps named native functions for a web view and calls them by name. Registration stores the
 * function in a map for lookup and its name in a separate list that holds the order of first
 * registration. A call goes from the lookup through a wrapper around the completion that lets a
 * single answer reach the caller.
 */
#include "kova/web/web_browser_options.h"

#include <atomic>

namespace kova::web {

WebBrowserOptions WebBrowserOptions::withNativeFunction(const juce::Identifier& name, NativeFunction function) const& {
    WebBrowserOptions copy(*this);
    copy.add(name, std::move(function));
    return copy;
}

WebBrowserOptions WebBrowserOptions::withNativeFunction(const juce::Identifier& name, NativeFunction function) && {
    add(name, std::move(function));
    return std::move(*this);
}

void WebBrowserOptions::add(const juce::Identifier& name, NativeFunction function) {
    // Registering a name again replaces its function but keeps its place: adding a, b, a leaves
    // the order a, b with the second a in use.
    auto [slot, inserted] = functions.insert_or_assign(name, std::move(function));
    (void)slot;
    if (inserted) order.push_back(name);
}

bool WebBrowserOptions::hasNativeFunction(const juce::Identifier& name) const {
    return functions.find(name) != functions.end();
}

bool WebBrowserOptions::invoke(const juce::Identifier& name, const juce::Array<juce::var>& args,
                               NativeFunctionCompletion completion) const {
    auto found = functions.find(name);
    // On false the completion is dropped uncalled, so the caller has to answer for itself.
    if (found == functions.end() || !found->second) return false;
    found->second(args, answerOnce(name.toString(), std::move(completion)));
    return true;
}

WebBrowserOptions::NativeFunctionCompletion WebBrowserOptions::answerOnce(const juce::String& functionName,
                                                                          NativeFunctionCompletion completion) {
    // Shared by every copy of the wrapper: a function may copy its completion into callbacks.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    return [functionName, answered, completion = std::move(completion)](juce::var result) {
        // The exchange returns the old value, so exactly one caller sees false, even when answers
        // come from several threads.
        if (answered->exchange(true)) {
            juce::Logger::writeToLog("[webview] " + functionName + " answered more than once; the later answer is dropped");
            return;
        }
        if (completion) completion(std::move(result));
    };
}

}  // namespace kova::web
