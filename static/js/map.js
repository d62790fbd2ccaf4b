// The map: tiles from the configured template, the simulated position with its heading,
// and the layers of the plan being built (stops, centres, previewed paths).

import { positionDelivery } from "./delivery.js";

// Leaflet, loaded apart from the page's first scripts: the page finishes loading (and the
// program's pushes reach it) without waiting for the map's library.
let L = null;
let library = null;

export function loadMapLibrary() {
  if (!library) {
    library = import("../vendor/leaflet/leaflet-src.esm.js").then((module) => {
      L = module;
      return module;
    });
  }
  return library;
}

// Why the map has no tiles, in the words the map shows over its blank background.
const BLANK_WHILE_PAUSED = "The map is blank because config.json cannot be read, and until it can, Velorin " +
  "loads no map tiles. Fix the file and choose \u201cCheck the file again\u201d, or choose \u201cUse the " +
  "built-in services\u201d.";
const BLANK_WITHOUT_ADDRESS = "The map is blank because config.json names no map tile address. Set " +
  "services.map_tiles in config.json, or remove it to use the built-in tiles, then restart Velorin.";

const START_ZOOM = 15;

let map = null;
let positionMarker = null;
let markerRoot = null;
let headingArrow = null;
let clickHandler = null;
let nextClick = null;      // a one-off handler (picking a point for a favourite, say)
let placedOnce = false;
let lastUserMove = 0;
let tileLayer = null;
const layers = {};

function positionIcon() {
  const root = document.createElement("div");
  root.className = "pos-marker";
  markerRoot = root;
  headingArrow = document.createElement("div");
  headingArrow.className = "pos-arrow";
  const dot = document.createElement("div");
  dot.className = "pos-dot";
  root.append(headingArrow, dot);
  return L.divIcon({ className: "pos-marker-icon", html: root, iconSize: [36, 36], iconAnchor: [18, 18] });
}

function numberedIcon(text, kind) {
  const root = document.createElement("div");
  root.className = `stop-marker stop-marker-${kind}`;
  root.textContent = text;
  return L.divIcon({ className: "stop-marker-icon", html: root, iconSize: [24, 24], iconAnchor: [12, 12] });
}

export async function initMap(container, start) {
  await loadMapLibrary();
  map = L.map(container, {
    zoomControl: true,
    attributionControl: true,
    keyboard: false, // the arrow keys steer the joystick
    worldCopyJump: true,
  }).setView([start.lat, start.lon], START_ZOOM);
  map.attributionControl.setPrefix(false);

  layers.paths = L.layerGroup().addTo(map);
  layers.stops = L.layerGroup().addTo(map);
  layers.centers = L.layerGroup().addTo(map);
  layers.walk = L.layerGroup().addTo(map);
  layers.track = L.layerGroup().addTo(map);
  layers.marks = L.layerGroup().addTo(map);

  positionMarker = L.marker([start.lat, start.lon], {
    icon: positionIcon(),
    keyboard: false,
    interactive: false,
    zIndexOffset: 1000,
  }).addTo(map);

  map.on("click", (event) => {
    const point = { lat: event.latlng.lat, lon: wrapLongitude(event.latlng.lng) };
    if (nextClick) {
      const handler = nextClick;
      nextClick = null;
      container.classList.remove("picking");
      handler(point);
      return;
    }
    if (clickHandler) clickHandler(point);
  });
  map.on("dragstart zoomstart", () => {
    lastUserMove = performance.now();
  });
  return map;
}

// The tiles the program's client configuration names: none, with the reason on the map,
// when it names no address (while config.json cannot be read it gives none, so nothing
// leaves this computer). Called again when the configuration changes.
export function showConfiguredTiles(config) {
  if (!map) return;
  tileLayer?.remove();
  tileLayer = null;
  const url = typeof config?.map_tiles === "string" ? config.map_tiles : "";
  let blank = "";
  if (url) {
    // Tiles are decoration: the map keeps working (clicks, markers) when none load.
    const container = map.getContainer();
    container.classList.remove("tiles-offline");
    tileLayer = L.tileLayer(url, { maxZoom: 19, crossOrigin: false, className: "map-tiles" });
    const attribution = typeof config.map_tiles_attribution === "string" ? config.map_tiles_attribution : "";
    tileLayer.getAttribution = () => escapeHtml(attribution);
    tileLayer.on("tileerror", () => container.classList.add("tiles-offline"));
    tileLayer.addTo(map);
  } else if (config?.services_paused) {
    blank = BLANK_WHILE_PAUSED;
  } else if (config && "map_tiles" in config) {
    blank = BLANK_WITHOUT_ADDRESS;
  }
  const note = document.getElementById("map-blank");
  if (note) {
    note.textContent = blank;
    note.hidden = !blank;
  }
}

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

export function wrapLongitude(lon) {
  const wrapped = ((((lon + 180) % 360) + 360) % 360) - 180;
  return wrapped === -180 && lon > 0 ? 180 : wrapped;
}

// What a click on the map does: teleport, add a stop, add a centre...
export function setClickHandler(handler) {
  clickHandler = handler;
}

// The next click on the map goes to `handler` instead of the movement tab's action; null
// gives the clicks back.
export function onNextClick(handler) {
  nextClick = handler;
  map?.getContainer().classList.toggle("picking", Boolean(handler));
}

export function updatePosition(status) {
  if (!map || !positionMarker) return;
  const lat = Number(status.lat);
  const lon = Number(status.lon);
  if (!Number.isFinite(lat) || !Number.isFinite(lon)) return;
  const latlng = L.latLng(lat, lon);
  positionMarker.setLatLng(latlng);
  if (headingArrow) headingArrow.style.transform = `rotate(${Number(status.heading) || 0}deg)`;
  const moving = status.mode === "routing" || status.mode === "joystick";
  if (headingArrow) headingArrow.classList.toggle("moving", moving);
  // A position that reached no chosen phone shows hollow and grey, with the reason.
  const delivery = positionDelivery(status);
  if (markerRoot) {
    markerRoot.classList.toggle("undelivered", delivery.missed);
    markerRoot.title = delivery.missed ? `Not on your iPhone. ${delivery.message}`.trim() : "";
    markerRoot.dataset.delivery = delivery.missed ? "missed" : delivery.state;
  }

  if (!placedOnce) {
    placedOnce = true;
    map.setView(latlng, map.getZoom(), { animate: false });
    return;
  }
  // Keep the position in view, unless the user has just moved the map by hand.
  const userBusy = performance.now() - lastUserMove < 8000;
  if (!userBusy && !map.getBounds().pad(-0.15).contains(latlng)) {
    map.panTo(latlng, { animate: true, duration: 0.4 });
  }
}

// Brings a point into view when it is not (a jump to somewhere else), keeping the zoom.
export function revealPoint(point) {
  if (!map) return;
  const latlng = L.latLng(point.lat, point.lon);
  if (!map.getBounds().pad(-0.1).contains(latlng)) map.setView(latlng, map.getZoom(), { animate: false });
}

export function centerOn(point, zoom) {
  if (!map) return;
  map.setView([point.lat, point.lon], zoom ?? Math.max(map.getZoom(), START_ZOOM));
}

export function fitPoints(points) {
  if (!map || points.length === 0) return;
  if (points.length === 1) {
    centerOn(points[0]);
    return;
  }
  map.fitBounds(L.latLngBounds(points.map((p) => [p.lat, p.lon])), { padding: [40, 40], maxZoom: 17 });
}

// Brings whole circles into view: the centres with their radius in metres.
export function fitCircles(centers, radius) {
  if (!map || centers.length === 0) return;
  let bounds = null;
  for (const c of centers) {
    const around = L.latLng(c.lat, c.lon).toBounds(radius * 2);
    bounds = bounds ? bounds.extend(around) : around;
  }
  map.fitBounds(bounds, { padding: [60, 60], maxZoom: 18 });
}

export function showStops(stops, onRemove) {
  layers.stops.clearLayers();
  stops.forEach((stop, index) => {
    const m = L.marker([stop.lat, stop.lon], { icon: numberedIcon(String(index + 1), "stop"), keyboard: false });
    m.bindTooltip(`Stop ${index + 1} (click to remove)`);
    m.on("click", () => onRemove?.(index));
    m.addTo(layers.stops);
  });
}

export function showCenters(centers, radius, onRemove) {
  layers.centers.clearLayers();
  centers.forEach((center, index) => {
    L.circle([center.lat, center.lon], { radius, color: "#f59e0b", weight: 2, fillOpacity: 0.08, interactive: false })
      .addTo(layers.centers);
    const m = L.marker([center.lat, center.lon], { icon: numberedIcon(String(index + 1), "center"), keyboard: false });
    m.bindTooltip(`Centre ${index + 1} (click to remove)`);
    m.on("click", () => onRemove?.(index));
    m.addTo(layers.centers);
  });
}

export function showWalkCenter(center, radius) {
  layers.walk.clearLayers();
  if (!center) return;
  L.circle([center.lat, center.lon], { radius, color: "#a78bfa", weight: 2, dashArray: "6 6", fillOpacity: 0.06, interactive: false })
    .addTo(layers.walk);
  L.marker([center.lat, center.lon], { icon: numberedIcon("•", "walk"), keyboard: false, interactive: false })
    .addTo(layers.walk);
}

// Paths as the route commands give them: arrays of [lat, lon]; the way from the position
// to the first stop dotted.
export function showPaths(paths, closingPath, approachPath) {
  layers.paths.clearLayers();
  if (Array.isArray(approachPath) && approachPath.length > 1) {
    L.polyline(approachPath, { color: "#94a3b8", weight: 4, opacity: 0.9, dashArray: "2 8", interactive: false })
      .addTo(layers.paths);
  }
  for (const path of paths || []) {
    if (Array.isArray(path) && path.length > 1) {
      L.polyline(path, { color: "#38bdf8", weight: 4, opacity: 0.9, interactive: false }).addTo(layers.paths);
    }
  }
  if (Array.isArray(closingPath) && closingPath.length > 1) {
    L.polyline(closingPath, { color: "#38bdf8", weight: 3, opacity: 0.6, dashArray: "8 8", interactive: false })
      .addTo(layers.paths);
  }
}

export function clearPaths() {
  layers.paths?.clearLayers();
}

// A plan that starts takes the map: what the other plans drew goes (their stops and
// centres stay in their tabs, drawn again when changed).
const PLAN_LAYERS = { route: ["paths", "stops"], circle: ["centers"], walk: ["walk"] };
export function clearOtherPlans(kind) {
  for (const [other, names] of Object.entries(PLAN_LAYERS)) {
    if (other === kind) continue;
    for (const name of names) layers[name]?.clearLayers();
  }
}

// A track read from a GPX file: its line and its first and last points.
export function showTrack(points) {
  layers.track?.clearLayers();
  if (!Array.isArray(points) || points.length === 0) return;
  const line = points.map((p) => [p.lat, p.lon]);
  if (line.length > 1) {
    L.polyline(line, { color: "#c084fc", weight: 4, opacity: 0.9, interactive: false }).addTo(layers.track);
  }
  L.marker(line[0], { icon: numberedIcon("A", "track"), keyboard: false, interactive: false }).addTo(layers.track);
  if (line.length > 1) {
    L.marker(line[line.length - 1], { icon: numberedIcon("B", "track"), keyboard: false, interactive: false })
      .addTo(layers.track);
  }
}

export function clearTrack() {
  layers.track?.clearLayers();
}

// One marked place (a favourite, a search result) with its name as tooltip; null clears.
export function markPlace(point, label) {
  layers.marks?.clearLayers();
  if (!point) return;
  const m = L.marker([point.lat, point.lon], { icon: numberedIcon("★", "mark"), keyboard: false, interactive: false });
  if (label) m.bindTooltip(escapeHtml(label), { permanent: true, direction: "top", offset: [0, -12] });
  m.addTo(layers.marks);
}
