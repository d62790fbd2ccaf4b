// The notice shown when the user's config.json could not be read: where the error is,
// and the two ways on (fix the file and check again, or use the built-in services for
// this run). Web services, the map's tiles among them, stay paused while it shows.

import { request } from "./api.js";
import { showConfiguredTiles } from "./map.js";
import { showError, showMessage } from "./messages.js";
import { state } from "./store.js";

function show(status) {
  const box = document.getElementById("config-notice");
  if (!box) return;
  const paused = Boolean(status && status.services_paused);
  if (paused) {
    document.getElementById("config-notice-text").textContent =
      `Your settings file could not be read: ${status.problem}`;
  }
  box.hidden = !paused;
}

// The map's tiles follow the configuration as it now stands: none while it is paused,
// and back without a restart once the file reads well or the problem is dismissed.
async function refreshTiles() {
  try {
    state.config = await request("GET", "/api/config/client");
    showConfiguredTiles(state.config);
  } catch {
    // the tiles stay as they were
  }
}

async function act(path, doneText) {
  try {
    const status = await request("POST", path);
    show(status);
    await refreshTiles();
    if (!status.services_paused) showMessage(doneText);
    else showError(`config.json still cannot be read: ${status.problem}`);
  } catch (error) {
    showError(error.detail || String(error));
  }
}

export async function initConfigNotice() {
  document.getElementById("config-reload")?.addEventListener("click", () =>
    act("/api/config/reload", "config.json was read; web services are back."));
  document.getElementById("config-dismiss")?.addEventListener("click", () =>
    act("/api/config/dismiss", "The built-in web services are used until Velorin restarts."));
  try {
    show(await request("GET", "/api/config/status"));
  } catch {
    // an older program without the command: nothing to show
  }
}
