// The I/O view: every exchanged address with its value, who drives and who reads it, the
// controller's own names, and a one-click force; the link panel above it.
import {signalOf} from "./classes.js";
import {address, el, fmt, signalUnit, stateClass} from "./format.js";
import {force, unforce} from "./net.js";
import * as plots from "./plots.js";

const body = document.querySelector("#io-table tbody");
const linkPanel = document.getElementById("link-panel");
const unwired = document.getElementById("io-unwired");
const rows = new Map();  // signal -> {tr, value, forceCell}
let last = null;
let lastLink = null;
let forcesNow = {}, filterNow = "";
let forcedOrder = "";  // the forced signals the rows were last ordered for
let rate = {t: 0, packets: 0, perSecond: undefined};

const ends = list => (list || []).map(e => (e.inverted ? "!" : "") + e.node + "." + e.key.replace(/^sigs?_/, "")).join(", ");

function forceControls(sig, row) {
  const digital = signalOf(sig.name)?.kind === "digital";
  const cell = el("td", {className: "force"});
  const input = el("input", {placeholder: "value", size: 5});
  const reason = el("span", {className: "reason"});
  const send = async v => {
    const r = await force(sig.name, v);
    reason.textContent = r.ok ? "" : r.reason;
  };
  if (digital) {
    cell.append(el("button", {textContent: "on", onclick: () => send("1")}),
                el("button", {textContent: "off", onclick: () => send("0")}));
  } else {
    cell.append(input, el("button", {textContent: "force", onclick: () => input.value && send(input.value)}));
  }
  const release = el("button", {textContent: "release", className: "release",
                                onclick: async () => { const r = await unforce(sig.name); reason.textContent = r.ok ? "" : r.reason; }});
  cell.append(release, reason);
  row.release = release;
  return cell;
}

// Plots the signal's value (its history is kept from the stream whether ticked or not).
function plotBox(name) {
  const box = el("input", {type: "checkbox", title: "plot " + name, checked: plots.isSelected(name)});
  box.onchange = () => plots.select(name, box.checked);
  return box;
}

function buildRow(sig) {
  const row = {};
  row.value = el("td", {className: "v"});
  row.tr = el("tr", {}, el("td", {className: "addr", textContent: sig.kind === "internal" ? "—" : address(sig.name)}),
              el("td", {className: "sig"}, plotBox(sig.name), sig.name),
              el("td", {className: "names", textContent: (sig.names || []).join(", ")}),
              row.value,
              el("td", {className: "drv", textContent: ends(sig.drivers)}),
              el("td", {className: "rd", textContent: ends(sig.readers)}));
  row.tr.append(forceControls(sig, row));
  row.tr.dataset.search = [sig.name, address(sig.name), ...(sig.names || []), ends(sig.drivers), ends(sig.readers)].join(" ").toLowerCase();
  row.wired = !!(sig.drivers || sig.readers || sig.names);
  return row;
}

// Shows view `v` (the answer of /simulator/io) with `forces` (signal -> forced value).
export function update(v, forces, filter) {
  last = v;
  const link = v.link || {};
  const now = performance.now() / 1000;
  if (link.packets_received !== undefined) {
    if (rate.t) rate.perSecond = Math.max(0, link.packets_received - rate.packets) / (now - rate.t);
    rate = {t: now, packets: link.packets_received, perSecond: rate.perSecond};
    // No packet in the last second (or no controller at all): nothing is coming in now,
    // whatever the last interval between two looks counted.
    const silent = !link.peer || !(link.seconds_since_packet >= 0 && link.seconds_since_packet < 1);
    link.packets_per_second = rate.perSecond === undefined ? undefined : silent ? 0 : rate.perSecond;
  }
  setState(forces, filter);
}

// New forces or filter text; redraws when the view is shown.
export function setState(forces, filter) {
  forcesNow = forces;
  filterNow = filter;
  if (!document.getElementById("io-view").hidden) render();
}

export function render() {
  if (!last) return;
  const forces = forcesNow, filter = filterNow;
  let order = "";
  for (const sig of last.signals) {
    let row = rows.get(sig.name);
    if (!row) { row = buildRow(sig); rows.set(sig.name, row); body.append(row.tr); }
    if (sig.name in forces) order += sig.name + " ";
    const unit = signalUnit(sig.name);
    const forced = sig.name in forces;
    const text = forced ? fmt(forces[sig.name], unit) + (sig.written !== undefined ? "  (real " + fmt(sig.written, unit) + ")" : "")
                        : fmt(sig.value, unit);
    if (row.value.textContent !== text) row.value.textContent = text;
    row.value.className = "v " + stateClass(forced ? forces[sig.name] : sig.value, unit) + (forced ? " forced" : "");
    row.tr.classList.toggle("forced", forced);
    row.release.disabled = !forced;
    row.tr.hidden = (!row.wired && !unwired.checked && !forced) ||
                    (filter && !row.tr.dataset.search.includes(filter));
  }
  // Forced rows come first, the rest in address order.
  if (order !== forcedOrder) {
    forcedOrder = order;
    const forced = last.signals.filter(sig => sig.name in forces), rest = last.signals.filter(sig => !(sig.name in forces));
    body.append(...[...forced, ...rest].map(sig => rows.get(sig.name).tr));
  }
  // A plant from a structure document has no controller names: no column for them.
  document.getElementById("io-table").classList.toggle("no-names", !last.signals.some(s => s.names));
  renderLink(last.link || {}, last.do_not_send);
}

function renderLink(link, doNotSend) {
  const key = JSON.stringify([link, doNotSend]);
  if (key === lastLink) return;
  lastLink = key;
  const items = [
    ["peer", link.peer || (link.packets_received ? "none (the controller went away)" : "none yet")],
    ["packets/s", link.packets_per_second !== undefined ? fmt(link.packets_per_second) : "—"],
    ["packets received", link.packets_received ?? "—"],
    ["sequence errors", link.sequence_errors ?? "—"],
    ["repeats sent (controller silent)", link.repeats_sent ?? "—"],
    ["rejected / wrong length", link.rejected !== undefined ? link.rejected + " / " + link.wrong_length : "—"],
    ["since last packet", link.seconds_since_packet === undefined || link.seconds_since_packet < 0 ? "—" : fmt(link.seconds_since_packet) + " s"],
    ["replies", doNotSend ? "off (do_not_send)" : "on"],
  ];
  linkPanel.replaceChildren(el("h2", {textContent: "I/O link"}),
    el("dl", {}, ...items.flatMap(([k, v]) => [el("dt", {textContent: k}), el("dd", {textContent: String(v), className: k === "replies" && doNotSend ? "off" : ""})])));
}

unwired.onchange = () => render();
