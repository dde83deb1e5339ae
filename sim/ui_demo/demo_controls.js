// The demo page's controls, each through the page's native functions as a product page drives
// the engine: per cable mute and volume (its send to the bus of its own number, which its
// recording side carries), the effect chain of one cable (add, bypass, a parameter, the editor,
// remove) and application routes. The editor host (the window plug-in editors belong to) is
// told once the page runs. The last answer of each control is kept in `__kovaDemo.answers`.
(function () {
  const demo = window.__kovaDemo;
  demo.answers = {};
  demo.muted = {};

  const byId = function (id) { return document.getElementById(id); };
  const errorOf = function (answer) { return answer && answer.ok === false ? answer.error || "refused" : ""; };
  // Calls a native, keeps its answer under `key` and shows a refusal in `shownIn`.
  const ask = function (key, name, params, shownIn) {
    return demo.call(name, params).then(function (answer) {
      demo.answers[key] = answer;
      if (shownIn) byId(shownIn).textContent = errorOf(answer) ? key + ": " + errorOf(answer) : key + ": ok";
      return answer;
    });
  };
  // A read the engine refuses while it restores the session (hosted plug-ins load after the
  // pipe opens) is asked again, every half second for up to half a minute.
  const read = function (name, params, triesLeft) {
    const left = triesLeft === undefined ? 60 : triesLeft;
    return demo.call(name, params).then(function (answer) {
      if ((answer && answer.ok !== false) || left <= 1) return answer;
      return new Promise(function (resolve) { setTimeout(resolve, 500); }).then(function () { return read(name, params, left - 1); });
    });
  };
  const cableOptions = function (select) {
    for (let cable = 0; cable < 10; ++cable) {
      const option = document.createElement("option");
      option.value = String(cable);
      option.textContent = String(cable);
      select.appendChild(option);
    }
  };

  function showMute(cable) {
    const button = byId("mute-" + cable);
    button.textContent = demo.muted[cable] ? "Muted" : "Mute";
    button.className = demo.muted[cable] ? "muted" : "";
  }

  function addCableControls() {
    for (let cable = 0; cable < 10; ++cable) {
      const controls = document.createElement("div");
      controls.className = "controls";
      controls.innerHTML = '<button id="mute-' + cable + '">Mute</button>' +
                           '<input id="volume-' + cable + '" type="range" min="-60" max="12" step="1" value="0" title="dB">';
      byId("meter-" + cable).appendChild(controls);
      byId("mute-" + cable).addEventListener("click", function () {
        const mute = !demo.muted[cable];
        ask("mute", "setChannelMute", [cable, "bus-" + cable, mute]).then(function (answer) {
          if (answer && answer.ok) demo.muted[cable] = mute;
          showMute(cable);
        });
      });
      byId("volume-" + cable).addEventListener("change", function (e) {
        ask("volume", "setSend", [cable, "bus-" + cable, Number(e.target.value), false]);
      });
    }
  }

  function readCables() {
    read("getCables").then(function (answer) {
      for (const c of (answer && answer.data) || []) {
        demo.muted[c.cable] = !!c.muted;
        showMute(c.cable);
      }
    });
  }

  // The chain of the chosen cable, one row per effect.
  function chainCable() { return Number(byId("chain-cable").value); }

  // Names by type id: the built-in types and the hosted classes the scanner found.
  demo.typeNames = { voice_changer: "KOVA Voice Changer" };
  // A module the scanner has not probed lists no classes: its name stands for a hosted slot
  // of its format while it is the only such module.
  demo.moduleNames = {};
  function nameOf(typeId) {
    if (demo.typeNames[typeId]) return demo.typeNames[typeId];
    const format = String(typeId).split(":")[0];
    const modules = demo.moduleNames[format] || [];
    return modules.length === 1 ? modules[0] : typeId;
  }
  function readHostedNames() {
    return read("listPlugins").then(function (answer) {
      demo.moduleNames = {};
      for (const entry of (answer && answer.data) || []) {
        if (!entry || !entry.name) continue;
        for (const key of [entry.id, entry.classUid, entry.descriptorId]) if (key) demo.typeNames[key] = entry.name;
        if (!entry.classUid) (demo.moduleNames[entry.format] = demo.moduleNames[entry.format] || []).push(entry.name);
      }
    });
  }

  function slotRow(cable, slot) {
    const row = document.createElement("div");
    row.className = "slot";
    const id = slot.slotId;
    row.innerHTML = '<span class="slot-name"></span>' +
                    '<label><input id="bypass-' + id + '" type="checkbox"' + (slot.enabled ? "" : " checked") + "> bypass</label>" +
                    '<button id="editor-' + id + '">Editor</button>' +
                    '<button id="remove-' + id + '">Remove</button>' +
                    '<select id="param-' + id + '"></select>' +
                    '<input id="value-' + id + '" type="range">' +
                    '<output id="shown-' + id + '" for="value-' + id + '"></output>';
    // The effect by its name (a hosted plug-in's from the scanner's list), its type id kept in the title.
    const title = row.querySelector(".slot-name");
    title.textContent = nameOf(slot.typeId) + " #" + id;
    title.title = slot.typeId;
    const target = [cable, id];
    row.querySelector("#bypass-" + id).addEventListener("change", function (e) {
      ask("bypass", "setPluginEnabled", [cable, id, !e.target.checked, slot.instanceId], "chain-answer");
    });
    row.querySelector("#editor-" + id).addEventListener("click", function () {
      ask("editor", "openPluginEditor", target.concat([slot.instanceId]), "chain-answer");
    });
    row.querySelector("#remove-" + id).addEventListener("click", function () {
      ask("remove", "removePluginFromChain", [cable, id, false, slot.instanceId], "chain-answer").then(refreshChain);
    });
    const params = row.querySelector("#param-" + id);
    const value = row.querySelector("#value-" + id);
    const shown = row.querySelector("#shown-" + id);
    let list = [];
    // The slider's value as the parameter reads: its label, or the number to its precision and unit.
    const showValue = function () {
      const p = list[params.selectedIndex];
      if (!p) { shown.textContent = ""; return; }
      const v = Number(value.value);
      const labels = p.enumLabels || [];
      if (labels.length > 1 && p.max > p.min) {
        const index = Math.round((v - p.min) / (p.max - p.min) * (labels.length - 1));
        shown.textContent = labels[Math.max(0, Math.min(labels.length - 1, index))];
        return;
      }
      const digits = p.precision >= 0 && p.precision <= 6 ? p.precision : 2;
      shown.textContent = v.toFixed(digits) + (p.unit ? " " + p.unit : "");
    };
    value.addEventListener("input", showValue);
    demo.call("getPluginParams", target.concat([slot.instanceId])).then(function (answer) {
      list = (answer && answer.data) || [];
      const show = function () {
        const p = list[params.selectedIndex];
        if (!p) return;
        value.min = p.min;
        value.max = p.max;
        value.step = p.stepSize > 0 ? p.stepSize : (p.max - p.min) / 100;
        value.value = p.value;
        showValue();
      };
      for (const p of list) {
        const option = document.createElement("option");
        option.value = p.id;
        option.textContent = p.name + (p.unit ? " (" + p.unit + ")" : "");
        params.appendChild(option);
      }
      params.addEventListener("change", show);
      show();
    });
    value.addEventListener("change", function () {
      const p = list[params.selectedIndex];
      ask("param", "setPluginParam", [cable, id, params.value, Number(value.value), slot.instanceId], "chain-answer")
        .then(function (answer) {
          if (p && answer && answer.ok) p.value = Number(value.value);
        });
    });
    return row;
  }

  function refreshChain() {
    const cable = chainCable();
    return read("getPluginChain", [cable]).then(function (answer) {
      const chain = (answer && answer.data && answer.data.slots) || [];
      // A hosted plug-in added since the names were read: the scanner's list again first.
      const unnamed = chain.some(function (slot) { return nameOf(slot.typeId) === slot.typeId; });
      const named = unnamed ? readHostedNames().catch(function () {}) : Promise.resolve();
      return named.then(function () {
        const slots = byId("chain-slots");
        slots.textContent = "";
        demo.chain = chain;
        for (const slot of demo.chain) slots.appendChild(slotRow(cable, slot));
      });
    });
  }

  // One button per type the engine lists, and the voice changer, which it takes but leaves out.
  function readTypes() {
    return read("listPluginTypes").then(function (answer) {
      const types = ((answer && answer.data) || []).concat([{ typeId: "voice_changer", name: "KOVA Voice Changer" }]);
      for (const t of types) {
        demo.typeNames[t.typeId] = t.name;
        const button = document.createElement("button");
        button.id = "add-" + t.typeId;
        button.textContent = "+ " + t.name.replace(/^KOVA /, "");
        button.addEventListener("click", function () {
          ask("add", "addPluginToChain", [chainCable(), t.typeId], "chain-answer").then(refreshChain);
        });
        byId("chain-types").appendChild(button);
      }
    });
  }

  function addRouting() {
    cableOptions(byId("route-cable"));
    const route = function (apps) {
      ask("route", "setRoute", ["cable-" + byId("route-cable").value, apps]).then(function (answer) {
        byId("route-answer").textContent = errorOf(answer) || (answer && answer.reason) || "";
      });
    };
    byId("route-set").addEventListener("click", function () {
      const app = byId("route-app").value.trim();
      if (app) route([app]);
    });
    byId("route-clear").addEventListener("click", function () { route([]); });
  }

  // Once the engine answers: the editor host, the cables' mute state, the types and the chain.
  let started = false;
  demo.onEngineState = function (s) {
    if (started || !s.running || s.controlReady === false) return;
    started = true;
    ask("editorHost", "setEditorHost", [{ bgPanel: "#1b2029", bgApp: "#12151b", textPrimary: "#e8ecf3", accent: "#3d7eff" }]);
    readCables();
    // The chain once the types' names are known.
    readTypes().then(refreshChain, refreshChain);
  };

  window.addEventListener("DOMContentLoaded", function () {
    addCableControls();
    cableOptions(byId("chain-cable"));
    byId("chain-cable").addEventListener("change", refreshChain);
    addRouting();
  });
})();
