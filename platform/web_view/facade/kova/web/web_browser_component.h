// The browser component in the shape of JUCE 8's juce::WebBrowserComponent (options,
// resource provider, native functions, user scripts, evaluateJavascript and the page
// virtuals), here backed by a WebKitGTK view in the kova-webview-host process embedded
// through XEmbed. Every callback, native call and completion runs on the message thread.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "kova/web/web_browser_options.h"

namespace kova::web {

class HostLink;
struct HostMessage;

class WebBrowserComponent : public juce::Component {
public:
    using Options = WebBrowserOptions;
    using Resource = WebResource;
    using NativeFunction = WebBrowserOptions::NativeFunction;
    using NativeFunctionCompletion = WebBrowserOptions::NativeFunctionCompletion;
    using NativeFunctionArguments = juce::Array<juce::var>;

    class EvaluationResult {
    public:
        struct Error {
            enum class Type { unknown, javascriptException, unsupportedReturnType };
            Type type = Type::unknown;
            juce::String message;
        };
        explicit EvaluationResult(const juce::var& result) : value(result) {}
        explicit EvaluationResult(const Error& failure) : error(failure) {}
        const juce::var* getResult() const { return error ? nullptr : &value; }
        const Error* getError() const { return error ? &*error : nullptr; }

    private:
        juce::var value;
        std::optional<Error> error;
    };
    using EvaluationCallback = std::function<void(EvaluationResult)>;

    explicit WebBrowserComponent(const Options& options = Options{});
    ~WebBrowserComponent() override;

    void goToURL(const juce::String& url, const juce::StringArray* headers = nullptr,
                 const juce::MemoryBlock* postData = nullptr);
    void refresh();
    void evaluateJavascript(const juce::String& script, EvaluationCallback callback = nullptr);
    void emitEventIfBrowserIsVisible(const juce::Identifier& eventId, const juce::var& object);

    // The origin the resource provider serves, with its trailing "/".
    static juce::String getResourceProviderRoot();

    virtual bool pageAboutToLoad(const juce::String& newURL);
    virtual void pageFinishedLoading(const juce::String& url);
    virtual bool pageLoadHadNetworkError(const juce::String& errorInfo);
    virtual void windowCloseRequest() {}
    virtual void newWindowAttemptingToLoad(const juce::String&) {}

    void resized() override;

    // The host process's id, 0 once it is gone (tests).
    int getBrowserProcessId() const;

private:
    class BoundsFollower;
    void onHostMessage(const std::string& json);
    void onHostExit(const juce::String& description);
    void detachEmbeddedWindow();
    void serveResource(const HostMessage& message);
    void invokeNative(const juce::var& payload);
    void sendCompletion(std::int64_t resultId, const juce::var& result);

    Options options;
    std::unique_ptr<juce::XEmbedComponent> embed;
    std::unique_ptr<BoundsFollower> boundsFollower;
    std::unique_ptr<HostLink> host;
    std::int64_t nextEvaluationId = 0;
    std::map<std::int64_t, EvaluationCallback> evaluations;
    bool visibleToHost = true;
    juce::WeakReference<WebBrowserComponent>::Master masterReference;
    friend class juce::WeakReference<WebBrowserComponent>;
};

}  // namespace kova::web

// Product code names JUCE 8's class; on this platform that is the facade.
namespace juce {
using WebBrowserComponent = kova::web::WebBrowserComponent;
}
