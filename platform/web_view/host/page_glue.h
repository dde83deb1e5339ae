// The first script of the top document: the page side of the native-function protocol, with
// the field and event names pages written for the browser backend expect. Every message it
// posts begins with `token`, which the host checks: the message handler itself is visible to
// every frame, the glue and its token only to the top page.
#pragma once

#include <string>

namespace kova::web::host {

// `functionsJson` is a JSON array of the native functions' names.
// `token` is plain letters and digits.
inline std::string pageGlueScript(const std::string& functionsJson, const std::string& token) {
    return R"JS((function () {
  if (window.__JUCE__ && window.__JUCE__.backend) return;
  const token = ")JS" + token + R"JS(";
  const listeners = new Map();
  let nextListenerId = 0;
  const post = function (text) {
    const handlers = window.webkit && window.webkit.messageHandlers;
    if (handlers && handlers.__JUCE__backend) handlers.__JUCE__backend.postMessage(token + text);
  };
  const backend = {
    addEventListener(eventId, fn) {
      if (!listeners.has(eventId)) listeners.set(eventId, new Map());
      const id = nextListenerId++;
      listeners.get(eventId).set(id, fn);
      return [eventId, id];
    },
    removeEventListener(token) {
      const forEvent = listeners.get(token[0]);
      if (forEvent) forEvent.delete(token[1]);
    },
    emitEvent(eventId, payload) {
      post(JSON.stringify({ eventId: eventId, payload: payload }));
    },
    emitByBackend(eventId, payload) {
      const forEvent = listeners.get(eventId);
      if (!forEvent) return;
      for (const fn of Array.from(forEvent.values())) fn(payload);
    }
  };
  window.__JUCE__ = {
    initialisationItems: [],
    initialisationData: { __juce__functions: )JS" + functionsJson + R"JS( },
    backend: backend,
    postMessage: post
  };
})();
)JS";
}

}  // namespace kova::web::host
