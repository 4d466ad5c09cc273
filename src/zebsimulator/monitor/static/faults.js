// Ready-made faults of one node, offered in its card from what the node is wired to and what
// it holds: a switch it reports that never comes or sticks (the input forced off or on), an
// analog reading that freezes or drops to 0 (the input forced), a gate that sticks where it is
// (its opening overridden). Each is applied as the forces and overrides the monitor already
// knows and undone with the same button; no literal has to be typed.
import {signalOf} from "./classes.js";
import {address, el} from "./format.js";
import {clearOverride, force, setOverride, unforce} from "./net.js";

// The faults of a node: [{label, active(forces, ov), apply(), undo()}].
function faultsOf(key, sigRows, d, ov, values) {
  const list = [];
  for (const s of sigRows) {
    const block = signalOf(s.name)?.block;
    if (block !== "DI" && block !== "AI") continue;  // only the inputs the plant drives reach the controller as readings
    const what = s.key.replace(/^sigs?_?/, "") || "sig";
    const isForced = (forces, v) => s.name in forces && (v === undefined || forces[s.name] === v);
    if (block === "DI") {
      list.push({label: what + " (" + address(s.name) + ") never comes", signal: s.name,
                 active: f => isForced(f, 0), apply: () => force(s.name, "0"), undo: () => unforce(s.name)});
      list.push({label: what + " (" + address(s.name) + ") stuck on", signal: s.name,
                 active: f => isForced(f, 1), apply: () => force(s.name, "1"), undo: () => unforce(s.name)});
    } else {
      list.push({label: what + " (" + address(s.name) + ") freezes", signal: s.name,
                 active: f => isForced(f) && f[s.name] !== 0,
                 apply: () => force(s.name, String(values[s.name] ?? 0)), undo: () => unforce(s.name)});
      list.push({label: what + " (" + address(s.name) + ") reads 0", signal: s.name,
                 active: f => isForced(f, 0), apply: () => force(s.name, "0"), undo: () => unforce(s.name)});
    }
  }
  if (typeof d.open === "number" || typeof d.open === "boolean") {
    list.push({label: "gate sticks where it is", override: "open",
               active: (f, o) => o.open !== null && o.open !== undefined,
               apply: () => setOverride(key, "open", String(Number(d.open))), undo: () => clearOverride(key, "open")});
  }
  return list;
}

// A fold "faults" for card `card` (made when first opened); refresh(forces, ov) keeps its
// buttons saying apply or undo.
export function faultMenu(card, getState) {
  const det = el("details", {className: "faults"}, el("summary", {textContent: "faults"}));
  let items = [];
  det.addEventListener("toggle", () => {
    if (!det.open || det.made) return;
    det.made = true;
    const {d, ov, forces, values} = getState();
    const list = faultsOf(card.key, card.sigRows, d, ov, values);
    if (!list.length) det.append(el("div", {className: "none", textContent: "no ready-made fault for this node"}));
    items = list.map(f => {
      const button = el("button", {});
      const reason = el("span", {className: "reason"});
      button.onclick = async () => {
        const {forces: fs, ov: o} = getState();
        const r = await (f.active(fs, o) ? f.undo() : f.apply());
        reason.textContent = r.ok ? "" : r.reason;
      };
      det.append(el("div", {className: "fault"}, button, " " + f.label, reason));
      return {f, button};
    });
    refresh(forces, ov);
  });
  function refresh(forces, ov) {
    for (const {f, button} of items) {
      const on = f.active(forces, ov);
      const text = on ? "undo" : "apply";
      if (button.textContent !== text) button.textContent = text;
      button.classList.toggle("active", on);
    }
  }
  return {el: det, refresh};
}

