// Teleport: one jump of the simulated position, sent to the device. A jump that starts a
// long cooldown is confirmed first (unless the user said not to ask again), and the place
// card then tells where the jump landed.

import { call, request } from "./api.js";
import { revealPoint } from "./map.js";
import { showMessage } from "./messages.js";
import { state, setStatus } from "./store.js";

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

// True when the jump to `point` may go ahead: at once when its cooldown is short or the
// user said not to ask; otherwise after the question (its button named `action`).
export async function confirmCooldown(point, action = "Teleport") {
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
  const { go, dontAskAgain } = await confirmLongJump(seconds, action);
  if (go && dontAskAgain) setAskBeforeLongJumps(false);
  return go;
}

function sentence(text) {
  return /[.!?…]$/.test(text) ? text : `${text}.`;
}

// What to say when the jump did not reach every chosen phone: one line per phone that did
// not take it; with none chosen, why. Empty when every chosen phone took it.
function undelivered(reply) {
  if (reply.device_delivered !== false) return "";
  const deliveries = Array.isArray(reply.deliveries) ? reply.deliveries : [];
  if (deliveries.length === 0) {
    // Without a phone at all the page is a preview, and says so on the device card.
    return state.devices.length ? sentence(reply.device_error || "No iPhone is chosen to receive the location") : "";
  }
  return deliveries
    .filter((d) => d.outcome !== "delivered" && d.outcome !== "sent")
    .map((d) => sentence(`The new location did not reach ${d.name || "your iPhone"}: ${d.reason || "it did not answer"}`))
    .join("\n");
}

// Jumps to point ({lat, lon, name?}); errors go to `where` when given, else over the map.
// True when the position moved.
export async function teleport(point, { where, confirm = true } = {}) {
  if (confirm && !(await confirmCooldown(point))) return false;
  inFlight += 1;
  document.body.classList.add("teleporting");
  try {
    const chosen = state.chosenIds.join(" ");
    const reply = await call("POST", "/api/teleport", { lat: point.lat, lon: point.lon }, where);
    if (!reply) return false;
    const { save_error: saveError, ...status } = reply;
    // A reply that comes after the user changed the choice describes the old one: the
    // pushes of the program tell about the new one.
    if (state.chosenIds.join(" ") === chosen) setStatus(status);
    revealPoint(status);
    const missed = undelivered(reply);
    if (missed) {
      showMessage(missed, "error");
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
