// The GPX panel: open a file (the program's dialog) or drop one on the window (read here,
// sent as text); its points on the map, to use as route stops or to teleport to the
// first; and the route's stops or the favourites saved as GPX.

import { call, request, errorText, showInline } from "../api.js";
import { element, formatCount } from "../format.js";
import { clearTrack, fitPoints, showTrack } from "../map.js";
import { MAX_STOPS, getStops, setStops } from "../route.js";
import { teleport } from "../teleport.js";
import { panelKit } from "./kit.js";

let root = null;
let track = null;  // {filename, waypoints, distance_km}
const { $, part, note: noteIn, errorsOf } = panelKit("gpx", () => root);

// Opening and saving each tell their outcome next to their own buttons.
const note = (text, section = "open") => noteIn(section, text);

// At most MAX_STOPS points, spread evenly along the track, its first and last kept.
export function thin(points, limit = MAX_STOPS) {
  if (points.length <= limit) return points.slice();
  const out = [];
  for (let i = 0; i < limit; i += 1) out.push(points[Math.round((i * (points.length - 1)) / (limit - 1))]);
  return out;
}

function showResult(result) {
  track = result;
  const points = Array.isArray(result.waypoints) ? result.waypoints : [];
  $("summary").textContent = `${result.filename}: ${formatCount(points.length, "point", "points")}, ${Number(result.distance_km).toLocaleString("en")} km`;
  $("result").hidden = false;
  showTrack(points);
  fitPoints(points);
  note("");
}

async function openFile() {
  note("");
  const reply = await call("POST", "/api/gpx/open", {}, errorsOf("open"));
  if (!reply || reply.cancelled) return;
  showResult(reply);
}

// A file dropped on the window: read here and sent as text.
export async function loadDropped(file) {
  note("");
  showInline(errorsOf("open"), "");
  let content;
  try {
    content = await file.text();
  } catch (e) {
    showInline(errorsOf("open"), `The file could not be read (${e?.message || e}).`);
    return;
  }
  try {
    showResult(await request("POST", "/api/gpx/upload", { content, filename: file.name }));
  } catch (e) {
    showInline(errorsOf("open"), errorText(e));
  }
}

function useAsStops() {
  if (!track) return;
  const points = thin(track.waypoints);
  setStops(points);
  note(points.length < track.waypoints.length
    ? `Route stops set: ${points.length} of the ${track.waypoints.length.toLocaleString("en")} points, spread along the track (a route takes at most ${MAX_STOPS}).`
    : `Route stops set: ${formatCount(points.length, "stop", "stops")}. Start the route from the Move panel.`);
}

async function exportPoints(points, what) {
  note("", "export");
  if (points.length === 0) {
    showInline(errorsOf("export"), what === "route" ? "The route has no stops yet." : "There are no favourites to export yet.");
    return;
  }
  const reply = await call("POST", "/api/gpx/export", { waypoints: points }, errorsOf("export"));
  if (!reply || reply.cancelled) return;
  note(`Saved ${formatCount(points.length, "point", "points")} to ${reply.saved_to}.`, "export");
}

async function favouritePoints() {
  const reply = await call("GET", "/api/favourites", undefined, errorsOf("export"));
  return (reply?.favourites || []).map((f) => ({ lat: f.lat, lon: f.lon }));
}

export function mount(section) {
  root = section;
  const button = (text, name, primary = false) =>
    part("button", name, { text, className: primary ? "primary" : "", attrs: { type: "button" } });
  const outcome = (name) => [
    part("p", `${name}-error`, { className: "inline-error", attrs: { role: "alert" } }),
    part("p", `${name}-note`, { className: "inline-note", attrs: { role: "status" } }),
  ];
  section.replaceChildren(
    element("h2", { text: "GPX" }),
    element("p", { className: "hint", text: "Open a GPX file, or drop one anywhere on the window." }),
    element("div", { className: "button-row" }, [button("Open a GPX file…", "open", true)]),
    ...outcome("open"),
    part("div", "result", { className: "gpx-result" }, [
      part("p", "summary"),
      element("div", { className: "button-row" }, [
        button("Use as route stops", "use-stops"),
        button("Teleport to the first point", "teleport-first"),
        button("Hide", "hide"),
      ]),
    ]),
    element("h2", { className: "section-gap", text: "Save as GPX" }),
    element("div", { className: "button-row" }, [button("The route's stops…", "export-route"), button("The favourites…", "export-favourites")]),
    ...outcome("export"),
  );
  for (const line of section.querySelectorAll(".inline-error, .inline-note")) line.hidden = true;
  $("result").hidden = true;
  $("open").addEventListener("click", openFile);
  $("use-stops").addEventListener("click", useAsStops);
  $("teleport-first").addEventListener("click", () => {
    const first = track?.waypoints?.[0];
    if (first) teleport(first, { where: errorsOf("open") });
  });
  $("hide").addEventListener("click", () => {
    track = null;
    clearTrack();
    $("result").hidden = true;
  });
  $("export-route").addEventListener("click", () => exportPoints(getStops(), "route"));
  $("export-favourites").addEventListener("click", async () => exportPoints(await favouritePoints(), "favourites"));
}
