// The GPX panel: open a track file (GPX, KML or GeoJSON; the program's dialog) or drop
// one on the window (read here, sent as text); its simplified course on the map, to play
// as recorded (the timeline under the map), to use as route stops or to teleport to its
// start; and the route's stops, the favourites or the journey saved as GPX.

import { call, request, errorText, showInline } from "../api.js";
import { element, formatCount, formatDuration } from "../format.js";
import { clearTrack, fitPoints, showTrack } from "../map.js";
import { MAX_STOPS, getStops, setStops } from "../route.js";
import { teleport } from "../teleport.js";
import { closeTrack, offerTrack } from "../timeline.js";
import { panelKit } from "./kit.js";

let root = null;
let track = null;  // {track_id, filename, points, timed, duration_s, distance_km, start, preview, stops}
const { $, part, note: noteIn, errorsOf } = panelKit("gpx", () => root);

// Opening and saving each tell their outcome next to their own buttons.
const note = (text, section = "open") => noteIn(section, text);

function showResult(result) {
  track = result;
  const recorded = result.timed ? `, ${formatDuration(result.duration_s)} recorded` : "";
  $("summary").textContent = `${result.filename}: ${formatCount(Number(result.points), "point", "points")}, ${Number(result.distance_km).toLocaleString("en")} km${recorded}`;
  $("result").hidden = false;
  const course = (result.preview || []).flat().map(([lat, lon]) => ({ lat, lon }));
  showTrack(course);
  fitPoints(course);
  offerTrack(result);
  note("");
}

async function openFile() {
  note("");
  const reply = await call("POST", "/api/track/open", {}, errorsOf("open"));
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
    showResult(await request("POST", "/api/track/upload", { content, filename: file.name }));
  } catch (e) {
    showInline(errorsOf("open"), errorText(e));
  }
}

function useAsStops() {
  if (!track) return;
  const points = track.stops || [];
  setStops(points);
  note(points.length < track.points
    ? `Route stops set: ${points.length} of the ${Number(track.points).toLocaleString("en")} points, spread along the track (a route takes at most ${MAX_STOPS}).`
    : `Route stops set: ${formatCount(points.length, "stop", "stops")}. Start the route from the Move panel.`);
}

async function exportJourney() {
  note("", "export");
  const reply = await call("POST", "/api/journey/export", {}, errorsOf("export"));
  if (!reply || reply.cancelled) return;
  note(`Saved the journey (${formatCount(reply.points, "position", "positions")}) to ${reply.saved_to}.`, "export");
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
    element("p", { className: "hint", text: "Open a GPX, KML or GeoJSON track, or drop one anywhere on the window." }),
    element("div", { className: "button-row" }, [button("Open a track…", "open", true)]),
    ...outcome("open"),
    part("div", "result", { className: "gpx-result" }, [
      part("p", "summary"),
      element("div", { className: "button-row" }, [
        button("Play as recorded", "play", true),
        button("Use as route stops", "use-stops"),
        button("Teleport to its start", "teleport-first"),
        button("Hide", "hide"),
      ]),
    ]),
    element("h2", { className: "section-gap", text: "Save as GPX" }),
    element("div", { className: "button-row" }, [button("The route's stops…", "export-route"), button("The favourites…", "export-favourites"),
      button("The journey…", "export-journey")]),
    ...outcome("export"),
  );
  for (const line of section.querySelectorAll(".inline-error, .inline-note")) line.hidden = true;
  $("result").hidden = true;
  $("open").addEventListener("click", openFile);
  $("use-stops").addEventListener("click", useAsStops);
  $("play").addEventListener("click", () => track && offerTrack(track, { play: true }));
  $("teleport-first").addEventListener("click", () => {
    if (track?.start) teleport(track.start, { where: errorsOf("open") });
  });
  $("hide").addEventListener("click", () => {
    track = null;
    clearTrack();
    closeTrack();
    $("result").hidden = true;
  });
  $("export-route").addEventListener("click", () => exportPoints(getStops(), "route"));
  $("export-favourites").addEventListener("click", async () => exportPoints(await favouritePoints(), "favourites"));
  $("export-journey").addEventListener("click", exportJourney);
}
