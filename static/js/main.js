// Start-up of the page: the push functions the program calls, the map, and every panel.

import { request } from "./api.js";
import { initDevices, handleDevicesEvent, refreshDevices } from "./devices.js";
import { initDeviceReadiness } from "./device_readiness.js";
import { initJoystick } from "./joystick.js";
import { DEFAULT_TILES, initMap, updatePosition } from "./map.js";
import { initMessages, showError } from "./messages.js";
import { initPlans } from "./plans.js";
import { initRoute } from "./route.js";
import { initRunControls } from "./run.js";
import { initSearch } from "./search.js";
import { initSettings } from "./settings.js";
import { initStatus } from "./status.js";
import { onStatus, setStatus, state } from "./store.js";
import { initTabs } from "./tabs.js";

// The program's pushes: the newest engine status, and named events.
window.qmOnState = (status) => setStatus(status);
window.qmOnEvent = (name, payload) => {
  if (name === "devices") handleDevicesEvent(payload);
};

const FALLBACK_START = { lat: 37.774929, lon: -122.419416 };
const BRIDGE_WAIT_MS = 3000;

async function waitForBridge() {
  const started = performance.now();
  while (!(window.velorin && typeof window.velorin.call === "function")) {
    if (performance.now() - started > BRIDGE_WAIT_MS) return false;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return true;
}

// The tile template and its attribution come from the configuration when the program
// gives them; the default otherwise.
async function tileSettings() {
  try {
    const config = await request("GET", "/api/config/client");
    if (config && typeof config.map_tiles === "string" && config.map_tiles) {
      return {
        url: config.map_tiles,
        attribution: typeof config.map_tiles_attribution === "string" ? config.map_tiles_attribution : "",
      };
    }
  } catch {
    // an older program without the command: the default tiles
  }
  return DEFAULT_TILES;
}

async function start() {
  initMessages();
  const connected = await waitForBridge();
  if (!connected) showError("The page is not connected to Velorin.");

  let status = state.status;
  if (connected && !status) {
    try {
      status = await request("GET", "/api/status");
    } catch (error) {
      showError(error.detail || String(error));
    }
  }
  const tiles = connected ? await tileSettings() : DEFAULT_TILES;
  const startAt = status ? { lat: status.lat, lon: status.lon } : FALLBACK_START;

  initMap(document.getElementById("map"), tiles, startAt);
  onStatus(updatePosition);
  initStatus();
  initDevices();
  initDeviceReadiness();
  initSettings();
  initRoute();
  initPlans();
  initRunControls();
  initSearch();
  initTabs();
  initJoystick();

  // A push may have come while the page was starting; show the newest record.
  const newest = state.status || status;
  if (newest) setStatus(newest);
  if (connected) {
    await refreshDevices();
  } else {
    document.getElementById("connection-note").textContent = "not connected";
  }
  document.body.dataset.ready = "true";
}

start().catch((error) => {
  console.error(error);
  showError(`The page failed to start: ${error?.message || error}`);
});
