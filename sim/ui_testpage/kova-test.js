// The test page's own consumer of the native-function protocol and its scenario runner.
// Tests read window.__kovaTest.results through the web view host's test control.
(function () {
  const test = { results: {}, nextId: 1000, scenario: null };
  window.__kovaTest = test;

  // Events that reach the page before its scenario file is read (the host sends the lists
  // right after a load); the "events" scenario the file names starts with them.
  const early = [];
  window.__kova_emit__ = function (name, payload) {
    if (early.length < 1000) early.push({ name: name, payload: payload, at: performance.now() });
  };

  test.call = function (name, params) {
    const resultId = test.nextId++;
    return new Promise(function (resolve) {
      const backend = window.__JUCE__.backend;
      const token = backend.addEventListener("__juce__complete", function (event) {
        if (event.promiseId !== resultId) return;
        backend.removeEventListener(token);
        resolve(event.result);
      });
      backend.emitEvent("__juce__invoke", { name: name, params: params, resultId: resultId });
    });
  };

  // Records a native call's answer under `key`.
  test.record = function (key, name, params) {
    return test.call(name, params).then(function (answer) { test.results[key] = answer; return answer; });
  };

  // Records a native call's answer under `key` together with the page events that had arrived
  // when its promise resolved (the "events" scenario records them).
  test.recordWithEvents = function (key, name, params) {
    return test.call(name, params).then(function (answer) {
      test.results[key] = { answer: answer, events: (test.events || []).map(function (e) { return e.name; }),
                            payloads: (test.events || []).map(function (e) { return e.payload; }) };
      return answer;
    });
  };

  const scenarios = {
    navigation: function () {
      document.getElementById("foreign").click();
    },
    // Records every page event with its arrival time; spends `test.eventCostMs` in each event
    // and `test.frameCostMs` in each meter frame (its cablesActive event).
    events: function () {
      test.events = [];
      window.__kova_emit__ = function (name, payload) {
        test.events.push({ name: name, payload: payload, at: performance.now() });
        const cost = (test.eventCostMs || 0) + (name === "cablesActive" ? test.frameCostMs || 0 : 0);
        const until = performance.now() + cost;
        while (performance.now() < until) {}
      };
    },
    // A page that never gives the renderer back.
    hang: function () {
      setTimeout(function () { while (true) {} }, 0);
    },
    // Every native the page was given, each called once without arguments, answers by name.
    "natives-all": async function () {
      const names = window.__JUCE__.initialisationData.__juce__functions.slice();
      test.results.functions = names;
      const answers = {};
      for (const name of names) {
        const timeout = new Promise(function (resolve) { setTimeout(function () { resolve("no answer"); }, 15000); });
        const answer = await Promise.race([test.call(name, []), timeout]);
        answers[name] = answer === undefined ? null : answer;
      }
      test.results.answers = answers;
    },
    // The store edition's quit: counts the application's cloud-quit requests and answers
    // "ready" only when the test lets it (test.releaseCloudQuit()).
    "cloud-quit": function () {
      test.results.cloudQuitRequests = 0;
      window.addEventListener("kova-steam-cloud-quit-request", function () { test.results.cloudQuitRequests++; });
      test.releaseCloudQuit = function () { return test.call("steamCloudQuitReady", []); };
    },
    // The update the user asks for: events on, a check, and the apply once the check has
    // staged the update; each updateStatus state is recorded.
    update: async function () {
      test.results.updateStates = [];
      const staged = new Promise(function (resolve) {
        window.__kova_emit__ = function (name, payload) {
          if (name !== "updateStatus" || !payload) return;
          test.results.updateStates.push(payload.state);
          if (payload.state === "ready") resolve();
        };
      });
      test.results.choices = await test.call("setTelemetryChoices", [true, false]);
      test.results.check = await test.call("checkForUpdates", []);
      await staged;
      test.results.apply = await test.call("applyUpdate", []);
    },
    // The program the update helper started again: once its first check has answered, the
    // page writes what the update client says to the application log.
    "update-outcome": async function () {
      for (let i = 0; i < 240; ++i) {
        const answer = await test.call("getUpdateStatus", []);
        const status = answer && answer.data;
        if (status && status.lastCheckedMs) {
          test.results.outcome = status;
          await test.call("logDiagnostic", ["update outcome: " + status.state + " " + (status.lastResult || "-") + " " +
                                            (status.lastApply || "-")]);
          return;
        }
        await new Promise(function (resolve) { setTimeout(resolve, 500); });
      }
    },
    clipboard: async function () {
      await test.record("readWithArgument", "readClipboardText", [1]);
      await test.record("writeTwo", "writeClipboardText", ["a", "b"]);
      await test.record("writeNumber", "writeClipboardText", [5]);
    }
  };

  // Round trips of one native, timed in the page: `count` calls by each of `callers` callers.
  test.timeCalls = async function (name, params, count, callers) {
    const times = [];
    const caller = async function () {
      for (let i = 0; i < count; ++i) {
        const start = performance.now();
        await test.call(name, params);
        times.push(performance.now() - start);
      }
    };
    const runs = [];
    for (let c = 0; c < callers; ++c) runs.push(caller());
    await Promise.all(runs);
    times.sort(function (a, b) { return a - b; });
    const at = function (q) { return times[Math.min(times.length - 1, Math.floor(q * times.length))]; };
    return { calls: times.length, p50: at(0.5), p99: at(0.99), max: times[times.length - 1] };
  };

  test.run = function (name) {
    test.scenario = name;
    return Promise.resolve(scenarios[name]()).then(function () { test.results.done = name; });
  };

  window.addEventListener("DOMContentLoaded", function () {
    document.getElementById("status").textContent = "ready";
    fetch("scenario.json").then(function (r) { return r.ok ? r.json() : null; }).then(function (s) {
      if (!s || !s.run) return;
      test.run(s.run);
      if (s.run === "events") test.events.unshift(...early);
    }).catch(function () {});
  });
})();
