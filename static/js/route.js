// The route builder: stops added by clicking the map (or from a search or pasted
// coordinates), previewed and started with the route options.

import { call } from "./api.js";
import { clearChildren, element, formatDistance, formatPosition, numberOrNull } from "./format.js";
import { clearPaths, fitPoints, showPaths, showStops } from "./map.js";
import { showMessage } from "./messages.js";
import { speedForPlan } from "./settings.js";

const $ = (id) => document.getElementById(id);
const MAX_STOPS = 200;

let stops = [];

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
  $("route-start").disabled = stops.length < 2;
  $("route-preview").disabled = stops.length < 2;
}

export function addStop(point) {
  if (stops.length >= MAX_STOPS) {
    showMessage(`A route can have at most ${MAX_STOPS} stops.`, "error");
    return;
  }
  stops.push({ lat: point.lat, lon: point.lon, name: point.name || "" });
  clearPaths();
  $("route-summary").textContent = "";
  render();
}

export function setStops(points) {
  stops = points.slice(0, MAX_STOPS).map((p) => ({ lat: p.lat, lon: p.lon, name: p.name || "" }));
  clearPaths();
  $("route-summary").textContent = "";
  render();
  fitPoints(stops);
}

function removeStop(index) {
  stops.splice(index, 1);
  clearPaths();
  $("route-summary").textContent = "";
  render();
}

function routeBody() {
  const body = {
    waypoints: stops.map((s) => ({ lat: s.lat, lon: s.lon })),
    loop: $("route-loop").checked,
    ping_pong: $("route-ping-pong").checked,
    roads: $("route-roads").checked,
    travel_mode: $("route-travel-mode").value,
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
  let text = `${formatDistance(summary.distance_m)} in ${legs} ${legs === 1 ? "leg" : "legs"}`;
  if (summary.engines?.length) text += `, by ${summary.engines.join(", ")}`;
  if (summary.straight_legs > 0 && $("route-roads").checked) {
    text += ` (${summary.straight_legs} as a straight line: no router could serve ${summary.straight_legs === 1 ? "it" : "them"})`;
  }
  return text;
}

function showSummary(summary) {
  // With "best order" the stops come back reordered.
  if (Array.isArray(summary.stops) && summary.stops.length === stops.length) {
    stops = summary.stops.map((p, i) => ({ lat: p.lat, lon: p.lon, name: sameStop(p, stops[i]) ? stops[i].name : "" }));
    render();
  }
  showPaths(summary.paths, summary.closing_path);
  $("route-summary").textContent = summaryText(summary);
}

function sameStop(a, b) {
  return b && Math.abs(a.lat - b.lat) < 1e-9 && Math.abs(a.lon - b.lon) < 1e-9;
}

async function withBusy(button, action) {
  button.disabled = true;
  button.classList.add("busy");
  try {
    await action();
  } finally {
    button.classList.remove("busy");
    button.disabled = stops.length < 2;
  }
}

async function preview() {
  await withBusy($("route-preview"), async () => {
    const summary = await call("POST", "/api/route/preview", routeBody());
    if (summary) {
      showSummary(summary);
      fitPoints(stops);
    }
  });
}

async function start() {
  await withBusy($("route-start"), async () => {
    const speed = await speedForPlan();
    const summary = await call("POST", "/api/route/start", { ...routeBody(), ...speed });
    if (summary) {
      showSummary(summary);
      showMessage(`Route started: ${summary.waypoints_count} stops, ${formatDistance(summary.distance_m)}.`);
    }
  });
}

export function initRoute() {
  $("route-preview").addEventListener("click", preview);
  $("route-start").addEventListener("click", start);
  $("route-clear").addEventListener("click", () => setStops([]));
  $("route-loop").addEventListener("change", () => {
    $("route-laps").disabled = $("route-loop").checked;
  });
  render();
}
