// Teleport: one jump of the simulated position, sent to the device. A jump that starts a
// long cooldown is confirmed first (unless the user said not to ask again), and the place
// card then tells where the jump landed.

import { call, request } from "./api.js";
import { revealPoint } from "./map.js";
import { showMessage } from "./messages.js";
import { state, setStatus } from "./store.js";
import { noteDelivery } from "./device_readiness.js";

// Jumps whose cooldown is at least this long are confirmed.
export const LONG_COOLDOWN_S = 10 * 60;
const ASK_KEY = "velorin.askBeforeLongJumps";

let inFlight = 0;

export function askBeforeLongJumps() {
  return localStorage.getItem(ASK_KEY) !== "no";
}

export function setAskBeforeLongJumps(ask) {
  if (ask) localStorage.removeItem(ASK_KEY);
  else localStorage.setItem(ASK_KEY, "no");
}

// True when the jump may go ahead.
async function confirmCooldown(point) {
  if (!askBeforeLongJumps()) return true;
  let estimate;
  try {
    estimate = await request("POST", "/api/cooldown/estimate", { lat: point.lat, lon: point.lon });
  } catch {
    return true; // the estimate only informs; it never stands in the way
  }
  const seconds = Number(estimate?.required_seconds) || 0;
  if (seconds < LONG_COOLDOWN_S) return true;
  const { confirmLongJump } = await import("./confirm.js");
  const { go, dontAskAgain } = await confirmLongJump(seconds);
  if (go && dontAskAgain) setAskBeforeLongJumps(false);
  return go;
}

// Jumps to point ({lat, lon, name?}); errors go to `where` when given, else over the map.
// True when the position moved.
export async function teleport(point, { where, confirm = true } = {}) {
  if (confirm && !(await confirmCooldown(point))) return false;
  inFlight += 1;
  document.body.classList.add("teleporting");
  try {
    const device = state.activeDeviceId;
    const reply = await call("POST", "/api/teleport", { lat: point.lat, lon: point.lon }, where);
    if (!reply) return false;
    const { device_delivered: delivered, device_error: reason, save_error: saveError, ...status } = reply;
    noteDelivery(reply, device);
    // A reply that comes after the user chose another phone describes the old one: the
    // pushes of the program tell about the new one.
    if (state.activeDeviceId === device) setStatus(status);
    revealPoint(status);
    if (!delivered && state.activeDeviceId) {
      showMessage(`The new location did not reach your iPhone: ${reason || "it did not answer"}.`, "error");
    } else if (saveError) {
      showMessage(`Teleported, but Velorin will not start here next time. ${saveError}`, "error");
    }
    import("./place.js").then(({ showPlace }) => showPlace({ lat: status.lat, lon: status.lon }, point.name));
    return true;
  } finally {
    inFlight -= 1;
    if (inFlight === 0) document.body.classList.remove("teleporting");
  }
}
