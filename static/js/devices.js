// The phones: one card each, with what it is, its state and what to do about it, how the
// last location sent to it went, and the choice "Send locations here" (several phones may
// be chosen). Everything shown comes from the program's pushes and replies; the page only
// remembers the names of phones it has seen, for a chosen phone that is unplugged (the
// listing leaves it out).

import { call, request } from "./api.js";
import { state, onDevices, onStatus, setDevices } from "./store.js";
import { element, formatAge } from "./format.js";
import { showError, showMessage } from "./messages.js";
import { readinessKind, readinessTitle, updateActions, watchMounting } from "./device_readiness.js";

const CONNECTIONS = { Network: "Wi-Fi", USB: "USB" };
// The state of a chosen phone the listing no longer holds.
const UNPLUGGED = {
  state: "unplugged",
  message: "Disconnected. Plug it back in to follow the simulated location.",
  detail: null,
};

const knownNames = new Map();  // id -> the name it was last listed with
const cards = new Map();       // id -> { root, parts }
let choosing = false;          // a change of the choice is on its way

const $ = (id) => document.getElementById(id);

// A name for messages: the phone's own, else a short form of its id.
export function deviceName(id) {
  const listed = state.devices.find((d) => d?.id === id);
  return listed?.name || knownNames.get(id) || `iPhone (${String(id).slice(0, 8)}\u2026)`;
}

function names(ids) {
  const list = ids.map(deviceName);
  if (list.length <= 1) return list[0] ?? "";
  return `${list.slice(0, -1).join(", ")} and ${list[list.length - 1]}`;
}

// The phones to show: the listed ones in the listing's order, then chosen phones that are
// unplugged.
function shownDevices() {
  const listed = state.devices.filter((d) => d && typeof d.id === "string");
  const ids = new Set(listed.map((d) => d.id));
  const away = state.chosenIds.filter((id) => !ids.has(id)).map((id) => ({
    id, name: deviceName(id), connection_type: null, model: null, ios_version: null, trusted: null,
    chosen: true, readiness: UNPLUGGED, last_delivery: null, unplugged: true,
  }));
  return [...listed, ...away];
}

function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

function setData(node, key, value) {
  if (node.dataset[key] !== value) node.dataset[key] = value;
}

function deliveryText(delivery, readiness) {
  if (!delivery) return "";
  if (delivery.outcome === "delivered") return `Delivered ${formatAge(delivery.at)}`;
  if (delivery.outcome === "sent") return `Sent ${formatAge(delivery.at)}`;
  const reason = delivery.reason || "it did not answer.";
  // The state above already says what to do: the line only tells that it did not arrive.
  if (reason === readiness?.message) return `Not delivered (${formatAge(delivery.at)})`;
  return `Not delivered: ${reason}`;
}



function makeCard(id) {
  const parts = {
    name: element("span", { className: "device-name", attrs: { "data-testid": "device-name" } }),
    about: element("span", { className: "device-about muted", attrs: { "data-testid": "device-about" } }),
    link: element("span", { className: "device-link", attrs: { "data-testid": "device-connection" } }),
    title: element("span", { className: "state-pill", attrs: { "data-testid": "device-state" } }),
    delivery: element("span", { className: "device-delivery", attrs: { "data-testid": "device-delivery" } }),
    message: element("p", { className: "readiness-message", attrs: { "data-testid": "readiness-message" } }),
    actions: element("div", { className: "readiness-actions", attrs: { "data-testid": "device-actions" } }),
    detail: element("p", { className: "device-detail", attrs: { "data-testid": "device-detail" } }),
    choice: element("input", { attrs: { type: "checkbox", "data-testid": "send-here" } }),
  };
  parts.details = element("details", { className: "device-more", attrs: { "data-testid": "device-details" } },
    [element("summary", { text: "Details" }), parts.detail]);
  parts.choice.addEventListener("change", () => choose(id, parts.choice.checked));
  const root = element("li", { className: "device-card", attrs: { "data-testid": "device", "data-device-id": id } }, [
    element("div", { className: "device-head" }, [parts.name, element("span", { className: "device-meta" }, [parts.about, parts.link])]),
    element("div", { className: "device-state" }, [parts.title, parts.delivery]),
    parts.message,
    parts.actions,
    parts.details,
    element("label", { className: "check send-here" }, [parts.choice, document.createTextNode("Send locations here")]),
  ]);
  return { root, parts };
}

function updateCard({ root, parts }, device) {
  const readiness = device.readiness || {};
  const chosen = state.chosenIds.includes(device.id);
  const kind = readinessKind(readiness.state);
  setData(root, "state", readiness.state ?? "");
  setData(root, "chosen", String(chosen));
  setData(root, "trusted", String(device.trusted === true));
  setData(root, "kind", kind);
  setText(parts.name, device.name || deviceName(device.id));
  setText(parts.about, device.ios_version ? `iOS ${device.ios_version}` : "");
  parts.about.hidden = !device.ios_version;
  setText(parts.link, CONNECTIONS[device.connection_type] ?? device.connection_type ?? "");
  parts.link.hidden = !device.connection_type;
  parts.link.title = device.id;
  setText(parts.title, readinessTitle(readiness.state));
  parts.title.title = readiness.message || "";
  setText(parts.message, readiness.message || "");
  parts.message.hidden = !readiness.message;
  updateActions(parts.actions, device);
  setText(parts.detail, readiness.detail || "");
  parts.details.hidden = !readiness.detail;
  const delivery = chosen ? device.last_delivery : null;
  setData(parts.delivery, "outcome", delivery?.outcome ?? "");
  setText(parts.delivery, deliveryText(delivery, readiness));
  parts.delivery.hidden = !delivery;
  parts.choice.checked = chosen;
  parts.choice.disabled = choosing;
}

function render() {
  const list = $("device-list");
  const shown = shownDevices();
  for (const device of state.devices) {
    // A phone that has never let itself be read has no name of its own yet.
    if (device?.id && device.trusted) knownNames.set(device.id, device.name);
  }
  const ids = new Set(shown.map((d) => d.id));
  for (const [id, card] of cards) {
    if (!ids.has(id)) {
      card.root.remove();
      cards.delete(id);
    }
  }
  shown.forEach((device, index) => {
    let card = cards.get(device.id);
    if (!card) {
      card = makeCard(device.id);
      cards.set(device.id, card);
    }
    updateCard(card, device);
    // Moved only when out of place, so that a field being typed in keeps its focus.
    if (list.children[index] !== card.root) list.insertBefore(card.root, list.children[index] ?? null);
  });
  $("device-empty").hidden = shown.length > 0;
  setText($("device-empty"), emptyText());
  $("device-empty").dataset.state = state.multiplexerError ? "unreachable" : "none";
  $("devices-title").textContent = shown.length > 1 ? "iPhones" : "iPhone";
  // Beside the title: where the locations go.
  let note;
  if (state.chosenIds.length > 1) note = `${state.chosenIds.length} iPhones`;
  else if (state.chosenIds.length) note = deviceName(state.chosenIds[0]);
  else note = state.devices.length ? "no iPhone chosen" : "preview, no iPhone";
  setText($("connection-note"), note);
  watchMounting(state.devices);
}

// The ages of the last deliveries tick while they are shown.
function tick() {
  for (const device of state.devices) {
    const card = cards.get(device.id);
    if (card && !card.parts.delivery.hidden && state.chosenIds.includes(device.id)) {
      setText(card.parts.delivery, deliveryText(device.last_delivery, device.readiness));
    }
  }
}

async function choose(id, on) {
  const ids = state.chosenIds.filter((chosen) => chosen !== id);
  if (on) ids.push(id);
  choosing = true;
  render();
  try {
    const reply = await call("POST", "/api/devices/select", { device_ids: ids });
    if (reply) {
      // The records (readiness, deliveries) follow in the program's next push.
      setDevices(state.devices, reply.chosen_device_ids, reply.active_device_id);
      const chosen = reply.chosen_device_ids || [];
      showMessage(chosen.length
        ? `Locations now go to ${names(chosen)}.`
        : "No iPhone receives locations now: they show on the map only.");
    }
  } finally {
    choosing = false;
    render();
  }
}

function take(reply) {
  if (reply && typeof reply === "object" && Array.isArray(reply.devices)) {
    if ("multiplexer_error" in reply) state.multiplexerError = reply.multiplexer_error || null;
    setDevices(reply.devices, reply.chosen_device_ids, reply.active_device_id);
  }
}

const onLinux = /Linux/.test(navigator.userAgent) && !/Android/.test(navigator.userAgent);
const NO_PHONE = "No iPhone connected. Connect it with a USB cable, unlock it and tap Trust. Until then Velorin runs in preview.";

// With no phone listed: none plugged in, or the multiplexer itself out of reach.
function emptyText() {
  if (!state.multiplexerError) return NO_PHONE;
  return onLinux
    ? "Velorin cannot reach usbmuxd, the service that connects iPhones over USB. Install it with sudo apt install usbmuxd, " +
      "or start it with sudo systemctl start usbmuxd (the App panel checks it). Until then Velorin runs in preview."
    : "Velorin cannot reach Apple's device service, installed with iTunes. Install or repair iTunes (the App panel " +
      "checks it). Until then Velorin runs in preview.";
}

// Reads the list; `quiet` leaves failures unshown.
export async function refreshDevices({ quiet = false } = {}) {
  try {
    take(await request("GET", "/api/devices"));
  } catch (error) {
    if (!quiet) showError(error.detail || String(error));
  }
}

export function handleDevicesEvent(payload) {
  take(payload);
}

export function initDevices() {
  onDevices(render);
  // Every status carries the phones as they are at that moment.
  onStatus(take);
  render();
  setInterval(() => {
    if (!document.hidden) tick();
  }, 1000);
}
