// Monitor commands: overrides of node keys, forces of signals, the I/O view. Each resolves to
// {ok, snapshot, reason, warning}: `reason` is the monitor's word on a value it did not take,
// `warning` its doubt about one it did (a key the node does not know, with the one meant).

const OVERRIDE_ERROR = "X-Override-Error";
const OVERRIDE_WARNING = "X-Override-Warning";

// The token the monitor asks commands to carry, when it asks for one: the page is served with it.
const TOKEN = document.querySelector('meta[name="monitor-token"]')?.content;

async function get(parts) {
  const path = "/" + parts.map(encodeURIComponent).join("/");
  try {
    const headers = TOKEN ? {"X-Monitor-Token": TOKEN} : {};
    const res = await fetch(path, {cache: "no-store", headers});
    const body = await res.text();
    if (!res.ok) {
      let reason = body;
      try { reason = JSON.parse(body).error || body; } catch (e) { /* plain text */ }
      return {ok: false, reason: reason || res.status + " " + res.statusText};
    }
    const reason = res.headers.get(OVERRIDE_ERROR);
    const warning = res.headers.get(OVERRIDE_WARNING);
    return {ok: !reason, reason, warning, snapshot: body ? JSON.parse(body) : null};
  } catch (e) {
    return {ok: false, reason: "request failed: " + e.message};
  }
}

export const setOverride = (key, prop, value) => get([key, "override", prop, value]);
export const clearOverride = (key, prop) => get([key, "override", prop]);
export const force = (signal, value) => get(["simulator", "force", signal, value]);
export const unforce = signal => get(["simulator", "force", signal]);
export const ioView = () => get(["simulator", "io"]);
