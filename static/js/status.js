// The status panel: mode, position, speed, the cooldown countdown and the route progress.

import { currentPosition, state, onStatus } from "./store.js";
import { formatArrival, formatDistance, formatPosition, formatSpeed, formatWait } from "./format.js";
import { routerName } from "./routers.js";
import { positionDelivery } from "./delivery.js";

const $ = (id) => document.getElementById(id);

let cooldownEndsAt = 0;     // performance.now() time at which the cooldown ends
let cooldownRequired = 0;
let cooldownDistance = 0;
let pauseEndsAt = 0;

const PLAN_NAMES = { route: "Following a route", circle: "Circling", random: "Random walk", track: "Playing a track" };

// A position still on its way is told only after this long: on a moving route each one is
// on its way for a moment.
const SENDING_AFTER_MS = 1000;
let pendingSince = 0;
let sendingTimer = null;

function modeText(status) {
  const progress = status.route_progress || {};
  let text;
  switch (status.mode) {
    case "idle":
      text = status.route_finished_at && !progress.active ? "Route finished" : "Idle";
      break;
    case "teleport":
      text = "Teleported";
      break;
    case "routing":
      text = PLAN_NAMES[progress.kind] || "Moving";
      break;
    case "joystick":
      text = "Joystick";
      break;
    default:
      text = String(status.mode ?? "–");
  }
  if (status.is_paused) text += " (paused)";
  return text;
}

function stopText(progress) {
  const total = progress.stops_total;
  const index = progress.stop_index;
  if (progress.kind === "random") {
    return index ? `Target ${index}` : "Choosing a target";
  }
  if (index === null || index === undefined) return `Starting, ${total} ${progress.kind === "circle" ? "centres" : "stops"}`;
  if (progress.kind === "circle") return `Centre ${index + 1} of ${total}`;
  if (progress.kind === "track") return `Point ${index + 1} of ${total}`;
  return `Stop ${index + 1} of ${total}`;
}

function lapText(progress) {
  if (progress.lap === undefined) return "";
  const word = progress.kind === "circle" ? "Round" : "Lap";
  if (progress.laps === null || progress.laps === undefined) {
    return progress.kind === "random" ? "" : `${word} ${progress.lap}, no end`;
  }
  return `${word} ${progress.lap} of ${progress.laps}`;
}

function renderProgress(status) {
  const box = $("route-progress");
  const progress = status.route_progress || { active: false };
  box.hidden = !progress.active;
  if (!progress.active) {
    pauseEndsAt = 0;
    return;
  }
  $("progress-stop").textContent = stopText(progress);
  $("progress-lap").textContent = lapText(progress);
  $("progress-next").textContent = progress.fetching
    ? "Finding the next leg…"
    : `Next: ${formatDistance(progress.next_stop_m)}, in ${formatWait(progress.next_stop_eta_s)}`;
  $("progress-remaining").textContent = progress.remaining_m === null || progress.remaining_m === undefined
    ? "No end"
    : `Left: ${formatDistance(progress.remaining_m)}, ${formatArrival(progress.eta_s)}`;
  $("progress-engine").textContent = progress.engine
    ? progress.engine === "straight" ? "Path: straight lines" : `Path by ${routerName(progress.engine)}`
    : "";
  pauseEndsAt = performance.now() + Math.max(0, Number(progress.pause_left_s) || 0) * 1000;
}

function renderPause() {
  const label = $("progress-pause");
  const left = Math.max(0, (pauseEndsAt - performance.now()) / 1000);
  label.textContent = left > 0 ? `Pause: ${formatWait(Math.ceil(left))} left` : "";
  label.hidden = left <= 0;
  const status = state.status;
  const skip = $("run-skip");
  skip.disabled = !(left > 0 && status && status.mode === "routing");
  skip.title = skip.disabled ? "No pause is running" : "End this pause now";
}

function renderCooldown() {
  const label = $("status-cooldown");
  const bar = $("status-cooldown-bar");
  const left = Math.max(0, Math.floor((cooldownEndsAt - performance.now()) / 1000));
  if (left > 0) {
    label.textContent = `Wait ${formatWait(left)} (${cooldownDistance} km jump)`;
    label.dataset.active = "true";
    bar.value = cooldownRequired > 0 ? 100 * (1 - left / cooldownRequired) : 100;
  } else {
    label.textContent = cooldownRequired > 0 ? "Ready" : "None";
    label.dataset.active = "false";
    bar.value = 100;
  }
}

function renderRunControls(status) {
  const progress = status.route_progress || {};
  const routing = status.mode === "routing";
  const pause = $("run-pause");
  pause.disabled = !routing;
  pause.textContent = status.is_paused ? "Resume" : "Pause";
  $("run-stop").disabled = !(routing || progress.active);
  document.body.dataset.plan = routing || progress.active ? "running" : "";
}

// Beside the mode and the position: whether the position reached the chosen phones.
function renderDelivery(status) {
  const delivery = positionDelivery(status);
  const line = $("status-delivery");
  const position = $("status-position");
  position.classList.toggle("undelivered", delivery.missed);
  position.title = delivery.missed ? "Not on your iPhone" : "";
  if (delivery.state !== "pending") {
    pendingSince = 0;
    clearTimeout(sendingTimer);
    sendingTimer = null;
  } else if (!pendingSince) {
    pendingSince = performance.now();
    sendingTimer = setTimeout(() => renderDelivery(state.status), SENDING_AFTER_MS);
  }
  const sending = delivery.state === "pending" && performance.now() - pendingSince >= SENDING_AFTER_MS;
  const text = delivery.message || (sending ? "Sending to your iPhone\u2026" : "");
  if (line.textContent !== text) line.textContent = text;
  line.dataset.state = delivery.state;
  line.hidden = !text;
}

function render(status) {
  const delivery = positionDelivery(status);
  $("status-mode").textContent = delivery.missed ? `${modeText(status)} \u00b7 map only` : modeText(status);
  const position = $("status-position");
  position.textContent = formatPosition(status.lat, status.lon);
  position.dataset.lat = String(status.lat);
  position.dataset.lon = String(status.lon);
  renderDelivery(status);
  $("status-heading").textContent = status.mode === "routing" || status.mode === "joystick"
    ? `heading ${Math.round(Number(status.heading) || 0)}°`
    : "";
  let speed = formatSpeed(status.speed_kmh);
  if (Array.isArray(status.speed_range)) {
    speed += ` (range ${status.speed_range[0]}–${status.speed_range[1]})`;
  }
  $("status-speed").textContent = speed;
  document.body.dataset.mode = status.mode ?? "";

  const cooldown = status.cooldown || {};
  cooldownRequired = Number(cooldown.required_seconds) || 0;
  cooldownDistance = Number(cooldown.distance_km) || 0;
  cooldownEndsAt = cooldown.active ? performance.now() + (Number(cooldown.remaining_seconds) || 0) * 1000 + 999 : 0;
  renderCooldown();
  renderProgress(status);
  renderRunControls(status);
  renderPause();
}

export function initStatus() {
  onStatus(render);
  // While a plan runs the status card stays at the top of the sidebar: a control reached
  // by the keyboard (or scrolled to) comes into view below it, not under it.
  const card = $("status-panel");
  if (card && "ResizeObserver" in window) {
    new ResizeObserver(() => {
      document.documentElement.style.setProperty("--status-height", `${Math.ceil(card.getBoundingClientRect().height)}px`);
    }).observe(card);
  }
  $("about-place").addEventListener("click", async () => {
    const here = currentPosition();
    if (!here) return;
    const { showPlace } = await import("./place.js");
    showPlace(here);
  });
  // Countdowns run between pushes; the engine pushes only on changes.
  setInterval(() => {
    if (!state.status) return;
    renderCooldown();
    renderPause();
  }, 1000);
}
