// The device list: from the "devices" event and GET /api/devices, with selection.

import { call, request } from "./api.js";
import { state, onDevices, onStatus, setDevices } from "./store.js";
import { clearChildren, element } from "./format.js";
import { showError, showMessage } from "./messages.js";

// A device's name or trust can change without a change of the id list, which is all
// the event reports; a slow refresh keeps the list honest.
const REFRESH_MS = 5000;

function badges(device, active) {
  const list = [];
  if (active) list.push(["Active", "badge-active"]);
  if (device.trusted) {
    list.push(["Trusted", "badge-ok"]);
  } else {
    list.push(["Locked: unlock it and tap Trust", "badge-warn"]);
  }
  if (device.developer_mode === false) list.push(["Developer Mode off", "badge-warn"]);
  return list.map(([text, cls]) => element("span", { className: `badge ${cls}`, text }));
}

function render() {
  const list = document.getElementById("device-list");
  const empty = document.getElementById("device-empty");
  clearChildren(list);
  empty.hidden = state.devices.length > 0;
  const active = state.devices.find((d) => d.id === state.activeDeviceId);
  document.getElementById("connection-note").textContent = active ? active.name : "preview, no iPhone";
  state.devices.forEach((device, index) => {
    const active = device.id === state.activeDeviceId;
    const details = [device.model, device.version, device.connection_type].filter(Boolean).join(" · ");
    const button = element("button", {
      className: "device-button",
      attrs: {
        type: "button",
        "aria-pressed": active ? "true" : "false",
        "data-testid": "device",
        "data-device-id": device.id,
        "data-trusted": device.trusted ? "true" : "false",
        "data-active": active ? "true" : "false",
        title: device.id,
      },
    }, [
      element("span", { className: "device-name", text: device.name || device.id }),
      element("span", { className: "device-details muted", text: details }),
      element("span", { className: "badges" }, badges(device, active)),
    ]);
    button.addEventListener("click", () => selectDevice(device.id));
    // The same phone over the cable and over Wi-Fi is listed twice under one id.
    list.appendChild(element("li", { attrs: { "data-index": String(index) } }, [button]));
  });
}

async function selectDevice(id) {
  if (id === state.activeDeviceId) return;
  const reply = await call("POST", "/api/devices/select", { device_id: id });
  if (reply) {
    setDevices(state.devices, reply.active_device_id);
    const device = state.devices.find((d) => d.id === reply.active_device_id);
    showMessage(`Locations now go to ${device?.name || reply.active_device_id}.`);
  }
}

// Reads the list; `quiet` leaves failures unshown (the periodic refresh).
export async function refreshDevices({ quiet = false } = {}) {
  let reply = null;
  try {
    reply = await request("GET", "/api/devices");
  } catch (error) {
    if (!quiet) showError(error.detail || String(error));
    return;
  }
  setDevices(reply.devices, reply.active_device_id);
}

export function handleDevicesEvent(payload) {
  if (!payload || typeof payload !== "object") return;
  setDevices(payload.devices, payload.active_device_id);
}

export function initDevices() {
  onDevices(render);
  let lastEngineDevice;
  onStatus((status) => {
    // The engine follows the device manager's choice; when its device changes, the
    // list may have changed too.
    if (status.active_device_id !== lastEngineDevice) {
      lastEngineDevice = status.active_device_id;
      if (lastEngineDevice !== state.activeDeviceId) refreshDevices({ quiet: true });
    }
  });
  render();
  setInterval(() => {
    if (!document.hidden) refreshDevices({ quiet: true });
  }, REFRESH_MS);
}
