// A phone's readiness on its card: a short name for its state, and the one thing to do
// when it takes no locations (unlock, trust, switch on Developer Mode, mount the developer
// disk image). The developer image's actions act on the phone of the card they are on.

import { call, errorText, request } from "./api.js";
import { setStatus } from "./store.js";
import { element } from "./format.js";
import { showError, showMessage } from "./messages.js";
import { downloadHint, pickImageFolder, useImageFolder } from "./image_folder.js";

const DEVELOPER_MODE_STEPS = [
  "On the iPhone, open Settings > Privacy & Security > Developer Mode.",
  "Turn Developer Mode on and tap Restart.",
  "After the restart, unlock the iPhone and tap Turn On.",
];

const TITLES = {
  connecting: "Connecting",
  not_trusted: "Not trusted",
  locked: "Locked",
  developer_mode_off: "Developer Mode off",
  image_missing: "Developer image missing",
  mounting: "Mounting the developer image",
  ready: "Ready",
  delivering: "Receiving locations",
  not_answering: "Not answering",
  failed: "Connection failed",
  unplugged: "Disconnected",
  available: "Not chosen",
  restoring: "Restoring the real location",
};

// How each state looks: "good" (takes locations), "wait" (on its way), "idle" (not chosen)
// or "bad" (something to do).
const KINDS = {
  ready: "good", delivering: "good", connecting: "wait", mounting: "wait", restoring: "wait", available: "idle",
};

export function readinessTitle(state) {
  return TITLES[state] || state || "Unknown";
}

export function readinessKind(state) {
  return KINDS[state] || "bad";
}

// Polled while a mount runs, so that its progress moves between pushes.
const MOUNT_POLL_MS = 500;
let mountPoll = null;
// Why the last mount from a card failed (a download that stopped, an image the phone
// refused), by phone: it stays on that card after the message over the map goes.
const mountFailures = new Map();

async function refreshStatus() {
  try {
    setStatus(await request("GET", "/api/status"));
  } catch {
    // the next push tells
  }
}

async function mountImage(button, id) {
  button.disabled = true;
  const poll = setInterval(refreshStatus, MOUNT_POLL_MS);
  try {
    const reply = await request("POST", "/api/images/mount", { device_id: id });
    mountFailures.delete(id);
    showMessage(reply.already_mounted ? "The developer image was already mounted." : "Developer image mounted.");
  } catch (error) {
    mountFailures.set(id, errorText(error));
    showError(errorText(error));
  } finally {
    clearInterval(poll);
    button.disabled = false;
    refreshStatus();
  }
}

// Where images come from, for the hint under the folder choice; read once.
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

async function revealDeveloperMode(id) {
  const reply = await call("POST", "/api/devices/reveal_developer_mode", { device_id: id });
  if (reply) showMessage("The Developer Mode switch is now in the iPhone's Settings.");
}

function build(device) {
  const state = device.readiness?.state;
  const id = device.id;
  const nodes = [];
  if (state === "developer_mode_off") {
    const button = element("button", {
      attrs: { type: "button", "data-testid": "reveal-developer-mode" },
      text: "Show the Developer Mode switch on the iPhone",
    });
    button.addEventListener("click", () => revealDeveloperMode(id));
    nodes.push(button, element("ol", { className: "readiness-steps", attrs: { "data-testid": "developer-mode-steps" } },
      DEVELOPER_MODE_STEPS.map((step) => element("li", { text: step }))));
  } else if (state === "image_missing") {
    const mount = element("button", { attrs: { type: "button", "data-testid": "mount-image" }, text: "Mount" });
    mount.addEventListener("click", () => mountImage(mount, id));
    const pick = element("button", { attrs: { type: "button", "data-testid": "pick-image-folder" }, text: "Choose folder…" });
    pick.addEventListener("click", () => pickImageFolder(undefined, id));
    const input = element("input", {
      attrs: { type: "text", placeholder: "or type the folder's path", "data-testid": "image-folder",
               "aria-label": "Folder with the developer disk images" },
    });
    const save = element("button", { attrs: { type: "button", "data-testid": "choose-image-folder" }, text: "Use folder" });
    save.addEventListener("click", () => useImageFolder(input.value, undefined, id));
    const hint = element("p", { className: "readiness-hint muted", attrs: { "data-testid": "image-source" } });
    loadDownloadSource(hint);
    nodes.push(element("div", { className: "button-row" }, [mount, pick]),
      element("div", { className: "readiness-folder" }, [input, save]), hint);
    const failure = mountFailures.get(id);
    if (failure && failure !== device.readiness.message) {
      nodes.push(element("p", { className: "readiness-note muted", attrs: { "data-testid": "mount-error" }, text: failure }));
    }
  } else if (state === "mounting") {
    nodes.push(element("progress", { attrs: { max: "100", value: "0", "data-testid": "mount-progress" } }));
  }
  return nodes;
}

// Brings the actions of a card (`box`) up to the phone's state. They are made anew only
// when the state changes, so that a folder being typed survives the pushes.
export function updateActions(box, device) {
  const state = device.readiness?.state ?? "";
  const key = JSON.stringify([state, state === "image_missing" ? mountFailures.get(device.id) ?? null : null]);
  if (box.dataset.key !== key) {
    box.dataset.key = key;
    box.replaceChildren(...build(device));
  }
  box.hidden = box.childElementCount === 0;
  const progress = box.querySelector("progress");
  if (progress) progress.value = Number(device.readiness?.progress_percent) || 0;
}

// While a phone mounts its image, the status is read twice a second.
export function watchMounting(devices) {
  const mounting = devices.some((d) => d.readiness?.state === "mounting");
  if (mounting && !mountPoll) {
    mountPoll = setInterval(refreshStatus, MOUNT_POLL_MS);
  } else if (!mounting && mountPoll) {
    clearInterval(mountPoll);
    mountPoll = null;
  }
}
