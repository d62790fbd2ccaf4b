// Controls of the running plan (pause or resume, skip the pause, stop) and the return
// of the real location.

import { call } from "./api.js";
import { showMessage } from "./messages.js";

const $ = (id) => document.getElementById(id);

export function initRunControls() {
  $("run-pause").addEventListener("click", () => call("POST", "/api/route/pause", {}));
  $("run-skip").addEventListener("click", () => call("POST", "/api/route/skip_pause", {}));
  $("run-stop").addEventListener("click", () => call("POST", "/api/route/stop", {}));
  $("restore-button").addEventListener("click", async () => {
    const button = $("restore-button");
    button.disabled = true;
    try {
      const reply = await call("POST", "/api/stop", {});
      // Only the program knows whether the device took the clear: its word is shown.
      if (reply && reply.message) showMessage(reply.message, reply.device_cleared === false ? "error" : undefined);
    } finally {
      button.disabled = false;
    }
  });
}
