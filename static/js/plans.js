// Circles round one or more centres, and the random walk round a centre.

import { call, showInline } from "./api.js";
import { clearChildren, element, formatCount, formatPosition, numberOrNull } from "./format.js";
import { clearOtherPlans, fitCircles, showCenters, showWalkCenter } from "./map.js";
import { showMessage } from "./messages.js";
import { speedForPlan } from "./settings.js";
import { mayStartAt, startFromHere } from "./start_from_here.js";
import { currentPosition } from "./store.js";

const $ = (id) => document.getElementById(id);
const MAX_CENTERS = 50;

let centers = [];
let walkCenter = null;

function circleRadius() {
  return Math.min(5000, Math.max(3, numberOrNull($("circle-radius")) ?? 30));
}

function walkRadius() {
  return Math.min(20000, Math.max(20, numberOrNull($("walk-radius")) ?? 300));
}

function renderCenters() {
  const list = $("circle-centers");
  clearChildren(list);
  centers.forEach((center, index) => {
    const remove = element("button", {
      className: "icon-button",
      text: "×",
      attrs: { type: "button", "aria-label": `Remove centre ${index + 1}` },
    });
    remove.addEventListener("click", () => removeCenter(index));
    list.appendChild(element("li", { attrs: { "data-testid": "circle-center" } }, [
      element("span", { text: formatPosition(center.lat, center.lon) }),
      remove,
    ]));
  });
  showCenters(centers, circleRadius(), removeCenter);
  $("circle-start").disabled = centers.length === 0;
}

function removeCenter(index) {
  centers.splice(index, 1);
  renderCenters();
}

export function addCenter(point) {
  if (centers.length >= MAX_CENTERS) {
    showInline($("circle-error"), `Circles can go round at most ${MAX_CENTERS} centres.`);
    return;
  }
  showInline($("circle-error"), "");
  centers.push({ lat: point.lat, lon: point.lon });
  renderCenters();
}

export function setWalkCenter(point) {
  walkCenter = point ? { lat: point.lat, lon: point.lon } : null;
  $("walk-center").textContent = walkCenter
    ? `Centre: ${formatPosition(walkCenter.lat, walkCenter.lon)}`
    : "Centre: current position";
  showWalkCenter(walkCenter, walkRadius());
}

async function startCircles() {
  const where = $("circle-error");
  const body = {
    centers: centers.map((c) => ({ lat: c.lat, lon: c.lon })),
    radius_m: circleRadius(),
    segments: numberOrNull($("circle-segments")) ?? 12,
    circles: numberOrNull($("circle-circles")) ?? 1,
    // An empty count means rounds without end.
    rounds: numberOrNull($("circle-rounds")),
    wait_before_s: numberOrNull($("circle-wait-before")) ?? 0,
    wait_after_s: numberOrNull($("circle-wait-after")) ?? 0,
    jump: $("circle-jump").checked,
    start_from_current: startFromHere(),
  };
  // Jumping to each circle, the first jump is asked about as a teleport is.
  if (!(await mayStartAt(centers[0], { jumps: body.jump }))) return;
  const speed = await speedForPlan(where);
  if (!speed) return;
  const reply = await call("POST", "/api/circle/start", { ...body, ...speed }, where);
  if (!reply) return;
  clearOtherPlans("circle");
  showCenters(centers, body.radius_m, removeCenter);
  showMessage(`Circling ${formatCount(reply.centers, "centre", "centres")}.`, "success");
  fitCircles(body.centers, body.radius_m);
}

async function startWalk() {
  const where = $("walk-error");
  const body = {
    radius_m: walkRadius(),
    pause_min: numberOrNull($("walk-pause-min")) ?? 5,
    pause_max: numberOrNull($("walk-pause-max")) ?? 20,
    roads: $("walk-roads").checked,
    travel_mode: $("walk-travel-mode").value,
    engine: $("walk-engine").value,
  };
  if (walkCenter) body.center = { lat: walkCenter.lat, lon: walkCenter.lon };
  const speed = await speedForPlan(where);
  if (!speed) return;
  const reply = await call("POST", "/api/randomwalk/start", { ...body, ...speed }, where);
  if (reply) {
    clearOtherPlans("walk");
    showMessage(`Random walk round ${formatPosition(reply.center.lat, reply.center.lon)}.`, "success");
    showWalkCenter(reply.center, walkRadius());
    fitCircles([reply.center], walkRadius());
  }
}

export function initPlans() {
  $("circle-start").addEventListener("click", startCircles);
  $("circle-clear").addEventListener("click", () => {
    centers = [];
    renderCenters();
  });
  $("circle-radius").addEventListener("change", renderCenters);
  $("circle-add-here").addEventListener("click", () => {
    const here = currentPosition();
    if (here) addCenter(here);
  });
  $("walk-start").addEventListener("click", startWalk);
  $("walk-clear-center").addEventListener("click", () => setWalkCenter(null));
  $("walk-radius").addEventListener("change", () => showWalkCenter(walkCenter, walkRadius()));
  renderCenters();
}
