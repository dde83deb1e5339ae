/*
 * Builds the JavaScript that restricts and observes a web view document. The guard, the defaults
 * and the first-paint hook are functions that run at once; the latter two leave marks on `window`,
 * so running them again in the same document does not add their listeners twice. The first-paint
 * hook and the liveness probe both report through `window.__JUCE__.backend`, which the guard
 * removes from foreign documents, so neither reports from there.
 */
#include "app/shell/web_view/page_scripts.h"

namespace kova::shell {

// The origin is pasted in as source text, so it must already be a quoted literal, and it must end
// in "/", because `slice(0, -1)` drops that character to accept the bare form. Empty, "about:" and
// plain-text data addresses are left alone, as are the origin itself and its "blob:" addresses.
// For other addresses each removal has its own `try`, so a missing object or a locked property
// does not stop the later steps. A framed document is stripped and stopped, but only the top-level
// one is sent back to the origin.
juce::String originGuardScript(const juce::String& originJson) {
    // WebKit's message handlers are the bridge's other end on this platform; WebView2's
    // chrome.webview is neutralised as well so that one script serves both.
    return "(function () {\n    var origin = " + originJson + R"JS(;
    var href = "";
    try { href = String(window.location.href); } catch (e) { href = ""; }
    if (href === "" || href.indexOf("about:") === 0 || href.indexOf("data:text/plain") === 0) return;
    var address = href.toLowerCase();
    var own = String(origin).toLowerCase();
    if (address.indexOf(own) === 0 || address === own.slice(0, -1) || address.indexOf("blob:" + own) === 0) return;
    try { delete window.__JUCE__; } catch (e) {}
    try { window.__JUCE__ = undefined; } catch (e) {}
    try { window.chrome.webview.postMessage = function () {}; } catch (e) {}
    try { window.chrome.webview.addEventListener = function () {}; } catch (e) {}
    try { delete window.webkit.messageHandlers; } catch (e) {}
    try { Object.defineProperty(window.webkit, "messageHandlers", { value: undefined, configurable: true }); } catch (e) {}
    try { Object.defineProperty(window, "webkit", { value: undefined, configurable: true }); } catch (e) {}
    try { window.stop(); } catch (e) {}
    try { if (window.top === window) window.location.replace(origin); } catch (e) {}
})();
)JS";
}

// The menu default is set outside the marks, so each run puts back the refusing function even if
// the page had installed its own. The context menu opens only when that function returns exactly
// `true`; a throw counts as a refusal. It is looked up at the time of the event, so a page may
// replace it after this script has run. The listeners use the capture phase, which lets them act
// before handlers on the elements inside the page.
juce::String pageDefaultsScript() {
    return R"JS((function () {
    window.__kovaAllowNativeMenu = function () { return false; };

    if (!window.__kovaChromeSuppressed) {
        window.__kovaChromeSuppressed = true;
        window.addEventListener("contextmenu", function (e) {
            var allow = false;
            try { allow = window.__kovaAllowNativeMenu(e) === true; } catch (err) { allow = false; }
            if (!allow) e.preventDefault();
        }, true);
        var external = function (e) {
            var types = e.dataTransfer ? Array.prototype.slice.call(e.dataTransfer.types || []) : [];
            return types.indexOf("Files") >= 0 || types.indexOf("text/uri-list") >= 0;
        };
        window.addEventListener("dragover", function (e) {
            if (!external(e)) return;
            e.preventDefault();
            try { e.dataTransfer.dropEffect = "none"; } catch (err) {}
        }, true);
        window.addEventListener("drop", function (e) { if (external(e)) e.preventDefault(); }, true);
        ["mousedown", "mouseup", "auxclick"].forEach(function (type) {
            window.addEventListener(type, function (e) {
                if (e.button === 3 || e.button === 4) { e.preventDefault(); e.stopPropagation(); }
            }, true);
        });
        var addStyle = function () {
            if (document.getElementById("kova-no-browser-chrome")) return;
            var parent = document.head || document.documentElement;
            if (!parent) return;
            var style = document.createElement("style");
            style.id = "kova-no-browser-chrome";
            style.textContent = "html,body{overscroll-behavior:none}html{touch-action:pan-x pan-y}";
            parent.appendChild(style);
        };
        addStyle();
        document.addEventListener("DOMContentLoaded", addStyle, true);
        var setIfAbsent = function (node, name, value) {
            if (!node.hasAttribute(name)) node.setAttribute(name, value);
        };
        var harden = function (node) {
            if (node.tagName === "FORM") {
                setIfAbsent(node, "autocomplete", "off");
            } else if (node.tagName === "INPUT" || node.tagName === "TEXTAREA") {
                var password = node.tagName === "INPUT" && String(node.getAttribute("type") || "").toLowerCase() === "password";
                setIfAbsent(node, "autocomplete", password ? "new-password" : "off");
                setIfAbsent(node, "autocorrect", "off");
                setIfAbsent(node, "autocapitalize", "off");
                setIfAbsent(node, "spellcheck", "false");
            }
        };
        var scan = function (node) {
            if (!node || node.nodeType !== 1) return;
            harden(node);
            if (node.querySelectorAll) Array.prototype.forEach.call(node.querySelectorAll("form, input, textarea"), harden);
        };
        var watch = function () {
            if (window.__kovaFieldWatch || !document.documentElement) return;
            window.__kovaFieldWatch = new MutationObserver(function (records) {
                records.forEach(function (record) { Array.prototype.forEach.call(record.addedNodes, scan); });
            });
            window.__kovaFieldWatch.observe(document.documentElement, { childList: true, subtree: true });
            scan(document.documentElement);
        };
        if (document.documentElement) watch(); else document.addEventListener("DOMContentLoaded", watch, true);
    }

    if (!window.__kovaAccelSuppressed) {
        window.__kovaAccelSuppressed = true;
        var plain = ["F3", "F5", "F7", "F11", "F12"];
        var withAlt = ["ArrowLeft", "ArrowRight", "Home"];
        var ctrlShift = ["i", "j", "c", "n", "t", "w", "p", "r", "delete"];
        var ctrlLower = ["r", "p", "f", "s", "g", "u", "j", "o", "d", "h", "n", "t", "w"];
        var ctrlTyped = ["+", "-", "=", "0"];
        window.addEventListener("keydown", function (e) {
            var key = String(e.key || "");
            var lower = key.toLowerCase();
            var ctrl = e.ctrlKey || e.metaKey;
            var block = plain.indexOf(key) >= 0
                || (e.altKey && withAlt.indexOf(key) >= 0)
                || (ctrl && e.shiftKey && ctrlShift.indexOf(lower) >= 0)
                || (ctrl && !e.shiftKey && (ctrlLower.indexOf(lower) >= 0 || ctrlTyped.indexOf(key) >= 0));
            if (block) e.preventDefault();
        }, true);
        window.addEventListener("wheel", function (e) { if (e.ctrlKey) e.preventDefault(); }, { capture: true, passive: false });
    }
})();
)JS";
}

// DOM readiness, the load event and a 2000 ms timer can each start a report, and `reported` lets
// just one through. The second of two nested animation frames runs after the first frame has had
// its turn to be drawn. The timer takes the same route, so it too reports nothing while animation
// frames are not running.
juce::String firstPaintHookScript() {
    // Without a backend the report is retried every 16 ms, up to 180 times, which is about 2.9 s
    // for a single chain. The counter is shared, so overlapping chains use it up sooner. Once it
    // is spent, a later trigger still looks for the backend once more.
    return R"JS((function () {
    if (window.__kovaFirstPaintHooked) return;
    window.__kovaFirstPaintHooked = true;
    var reported = false;
    var retries = 0;
    var report = function () {
        if (reported) return;
        var backend = window.__JUCE__ && window.__JUCE__.backend;
        if (!backend || typeof backend.emitEvent !== "function") {
            if (retries >= 180) return;
            retries++;
            setTimeout(report, 16);
            return;
        }
        reported = true;
        backend.emitEvent("__juce__invoke", { name: "uiFirstPaint", params: [], resultId: -1 });
    };
    var afterComposedFrame = function () {
        requestAnimationFrame(function () { requestAnimationFrame(report); });
    };
    if (document.readyState !== "loading") afterComposedFrame();
    else document.addEventListener("DOMContentLoaded", afterComposedFrame, true);
    window.addEventListener("load", afterComposedFrame, true);
    setTimeout(afterComposedFrame, 2000);
})();
)JS";
}

// Each "?." makes a document without the bridge stay silent rather than throw. For 5000 the
// parameters are [5000, "visible"] in a shown page; the visibility is read when the script runs,
// not when the probe was made.
juce::String livenessProbeScript(std::int64_t sentAtMs) {
    return "window.__JUCE__?.backend?.emitEvent(\"__juce__invoke\", {name: \"uiPong\", params: [" +
           juce::String(sentAtMs) + ", document.visibilityState], resultId: -1});";
}

}  // namespace kova::shell
