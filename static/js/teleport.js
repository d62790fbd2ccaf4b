// Teleport: one jump of the simulated position, sent to the device.

import { call } from "./api.js";
import { state, setStatus } from "./store.js";
import { showMessage } from "./messages.js";

let inFlight = 0;

export async function teleport(point) {
  inFlight += 1;
  document.body.classList.add("teleporting");
  try {
    const reply = await call("POST", "/api/teleport", { lat: point.lat, lon: point.lon });
    if (!reply) return false;
    const { device_delivered: delivered, save_error: saveError, ...status } = reply;
    setStatus(status);
    if (!delivered && state.activeDeviceId) {
      showMessage("The new location did not reach your iPhone. Check the cable and that it is unlocked.", "error");
    } else if (saveError) {
      showMessage(`Teleported, but Velorin will not start here next time. ${saveError}`, "error");
    }
    return true;
  } finally {
    inFlight -= 1;
    if (inFlight === 0) document.body.classList.remove("teleporting");
  }
}
