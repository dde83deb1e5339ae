// The options of the browser component, in the shape of JUCE 8's
// WebBrowserComponent::Options: values are stored here and mapped by the component.
#pragma once

#include <juce_core/juce_core.h>
#include <juce_graphics/juce_graphics.h>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace kova::web {

// What a resource provider returns for one path. The component treats std::nullopt as not found,
// while a WebResource with empty `data` still counts as found and is served with its MIME type and
// no bytes.
struct WebResource {
    std::vector<std::byte> data;
    juce::String mimeType;
};

using ResourceProvider = std::function<std::optional<WebResource>(const juce::String& path)>;
using NativeFunctionCompletion = std::function<void(juce::var)>;
using NativeFunctionArguments = juce::Array<juce::var>;
using NativeFunction = std::function<void(const NativeFunctionArguments&, NativeFunctionCompletion)>;

// A value type built by chaining: each with... method copies the whole object, changes the copy
// and returns it, leaving the original as it was. A call whose result is dropped therefore changes
// nothing, which is why they are [[nodiscard]].
class WebBrowserOptions {
public:
    enum class Backend { defaultBackend, ie7, webview2 };

    class WinWebView2 {
    public:
        [[nodiscard]] WinWebView2 withDLLLocation(const juce::File& location) const { auto c = *this; c.dllLocation = location; return c; }
        [[nodiscard]] WinWebView2 withUserDataFolder(const juce::File& folder) const { auto c = *this; c.userDataFolder = folder; return c; }
        [[nodiscard]] WinWebView2 withStatusBarDisabled() const { auto c = *this; c.statusBarDisabled = true; return c; }
        [[nodiscard]] WinWebView2 withBuiltInErrorPageDisabled() const { auto c = *this; c.builtInErrorPageDisabled = true; return c; }
        [[nodiscard]] WinWebView2 withBackgroundColour(juce::Colour colour) const { auto c = *this; c.backgroundColour = colour; return c; }

        juce::File getDLLLocation() const { return dllLocation; }
        juce::File getUserDataFolder() const { return userDataFolder; }
        bool getIsStatusBarDisabled() const { return statusBarDisabled; }
        bool getIsBuiltInErrorPageDisabled() const { return builtInErrorPageDisabled; }
        juce::Colour getBackgroundColour() const { return backgroundColour; }

    private:
        juce::File dllLocation, userDataFolder;
        bool statusBarDisabled = false, builtInErrorPageDisabled = false;
        // The component sends this as eight hex digits, alpha first, so the default arrives at the
        // host as "ffffffff".
        juce::Colour backgroundColour = juce::Colours::white;
    };

    [[nodiscard]] WebBrowserOptions withBackend(Backend b) const { auto c = *this; c.backend = b; return c; }
    [[nodiscard]] WebBrowserOptions withKeepPageLoadedWhenBrowserIsHidden() const { auto c = *this; c.keepPageLoaded = true; return c; }
    [[nodiscard]] WebBrowserOptions withUserAgent(juce::String agent) const { auto c = *this; c.userAgent = std::move(agent); return c; }
    // Replaces the nested options as a whole. Settings from an earlier call are not merged, so
    // build the complete WinWebView2 value first.
    [[nodiscard]] WebBrowserOptions withWinWebView2Options(const WinWebView2& o) const { auto c = *this; c.winWebView2 = o; return c; }
    [[nodiscard]] WebBrowserOptions withNativeIntegrationEnabled(bool enabled = true) const { auto c = *this; c.nativeIntegration = enabled; return c; }
    // Also switches native integration on. A later withNativeIntegrationEnabled(false) clears the
    // flag but leaves the function in the map.
    [[nodiscard]] WebBrowserOptions withNativeFunction(const juce::Identifier& name, NativeFunction fn) const {
        auto c = *this;
        c.nativeIntegration = true;
        // Keyed by name: registering a name twice keeps the later function.
        c.nativeFunctions[name.toString()] = std::move(fn);
        return c;
    }
    // Provider and origin are set together, so calling this again without an origin clears one
    // given before.
    [[nodiscard]] WebBrowserOptions withResourceProvider(ResourceProvider provider,
                                                         std::optional<juce::String> origin = std::nullopt) const {
        auto c = *this;
        c.resourceProvider = std::move(provider);
        c.allowedOrigin = std::move(origin);
        return c;
    }
    // Scripts add up in call order, and the same text added twice is kept twice.
    [[nodiscard]] WebBrowserOptions withUserScript(juce::StringRef script) const {
        auto c = *this;
        c.userScripts.add(juce::String(script));
        return c;
    }

    Backend getBackend() const { return backend; }
    bool keepsPageLoadedWhenBrowserIsHidden() const { return keepPageLoaded; }
    juce::String getUserAgent() const { return userAgent; }
    const WinWebView2& getWinWebView2BackendOptions() const { return winWebView2; }
    bool getNativeIntegrationsEnabled() const { return nativeIntegration; }
    // A reference into this object, as with the other getters that return one: it must not outlive
    // the options, so do not keep one taken from a temporary in a chain.
    const std::map<juce::String, NativeFunction>& getNativeFunctions() const { return nativeFunctions; }
    const ResourceProvider& getResourceProvider() const { return resourceProvider; }
    const std::optional<juce::String>& getAllowedOrigin() const { return allowedOrigin; }
    const juce::StringArray& getUserScripts() const { return userScripts; }

private:
    Backend backend = Backend::defaultBackend;
    bool keepPageLoaded = false;
    bool nativeIntegration = false;
    juce::String userAgent;
    WinWebView2 winWebView2;
    std::map<juce::String, NativeFunction> nativeFunctions;
    // Empty until set; the component tests it before calling and answers not found without it.
    ResourceProvider resourceProvider;
    std::optional<juce::String> allowedOrigin;
    juce::StringArray userScripts;
};

}  // namespace kova::web
