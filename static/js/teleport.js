// Teleport: one jump of the simulated position, sent to the device.

import { call } from "./api.js";
import { state, setStatus } from "./store.js";
import { showMessage } from "./messages.js";
import { noteDelivery } from "./device_readiness.js";

let inFlight = 0;

export async function teleport(point) {
  inFlight += 1;
  document.body.classList.add("teleporting");
  try {
    const reply = await call("POST", "/api/teleport", { lat: point.lat, lon: point.lon });
    if (!reply) return false;
    const { device_delivered: delivered, device_error: reason, ...status } = reply;
    noteDelivery(reply);
    setStatus(status);
    if (!delivered && state.activeDeviceId) {
      showMessage(`The new location did not reach your iPhone: ${reason || "it did not answer"}.`, "error");
    }
    return true;
  } finally {
    inFlight -= 1;
    if (inFlight === 0) document.body.classList.remove("teleporting");
  }
}
