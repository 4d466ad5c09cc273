// The operator page: follows the snapshot stream, shows every node, sets and clears
// overrides through node commands, forces and unforces signals, lists injected faults, and plots
// ticked numeric values.
"use strict";

const PLOT_SECONDS = 300;
const COLORS = ["#2563eb", "#dc2626", "#16a34a", "#9333ea", "#ea580c", "#0891b2", "#be185d",
                "#4d7c0f"];
const nodesEl = document.getElementById("nodes");
const statusEl = document.getElementById("status");
const bannerEl = document.getElementById("overrides-banner");
const cards = new Map();   // node key -> {el, infoKeys, ovKeys, ...}
const plotted = new Map(); // "node.key" -> [[t, v], ...]

function text(v) {
  if (v === null) return "None";
  if (typeof v === "number") return Number.isInteger(v) ? String(v) : v.toPrecision(6).replace(/\.?0+$/, "");
  if (typeof v === "string") return v;
  return JSON.stringify(v);
}

// The override value as the service reads it: JSON-like literals in their text form.
function literal(v) {
  if (v === null) return "None";
  if (v === true) return "True";
  if (v === false) return "False";
  if (typeof v === "string") return "'" + v.replace(/\\/g, "\\\\").replace(/'/g, "\\'") + "'";
  if (Array.isArray(v)) return "[" + v.map(literal).join(", ") + "]";
  if (typeof v === "object") return "{" + Object.entries(v).map(([k, x]) => literal(k) + ": " + literal(x)).join(", ") + "}";
  return String(v);
}

async function command(key, parts) {
  const path = "/" + [key, ...parts].map(encodeURIComponent).join("/");
  try {
    const res = await fetch(path);
    const body = await res.text();
    if (!res.ok) { alert(body); return; }
    if (body) update(key, JSON.parse(body));
  } catch (e) {
    alert("request failed: " + e);
  }
}
const setOverride = (key, prop, value) => command(key, ["override", prop, value]);
const clearOverride = (key, prop) => command(key, ["override", prop]);

function el(tag, props = {}, ...children) {
  const e = Object.assign(document.createElement(tag), props);
  for (const c of children) e.append(c);
  return e;
}

// Info maps nest (a node may show its state under "d"): one row per leaf, keys joined by ".".
function flatten(obj, prefix = "", out = {}) {
  for (const [k, v] of Object.entries(obj || {})) {
    if (v && typeof v === "object" && !Array.isArray(v)) flatten(v, prefix + k + ".", out);
    else out[prefix + k] = v;
  }
  return out;
}

function buildCard(key, snap) {
  const info = flatten(snap.info), ov = snap.overrides || {};
  const c = {infoKeys: Object.keys(info).join("\n"), ovKeys: Object.keys(ov).join("\n"), cells: {}, rows: {}, ovRows: {}};
  const type = info._type || info["d._type"] || (key === "simulator" ? "Simulator" : "");
  c.el = el("div", {className: "node", id: "node-" + key},
            el("h3", {}, key, el("span", {className: "type", textContent: type})));
  if (key === "simulator" && "do_not_send" in ov) {
    c.dns = el("div", {className: "dns"});
    c.dns.append(el("span", {textContent: "I/O replies: "}),
                 el("button", {textContent: "switch off", onclick: () => setOverride(key, "do_not_send", "1")}),
                 " ",
                 el("button", {textContent: "switch on", onclick: () => setOverride(key, "do_not_send", "0")}));
    c.el.append(c.dns);
    // Forced signals and active faults: what the controller and the nodes see is not real.
    c.unreal = el("ul", {className: "unreal"});
    const fs = el("input", {placeholder: "signal", className: "force-signal"});
    const fv = el("input", {placeholder: "value", className: "force-value"});
    c.el.append(c.unreal,
                el("div", {className: "ovrow"}, fs, fv,
                   el("button", {textContent: "force", onclick: () => fs.value && command(key, ["force", fs.value, fv.value])}),
                   el("button", {textContent: "unforce", onclick: () => fs.value && command(key, ["force", fs.value])})));
  }
  const table = el("table");
  for (const k of Object.keys(info)) {
    const v = el("td", {className: "v"});
    const row = el("tr", {}, el("td", {className: "k"}, plotBox(key, k), k), v);
    c.cells[k] = v; c.rows[k] = row;
    table.append(row);
  }
  c.el.append(table);
  const det = el("details", {className: "overrides"}, el("summary", {textContent: "overrides"}));
  for (const k of Object.keys(ov)) {
    const input = el("input", {placeholder: "value", name: k});
    const row = el("div", {className: "ovrow"}, el("label", {textContent: k, title: k}), input,
                   el("button", {textContent: "set", onclick: () => setOverride(key, k, input.value)}),
                   el("button", {textContent: "clear", onclick: () => clearOverride(key, k)}));
    c.ovRows[k] = row;
    det.append(row);
  }
  const fk = el("input", {placeholder: "key", className: "free-key"});
  const fv = el("input", {placeholder: "value", className: "free-value"});
  det.append(el("div", {className: "ovrow"}, fk, fv,
                el("button", {textContent: "set", onclick: () => fk.value && setOverride(key, fk.value, fv.value)}),
                el("button", {textContent: "clear", onclick: () => fk.value && clearOverride(key, fk.value)})));
  c.el.append(det);
  return c;
}

function plotBox(key, k) {
  const id = key + "." + k;
  const box = el("input", {type: "checkbox", title: "plot this value", checked: plotted.has(id)});
  box.onchange = () => {
    if (box.checked) plotted.set(id, []); else plotted.delete(id);
    drawPlot();
  };
  return box;
}

function update(key, snap) {
  const info = flatten(snap.info), ov = snap.overrides || {};
  let c = cards.get(key);
  if (!c || c.infoKeys !== Object.keys(info).join("\n") || c.ovKeys !== Object.keys(ov).join("\n")) {
    const fresh = buildCard(key, snap);
    if (c) {
      fresh.el.querySelector("details").open = c.el.querySelector("details").open;
      c.el.replaceWith(fresh.el);
    } else {
      nodesEl.append(fresh.el);
    }
    cards.set(key, c = fresh);
  }
  let active = 0;
  for (const [k, cell] of Object.entries(c.cells)) {
    const v = info[k];
    cell.textContent = text(v);
    cell.className = "v" + (v === true || v === 1 ? " on" : "");
    const base = k.slice(k.lastIndexOf(".") + 1);
    c.rows[k].className = ov[base] !== undefined && ov[base] !== null ? "ov" : "";
  }
  for (const [k, row] of Object.entries(c.ovRows)) {
    const on = ov[k] !== null && ov[k] !== undefined;
    active += on;
    row.className = "ovrow" + (on ? " active" : "");
    row.querySelector("label").textContent = on ? k + " = " + literal(ov[k]) : k;
  }
  if (c.unreal) {
    const forces = Object.entries(snap.info.forces || {}), faults = snap.info.faults || [];
    c.unreal.replaceChildren(
        ...forces.map(([sig, v]) => el("li", {className: "forced"}, "forced " + sig + " = " + literal(v) + " ",
                                       el("button", {textContent: "unforce", onclick: () => command(key, ["force", sig])}))),
        ...faults.map(f => el("li", {className: "fault", textContent: "fault " + Object.entries(f).map(([k, v]) => k === "kind" ? text(v) : k + " " + text(v)).join(" ")})));
    active += forces.length + faults.length;
  }
  c.el.classList.toggle("overridden", active > 0);
  if (c.dns) c.dns.classList.toggle("off", ov.do_not_send !== null && ov.do_not_send !== undefined);
  return active;
}

function onSnapshot(all) {
  const now = Date.now() / 1000;
  let active = 0;
  for (const [key, snap] of Object.entries(all)) {
    active += update(key, snap);
    for (const [k, v] of Object.entries(flatten(snap.info))) {
      const series = plotted.get(key + "." + k);
      if (series && typeof v === "number") series.push([now, v]);
      else if (series && typeof v === "boolean") series.push([now, v ? 1 : 0]);
    }
  }
  for (const key of [...cards.keys()]) if (!(key in all)) { cards.get(key).el.remove(); cards.delete(key); }
  const sim = (all.simulator || {}).info || {};
  const forced = Object.keys(sim.forces || {}).length, faults = (sim.faults || []).length;
  const overrides = active - forced - faults;
  const parts = [];
  if (overrides) parts.push(overrides + " active override" + (overrides > 1 ? "s" : ""));
  if (forced) parts.push(forced + " forced signal" + (forced > 1 ? "s" : ""));
  if (faults) parts.push(faults + " active fault" + (faults > 1 ? "s" : ""));
  bannerEl.textContent = parts.length ? parts.join(", ") : "no active overrides";
  bannerEl.classList.toggle("active", active > 0);
  for (const s of plotted.values()) while (s.length && s[0][0] < now - PLOT_SECONDS) s.shift();
  drawPlot();
}

function drawPlot() {
  const panel = document.getElementById("plot-panel");
  panel.hidden = plotted.size === 0;
  if (panel.hidden) return;
  const canvas = document.getElementById("plot"), g = canvas.getContext("2d");
  canvas.width = canvas.clientWidth * devicePixelRatio;
  canvas.height = canvas.clientHeight * devicePixelRatio;
  g.scale(devicePixelRatio, devicePixelRatio);
  const W = canvas.clientWidth, H = canvas.clientHeight, L = 60, B = 20;
  const now = Date.now() / 1000;
  let lo = Infinity, hi = -Infinity;
  for (const s of plotted.values()) for (const [, v] of s) { lo = Math.min(lo, v); hi = Math.max(hi, v); }
  if (!isFinite(lo)) { lo = 0; hi = 1; }
  if (hi === lo) { hi += 1; lo -= 1; }
  const x = t => L + (W - L - 5) * (1 - (now - t) / PLOT_SECONDS);
  const y = v => 5 + (H - B - 10) * (hi - v) / (hi - lo);
  g.clearRect(0, 0, W, H);
  g.strokeStyle = "#ddd"; g.fillStyle = "#555"; g.font = "11px sans-serif";
  for (let i = 0; i <= 4; i++) {
    const v = lo + (hi - lo) * i / 4;
    g.beginPath(); g.moveTo(L, y(v)); g.lineTo(W, y(v)); g.stroke();
    g.fillText(text(v), 2, y(v) + 4);
  }
  for (let m = 0; m <= PLOT_SECONDS / 60; m++) g.fillText("-" + m + " min", x(now - m * 60) - 20, H - 4);
  const legend = document.getElementById("legend");
  legend.textContent = "";
  let i = 0;
  for (const [id, s] of plotted) {
    const color = COLORS[i++ % COLORS.length];
    g.strokeStyle = color; g.lineWidth = 1.5; g.beginPath();
    s.forEach(([t, v], j) => j ? g.lineTo(x(t), y(v)) : g.moveTo(x(t), y(v)));
    g.stroke();
    legend.append(el("span", {style: "color:" + color, textContent: "■ " + id + (s.length ? " = " + text(s[s.length - 1][1]) : "")}));
  }
}

let source = null;
function connect() {
  source = new EventSource("/stream");
  source.onopen = () => { statusEl.textContent = "live"; statusEl.classList.remove("lost"); };
  source.onmessage = e => onSnapshot(JSON.parse(e.data));
  source.onerror = () => {
    statusEl.textContent = "stream lost, reconnecting…";
    statusEl.classList.add("lost");
    if (source.readyState === EventSource.CLOSED) { source.close(); setTimeout(connect, 2000); }
  };
}
connect();
