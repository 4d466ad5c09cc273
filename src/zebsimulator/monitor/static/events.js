// The operator's bar: whether a controller is connected (a packet came within the last
// second), what is not real right now (each active override and forced signal with one click
// to end it, and the faults a scenario injects), and a log of what changed while the page was
// open: overrides, forces, faults, the controller coming and going, the stream lost and back.
import {el, literal} from "./format.js";
import {clearOverride, unforce} from "./net.js";

const linkEl = document.getElementById("controller");
const logButton = document.getElementById("events-toggle");
const panel = document.getElementById("events");
const activeEl = document.getElementById("events-active");
const logEl = document.getElementById("events-log");
const kMaxEvents = 500;

let events = [];         // {t, text, kind}, newest last
let before = null;       // the last snapshot's {overrides: Map, forces: Map, faults: Set}
let connected = undefined;
let activeKey = "";

function note(text, kind = "") {
  events.push({t: new Date(), text, kind});
  if (events.length > kMaxEvents) events = events.slice(-kMaxEvents);
  if (!panel.hidden) renderLog();
  logButton.textContent = "events (" + events.length + ")";
}

const hhmmss = t => t.toTimeString().slice(0, 8);

function renderLog() {
  logEl.replaceChildren(...events.slice().reverse().map(e =>
    el("li", {className: e.kind}, el("time", {textContent: hhmmss(e.t)}), " " + e.text)));
}

// What is not real in snapshot `all`: "node.key" -> value, signal -> value, fault texts.
function unreal(all) {
  const overrides = new Map(), forces = new Map(), faults = new Set();
  for (const key in all) {
    const ov = all[key].overrides || {};
    for (const k in ov) if (ov[k] !== null) overrides.set(key + "." + k, ov[k]);
  }
  const sim = all.simulator?.info || {};
  for (const [s, v] of Object.entries(sim.forces || {})) forces.set(s, v);
  for (const f of sim.faults || []) faults.add(JSON.stringify(f));
  return {overrides, forces, faults};
}

function compare(was, now, what, kind) {
  for (const [k, v] of now) {
    if (!was.has(k)) note(what + " " + k + " = " + literal(v), kind);
    else if (JSON.stringify(was.get(k)) !== JSON.stringify(v)) note(what + " " + k + " now " + literal(v), kind);
  }
  for (const k of was.keys()) if (!now.has(k)) note(what + " " + k + " ended", kind + " ended");
}

// Each snapshot of the stream.
export function snapshot(all) {
  const now = unreal(all);
  if (before) {
    compare(before.overrides, now.overrides, "override", "override");
    compare(before.forces, now.forces, "force", "force");
    for (const f of now.faults) if (!before.faults.has(f)) note("fault " + f, "fault");
    for (const f of before.faults) if (!now.faults.has(f)) note("fault ended " + f, "fault ended");
  }
  before = now;
  const key = JSON.stringify([[...now.overrides], [...now.forces], [...now.faults]]);
  if (key !== activeKey) { activeKey = key; renderActive(now); }
}

function renderActive(now) {
  const items = [];
  for (const [k, v] of now.overrides) {
    const dot = k.indexOf(".");
    items.push(el("li", {}, "override " + k + " = " + literal(v) + " ",
      el("button", {textContent: "end", title: "clear this override",
                    onclick: () => clearOverride(k.slice(0, dot), k.slice(dot + 1))})));
  }
  for (const [s, v] of now.forces)
    items.push(el("li", {}, "force " + s + " = " + literal(v) + " ",
      el("button", {textContent: "end", title: "release this signal", onclick: () => unforce(s)})));
  for (const f of now.faults) items.push(el("li", {className: "fault"}, "fault " + f + " (ends with its scenario step)"));
  activeEl.replaceChildren(...(items.length ? items : [el("li", {className: "none", textContent: "nothing overridden, forced or faulty"})]));
}

// The link's figures from the I/O view: connected while a packet came within the last second.
export function link(figures) {
  const s = figures?.seconds_since_packet;
  const now = !!figures?.peer && typeof s === "number" && s >= 0 && s < 1;
  if (now === connected) return;
  if (connected !== undefined || now) note(now ? "controller connected (" + figures.peer + ")" : "controller gone", now ? "link" : "link ended");
  connected = now;
  linkEl.textContent = now ? "controller connected" : "no controller";
  linkEl.classList.toggle("off", !now);
}

// The stream lost or back.
export function stream(live) {
  note(live ? "stream back" : "stream lost", live ? "link" : "link ended");
}

logButton.onclick = () => {
  panel.hidden = !panel.hidden;
  if (!panel.hidden) renderLog();
};
document.getElementById("events-close").onclick = () => { panel.hidden = true; };
