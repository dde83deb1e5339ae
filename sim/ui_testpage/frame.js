// A frame inside the application page tries the natives both ways a page can: through the
// glue, and by posting to the message handler itself; then tells the top page what it found.
(function () {
  const label = document.currentScript.dataset.label || location.hash.slice(1) || "frame";
  const invoke = { eventId: "__juce__invoke", payload: { name: "logDiagnostic", params: ["from frame " + label], resultId: 1 } };
  const glue = !!(window.__JUCE__ && window.__JUCE__.backend);
  if (glue) window.__JUCE__.backend.emitEvent(invoke.eventId, invoke.payload);
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = !!(handlers && handlers.__JUCE__backend);
  if (handler) handlers.__JUCE__backend.postMessage(JSON.stringify(invoke));
  window.parent.postMessage({ frameReport: { label: label, glue: glue, handler: handler } }, "*");
})();
