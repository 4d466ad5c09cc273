// History and plots. Every numeric value (booleans as 0/1) is kept for the last 5 minutes from
// the moment the page opens, so ticking a value shows its past at once. A value that has not
// changed since it was first seen costs one number; its buffer is made on its first change.
// The ticked values are drawn with dygraphs, one chart per unit with its own y-axis, switches
// as steps; the selection survives a reload.
import {el, round} from "./format.js";

const SECONDS = 300;
const SLOTS = 700;  // snapshots come twice a second: 600 in 5 minutes, with room to spare
const STORE = "monitor.plots";

const times = new Float64Array(SLOTS);
let count = 0;  // snapshots recorded so far; slot of snapshot i is i % SLOTS
const series = new Map();  // id -> {first, start, buf, unit, digital}
const selected = new Set(JSON.parse(localStorage.getItem(STORE) || "[]"));
const charts = new Map();  // unit group -> {div, graph}

// A history handle for one value: record(v) once per snapshot after begin().
export function track(id, unit) {
  let s = series.get(id);
  if (!s) series.set(id, s = {first: undefined, start: count, buf: null, unit, digital: true});
  return s;
}

export function begin(t) {
  times[count % SLOTS] = t;
  count++;
}

// Records value `v` of handle `s` in the current snapshot.
export function record(s, v) {
  if (typeof v === "boolean") v = v ? 1 : 0;
  else if (typeof v !== "number") return;
  else if (v !== 0 && v !== 1) s.digital = false;
  const slot = (count - 1) % SLOTS;
  if (s.buf) { s.buf[slot] = v; return; }
  if (s.first === undefined) { s.first = v; s.start = count - 1; return; }
  if (v === s.first) return;
  s.buf = new Float32Array(SLOTS).fill(NaN);
  for (let i = Math.max(s.start, count - SLOTS); i < count - 1; i++) s.buf[i % SLOTS] = s.first;
  s.buf[slot] = v;
}

export const isSelected = id => selected.has(id);
export function select(id, on) {
  if (on) selected.add(id); else selected.delete(id);
  localStorage.setItem(STORE, JSON.stringify([...selected]));
  draw();
}

function valueAt(s, i) {
  if (i < s.start) return null;
  const v = s.buf ? s.buf[i % SLOTS] : s.first;
  return v === undefined || Number.isNaN(v) ? null : v;
}

let lastDraw = 0;
// Redraws at most once a second while values stream in; a change of the selection at once.
export function tick() {
  if (performance.now() - lastDraw >= 1000) draw();
}

// One chart per unit group (switches share one): its own y-axis, steps for switches.
export function draw() {
  lastDraw = performance.now();
  const panel = document.getElementById("plots");
  const groups = new Map();
  for (const id of selected) {
    const s = series.get(id);
    if (!s) continue;
    const group = s.digital ? "on/off" : s.unit || "value";
    if (!groups.has(group)) groups.set(group, []);
    groups.get(group).push([id, s]);
  }
  panel.hidden = selected.size === 0;
  if (!panel.hidden) exportButton(panel);
  for (const [group, chart] of charts)
    if (!groups.has(group)) {
      chart.graph.destroy();
      chart.div.remove();
      charts.delete(group);
      for (const c of charts.values()) c.graph.resize();
    }
  if (!groups.size || typeof Dygraph === "undefined") return;
  const now = times[(count - 1) % SLOTS];
  const from = Math.max(0, count - SLOTS);
  for (const [group, list] of groups) {
    const rows = [];
    for (let i = from; i < count; i++) {
      const t = times[i % SLOTS];
      if (t < now - SECONDS) continue;
      rows.push([new Date(t * 1000), ...list.map(([, s]) => valueAt(s, i))]);
    }
    if (!rows.length) continue;
    const options = {
      file: rows,
      labels: ["time", ...list.map(([id]) => id)],
      stepPlot: group === "on/off",
      valueRange: group === "on/off" ? [-0.1, 1.1] : null,
      ylabel: group,
      legend: "always",
      labelsSeparateLines: false,
      connectSeparatedPoints: true,
      axes: {y: {axisLabelFormatter: v => group === "%" ? round(v * 100) : round(v),
                 valueFormatter: v => group === "%" ? round(v * 100) + " %" : round(v),
                 axisLabelWidth: 60},
             // Room for a whole "hh:mm:ss" under each tick, the first and last included.
             x: {axisLabelWidth: 70, pixelsPerLabel: 90}},
      rightGap: 30,
    };
    let chart = charts.get(group);
    if (!chart) {
      const div = el("div", {className: "chart"});
      const box = el("div", {className: "chart-box"}, div);
      panel.append(box);
      chart = {div: box, graph: new Dygraph(div, rows, options)};
      charts.set(group, chart);
      // The grid gives every chart a new width when one comes or goes.
      for (const c of charts.values()) c.graph.resize();
    } else {
      chart.graph.updateOptions(options);
    }
  }
}

// What the charts hold, as CSV: a row per snapshot of the last 5 minutes, the time (ISO 8601,
// UTC) then each ticked value (empty where it had none).
export function csv() {
  const ids = [...selected].filter(id => series.has(id));
  const quote = t => /[",\n]/.test(t) ? '"' + t.replace(/"/g, '""') + '"' : t;
  const lines = [["time", ...ids].map(quote).join(",")];
  if (!count) return lines.join("\n") + "\n";
  const now = times[(count - 1) % SLOTS];
  for (let i = Math.max(0, count - SLOTS); i < count; i++) {
    const t = times[i % SLOTS];
    if (t < now - SECONDS) continue;
    lines.push([new Date(t * 1000).toISOString(), ...ids.map(id => valueAt(series.get(id), i) ?? "")].join(","));
  }
  return lines.join("\n") + "\n";
}

function exportButton(panel) {
  let bar = panel.querySelector(".plot-bar");
  if (bar) return;
  const link = el("a", {textContent: "export CSV", href: "#", className: "csv",
                        title: "what the charts hold, one row per snapshot"});
  link.onclick = () => {
    const url = URL.createObjectURL(new Blob([csv()], {type: "text/csv"}));
    link.href = url;
    link.download = "plant-" + new Date().toISOString().replace(/[:.]/g, "-") + ".csv";
    setTimeout(() => URL.revokeObjectURL(url), 10000);
  };
  bar = el("div", {className: "plot-bar"}, link);
  panel.prepend(bar);
}

// What the browser test reads: how many values have history and how many points are drawn.
export function stats() {
  let points = 0;
  for (const c of charts.values()) points += c.graph.numRows();
  return {series: series.size, charts: charts.size, points};
}
