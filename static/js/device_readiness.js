// The active device's readiness on the device card: whether it takes locations, and the
// one thing to do when it does not (unlock, trust, switch on Developer Mode, mount the
// developer disk image, or the failure's own sentence).

import { call, request } from "./api.js";
import { state, onStatus, setStatus } from "./store.js";
import { clearChildren, element } from "./format.js";
import { showMessage } from "./messages.js";
import { downloadHint, pickImageFolder, useImageFolder } from "./image_folder.js";

const DEVELOPER_MODE_STEPS = [
  "On the iPhone, open Settings > Privacy & Security > Developer Mode.",
  "Turn Developer Mode on and tap Restart.",
  "After the restart, unlock the iPhone and tap Turn On.",
];

const TITLES = {
  ready: "Ready",
  locked: "iPhone locked",
  not_trusted: "Not trusted",
  developer_mode_off: "Developer Mode off",
  image_missing: "Developer image missing",
  mounting: "Mounting the developer image",
  tunnel_failed: "Connection failed",
};

// Polled while a mount runs, so its progress moves between pushes.
const MOUNT_POLL_MS = 500;
let pollTimer = null;
// Why the last teleport did not reach the device, and which device that was: another
// phone's failure is not shown on this one's card.
let lastDelivery = null;  // { udid, error }

function card() {
  let node = document.getElementById("device-readiness");
  if (!node) {
    node = element("div", { className: "readiness", attrs: { id: "device-readiness", "data-testid": "device-readiness" } });
    const list = document.getElementById("device-list");
    list?.parentNode?.insertBefore(node, list.nextSibling);
  }
  return node;
}

async function refreshStatus() {
  try {
    setStatus(await request("GET", "/api/status"));
  } catch {
    // the next push tells
  }
}

async function mountImage(button) {
  button.disabled = true;
  const poll = setInterval(refreshStatus, MOUNT_POLL_MS);
  try {
    const reply = await call("POST", "/api/images/mount", {});
    if (reply) showMessage(reply.already_mounted ? "The developer image was already mounted." : "Developer image mounted.");
  } finally {
    clearInterval(poll);
    button.disabled = false;
    refreshStatus();
  }
}

// Where images come from, for the hint under the folder choice; read once per card.
let downloadSource = null;

async function loadDownloadSource(hint) {
  if (downloadSource === null) {
    try {
      downloadSource = (await request("GET", "/api/images"))?.download_source ?? "";
    } catch {
      return;
    }
  }
  hint.textContent = downloadHint(downloadSource);
}

async function revealDeveloperMode() {
  const reply = await call("POST", "/api/devices/reveal_developer_mode", {});
  if (reply) showMessage("The Developer Mode switch is now in the iPhone's Settings.");
}

function actions(readiness) {
  const nodes = [];
  if (readiness.state === "developer_mode_off") {
    const steps = element("ol", { className: "readiness-steps", attrs: { "data-testid": "developer-mode-steps" } },
      DEVELOPER_MODE_STEPS.map((step) => element("li", { text: step })));
    const button = element("button", {
      attrs: { type: "button", "data-testid": "reveal-developer-mode" },
      text: "Show the Developer Mode switch on the iPhone",
    });
    button.addEventListener("click", () => revealDeveloperMode());
    nodes.push(button, steps);
  } else if (readiness.state === "image_missing") {
    const mount = element("button", { attrs: { type: "button", "data-testid": "mount-image" }, text: "Mount" });
    mount.addEventListener("click", () => mountImage(mount));
    const pick = element("button", { attrs: { type: "button", "data-testid": "pick-image-folder" }, text: "Choose folder…" });
    pick.addEventListener("click", () => pickImageFolder());
    const input = element("input", {
      attrs: { type: "text", placeholder: "or type the folder's path", "data-testid": "image-folder",
               "aria-label": "Folder with the developer disk images" },
    });
    const save = element("button", { attrs: { type: "button", "data-testid": "choose-image-folder" }, text: "Use folder" });
    save.addEventListener("click", () => useImageFolder(input.value));
    const hint = element("p", { className: "readiness-hint muted", attrs: { "data-testid": "image-source" } });
    loadDownloadSource(hint);
    nodes.push(element("div", { className: "button-row" }, [mount, pick]),
      element("div", { className: "readiness-folder" }, [input, save]), hint);
  } else if (readiness.state === "mounting") {
    const percent = readiness.progress_percent ?? 0;
    nodes.push(element("progress", { attrs: { max: "100", value: String(percent), "data-testid": "mount-progress" } }));
  }
  return nodes;
}

let drawn = null;  // what the card shows now, so a push that changes nothing keeps its input

function render(status) {
  const node = card();
  const readiness = status?.device_readiness;
  const key = JSON.stringify([state.activeDeviceId, readiness ?? null, lastDelivery]);
  if (key === drawn) return;
  drawn = key;
  clearChildren(node);
  node.hidden = !state.activeDeviceId || !readiness;
  if (node.hidden) return;
  node.dataset.state = readiness.state;
  node.appendChild(element("strong", { className: "readiness-title", text: TITLES[readiness.state] || readiness.state }));
  node.appendChild(element("p", { className: "readiness-message", attrs: { "data-testid": "readiness-message" },
                                  text: readiness.message }));
  for (const child of actions(readiness)) node.appendChild(child);
  const delivery = lastDelivery && lastDelivery.udid === state.activeDeviceId ? lastDelivery.error : null;
  if (readiness.state !== "ready" && delivery && !readiness.message?.includes(delivery)) {
    node.appendChild(element("p", { className: "readiness-delivery muted", attrs: { "data-testid": "delivery-error" },
                                    text: `Last location not delivered: ${delivery}` }));
  }
  if (readiness.state === "mounting" && !pollTimer) {
    pollTimer = setInterval(refreshStatus, MOUNT_POLL_MS);
  } else if (readiness.state !== "mounting" && pollTimer) {
    clearInterval(pollTimer);
    pollTimer = null;
  }
}

// A teleport's reply: remembers why it did not reach the device.
// `udid`: the phone that was active when the teleport was asked for.
export function noteDelivery(reply, udid) {
  const error = reply && reply.device_delivered === false ? reply.device_error || null : null;
  lastDelivery = error ? { udid, error } : null;
}

export function initDeviceReadiness() {
  onStatus(render);
  render(state.status);
}
