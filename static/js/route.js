// The route builder: stops added by clicking the map, typed, or taken from a search,
// pasted coordinates, favourites or a GPX file; previewed and started with the route
// options, with the routing's progress while many legs are routed.

import { call, request, errorText, showInline } from "./api.js";
import { clearChildren, element, formatCount, formatDistance, formatPosition, numberOrNull } from "./format.js";
import { clearOtherPlans, clearPaths, fitPoints, showPaths, showStops } from "./map.js";
import { showMessage, showToast } from "./messages.js";
import { routerText } from "./routers.js";
import { speedForPlan } from "./settings.js";
import { mayStartAt, startFromHere } from "./start_from_here.js";
import { currentPosition, onEvent } from "./store.js";

const $ = (id) => document.getElementById(id);
export const MAX_STOPS = 200;

let stops = [];
let building = false;

export function getStops() {
  return stops.map((s) => ({ lat: s.lat, lon: s.lon }));
}

function render() {
  const list = $("route-stops");
  clearChildren(list);
  stops.forEach((stop, index) => {
    const remove = element("button", {
      className: "icon-button",
      text: "×",
      attrs: { type: "button", "aria-label": `Remove stop ${index + 1}`, "data-testid": "route-stop-remove" },
    });
    remove.addEventListener("click", () => removeStop(index));
    list.appendChild(element("li", { attrs: { "data-testid": "route-stop" } }, [
      element("span", { text: stop.name ? `${stop.name}` : formatPosition(stop.lat, stop.lon) }),
      remove,
    ]));
  });
  showStops(stops, removeStop);
  // A greyed-out button says why, on hover and in the line under the buttons.
  const why = building ? "" : stops.length < 2 ? `Add at least two stops to preview or start a route (${stops.length} so far).` : "";
  for (const id of ["route-start", "route-preview"]) {
    $(id).disabled = building || stops.length < 2;
    $(id).title = why;
  }
  showInline($("route-why"), why);
}

function changed() {
  clearPaths();
  $("route-summary").textContent = "";
  showInline($("route-notice"), "");
  showInline($("route-error"), "");
  render();
}

export function addStop(point) {
  addStops([point]);
}

// What a route's limit left out of `found` points, of which `kept` were taken.
function leftOutText(found, kept) {
  if (found === 1) return `A route can have at most ${MAX_STOPS} stops.`;
  return `Found ${formatCount(found, "place", "places")}; a route takes up to ${MAX_STOPS} stops, so ${kept === 0 ? "none was" : `the first ${kept} ${kept === 1 ? "was" : "were"}`} added.`;
}

// Adds points as stops, as many as the route has room for, and says what it left out.
// Gives how many were added.
export function addStops(points) {
  const taken = points.slice(0, Math.max(0, MAX_STOPS - stops.length));
  for (const p of taken) stops.push({ lat: p.lat, lon: p.lon, name: p.name || "" });
  if (taken.length) changed();
  if (taken.length < points.length) showInline($("route-error"), leftOutText(points.length, taken.length));
  return taken.length;
}

export function setStops(points) {
  stops = points.slice(0, MAX_STOPS).map((p) => ({ lat: p.lat, lon: p.lon, name: p.name || "" }));
  changed();
  if (stops.length < points.length) showInline($("route-error"), leftOutText(points.length, stops.length));
  fitPoints(stops);
}

function removeStop(index) {
  stops.splice(index, 1);
  changed();
}

function routeBody() {
  const body = {
    waypoints: stops.map((s) => ({ lat: s.lat, lon: s.lon })),
    loop: $("route-loop").checked,
    ping_pong: $("route-ping-pong").checked,
    roads: $("route-roads").checked,
    // "By speed" is decided here, from the speed the page shows: a speed just typed may
    // not have reached the program yet, and the summary names the mode decided here.
    travel_mode: travelMode(),
    engine: $("route-engine").value,
    pause_min: numberOrNull($("route-pause-min")) ?? 0,
    pause_max: numberOrNull($("route-pause-max")) ?? 0,
    jump: $("route-jump").checked,
    optimize: $("route-optimize").checked,
  };
  // Looping needs no lap count; otherwise an empty count also means no end.
  if (!body.loop) body.laps = numberOrNull($("route-laps"));
  return body;
}

function summaryText(summary) {
  const legs = summary.paths?.length ?? 0;
  let text = `${formatDistance(summary.distance_m)} in ${formatCount(legs, "leg", "legs")}`;
  const routers = routerText(summary.engines, $("route-engine").value, travelMode());
  if (routers) text += `, ${routers}`;
  text = `${text}.`;
  const approach = summary.approach;
  if (approach) text += ` From the current position: ${formatDistance(approach.distance_m)} to stop 1 first.`;
  return text;
}

// The travel mode the program routes with: the one chosen, or the one that suits the speed.
function travelMode() {
  const chosen = $("route-travel-mode").value;
  if (chosen !== "auto") return chosen;
  const kmh = numberOrNull($("speed-input")) ?? 5;
  return kmh <= 8 ? "walk" : kmh <= 28 ? "bike" : "car";
}

function showSummary(summary) {
  // With "best order" the stops come back reordered.
  if (Array.isArray(summary.stops) && summary.stops.length === stops.length) {
    stops = summary.stops.map((p, i) => ({ lat: p.lat, lon: p.lon, name: sameStop(p, stops[i]) ? stops[i].name : "" }));
    render();
  }
  showPaths(summary.paths, summary.closing_path, summary.approach?.path);
  $("route-summary").textContent = summaryText(summary);
  // What the routing fell back from: the roads were not reached for some legs.
  showInline($("route-notice"), summary.notice || "");
}

function sameStop(a, b) {
  return b && Math.abs(a.lat - b.lat) < 1e-9 && Math.abs(a.lon - b.lon) < 1e-9;
}

// The routing's progress, pushed by the program while a route command routes its legs.
function showProgress(progress) {
  if (!building || !progress) return;
  const done = Number(progress.done) || 0;
  const total = Number(progress.total) || 0;
  const straight = Number(progress.straight_legs) || 0;
  $("route-building").hidden = total < 2;
  const bar = $("route-building-bar");
  bar.max = Math.max(1, total);
  bar.value = done;
  const lines = straight === 1 ? "a straight line" : "straight lines";
  let text = done < total ? `Routing leg ${done + 1} of ${total}` : `Routed ${formatCount(total, "leg", "legs")}`;
  if (straight > 0) text += done < total ? `, ${straight} as ${lines} so far` : `, ${straight} as ${lines}`;
  $("route-building-text").textContent = text;
}

async function routing(button, action) {
  building = true;
  render();
  button.classList.add("busy");
  showInline($("route-error"), "");
  showInline($("route-notice"), "");
  $("route-summary").textContent = "";
  const legs = stops.length - 1;
  if ($("route-roads").checked && !$("route-jump").checked && legs >= 2) {
    $("route-building").hidden = false;
    $("route-building-bar").max = legs;
    $("route-building-bar").value = 0;
    $("route-building-text").textContent = `Routing leg 1 of ${legs}`;
  }
  try {
    await action();
  } catch (error) {
    showInline($("route-error"), errorText(error));
  } finally {
    building = false;
    button.classList.remove("busy");
    $("route-building").hidden = true;
    render();
  }
}

async function preview() {
  await routing($("route-preview"), async () => {
    const summary = await request("POST", "/api/route/preview", { ...routeBody(), start_from_current: startFromHere() });
    showSummary(summary);
    fitPoints(stops);
  });
}

async function start() {
  // Without "start from the current position" the route begins with a jump to its first
  // stop, asked about as a teleport is.
  if (!(await mayStartAt(stops[0]))) return;
  await routing($("route-start"), async () => {
    const speed = await speedForPlan($("route-error"));
    if (!speed) return;
    const fromHere = startFromHere();
    const summary = await request("POST", "/api/route/start", { ...routeBody(), ...speed, start_from_current: fromHere });
    clearOtherPlans("route");
    showSummary(summary);
    const here = currentPosition();
    fitPoints(summary.approach && here ? [here, ...stops] : stops);
    showMessage(`Route started: ${formatCount(summary.waypoints_count, "stop", "stops")}, ${formatDistance(summary.distance_m)}.`, "success");
  });
}

async function addTypedStop(event) {
  event.preventDefault();
  const input = $("route-add-input");
  const text = input.value.trim();
  if (!text) return;
  const reply = await call("POST", "/api/coords/parse", { text }, $("route-error"));
  if (!reply) return;
  const points = Array.isArray(reply.points) ? reply.points : [];
  if (points.length === 0) {
    showInline($("route-error"), "No coordinates found in that text.");
    return;
  }
  const found = Math.max(Number(reply.found) || 0, points.length);
  const added = addStops(points);
  if (added === points.length && found > points.length) {
    showInline($("route-error"), `Kept the first ${points.length} of ${found} coordinates: a route takes up to ${MAX_STOPS} stops.`);
  }
  fitPoints(stops);
  input.value = "";
}

export function initRoute() {
  $("route-preview").addEventListener("click", preview);
  $("route-start").addEventListener("click", start);
  $("route-clear").addEventListener("click", () => {
    if (stops.length === 0) return;
    const cleared = stops.slice();
    setStops([]);
    showToast(`Cleared ${formatCount(cleared.length, "stop", "stops")}.`, {
      actions: [{ label: "Undo", run: () => setStops(cleared) }],
    });
  });
  $("route-add-form").addEventListener("submit", addTypedStop);
  $("route-loop").addEventListener("change", () => {
    $("route-laps").disabled = $("route-loop").checked;
  });
  onEvent("route_progress", showProgress);
  render();
}
