// The newest engine status, device list and configuration, and who wants to hear about
// them and about the program's named events.

const listeners = { status: new Set(), devices: new Set() };
const eventListeners = new Map();

export const state = {
  status: null,           // the newest EngineStatus
  statusReceivedAt: 0,    // performance.now() when it arrived
  devices: [],            // the attached phones, each with its choice, readiness and last delivery
  chosenIds: [],          // the phones the user chose, in order; unplugged ones included
  activeDeviceId: null,   // the first chosen
  config: {},             // GET /api/config/client
  multiplexerError: null, // why the USB multiplexer could not be reached, or null
};

export function onStatus(callback) {
  listeners.status.add(callback);
}

export function onDevices(callback) {
  listeners.devices.add(callback);
}

// A named event pushed by the program (qmOnEvent): "devices", "route_progress", ...
export function onEvent(name, callback) {
  if (!eventListeners.has(name)) eventListeners.set(name, new Set());
  eventListeners.get(name).add(callback);
}

function run(callbacks, value, what) {
  for (const callback of callbacks) {
    try {
      callback(value);
    } catch (error) {
      console.error(`${what} listener failed`, error);
    }
  }
}

export function emitEvent(name, payload) {
  run(eventListeners.get(name) || [], payload, name);
}

export function setStatus(status) {
  if (!status || typeof status !== "object") return;
  state.status = status;
  state.statusReceivedAt = performance.now();
  run(listeners.status, status, "status");
}

// The phones as the program last told them: from a status push, the "devices" event or a
// command's reply. Each names the whole list and the whole choice.
export function setDevices(devices, chosenIds, activeDeviceId) {
  state.devices = Array.isArray(devices) ? devices : [];
  state.chosenIds = Array.isArray(chosenIds) ? chosenIds : [];
  state.activeDeviceId = activeDeviceId ?? state.chosenIds[0] ?? null;
  run(listeners.devices, state, "devices");
}

// The simulated position now, or null before the first status.
export function currentPosition() {
  const s = state.status;
  return s && Number.isFinite(Number(s.lat)) ? { lat: Number(s.lat), lon: Number(s.lon) } : null;
}
