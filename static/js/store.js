// The newest engine status and device list, and who wants to hear about them.

const listeners = { status: new Set(), devices: new Set() };

export const state = {
  status: null,           // the newest EngineStatus
  statusReceivedAt: 0,    // performance.now() when it arrived
  devices: [],
  activeDeviceId: null,
};

export function onStatus(callback) {
  listeners.status.add(callback);
}

export function onDevices(callback) {
  listeners.devices.add(callback);
}

function emit(kind, value) {
  for (const callback of listeners[kind]) {
    try {
      callback(value);
    } catch (error) {
      console.error(`${kind} listener failed`, error);
    }
  }
}

export function setStatus(status) {
  if (!status || typeof status !== "object") return;
  state.status = status;
  state.statusReceivedAt = performance.now();
  emit("status", status);
}

export function setDevices(devices, activeDeviceId) {
  state.devices = Array.isArray(devices) ? devices : [];
  state.activeDeviceId = activeDeviceId ?? null;
  emit("devices", state);
}
