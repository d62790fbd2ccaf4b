// Start-up of the page: the push functions the program calls, the map, and the panels.
// Panels other than Move and Find load their modules when first opened.

import { request, errorText } from "./api.js";
import { initClipboard } from "./clipboard.js";
import { initConfigNotice } from "./config_notice.js";
import { initDevices, handleDevicesEvent, refreshDevices } from "./devices.js";
import { initDrop } from "./drop.js";
import { initJoystick } from "./joystick.js";
import { initKeys } from "./keys.js";
import { initMap, loadMapLibrary, showConfiguredTiles, updatePosition } from "./map.js";
import { initMessages, showError } from "./messages.js";
import { initPanels } from "./panels.js";
import { initPlans } from "./plans.js";
import { initRoute } from "./route.js";
import { initRunControls } from "./run.js";
import { initSearch } from "./search.js";
import { initSettings } from "./settings.js";
import { initStartFromHere } from "./start_from_here.js";
import { initStatus } from "./status.js";
import { emitEvent, onEvent, onStatus, setStatus, state } from "./store.js";
import { initTabs } from "./tabs.js";
import { initTimeline } from "./timeline.js";
import { announceUpdates } from "./version.js";

// The program's pushes: the newest engine status, and named events. What came while the
// modules loaded (boot.js kept it) goes through them first.
const early = window.qmEarly || { status: null, events: [] };
delete window.qmEarly;
onEvent("devices", handleDevicesEvent);
window.qmOnState = (status) => setStatus(status);
window.qmOnEvent = (name, payload) => emitEvent(name, payload);
for (const [name, payload] of early.events) window.qmOnEvent(name, payload);
if (early.status) window.qmOnState(early.status);
// The map's library loads while the page asks the program for its status and settings.
loadMapLibrary();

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

// A failure shown under a field goes once the user changes what it was about.
function clearErrorsWhileTyping() {
  const pairs = [
    ["teleport-input", "teleport-error"], ["teleport-input", "teleport-note"], ["route-add-input", "route-error"], ["search-input", "search-error"],
    ["coords-input", "coords-error"],
  ];
  for (const [field, error] of pairs) {
    document.getElementById(field)?.addEventListener("input", () => {
      const line = document.getElementById(error);
      if (line) line.hidden = true;
    });
  }
}

async function start() {
  initMessages();
  const connected = await waitForBridge();
  if (!connected) showError("The page is not connected to Velorin.");

  let status = state.status;
  let config = null;
  if (connected) {
    const [statusReply, configReply] = await Promise.allSettled([
      status ? Promise.resolve(status) : request("GET", "/api/status"),
      request("GET", "/api/config/client"),
    ]);
    if (statusReply.status === "fulfilled") status = statusReply.value;
    else showError(errorText(statusReply.reason));
    if (configReply.status === "fulfilled" && configReply.value) config = configReply.value;
  }
  state.config = config || {};
  const startAt = status ? { lat: status.lat, lon: status.lon } : FALLBACK_START;

  // The status and the device list show while the map's library may still be loading.
  initStatus();
  initDevices();
  initSettings();
  if (state.status || status) setStatus(state.status || status);

  await initMap(document.getElementById("map"), startAt);
  showConfiguredTiles(config);
  onStatus(updatePosition);
  initStartFromHere();
  initRoute();
  initPlans();
  initRunControls();
  initSearch();
  initTabs();
  initPanels();
  initJoystick();
  initKeys();
  initDrop();
  initTimeline();
  clearErrorsWhileTyping();

  // A push may have come while the page was starting; show the newest record.
  const newest = state.status || status;
  if (newest) setStatus(newest);
  document.body.dataset.ready = "true";
  if (connected) {
    await initConfigNotice();
    initClipboard();
    announceUpdates();
    await refreshDevices();
  } else {
    document.getElementById("connection-note").textContent = "not connected";
  }
}

start().catch((error) => {
  console.error(error);
  showError(`The page failed to start: ${error?.message || error}`);
});
