// The options of a web browser component in the shape of JUCE 8's
// `WebBrowserComponent::Options`, which Debian's JUCE lacks: the native functions the page may
// call by name. The web view component takes them as its `Options`; tests drive the functions
// headless through `invoke`.
#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace kova::web {

class WebBrowserOptions {
public:
    // Answers the page's call; the first call counts, a later one is logged and dropped.
    using NativeFunctionCompletion = std::function<void(juce::var)>;
    using NativeFunction = std::function<void(const juce::Array<juce::var>&, NativeFunctionCompletion)>;

    // Registering a name again replaces the earlier function.
    [[nodiscard]] WebBrowserOptions withNativeFunction(const juce::Identifier& name, NativeFunction function) const&;
    [[nodiscard]] WebBrowserOptions withNativeFunction(const juce::Identifier& name, NativeFunction function) &&;

    const std::map<juce::Identifier, NativeFunction>& getNativeFunctions() const { return functions; }
    // The names in the order they were first registered (the page learns them in this order).
    const std::vector<juce::Identifier>& getNativeFunctionNames() const { return order; }
    bool hasNativeFunction(const juce::Identifier& name) const;

    // Runs a registered function as the page would call it; false when no function has that name.
    // The completion is called at most once, whenever the function answers.
    bool invoke(const juce::Identifier& name, const juce::Array<juce::var>& args,
                NativeFunctionCompletion completion) const;

    // Wraps a completion so that only its first call passes; later calls are logged with the
    // function's name and dropped.
    static NativeFunctionCompletion answerOnce(const juce::String& functionName, NativeFunctionCompletion completion);

private:
    void add(const juce::Identifier& name, NativeFunction function);

    std::map<juce::Identifier, NativeFunction> functions;
    std::vector<juce::Identifier> order;
};

}  // namespace kova::web

// Product code names the options through this alias: JUCE 8's own class on Windows, the
// stand-in here.
namespace kova::ui {
#if JUCE_WINDOWS && JUCE_MAJOR_VERSION >= 8
using BrowserOptions = juce::WebBrowserComponent::Options;
using NativeFunction = juce::WebBrowserComponent::NativeFunction;
using NativeFunctionCompletion = juce::WebBrowserComponent::NativeFunctionCompletion;
#else
using BrowserOptions = kova::web::WebBrowserOptions;
using NativeFunction = kova::web::WebBrowserOptions::NativeFunction;
using NativeFunctionCompletion = kova::web::WebBrowserOptions::NativeFunctionCompletion;
#endif
}  // namespace kova::ui
