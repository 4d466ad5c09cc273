// The operator page: follows the snapshot stream and shows every node as a card, live state
// first, grouped along the material path; sets and clears overrides; shows forced signals and
// the I/O view; keeps the history of every numeric value for the plots.
import {address, el, fmt, literal, signalUnit, stateClass} from "./format.js";
import {groupOf, groups, isLive, unitOf} from "./classes.js";
import * as plots from "./plots.js";
import * as io from "./ioview.js";
import {clearOverride, ioView, setOverride, unforce} from "./net.js";
import * as schematic from "./schematic.js";
import * as bar from "./events.js";
import {faultMenu} from "./faults.js";

// The groups along the material path come from the monitor with each class's group, the keys it
// keeps while it runs (everything else in "d" is a setting) and its units; a node below a
// mixer's outlet is "discharge" whatever its class.
const statusEl = document.getElementById("status");
const bannerEl = document.getElementById("banner");
const clearAllEl = document.getElementById("clear-all");
const filterEl = document.getElementById("filter");
const repliesEl = document.getElementById("replies-toggle");
const plantEl = document.getElementById("plant-view");
const groupEls = new Map();
const cards = new Map();  // node key -> card
let forces = {};          // signal -> forced value, from the pseudo-node
let signalValues = {};    // signal -> {value, written}, from the I/O view
let streamSignals = null; // signal -> value, from the same snapshot as the nodes (when it has them)
const signalSeries = new Map();  // signal -> its history handle
let latest = {};          // node key -> snapshot
let doNotSend = false;

for (const {id, title} of groups()) {
  const g = el("section", {className: "group", id: "group-" + id},
               el("h2", {textContent: title}), el("div", {className: "cards"}));
  groupEls.set(id, g);
  plantEl.append(g);
}

// The leaves of a node's info: top-level figures, the state map "d" and maps one level down.
function leaves(info, out) {
  for (const k in info) {
    const v = info[k];
    if (k === "d" && v && typeof v === "object" && !Array.isArray(v)) {
      for (const dk in v) {
        const dv = v[dk];
        if (dv && typeof dv === "object" && !Array.isArray(dv))
          for (const sk in dv) out.push(dk + "." + sk, dv[sk]);
        else out.push(dk, dv);
      }
    } else if (v && typeof v === "object" && !Array.isArray(v)) {
      for (const sk in v) out.push(k + "." + sk, v[sk]);
    } else {
      out.push(k, v);
    }
  }
  return out;
}

const isSignalKey = k => /^sigs?_|^sig$/.test(k);
const signalsOf = v => (Array.isArray(v) ? v : [v]).filter(s => typeof s === "string" && s);

function rowFor(card, key, section) {
  const value = el("span", {className: "v"});
  const real = el("span", {className: "real"});
  const id = card.key + "." + key;
  const box = el("input", {type: "checkbox", title: "plot " + id, checked: plots.isSelected(id)});
  box.onchange = () => plots.select(id, box.checked);
  const tr = el("tr", {}, el("td", {className: "k"}, box, el("span", {textContent: key})),
                el("td", {}, value, real));
  section.append(tr);
  return {tr, value, real, unit: unitOf(card.type, key), last: undefined, box};
}

function classify(card, key) {
  if (isSignalKey(key)) return "signals";
  const base = key.split(".")[0];
  if (card.infoTop.has(base) || isLive(card.type, base)) return "live";
  if (card.overrides.has(key) && card.active.has(key)) return "live";
  return base.startsWith("_") ? "internal" : "settings";
}

function buildCard(key, snap, flat) {
  const info = snap.info || {};
  const d = info.d || {};
  const type = d._type || (key === "simulator" ? "Simulator" : "");
  const ov = snap.overrides || {};
  const card = {key, type, keys: [], rows: [], series: [], sigRows: [], infoTop: new Set(Object.keys(info)),
                overrides: new Set(Object.keys(ov)), active: new Set(Object.keys(ov).filter(k => ov[k] !== null))};
  const live = el("tbody"), settings = [], internal = [];
  const sigs = el("div", {className: "sigs"});
  card.badge = el("span", {className: "badge"});
  card.el = el("article", {className: "node", id: "node-" + key},
               el("h3", {}, key, el("span", {className: "type", textContent: type}), card.badge),
               el("table", {className: "live"}, live), sigs);
  for (let i = 0; i < flat.length; i += 2) {
    const k = flat[i];
    card.keys.push(k);
    card.series.push(plots.track(key + "." + k, unitOf(type, k)));
    const where = classify(card, k);
    if (where === "signals") {
      card.rows.push(null);
      for (const s of signalsOf(flat[i + 1])) {
        const name = s.replace(/^!/, "");
        const unit = signalUnit(name);
        const value = el("b", {className: "v"});
        const chip = el("span", {className: "sig", title: k + " = " + s},
                        k.replace(/^sigs?_?/, "") || "sig", " ", el("small", {textContent: (s[0] === "!" ? "!" : "") + address(name)}), " ", value);
        sigs.append(chip);
        card.sigRows.push({name, unit, chip, value, key: k});
      }
      continue;
    }
    if (where === "live") {
      card.rows.push(rowFor(card, k, live));
    } else {
      card.rows.push(null);  // made when its fold is first opened
      (where === "settings" ? settings : internal).push([card.rows.length - 1, k]);
    }
  }
  // Overrides the node does not show in its state (a forced switch such as sig_is_closed_state).
  card.extra = new Map();
  for (const k of card.active) if (!card.keys.includes(k)) card.extra.set(k, rowFor(card, k, live));
  for (const [cls, list] of [["settings", settings], ["internal", internal]]) {
    if (!list.length) continue;
    const body = el("tbody");
    card.el.append(fold(card, cls, cls + " (" + list.length + ")", el("table", {}, body), () => {
      for (const [r, k] of list) card.rows[r] = rowFor(card, k, body);
    }));
  }
  card.el.append(overrideEditor(card, ov));
  card.faults = faultMenu(card, () => ({d: latest[key]?.info?.d || {}, ov: latest[key]?.overrides || {},
                                        forces, values: streamSignals || polledValues()}));
  card.el.append(card.faults.el);
  card.search = (key + " " + type + " " + card.keys.join(" ") + " " + card.sigRows.map(s => s.name + " " + address(s.name)).join(" ")).toLowerCase();
  return card;
}

// A folded section whose rows are made when it is first opened: most of a card is settings,
// and a plant of a thousand nodes opens at once only when they wait.
function fold(card, cls, title, content, make) {
  const det = el("details", {className: cls}, el("summary", {textContent: title}), content);
  det.addEventListener("toggle", () => {
    if (!det.open || det.made) return;
    det.made = true;
    make();
    if (card.flat) paint(card);
  });
  return det;
}

function overrideEditor(card, ov) {
  card.ovRows = new Map();
  const det = fold(card, "overrides", "overrides", "", () => fillOverrides(card, det, ov));
  return det;
}

function fillOverrides(card, det, ov) {
  const line = (k, keyInput) => {
    const input = el("input", {placeholder: "value", name: k || "value"});
    const reason = el("div", {className: "reason"});
    const prop = () => keyInput ? keyInput.value.trim() : k;
    const done = r => {
      reason.textContent = r.ok ? (r.warning ? "set, but " + r.warning : "") : "not set: " + r.reason;
      reason.classList.toggle("warning", r.ok && !!r.warning);
      if (r.snapshot) update(card.key, r.snapshot);
    };
    const row = el("div", {className: "ovrow"}, keyInput || el("label", {textContent: k, title: k}), input,
                   el("button", {textContent: "set", onclick: async () => prop() && done(await setOverride(card.key, prop(), input.value))}),
                   el("button", {textContent: "clear", onclick: async () => prop() && done(await clearOverride(card.key, prop()))}));
    det.append(row, reason);
    return row;
  };
  for (const k of Object.keys(ov)) card.ovRows.set(k, line(k));
  line(null, el("input", {placeholder: "any key", className: "free-key"}));
}

function placeCard(card) {
  const key = card.key;
  let group = key === "simulator" ? "plant" : groupOf(card.type);
  if (downstream.has(key)) group = "discharge";
  groupEls.get(group).lastChild.append(card.el);
}

// Nodes the mixers discharge into, followed along their sinks.
let downstream = new Set();
function findDownstream(all) {
  downstream = new Set();
  for (const [key, snap] of Object.entries(all)) {
    const type = snap.info?.d?._type;
    if (groupOf(type) !== "mixer") continue;
    let next = snap.info.d.sink;
    while (typeof next === "string" && all[next] && !downstream.has(next)) {
      downstream.add(next);
      next = all[next].info?.d?.sink;
    }
  }
}

function update(key, snap, flat = leaves(snap.info || {}, [])) {
  latest[key] = snap;
  const ov = snap.overrides || {};
  let card = cards.get(key);
  if (!card || !sameShape(card, flat, ov)) {
    const fresh = buildCard(key, snap, flat);
    stats.rebuilt++;
    if (card) {
      for (const cls of ["settings", "internal", "overrides", "faults"]) {
        const was = card.el.querySelector("details." + cls), now = fresh.el.querySelector("details." + cls);
        if (was && now) now.open = was.open;
      }
      card.el.replaceWith(fresh.el);
    }
    if (card) visibility.unobserve(card.el);
    cards.set(key, card = fresh);
    if (!fresh.el.isConnected) placeCard(fresh);
    applyFilter(card);
    fresh.el.card = fresh;
    visibility.observe(fresh.el);
  }
  for (let i = 1, r = 0; i < flat.length; i += 2, r++) plots.record(card.series[r], flat[i]);
  card.flat = flat;
  card.ov = ov;
  if (card.visible) paint(card);
  return card.active.size;
}

// Cards off screen keep their history but skip their DOM work until they scroll into view.
const visibility = new IntersectionObserver(entries => {
  for (const e of entries) {
    const card = e.target.card;
    card.visible = e.isIntersecting;
    if (card.visible && card.flat) paint(card);
  }
});

function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

function setClass(node, cls) {
  if (node.className !== cls) node.className = cls;
}

// Writes the card's latest values: overridden and forced ones in place, marked, with the real
// value beside them.
function paint(card) {
  const flat = card.flat, ov = card.ov;
  let overridden = 0, forcedSignals = 0;
  for (let i = 0, r = 0; i < flat.length; i += 2, r++) {
    const row = card.rows[r];
    if (!row) continue;
    const o = ov[flat[i]];
    const forced = o !== null && o !== undefined;
    overridden += forced;
    show(row, forced ? o : flat[i + 1], forced, flat[i + 1]);
  }
  for (const [k, row] of card.extra) { overridden++; show(row, ov[k], true, undefined); }
  for (const s of card.sigRows) {
    const f = s.name in forces;
    const value = f ? forces[s.name] : streamSignals && s.name in streamSignals ? streamSignals[s.name] : signalValues[s.name]?.value;
    const written = signalValues[s.name]?.written;
    setText(s.value, fmt(value, s.unit) + (f && written !== undefined ? " (real " + fmt(written, s.unit) + ")" : ""));
    setClass(s.chip, "sig " + stateClass(value, s.unit) + (f ? " forced" : ""));
    forcedSignals += f;
  }
  for (const [k, row] of card.ovRows) {
    const on = ov[k] !== null && ov[k] !== undefined;
    setClass(row, on ? "ovrow active" : "ovrow");
    setText(row.firstChild, on ? k + " = " + literal(ov[k]) : k);
  }
  card.faults.refresh(forces, ov);
  // The badge uses the banner's words: overrides of node values, forced signals.
  const words = [];
  if (overridden) words.push(overridden + " override" + (overridden > 1 ? "s" : ""));
  if (forcedSignals) words.push(forcedSignals + " forced signal" + (forcedSignals > 1 ? "s" : ""));
  setClass(card.el, words.length ? "node forced" : "node");
  setText(card.badge, words.join(", "));
}

// Whether the card still fits the snapshot: the same keys in the same order, the same declared
// overrides and the same active ones (a card is rebuilt only when these change).
function sameShape(card, flat, ov) {
  if (card.keys.length * 2 !== flat.length) return false;
  for (let i = 0; i < card.keys.length; i++) if (card.keys[i] !== flat[2 * i]) return false;
  let n = 0, active = 0;
  for (const k in ov) {
    n++;
    if (!card.overrides.has(k)) return false;
    if (ov[k] !== null) { active++; if (!card.active.has(k)) return false; }
  }
  return n === card.overrides.size && active === card.active.size;
}

function show(row, v, forced, real) {
  const text = fmt(v, row.unit);
  if (row.last !== text) { row.value.textContent = text; row.last = text; }
  setClass(row.value, "v " + stateClass(v, row.unit) + (forced ? " forced" : ""));
  setText(row.real, forced ? (real === undefined ? "not in state" : "real " + fmt(real, row.unit)) : "");
}

function applyFilter(card) {
  const f = filterEl.value.trim().toLowerCase();
  card.el.hidden = !!f && !card.search.includes(f);
}

// A group shows while one of its cards does.
function showGroups() {
  for (const g of groupEls.values()) g.hidden = ![...g.lastChild.children].some(c => !c.hidden);
}

const stats = {snapshots: 0, totalMs: 0, maxMs: 0, lastMs: 0, parseMs: 0, plotMs: 0, rebuilt: 0};
window.monitorStats = () => ({...stats, plots: plots.stats(), cards: cards.size, schematic: schematic.schematicStats()});
window.monitorCsv = () => plots.csv();  // what "export CSV" saves

function polledValues() {
  const out = {};
  for (const name in signalValues) out[name] = signalValues[name].value;
  return out;
}

function onSnapshot(data) {
  const t0 = performance.now();
  const all = JSON.parse(data);
  stats.parseMs += performance.now() - t0;
  // A class that gives its state map flat (flowmeters, flow silos) is read like every other.
  for (const key in all) {
    const info = all[key].info;
    if (info && !info.d && typeof info._type === "string") all[key].info = {d: info};
  }
  const sim = all.simulator?.info || {};
  forces = sim.forces || {};
  streamSignals = sim.signals || null;
  const reshaped = Object.keys(all).length !== cards.size || !stats.snapshots;
  if (reshaped) findDownstream(all);
  plots.begin(Date.now() / 1000);
  // Every wired signal keeps its history too, so that any can be plotted beside the values.
  if (streamSignals)
    for (const name in streamSignals) {
      let h = signalSeries.get(name);
      if (!h) signalSeries.set(name, h = plots.track(name, signalUnit(name)));
      plots.record(h, name in forces ? forces[name] : streamSignals[name]);
    }
  let overrides = 0;
  for (const key in all) overrides += update(key, all[key]);
  for (const key of [...cards.keys()])
    if (!(key in all)) { visibility.unobserve(cards.get(key).el); cards.get(key).el.remove(); cards.delete(key); }
  if (reshaped) showGroups();
  const nForces = Object.keys(forces).length;
  const faults = (sim.faults || []).length;
  const parts = [];
  if (overrides) parts.push(overrides + " override" + (overrides > 1 ? "s" : ""));
  if (nForces) parts.push(nForces + " forced signal" + (nForces > 1 ? "s" : ""));
  if (faults) parts.push(faults + " fault" + (faults > 1 ? "s" : ""));
  if (doNotSend) parts.push("replies off");
  bannerEl.textContent = parts.length ? parts.join(", ") : "nothing forced";
  bannerEl.title = [...Object.entries(forces).map(([k, v]) => k + " forced to " + literal(v)),
                    ...(sim.faults || []).map(f => JSON.stringify(f))].join("\n");
  bannerEl.classList.toggle("active", parts.length > 0);
  clearAllEl.hidden = !(overrides || nForces);
  showReplies();
  const t1 = performance.now();
  plots.tick();
  stats.plotMs += performance.now() - t1;
  io.setState(forces, filterEl.value.trim().toLowerCase());
  if (currentView === "schematic") schematic.update(all, streamSignals || polledValues(), forces);
  bar.snapshot(all);
  const ms = performance.now() - t0;
  stats.snapshots++; stats.totalMs += ms; stats.lastMs = ms; stats.maxMs = Math.max(stats.maxMs, ms);
  lastSnapshot = Date.now();
  setStale(false);
}

// Values dim when no snapshot came for a while or the stream is lost.
let lastSnapshot = 0;
let staleNow = false;
function setStale(stale) {
  if (stale !== staleNow && lastSnapshot) bar.stream(!stale);
  staleNow = stale;
  document.body.classList.toggle("stale", stale);
  if (!stale) { statusEl.textContent = "live"; statusEl.classList.remove("lost"); }
}
setInterval(() => {
  if (lastSnapshot && Date.now() - lastSnapshot > 2500) {
    setStale(true);
    statusEl.textContent = "no data for " + Math.round((Date.now() - lastSnapshot) / 1000) + " s";
    statusEl.classList.add("lost");
  }
}, 1000);

// The reply switch as the emulator holds it (the I/O view's "do_not_send"): an operator's
// override reaches the emulator at the next pass and is cleared from the overrides then.
function showReplies() {
  repliesEl.textContent = doNotSend ? "off — switch on" : "on — switch off";
  repliesEl.parentElement.classList.toggle("off", doNotSend);
}

async function pollIo() {
  if (!document.hidden) {
    const r = await ioView();
    if (r.ok && r.snapshot) {
      doNotSend = !!r.snapshot.do_not_send;
      showReplies();
      signalValues = {};
      for (const s of r.snapshot.signals) signalValues[s.name] = s;
      bar.link(r.snapshot.link);
      io.update(r.snapshot, forces, filterEl.value.trim().toLowerCase());
    }
  }
  setTimeout(pollIo, 1000);
}

clearAllEl.onclick = async () => {
  const ops = [];
  for (const [key, snap] of Object.entries(latest))
    for (const [k, v] of Object.entries(snap.overrides || {}))
      if (v !== null) ops.push([key + "." + k, () => clearOverride(key, k)]);
  for (const sig of Object.keys(forces)) ops.push([sig, () => unforce(sig)]);
  if (!ops.length || !confirm("Clear " + ops.length + " overrides and forces?\n" + ops.map(o => o[0]).join("\n"))) return;
  await Promise.all(ops.map(o => o[1]()));
};
repliesEl.onclick = async () => {
  await setOverride("simulator", "do_not_send", doNotSend ? "0" : "1");
  // The emulator takes the switch at the next pass; show it as soon as it has.
  setTimeout(async () => {
    const r = await ioView();
    if (r.ok && r.snapshot) { doNotSend = !!r.snapshot.do_not_send; showReplies(); }
  }, 100);
};
filterEl.oninput = () => {
  schematic.filter(filterEl.value.trim().toLowerCase());
  for (const card of cards.values()) applyFilter(card);
  showGroups();
  io.setState(forces, filterEl.value.trim().toLowerCase());
};
// The views: the schematic (first), the cards, the I/O table. A symbol clicked on the schematic
// shows its card beside it; the card goes back to its group when another is chosen or the
// cards are shown.
const views = {schematic: document.getElementById("schematic-view"), plant: plantEl,
               io: document.getElementById("io-view")};
const cardPanel = document.getElementById("schematic-card");
const cardSide = document.getElementById("schematic-side");
let currentView = "schematic";
let shownCard = null;  // node key whose card stands beside the schematic

function showCard(key) {
  releaseCard();
  const card = cards.get(key);
  if (!card) return;
  shownCard = key;
  schematic.select(key);
  card.el.hidden = false;
  cardPanel.replaceChildren(card.el);
  cardSide.hidden = false;
}

function releaseCard() {
  const card = shownCard && cards.get(shownCard);
  shownCard = null;
  schematic.select(null);
  cardSide.hidden = true;
  if (!card) return;
  if (card.el.parentElement === cardPanel) placeCard(card);
  applyFilter(card);
}

function showView(name) {
  currentView = name;
  for (const t of document.querySelectorAll(".tab")) t.classList.toggle("active", t.dataset.view === name);
  for (const [v, el] of Object.entries(views)) el.hidden = v !== name;
  if (name !== "schematic") releaseCard();
  if (name === "io") io.render();
  if (name === "plant") showGroups();
  history.replaceState(null, "", name === "schematic" ? location.pathname : "#" + name);
}
for (const tab of document.querySelectorAll(".tab")) tab.onclick = () => showView(tab.dataset.view);
// The schematic fills the window below the header, however high the header wraps.
new ResizeObserver(([e]) => document.documentElement.style.setProperty(
  "--header-height", e.target.getBoundingClientRect().height + "px")).observe(document.querySelector("header"));
if (location.hash === "#io" || location.hash === "#plant") showView(location.hash.slice(1));
schematic.init(document.getElementById("schematic-canvas"), showCard,
               sig => plots.select(sig, !plots.isSelected(sig)), plots.isSelected).catch(e => {
  document.getElementById("schematic-canvas").textContent = e.message;
});
document.getElementById("schematic-close").onclick = () => releaseCard();

function connect() {
  const source = new EventSource("/stream");
  source.onmessage = e => onSnapshot(e.data);
  source.onerror = () => {
    setStale(true);
    statusEl.textContent = "stream lost, reconnecting…";
    statusEl.classList.add("lost");
    if (source.readyState === EventSource.CLOSED) { source.close(); setTimeout(connect, 2000); }
  };
}
connect();
pollIo();
