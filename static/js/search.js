// Address search and pasted coordinates: pick a result to teleport, or add it as a stop.

import { call } from "./api.js";
import { clearChildren, element, formatPosition } from "./format.js";
import { centerOn } from "./map.js";
import { addStop, setStops } from "./route.js";
import { teleport } from "./teleport.js";

const $ = (id) => document.getElementById(id);

let parsedPoints = [];

function resultItem(point, label, testid) {
  const go = element("button", {
    className: "result-main",
    attrs: { type: "button", "data-testid": testid, title: "Teleport here" },
  }, [
    element("span", { className: "result-name", text: label }),
    element("span", { className: "muted", text: formatPosition(point.lat, point.lon) }),
  ]);
  go.addEventListener("click", async () => {
    if (await teleport(point)) centerOn(point);
  });
  const stop = element("button", {
    className: "result-stop",
    text: "+ stop",
    attrs: { type: "button", title: "Add as a route stop", "data-testid": `${testid}-stop` },
  });
  stop.addEventListener("click", () => addStop({ lat: point.lat, lon: point.lon, name: label }));
  return element("li", {}, [go, stop]);
}

async function search(event) {
  event.preventDefault();
  const q = $("search-input").value.trim();
  const list = $("search-results");
  clearChildren(list);
  if (q.length < 2) {
    list.appendChild(element("li", { className: "muted", text: "Type at least two letters." }));
    return;
  }
  const button = $("search-button");
  button.disabled = true;
  try {
    const reply = await call("POST", "/api/search", { q });
    if (!reply) return;
    const results = Array.isArray(reply.results) ? reply.results : [];
    if (results.length === 0) {
      list.appendChild(element("li", { className: "muted", text: "Nothing found." }));
      return;
    }
    for (const result of results) {
      list.appendChild(resultItem(result, result.name || formatPosition(result.lat, result.lon), "search-result"));
    }
  } finally {
    button.disabled = false;
  }
}

async function parseCoordinates(event) {
  event.preventDefault();
  const list = $("coords-results");
  clearChildren(list);
  parsedPoints = [];
  $("coords-as-stops").hidden = true;
  const reply = await call("POST", "/api/coords/parse", { text: $("coords-input").value });
  if (!reply) return;
  parsedPoints = Array.isArray(reply.points) ? reply.points : [];
  if (parsedPoints.length === 0) {
    list.appendChild(element("li", { className: "muted", text: "No coordinates found in that text." }));
    return;
  }
  parsedPoints.forEach((point, index) => {
    list.appendChild(resultItem(point, `Point ${index + 1}`, "coords-result"));
  });
  $("coords-as-stops").hidden = parsedPoints.length < 2;
}

export function initSearch() {
  $("search-form").addEventListener("submit", search);
  $("coords-form").addEventListener("submit", parseCoordinates);
  $("coords-as-stops").addEventListener("click", () => {
    setStops(parsedPoints);
    document.getElementById("tab-route")?.click();
  });
}
