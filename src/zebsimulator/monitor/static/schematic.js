// The schematic view: the plant drawn by the monitor itself (/simulator/schematic.svg, laid
// out from the material path), brought to life from each snapshot: fill levels and amounts,
// gates opening, motors running, a belt's load moving, material flowing along a link, the
// wired signals as lamps, and overridden or forced nodes outlined. A click on a symbol asks the
// page to show that node's card; the wheel zooms and a drag pans.

import {address} from "./format.js";

let root = null;           // the <svg>
let box = null;            // its container
let view = null;           // the shown part of the drawing: {x, y, w, h}
let size = null;           // the whole drawing: {w, h}
const syms = new Map();    // node key -> {g, shape, fill, gate, motor, carry, val, lamps, last}
const edges = [];          // {el, from, to, kind, last}
let selected = null;
let dragEnded = -1e9;      // when the last drag ended (ms)
const stats = {updates: 0, totalMs: 0, lastMs: 0};
export const schematicStats = () => ({...stats, nodes: syms.size, edges: edges.length});

// Loads the drawing into `container`; `onSelect(key)` runs when a symbol is clicked,
// `onLamp(signal)` when one of its lamps is (to plot the signal; `isPlotted(signal)` tells
// which are plotted already).
export async function init(container, onSelect, onLamp = () => {}, isPlotted = () => false) {
  box = container;
  const res = await fetch("/simulator/schematic.svg");
  if (!res.ok) throw new Error("the schematic could not be loaded: " + res.status);
  const text = await res.text();
  const doc = new DOMParser().parseFromString(text, "image/svg+xml");
  root = document.importNode(doc.documentElement, true);
  root.removeAttribute("width");
  root.removeAttribute("height");
  const vb = root.viewBox.baseVal;
  size = {w: vb.width, h: vb.height};
  box.replaceChildren(root);
  for (const g of root.querySelectorAll("g.sym")) {
    const q = cls => g.querySelector("." + cls);
    const lamps = [...g.querySelectorAll(".lamp")].map(el => ({el, sig: el.dataset.sig, last: ""}));
    for (const lamp of lamps) {
      lamp.plotted = isPlotted(lamp.sig.replace(/^!/, ""));
      lamp.el.addEventListener("click", e => {
        e.stopPropagation();
        const name = lamp.sig.replace(/^!/, "");
        onLamp(name);
        for (const l of lamps) if (l.sig.replace(/^!/, "") === name) { l.plotted = !l.plotted; l.last = ""; }
      });
    }
    const fill = q("fill");
    const frame = q("frame");
    const [, bx, by] = /translate\(([-\d.]+)[ ,]+([-\d.]+)\)/.exec(g.getAttribute("transform")) || [0, 0, 0];
    const sym = {g, shape: g.classList[1], fill, gate: q("gate"), motor: q("motor"),
                 carry: q("carry"), val: q("val"), lamps, last: {}, maxAmount: 0,
                 y0: fill ? +fill.dataset.y0 : 0, y1: fill ? +fill.dataset.y1 : 0,
                 box: {x: +bx, y: +by, w: frame ? +frame.getAttribute("width") : 0,
                       h: frame ? +frame.getAttribute("height") : 0}};
    syms.set(g.dataset.key, sym);
    // A lamp's value is written into its tooltip when the pointer comes to the symbol.
    g.addEventListener("pointerenter", () => { for (const lamp of lamps) lampTitle(lamp); });
    // A drag that ends on a symbol is not a click on it.
    g.addEventListener("click", () => { if (performance.now() - dragEnded > 100) onSelect(g.dataset.key); });
  }
  for (const el of root.querySelectorAll("path.edge"))
    edges.push({el, from: el.dataset.from, to: el.dataset.to, kind: el.classList[1], last: false});
  startView();
  panAndZoom();
  new ResizeObserver(() => applyView()).observe(box);
}

// The whole plant in view.
export function fit() {
  if (!root) return;
  view = {x: 0, y: 0, w: size.w, h: size.h};
  applyView();
}

// The whole plant when it is readable that way; a big one starts with its top left part at a
// readable scale (a double click shows it whole).
function startView() {
  const r = box.getBoundingClientRect();
  const perPixel = Math.max(size.w / Math.max(r.width, 1), size.h / Math.max(r.height, 1));
  if (perPixel <= 2 || !r.width || !r.height) return fit();
  view = {x: 0, y: 0, w: r.width * 1.4, h: r.height * 1.4};
  applyView();
}

function applyView() {
  if (!root || !view) return;
  root.setAttribute("viewBox", [view.x, view.y, view.w, view.h].map(v => v.toFixed(1)).join(" "));
}

// The view's scale: drawing units per screen pixel (the drawing keeps its proportions).
function unitsPerPixel() {
  const r = box.getBoundingClientRect();
  return Math.max(view.w / Math.max(r.width, 1), view.h / Math.max(r.height, 1));
}

function panAndZoom() {
  box.addEventListener("wheel", e => {
    e.preventDefault();
    const r = box.getBoundingClientRect();
    const k = Math.exp(Math.sign(e.deltaY) * 0.15);
    const u = unitsPerPixel();
    // The point under the mouse stays where it is.
    const cx = view.x + view.w / 2 + (e.clientX - r.left - r.width / 2) * u;
    const cy = view.y + view.h / 2 + (e.clientY - r.top - r.height / 2) * u;
    const w = Math.min(Math.max(view.w * k, 80), size.w * 4), h = view.h * (w / view.w);
    view = {x: cx - (cx - view.x) * (w / view.w), y: cy - (cy - view.y) * (h / view.h), w, h};
    applyView();
  }, {passive: false});
  let drag = null;
  box.addEventListener("pointerdown", e => {
    if (e.button !== 0) return;
    drag = {x: e.clientX, y: e.clientY, vx: view.x, vy: view.y, moved: false};
  });
  box.addEventListener("pointermove", e => {
    if (!drag) return;
    const dx = e.clientX - drag.x, dy = e.clientY - drag.y;
    if (!drag.moved && Math.hypot(dx, dy) < 4) return;
    if (!drag.moved) box.setPointerCapture(e.pointerId);
    drag.moved = true;
    const u = unitsPerPixel();
    view = {...view, x: drag.vx - dx * u, y: drag.vy - dy * u};
    applyView();
  });
  const end = e => {
    if (drag?.moved) dragEnded = performance.now();
    drag = null;
    if (box.hasPointerCapture(e.pointerId)) box.releasePointerCapture(e.pointerId);
  };
  box.addEventListener("pointerup", end);
  box.addEventListener("pointercancel", end);
  box.addEventListener("dblclick", () => fit());
}

// Dims the symbols that do not match `text` (node key, type, or a signal's name or address
// such as "DI 011"); empty text shows them all.
export function filter(text) {
  for (const [key, sym] of syms) {
    sym.search ??= [key, sym.g.querySelector("title")?.textContent || "",
                    ...sym.lamps.map(l => l.sig + " " + address(l.sig.replace(/^!/, "")))]
                   .join(" ").toLowerCase();
    sym.g.classList.toggle("dimmed", !!text && !sym.search.includes(text));
  }
}

export function select(key) {
  if (selected) syms.get(selected)?.g.classList.remove("selected");
  selected = key;
  if (key) syms.get(key)?.g.classList.add("selected");
}

function lampTitle(lamp) {
  const title = lamp.el.firstChild;
  const text = lamp.el.dataset.title ??= title.textContent;
  const v = lamp.value;
  title.textContent = text + " = " + (v === undefined ? "—" : typeof v === "number" ? String(Number(v.toFixed(2))) : String(v));
}

// Whether a symbol's box lies (partly) in the shown part of the drawing.
function inView(sym) {
  const b = sym.box;
  return b.x + b.w >= view.x && b.x <= view.x + view.w && b.y + b.h >= view.y && b.y <= view.y + view.h;
}

// A number from a state value: switches count 1 or 0.
const num = v => typeof v === "boolean" ? +v : typeof v === "number" && Number.isFinite(v) ? v : undefined;

// The value the node works with: an active override before its state.
function eff(d, ov, k) {
  const o = ov[k];
  return o !== null && o !== undefined ? o : d[k];
}

// The first of `keys` that has a number.
function first(d, ov, keys) {
  for (const k of keys) {
    const v = num(eff(d, ov, k));
    if (v !== undefined) return v;
  }
  return undefined;
}

const GATE_KEYS = ["open", "open_cont", "open_b", "pump_open", "output_flap", "output_flap2", "extend", "position"];
const RUN_KEYS = ["is_running", "running", "is_powered"];

function kg(v) {
  if (v === undefined) return "";
  if (Math.abs(v) < 0.005) return "0 kg";
  const a = Math.abs(v);
  return (a >= 100 ? Math.round(v) : a >= 10 ? v.toFixed(1) : v.toFixed(2)) + " kg";
}

// What one node shows: {fill (0-1 or undefined), gate (0-1), run, amount, text, marked}.
function reading(sym, snap) {
  const info = snap.info || {};
  const d = info.d && typeof info.d === "object" ? info.d : info;  // some classes give d flat
  const ov = snap.overrides || {};
  let marked = false;
  for (const k in ov) if (ov[k] !== null) { marked = true; break; }
  let amount = num(info.amount);
  if (amount === undefined) amount = first(d, ov, ["amount", "amount_since_reset"]);
  const gate = first(d, ov, GATE_KEYS);
  const run = first(d, ov, RUN_KEYS);
  let fill;
  const level = num(eff(d, ov, "level"));
  if (level !== undefined && level >= 0 && level <= 1) fill = level;
  else if (amount !== undefined && sym.fill) {
    const cap = num(d.capacity) || num(d.max_amount) || 0;
    sym.maxAmount = Math.max(sym.maxAmount, amount, 1);
    fill = Math.max(0, Math.min(1, amount / (cap > 0 ? cap : sym.maxAmount)));
  }
  let text = "";
  if (sym.shape === "probe" || sym.shape === "thermometer") {
    const v = num(eff(d, ov, "value")) ?? num(eff(d, ov, "moisture"));
    text = v === undefined ? "" : String(Number(v.toFixed(2))) + (sym.shape === "probe" ? " %" : " °C");
  } else if (sym.shape === "meter") {
    const v = first(d, ov, ["amount_since_reset", "amount"]);
    text = v === undefined ? "" : kg(v);
  } else if (amount !== undefined) {
    text = kg(amount);
  } else if (level !== undefined) {
    text = Math.round(level * 100) + " %";
  }
  return {fill, gate, run, amount, text, marked, meter: sym.shape === "meter" ? first(d, ov, ["amount_since_reset"]) : undefined};
}

// Shows snapshot `all` (node key -> {info, overrides}); `signals` maps a signal to its value,
// `forces` a forced signal to its forced value.
export function update(all, signals, forces) {
  if (!root) return;
  const t0 = performance.now();
  const now = {};
  // Only what is in view is redrawn (a big plant zoomed in costs what its visible part does);
  // a symbol panned into view shows the next snapshot.
  for (const [key, sym] of syms) {
    const snap = all[key];
    if (!snap || !inView(sym)) continue;
    const r = reading(sym, snap);
    const last = sym.last;
    if (sym.fill && r.fill !== last.fill) {
      const f = r.fill ?? 0;
      const y = sym.y1 - f * (sym.y1 - sym.y0);
      sym.fill.setAttribute("y", y.toFixed(1));
      sym.fill.setAttribute("height", (sym.y1 - y).toFixed(1));
    }
    if (sym.gate && r.gate !== last.gate) {
      const open = r.gate ?? 0;
      sym.gate.style.transform = "scaleX(" + (1 - Math.min(1, Math.max(0, open))).toFixed(2) + ")";
      sym.gate.classList.toggle("open", open > 0.01);
    }
    if (sym.motor && r.run !== last.run) sym.motor.classList.toggle("on", !!r.run);
    if (sym.carry) {
      const loaded = (r.amount ?? 0) > 0.01;
      sym.carry.classList.toggle("loaded", loaded);
      sym.carry.classList.toggle("moving", loaded && !!r.run);
    }
    if (sym.val && r.text !== last.text) sym.val.textContent = r.text;
    let forcedSig = false;
    for (const lamp of sym.lamps) {
      const name = lamp.sig.replace(/^!/, "");
      const f = name in forces;
      let v = f ? forces[name] : signals[name];
      if (lamp.sig[0] === "!" && v !== undefined) v = !v;
      const cls = "lamp" + (v ? " on" : "") + (f ? " forced" : "") + (lamp.plotted ? " plotted" : "");
      if (lamp.last !== cls) { lamp.el.setAttribute("class", cls); lamp.last = cls; }
      forcedSig ||= f;
      lamp.value = v;
    }
    const marked = r.marked || forcedSig;
    if (marked !== last.marked) sym.g.classList.toggle("forced", marked);
    if (r.meter !== undefined && last.meter !== undefined && r.meter > last.meter) r.metering = true;
    sym.last = r;
    now[key] = r;
  }
  // Material flows out of a node whose outlet is open or whose motor runs while it holds any,
  // out of a meter that counted since the last snapshot, and through what only passes it on.
  const flowing = new Set();
  const passes = new Set(["chute", "meter", "funnel"]);
  for (const e of edges) {
    if (e.kind !== "sink" && e.kind !== "overflow") continue;
    const r = now[e.from];
    const sym = syms.get(e.from);
    if (!r || !sym) continue;
    const has = r.amount === undefined || r.amount > 0.01;
    let flows = false;
    if (sym.shape === "belt" || sym.shape === "screw") flows = !!r.run && has;
    else if (sym.shape === "meter") flows = !!r.metering;
    else if (!passes.has(sym.shape)) flows = (r.gate ?? 0) > 0.01 && has;
    if (flows) flowing.add(e.from);
  }
  // Pass-through nodes carry on what reaches them (a few rounds cover chains of them).
  for (let round = 0; round < 3; round++)
    for (const e of edges)
      if (e.kind === "sink" && flowing.has(e.from) && passes.has(syms.get(e.to)?.shape)) flowing.add(e.to);
  for (const e of edges) {
    const on = (e.kind === "sink" || e.kind === "overflow") && flowing.has(e.from);
    if (on !== e.last) { e.el.classList.toggle("flowing", on); e.last = on; }
  }
  const ms = performance.now() - t0;
  stats.updates++; stats.totalMs += ms; stats.lastMs = ms;
}

export const isLoaded = () => !!root;
