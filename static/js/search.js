// The Find panel: address search, pasted coordinates and "Where am I?". Each result can
// be teleported to, added as a route stop, kept as a favourite or looked up.

import { call, showInline } from "./api.js";
import { clearChildren, element, formatPlace } from "./format.js";
import { centerOn, markPlace } from "./map.js";
import { showMessage } from "./messages.js";
import { MAX_STOPS, addStop, setStops } from "./route.js";
import { teleport } from "./teleport.js";

const $ = (id) => document.getElementById(id);

let parsedPoints = [];

function smallButton(text, title, testid, run) {
  const button = element("button", { className: "result-action", text, attrs: { type: "button", title, "aria-label": title, "data-testid": testid } });
  button.addEventListener("click", run);
  return button;
}

// One result: the main button teleports; the small ones add a stop, keep it as a
// favourite, or show what is there.
function resultItem(point, label, testid, where) {
  const go = element("button", {
    className: "result-main",
    attrs: { type: "button", "data-testid": testid, title: "Teleport here" },
  }, [
    element("span", { className: "result-name", text: label }),
    element("span", { className: "muted result-place", text: formatPlace(point.lat, point.lon) }),
  ]);
  go.addEventListener("click", async () => {
    if (await teleport({ lat: point.lat, lon: point.lon, name: label }, { where })) centerOn(point);
  });
  return element("li", {}, [
    go,
    smallButton("+ stop", "Add as a route stop", `${testid}-stop`, () => {
      addStop({ lat: point.lat, lon: point.lon, name: label });
      showMessage(`Added “${label}” as a route stop.`, "success");
    }),
    smallButton("★", "Keep as a favourite", `${testid}-keep`, async () => {
      const saved = await call("POST", "/api/favourites/add", { name: label, lat: point.lat, lon: point.lon }, where);
      if (saved) showMessage(`Kept “${saved.name}” in your favourites.`, "success");
    }),
    smallButton("Info", "About this place", `${testid}-about`, async () => {
      centerOn(point);
      markPlace(point, label);
      const { showPlace } = await import("./place.js");
      showPlace(point, label);
    }),
  ]);
}

async function search(event) {
  event.preventDefault();
  const q = $("search-input").value.trim();
  const list = $("search-results");
  const where = $("search-error");
  clearChildren(list);
  showInline(where, "");
  if (q.length < 2) {
    showInline(where, "Type at least two letters.");
    return;
  }
  const button = $("search-button");
  button.disabled = true;
  try {
    const reply = await call("POST", "/api/search", { q }, where);
    if (!reply) return;
    const results = Array.isArray(reply.results) ? reply.results : [];
    if (results.length === 0) {
      list.appendChild(element("li", { className: "muted", text: "Nothing found." }));
      return;
    }
    for (const result of results) {
      list.appendChild(resultItem(result, result.name || formatPlace(result.lat, result.lon), "search-result", where));
    }
  } finally {
    button.disabled = false;
  }
}

async function parseCoordinates(event) {
  event.preventDefault();
  const list = $("coords-results");
  const where = $("coords-error");
  clearChildren(list);
  parsedPoints = [];
  $("coords-as-stops").hidden = true;
  showInline($("coords-note"), "");
  const reply = await call("POST", "/api/coords/parse", { text: $("coords-input").value }, where);
  if (!reply) return;
  parsedPoints = Array.isArray(reply.points) ? reply.points : [];
  if (parsedPoints.length === 0) {
    showInline(where, "No coordinates found in that text.");
    return;
  }
  const found = Math.max(Number(reply.found) || 0, parsedPoints.length);
  if (found > parsedPoints.length) {
    showInline($("coords-note"), `Kept the first ${parsedPoints.length} of ${found} coordinates: a route takes up to ${MAX_STOPS} stops.`);
  } else if (found > 1) {
    showInline($("coords-note"), `Found ${found} coordinates.`);
  }
  parsedPoints.forEach((point, index) => {
    list.appendChild(resultItem(point, `Point ${index + 1}`, "coords-result", where));
  });
  $("coords-as-stops").hidden = parsedPoints.length < 2;
}

async function locate() {
  const list = $("locate-result");
  const where = $("locate-error");
  const button = $("locate-button");
  clearChildren(list);
  button.disabled = true;
  try {
    const here = await call("GET", "/api/locate_ip", undefined, where);
    if (!here) return;
    if (!Number(here.lat) && !Number(here.lon)) {
      showInline(where, "Your position could not be estimated from this computer's internet address.");
      return;
    }
    const label = [here.city, here.country].filter(Boolean).join(", ") || formatPlace(here.lat, here.lon);
    list.appendChild(resultItem(here, `Near ${label}`, "locate", where));
    centerOn(here);
    markPlace(here, `Near ${label}`);
  } finally {
    button.disabled = false;
  }
}

export function initSearch() {
  $("search-form").addEventListener("submit", search);
  $("coords-form").addEventListener("submit", parseCoordinates);
  $("locate-button").addEventListener("click", locate);
  $("coords-as-stops").addEventListener("click", () => {
    setStops(parsedPoints);
    document.getElementById("rail-move")?.click();
    document.getElementById("tab-route")?.click();
  });
}
