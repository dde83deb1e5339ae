// The options of a web browser component in the shape of JUCE 8's
// `WebBrowserComponent::Options`, which Debian's JUCE lacks: the native functions the page may
// call by name. The web view component takes them as its `Options`; tests drive the functions
// headless through `invoke`.
#pragma once

#include <juce_core/juce_core.h>
#include <juce_graphics/juce_graphics.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace kova::web {

// A response of the resource provider: the bytes and their MIME type.
struct WebResource {
    std::vector<std::byte> data;
    juce::String mimeType;
};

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

    // The browser settings, stored here and mapped by the web view component.
    enum class Backend { defaultBackend, ie7, webview2 };
    using ResourceProvider = std::function<std::optional<WebResource>(const juce::String& path)>;

    class WinWebView2 {
    public:
        [[nodiscard]] WinWebView2 withDLLLocation(const juce::File& f) const { auto c = *this; c.dllLocation = f; return c; }
        [[nodiscard]] WinWebView2 withUserDataFolder(const juce::File& f) const { auto c = *this; c.userDataFolder = f; return c; }
        [[nodiscard]] WinWebView2 withStatusBarDisabled() const { auto c = *this; c.statusBarDisabled = true; return c; }
        [[nodiscard]] WinWebView2 withBuiltInErrorPageDisabled() const { auto c = *this; c.builtInErrorPageDisabled = true; return c; }
        [[nodiscard]] WinWebView2 withBackgroundColour(juce::Colour colour) const { auto c = *this; c.background = colour; return c; }

        juce::File getDLLLocation() const { return dllLocation; }
        juce::File getUserDataFolder() const { return userDataFolder; }
        bool getIsStatusBarDisabled() const { return statusBarDisabled; }
        bool getIsBuiltInErrorPageDisabled() const { return builtInErrorPageDisabled; }
        juce::Colour getBackgroundColour() const { return background; }

    private:
        juce::File dllLocation, userDataFolder;
        bool statusBarDisabled = false, builtInErrorPageDisabled = false;
        juce::Colour background = juce::Colours::white;
    };

    [[nodiscard]] WebBrowserOptions withBackend(Backend b) const { auto c = *this; c.backend = b; return c; }
    [[nodiscard]] WebBrowserOptions withKeepPageLoadedWhenBrowserIsHidden() const { auto c = *this; c.keepPageLoaded = true; return c; }
    [[nodiscard]] WebBrowserOptions withWinWebView2Options(const WinWebView2& o) const { auto c = *this; c.winWebView2 = o; return c; }
    [[nodiscard]] WebBrowserOptions withResourceProvider(ResourceProvider provider,
                                                         std::optional<juce::String> origin = std::nullopt) const {
        auto c = *this;
        c.resourceProvider = std::move(provider);
        c.allowedOrigin = std::move(origin);
        return c;
    }
    // Scripts run at the creation of every document, in the order added.
    [[nodiscard]] WebBrowserOptions withUserScript(juce::StringRef script) const {
        auto c = *this;
        c.userScripts.add(juce::String(script));
        return c;
    }

    Backend getBackend() const { return backend; }
    bool keepsPageLoadedWhenBrowserIsHidden() const { return keepPageLoaded; }
    const WinWebView2& getWinWebView2BackendOptions() const { return winWebView2; }
    const ResourceProvider& getResourceProvider() const { return resourceProvider; }
    const std::optional<juce::String>& getAllowedOrigin() const { return allowedOrigin; }
    const juce::StringArray& getUserScripts() const { return userScripts; }

private:
    void add(const juce::Identifier& name, NativeFunction function);

    std::map<juce::Identifier, NativeFunction> functions;
    std::vector<juce::Identifier> order;
    Backend backend = Backend::defaultBackend;
    bool keepPageLoaded = false;
    WinWebView2 winWebView2;
    ResourceProvider resourceProvider;
    std::optional<juce::String> allowedOrigin;
    juce::StringArray userScripts;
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
