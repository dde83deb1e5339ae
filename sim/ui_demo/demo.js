// A page that looks like the product: its own title bar drives the window through the
// window natives, the engine's state and the ten cable meters come from the page events.
(function () {
  // `peak`: the highest level drawn so far, read by the flows through the test control.
  // `closeToTray`: the page's own setting, on as in the window; its close button follows it.
  const demo = { nextId: 1, state: null, levels: {}, peak: 0, events: 0, closeToTray: true };
  window.__kovaDemo = demo;

  demo.call = function (name, params) {
    const resultId = demo.nextId++;
    return new Promise(function (resolve) {
      const backend = window.__JUCE__ && window.__JUCE__.backend;
      if (!backend) return resolve({ ok: false, error: "no backend" });
      const token = backend.addEventListener("__juce__complete", function (event) {
        if (event.promiseId !== resultId) return;
        backend.removeEventListener(token);
        resolve(event.result);
      });
      backend.emitEvent("__juce__invoke", { name: name, params: params || [], resultId: resultId });
    });
  };

  demo.setCloseToTray = function (on) {
    demo.closeToTray = !!on;
    return demo.call("setCloseToTray", [demo.closeToTray]);
  };

  // As a real page does: with close-to-tray on the close button hides the window to the tray
  // (the tray menu quits), with it off the button quits.
  demo.close = function () {
    return demo.closeToTray ? demo.call("hideToTray") : demo.call("windowControl", ["close"]);
  };

  // Only what changed is written: a text or height written again unchanged still makes the
  // browser lay out and paint the page anew, twice a second for every state.
  const text = function (id, value) {
    const element = document.getElementById(id);
    if (element.textContent !== value) element.textContent = value;
  };
  const setClass = function (element, name) { if (element.className !== name) element.className = name; };
  const setHeight = function (element, level) {
    const height = Math.min(100, level * 100) + "%";
    if (element.style.height !== height) element.style.height = height;
  };

  function showEngine(s) {
    demo.state = s;
    const up = !!s.running;
    setClass(document.getElementById("engine-dot"), "dot " + (up ? "up" : "down"));
    text("engine-text", up ? (s.controlReady === false ? "engine starting" : "engine running") : "engine not running");
    text("rate", s.sampleRate ? s.sampleRate + " Hz, " + s.channels + " ch" : "\u2013");
    text("output", s.outputDevice || "\u2013");
    text("load", typeof s.dspLoad === "number" ? (s.dspLoad * 100).toFixed(1) + " %" : "\u2013");
    text("latency", typeof s.latencyMs === "number" && s.latencyMs > 0 ? s.latencyMs.toFixed(1) + " ms" : "\u2013");
  }

  function showLevel(u) {
    const meter = document.getElementById("meter-" + u.cable);
    if (!meter) return;
    demo.levels[u.cable] = [u.levelL || 0, u.levelR || 0];
    demo.peak = Math.max(demo.peak, u.levelL || 0, u.levelR || 0);
    const bars = meter.querySelectorAll(".bar");
    setHeight(bars[0], u.levelL || 0);
    setHeight(bars[1], u.levelR || 0);
    if (meter.classList.contains("clip") !== !!u.clip) meter.classList.toggle("clip", !!u.clip);
  }

  window.__kova_emit__ = function (name, payload) {
    demo.events++;
    if (name === "engineState") showEngine(payload);
    else if (name === "channelUpdate") showLevel(payload);
    else if (name === "routeStatus") text("routes", (payload.routes || []).length + " routed apps");
    if (name === "engineState" && demo.onEngineState) demo.onEngineState(payload);
  };

  window.addEventListener("DOMContentLoaded", function () {
    const meters = document.getElementById("meters");
    for (let cable = 0; cable < 10; ++cable) {
      const meter = document.createElement("div");
      meter.className = "meter";
      meter.id = "meter-" + cable;
      meter.innerHTML = '<div class="bars"><div class="bar"></div><div class="bar"></div></div>' +
                        '<div class="label" title="KOVA Output ' + (cable + 1) + '">' + cable + "</div>";
      meters.appendChild(meter);
    }
    const drag = document.getElementById("drag");
    drag.addEventListener("mousedown", function (e) { if (e.button === 0 && e.detail === 1) demo.call("windowDrag"); });
    drag.addEventListener("dblclick", function () { demo.call("windowDoubleClick"); });
    for (const action of ["minimize", "maximize"])
      document.getElementById(action).addEventListener("click", function () { demo.call("windowControl", [action]); });
    document.getElementById("close").addEventListener("click", function () { demo.close(); });
    demo.setCloseToTray(demo.closeToTray);
  });
})();
