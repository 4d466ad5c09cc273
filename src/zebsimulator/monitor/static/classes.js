// What the page knows of equipment classes and signal names, learned from the monitor at
// "/simulator/classes" before the first card is built: the groups along the material path,
// each class's group, the keys it keeps while it runs and the unit of each key, the rules that
// give any other key its unit, and the blocks of the I/O unit's names. A class the monitor does
// not describe (the pseudo-node) stands with the plant-wide nodes.
let table = {groups: [], classes: {}, unit_rules: [], signal_blocks: []};
try {
  const res = await fetch("/simulator/classes", {cache: "no-store"});
  if (res.ok) table = await res.json();
} catch (e) {
  // No answer: every card stands with the plant-wide nodes.
}
if (!table.groups.some(g => g.id === "plant")) table.groups.push({id: "plant", title: "Plant-wide"});

const NONE = {group: "plant", live: [], units: {}};
const classOf = type => table.classes[type] || NONE;
const liveSets = new Map();

// [{id, title}] in the order the page shows them.
export const groups = () => table.groups;

// The id of the group the cards of `type` stand in.
export const groupOf = type => classOf(type).group;

// Whether `type` keeps `key` while it runs (shown first on its card).
export function isLive(type, key) {
  let set = liveSets.get(type);
  if (!set) liveSets.set(type, set = new Set(classOf(type).live));
  return set.has(key);
}

// The unit of a value of `type` under `key`: the class's own for a key it declares, otherwise
// the first rule that matches the key's last part ("cement" of "contents.cement") by name or by
// a state prefix followed by lowercase words ("is_open"), the key as an entry of a map
// ("contents.cement"), or the key's ending.
export function unitOf(type, key) {
  const units = classOf(type).units;
  if (key in units) return units[key];
  const last = key.slice(key.lastIndexOf(".") + 1);
  for (const r of table.unit_rules) {
    if ((r.names || []).includes(last) ||
        (r.state_prefixes || []).some(p => last.length > p.length && last.startsWith(p) && /^[a-z_]+$/.test(last.slice(p.length))) ||
        (r.maps || []).some(m => key.startsWith(m + ".")) ||
        (r.suffixes || []).some(s => key.endsWith(s)))
      return r.unit;
  }
  return "";
}

// {block: "DI", index: 11, kind: "digital" or "analog", address: "DI 011"} for a name of the
// I/O unit ("IORSH_DI_011"), null for any other name.
export function signalOf(name) {
  if (typeof name !== "string") return null;
  for (const b of table.signal_blocks) {
    if (!name.startsWith(b.prefix)) continue;
    const digits = name.slice(b.prefix.length);
    if (!/^\d+$/.test(digits)) return null;
    return {block: b.block, index: Number(digits), kind: b.kind, address: b.block + " " + digits};
  }
  return null;
}
