// How the page writes values: booleans and digital signals one way (on/off), numbers rounded
// for reading in the unit the monitor gives for their key, and override values in the text the
// monitor reads.
import {signalOf} from "./classes.js";

// The unit of a signal by its kind: analog values are raw counts, digital ones switch.
export function signalUnit(name) {
  const kind = signalOf(name)?.kind;
  return kind === "analog" ? "raw" : kind === "digital" ? "on/off" : "";
}

export function round(v) {
  if (!Number.isFinite(v)) return String(v);
  if (Number.isInteger(v)) return String(v);
  const a = Math.abs(v);
  const digits = a >= 100 ? 1 : a >= 1 ? 2 : 3;
  return String(Number(v.toFixed(digits)));
}

// Text of a value for a cell; `unit` "%" scales fractions, "on/off" writes switches.
export function fmt(v, unit = "") {
  if (v === null || v === undefined) return "—";
  if (typeof v === "boolean") return v ? "on" : "off";
  if (typeof v === "number") {
    if (unit === "on/off") return v ? "on" : "off";
    if (unit === "%") return round(v * 100) + " %";
    return unit && unit !== "raw" ? round(v) + " " + unit : round(v);
  }
  if (typeof v === "string") return v;
  return JSON.stringify(v);
}

// The class a cell gets so that switches read at a glance.
export function stateClass(v, unit = "") {
  if (typeof v === "boolean" || unit === "on/off") return v ? "on" : "off";
  return "";
}

// The override value as the monitor reads it back from the path.
export function literal(v) {
  if (v === null) return "None";
  if (v === true) return "True";
  if (v === false) return "False";
  if (typeof v === "string") return "'" + v.replace(/\\/g, "\\\\").replace(/'/g, "\\'") + "'";
  if (Array.isArray(v)) return "[" + v.map(literal).join(", ") + "]";
  if (typeof v === "object")
    return "{" + Object.entries(v).map(([k, x]) => literal(k) + ": " + literal(x)).join(", ") + "}";
  return String(v);
}

// "IORSH_DI_011" -> "DI 011"; other names stay.
export function address(name) {
  return signalOf(name)?.address ?? name;
}

export function el(tag, props = {}, ...children) {
  const e = Object.assign(document.createElement(tag), props);
  for (const c of children) if (c !== null && c !== undefined) e.append(c);
  return e;
}
