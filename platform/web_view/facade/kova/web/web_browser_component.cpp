#include "kova/web/web_browser_component.h"

#include "kova/web/host_link.h"
#include "kova/json/json_format.h"
#include "kova/web/host_message.h"
#include "kova/juce8/window_messages.h"
#include "kova/platform/windows/window_frame.h"

namespace kova::web {
namespace {

std::string quoteJson(const juce::String& text) {
    return kova::json::quoted(text).toStdString();
}

std::string json(const juce::var& value) {
    return kova::json::toString(value).toStdString();
}

juce::String colourText(juce::Colour colour) {
    return juce::String::toHexString(static_cast<int>(colour.getARGB())).paddedLeft('0', 8);
}

}  // namespace

// The host's view follows the component's bounds and visibility: a KovaWebView-style
// subclass may leave resized() empty, so the component cannot rely on its own.
//
// JUCE tells of a minimise or a restore only from a configure of the window, reading WM_STATE
// as it is then; the window manager sets WM_STATE back to normal after the last configure of a
// restore, and after mapping the window, so JUCE alone may never tell that the window shows
// again and the plug would stay hidden. The top-level window's frame tells of every change of
// its show state (WM_SIZE), once WM_STATE says it, and a window brought to the front may have
// come back too: both check again whether the component shows.
class WebBrowserComponent::BoundsFollower : public juce::ComponentMovementWatcher {
public:
    explicit BoundsFollower(WebBrowserComponent& o) : juce::ComponentMovementWatcher(&o), owner(o) {
        kova::juce8::dispatchWindowMessagesOnMessageThread();
        watchTopLevelWindow();
    }
    ~BoundsFollower() override { unwatchTopLevelWindow(); }

    void componentMovedOrResized(bool, bool) override { follow(); }
    void componentPeerChanged() override {
        watchTopLevelWindow();
        follow();
    }
    void componentBroughtToFront(juce::Component&) override { checkShowingAgain(); }

    // The plug is sized by its own process too: it may embed after the host window last
    // changed, and then XEmbed alone leaves it at its first size.
    void follow() {
        owner.embed->setBounds(owner.getLocalBounds());
        owner.sendBounds();
    }
    void componentVisibilityChanged() override {
        const bool showing = owner.isShowing();
        if (owner.host && showing != owner.visibleToHost) {
            owner.visibleToHost = showing;
            owner.host->send(std::string("{\"type\":\"visible\",\"visible\":") + (showing ? "true" : "false") + "}");
        }
    }

private:
    using HWND = kova::platform::HWND;

    // Through the watcher, which keeps what it told last, so that the next change is told too.
    void checkShowingAgain() {
        if (juce::Component* watchedComponent = getComponent())
            juce::ComponentMovementWatcher::componentVisibilityChanged(*watchedComponent);
    }

    static kova::platform::LRESULT frameProcedure(HWND window, kova::platform::UINT message,
                                                  kova::platform::WPARAM wParam, kova::platform::LPARAM lParam,
                                                  kova::platform::UINT_PTR, kova::platform::DWORD_PTR refData) {
        const kova::platform::LRESULT result = kova::platform::DefSubclassProc(window, message, wParam, lParam);
        auto* self = reinterpret_cast<BoundsFollower*>(refData);
        if (message == kova::platform::WM_SIZE)
            self->checkShowingAgain();
        else if (message == kova::platform::WM_NCDESTROY && self->watched == window)
            self->watched = nullptr;  // the frame has dropped the procedure
        return result;
    }

    kova::platform::UINT_PTR subclassId() const { return reinterpret_cast<kova::platform::UINT_PTR>(this); }

    void watchTopLevelWindow() {
        juce::ComponentPeer* peer = owner.getPeer();
        HWND window = peer != nullptr ? static_cast<HWND>(peer->getNativeHandle()) : nullptr;
        if (window == watched)
            return;
        unwatchTopLevelWindow();
        if (window != nullptr &&
            kova::platform::SetWindowSubclass(window, &frameProcedure, subclassId(),
                                              reinterpret_cast<kova::platform::DWORD_PTR>(this)) != kova::platform::FALSE)
            watched = window;
    }

    void unwatchTopLevelWindow() {
        if (watched != nullptr)
            kova::platform::RemoveWindowSubclass(watched, &frameProcedure, subclassId());
        watched = nullptr;
    }

    WebBrowserComponent& owner;
    HWND watched = nullptr;
};

WebBrowserComponent::WebBrowserComponent(const Options& o) : options(o) {
    setOpaque(true);
    embed = std::make_unique<juce::XEmbedComponent>(true, false);
    addAndMakeVisible(*embed);
    boundsFollower = std::make_unique<BoundsFollower>(*this);

    juce::WeakReference<WebBrowserComponent> self(this);
    host = std::make_unique<HostLink>(
        embed->getHostWindowID(),
        [self](const std::string& message) {
            if (auto* component = self.get())
                component->onHostMessage(message);
        },
        [self](const juce::String& description) {
            if (auto* component = self.get())
                component->onHostExit(description);
        });

    juce::String functions = "[";
    for (const juce::Identifier& name : options.getNativeFunctionNames())
        functions << (functions.length() > 1 ? "," : "") << kova::json::quoted(name.toString());
    functions << "]";
    juce::String scripts = "[";
    for (const juce::String& script : options.getUserScripts())
        scripts << (scripts.length() > 1 ? "," : "") << kova::json::quoted(script);
    scripts << "]";
    const auto& webView2 = options.getWinWebView2BackendOptions();
    const juce::File dataFolder = webView2.getUserDataFolder();
    std::string init = "{\"type\":\"init\",\"functions\":" + functions.toStdString() +
                       ",\"scripts\":" + scripts.toStdString() +
                       ",\"background\":" + quoteJson(colourText(webView2.getBackgroundColour()));
    if (dataFolder != juce::File())
        init += ",\"dataFolder\":" + quoteJson(dataFolder.getFullPathName());
    host->send(init + "}");
}

WebBrowserComponent::~WebBrowserComponent() {
    masterReference.clear();
    boundsFollower.reset();
    // The plug is let go while its process still owns it, then the process ends.
    detachEmbeddedWindow();
    host.reset();
    embed.reset();
}

void WebBrowserComponent::detachEmbeddedWindow() {
    // The plug is let go while its process still owns its window, where that is still so.
    if (embed)
        embed->removeClient();
}

juce::String WebBrowserComponent::getResourceProviderRoot() {
    return "juce://juce.backend/";
}

int WebBrowserComponent::getBrowserProcessId() const {
    return host && host->running() ? host->pid() : 0;
}

void WebBrowserComponent::resized() {
    embed->setBounds(getLocalBounds());
    sendBounds();
}

void WebBrowserComponent::sendBounds() {
    if (!host)
        return;
    const auto area = getLocalBounds();
    if (area == lastSentBounds)
        return;
    lastSentBounds = area;
    host->send("{\"type\":\"bounds\",\"width\":" + std::to_string(area.getWidth()) +
               ",\"height\":" + std::to_string(area.getHeight()) + "}");
}

void WebBrowserComponent::goToURL(const juce::String& url, const juce::StringArray*, const juce::MemoryBlock*) {
    if (host)
        host->send("{\"type\":\"navigate\",\"url\":" + quoteJson(url) + "}");
}

void WebBrowserComponent::refresh() {
    if (host)
        host->send("{\"type\":\"reload\"}");
}

void WebBrowserComponent::evaluateJavascript(const juce::String& script, EvaluationCallback callback) {
    if (!host || !host->running()) {
        if (callback)
            callback(EvaluationResult(EvaluationResult::Error{EvaluationResult::Error::Type::unknown, "no browser"}));
        return;
    }
    const std::int64_t id = ++nextEvaluationId;
    // Nobody waits for this one: the host sends no result back, which would only wake us.
    const bool reply = static_cast<bool>(callback);
    if (callback)
        evaluations[id] = std::move(callback);
    host->send("{\"type\":\"evaluate\",\"id\":" + std::to_string(id) + (reply ? "" : ",\"reply\":false") +
               ",\"script\":" + quoteJson(script) + "}");
}

void WebBrowserComponent::emitEventIfBrowserIsVisible(const juce::Identifier& eventId, const juce::var& object) {
    if (host && isShowing())
        host->send("{\"type\":\"emit\",\"eventId\":" + quoteJson(eventId.toString()) + ",\"payload\":" + json(object) + "}");
}

bool WebBrowserComponent::pageAboutToLoad(const juce::String&) { return true; }
void WebBrowserComponent::pageFinishedLoading(const juce::String&) {}
bool WebBrowserComponent::pageLoadHadNetworkError(const juce::String&) { return true; }

void WebBrowserComponent::onHostMessage(const std::string& text) {
    const HostMessage message = decodeHostMessage(text);
    using Kind = HostMessage::Kind;
    switch (message.kind) {
    case Kind::invalid:
        if (message.refusal.isNotEmpty())
            juce::Logger::writeToLog("[WebView] a frame from the browser host was refused (" + message.refusal + ")");
        break;
    case Kind::refusedCall: {
        juce::Logger::writeToLog("[WebView] the page's call of \"" + message.text + "\" was refused (" + message.refusal +
                                 "); answered with an error");
        // The page's promise waits for an answer; it gets one in the shape the natives answer in.
        auto* answer = new juce::DynamicObject();
        answer->setProperty("ok", false);
        answer->setProperty("error", "invalid arguments: " + message.refusal);
        sendCompletion(message.id, juce::var(answer));
        break;
    }
    case Kind::ready:
        lastSentBounds = {};
        sendBounds();
        break;
    case Kind::resourceRequest:
        serveResource(message);
        break;
    case Kind::aboutToLoad: {
        const bool allow = pageAboutToLoad(message.url);
        if (host)
            host->send("{\"type\":\"decision\",\"id\":" + std::to_string(message.id) +
                       ",\"allow\":" + (allow ? "true" : "false") + "}");
        break;
    }
    case Kind::finished:
        pageFinishedLoading(message.url);
        break;
    case Kind::loadFailed: {
        const bool show = pageLoadHadNetworkError(message.text);
        if (host)
            host->send("{\"type\":\"errorPage\",\"id\":" + std::to_string(message.id) +
                       ",\"show\":" + (show ? "true" : "false") + "}");
        break;
    }
    case Kind::processFailed:
        pageLoadHadNetworkError(message.text);
        break;
    case Kind::pageEvent:
        if (message.eventId == "__juce__invoke")
            invokeNative(message.payload);
        break;
    case Kind::evalResult: {
        const auto it = evaluations.find(message.id);
        if (it == evaluations.end())
            break;
        EvaluationCallback callback = std::move(it->second);
        evaluations.erase(it);
        if (message.hasError) {
            const bool unsupported = message.error == "unsupported return type";
            callback(EvaluationResult(EvaluationResult::Error{
                unsupported ? EvaluationResult::Error::Type::unsupportedReturnType
                            : EvaluationResult::Error::Type::javascriptException,
                message.error}));
        } else {
            callback(EvaluationResult(message.undefined ? juce::var() : message.result));
        }
        break;
    }
    }
}

void WebBrowserComponent::onHostExit(const juce::String& description) {
    detachEmbeddedWindow();
    // Evaluations in flight will not be answered.
    auto pending = std::move(evaluations);
    evaluations.clear();
    for (auto& [id, callback] : pending)
        callback(EvaluationResult(EvaluationResult::Error{EvaluationResult::Error::Type::unknown, "browser process exited"}));
    pageLoadHadNetworkError("ProcessFailed kind=BROWSER_PROCESS_EXITED " + description + " process=kova-webview-host");
}

void WebBrowserComponent::serveResource(const HostMessage& message) {
    std::optional<Resource> resource;
    if (const auto& provider = options.getResourceProvider())
        resource = provider(message.path);
    if (!host)
        return;
    const std::string head = "{\"type\":\"resource\",\"id\":" + std::to_string(message.id);
    if (!resource) {
        host->send(head + ",\"found\":false}");
        return;
    }
    const std::string mime = ",\"mime\":" + quoteJson(resource->mimeType);
    if (resource->data.size() > kInlineBodyLimit) {
        host->sendWithBody(head + ",\"found\":true,\"memfd\":true" + mime + "}", resource->data.data(),
                           resource->data.size());
    } else {
        const juce::String body = juce::Base64::toBase64(resource->data.data(), resource->data.size());
        host->send(head + ",\"found\":true" + mime + ",\"data\":\"" + body.toStdString() + "\"}");
    }
}

void WebBrowserComponent::invokeNative(const juce::var& payload) {
    const juce::String name = payload.getProperty("name", {}).toString();
    if (name.isEmpty())
        return;
    const auto resultId = static_cast<std::int64_t>(static_cast<juce::int64>(payload.getProperty("resultId", {})));
    NativeFunctionArguments arguments;
    if (const auto* params = payload.getProperty("params", {}).getArray())
        arguments = *params;
    juce::WeakReference<WebBrowserComponent> self(this);
    // Answers may come from any thread; they reach the page from the message thread, once.
    options.invoke(juce::Identifier(name), arguments, [self, resultId](juce::var result) {
        auto deliver = [self, resultId, result] {
            if (auto* component = self.get())
                component->sendCompletion(resultId, result);
        };
        if (juce::MessageManager::getInstance()->isThisTheMessageThread())
            deliver();
        else
            juce::MessageManager::callAsync(deliver);
    });
}

void WebBrowserComponent::sendCompletion(std::int64_t resultId, const juce::var& result) {
    if (host)
        host->send("{\"type\":\"complete\",\"resultId\":" + std::to_string(resultId) + ",\"result\":" + json(result) + "}");
}

}  // namespace kova::web
