// The track timeline under the map: play or pause an opened track as it was recorded,
// its speed-up, a scrubber to seek, its length and duration and the moment reached. It
// follows the status, so a track started elsewhere shows here too.

import { call } from "./api.js";
import { element, formatDistance, formatDuration } from "./format.js";
import { onStatus } from "./store.js";
import { confirmCooldown } from "./teleport.js";

const SPEEDUPS = [0.5, 1, 2, 4, 8, 16, 32];

let bar = null;
let track = null;        // the opened track: {track_id, filename, timed, duration_s, distance_km, points}
let playing = null;      // route_progress of the playing track, or null
let paused = false;
let dragging = false;    // the user holds the scrubber: the status does not move it meanwhile
const part = {};

function loadStyle() {
  if (document.querySelector('link[href="css/timeline.css"]')) return;
  document.head.append(element("link", { attrs: { rel: "stylesheet", href: "css/timeline.css" } }));
}

function speedup() {
  return Number(part.speedup.value) || 1;
}

function render() {
  const shown = Boolean(track || playing);
  bar.hidden = !shown;
  document.getElementById("map-area")?.classList.toggle("has-timeline", shown);
  if (!shown) return;
  const timed = playing ? playing.timed : track?.timed;
  const duration = Number(playing ? playing.duration_s : track?.duration_s) || 0;
  const moment = playing ? Number(playing.moment_s) || 0 : 0;
  const length = playing ? playing.length_m : (track?.distance_km ?? 0) * 1000;
  const points = playing ? playing.points : track?.points;
  part.play.dataset.action = playing && !paused ? "pause" : playing ? "resume" : "play";
  part.play.textContent = { pause: "Pause", resume: "Resume", play: "Play" }[part.play.dataset.action];
  part.stop.disabled = !playing;
  part.name.textContent = track?.filename || "Track";
  part.scrubber.max = String(Math.max(duration, 0.1));
  part.scrubber.disabled = !playing;
  if (!dragging) part.scrubber.value = String(moment);
  part.moment.textContent = `${formatDuration(dragging ? Number(part.scrubber.value) : moment)} / ${formatDuration(duration)}`;
  const reached = playing ? `point ${(Number(playing.point) || 0) + 1} of ${Number(points).toLocaleString("en")}` : `${Number(points || 0).toLocaleString("en")} points`;
  const pace = playing ? `, ×${playing.speedup}` : "";
  part.facts.textContent = `${formatDistance(length)}, ${timed ? "as recorded" : "at the set speed"}, ${reached}${pace}`;
}

// A track starts at its first point: a jump there is asked about as a teleport is.
async function play() {
  if (track.start && !(await confirmCooldown(track.start, "Play"))) return;
  await call("POST", "/api/track/play", { track_id: track.track_id, speedup: speedup() });
}

// The button does what it says at the moment of the click: a status that comes between
// the click and this handler does not turn a Pause into a Play that starts over.
async function playOrPause() {
  const said = part.play.dataset.action;
  if (said === "pause" || said === "resume") {
    await call("POST", `/api/track/${said}`, {});
  } else if (track) {
    await play();
  }
}

// An opened track, ready to play; `play` starts it at once (at the speed-up chosen).
export async function offerTrack(result, { play: playNow = false, speedupValue } = {}) {
  track = result;
  if (speedupValue) part.speedup.value = String(speedupValue);
  render();
  if (playNow) await play();
}

export function closeTrack() {
  track = null;
  render();
}

export function initTimeline() {
  loadStyle();
  const button = (text, testid) => element("button", { text, attrs: { type: "button", "data-testid": testid } });
  part.play = button("Play", "timeline-play");
  part.play.className = "primary";
  part.stop = button("Stop", "timeline-stop");
  part.name = element("span", { className: "timeline-name", attrs: { "data-testid": "timeline-name" } });
  part.speedup = element("select", { attrs: { "aria-label": "Speed-up", "data-testid": "timeline-speedup" } },
    SPEEDUPS.map((s) => element("option", { text: `×${s}`, attrs: { value: String(s) } })));
  part.speedup.value = "1";
  part.scrubber = element("input", {
    className: "timeline-scrubber",
    attrs: { type: "range", min: "0", max: "1", step: "any", value: "0", "aria-label": "Moment of the track", "data-testid": "timeline-scrubber" },
  });
  part.moment = element("span", { className: "timeline-moment", attrs: { "data-testid": "timeline-moment" } });
  part.facts = element("span", { className: "timeline-facts", attrs: { "data-testid": "timeline-facts" } });
  bar = element("div", { className: "timeline", attrs: { role: "group", "aria-label": "Track timeline", "data-testid": "timeline" } },
    [part.play, part.speedup, part.name, part.scrubber, part.moment, part.facts, part.stop]);
  bar.hidden = true;
  document.getElementById("map-area").append(bar);

  part.play.addEventListener("click", playOrPause);
  part.stop.addEventListener("click", () => call("POST", "/api/track/stop", {}));
  part.speedup.addEventListener("change", () => {
    if (playing) call("POST", "/api/track/speedup", { speedup: speedup() });
  });
  part.scrubber.addEventListener("input", () => {
    dragging = true;
    render();
  });
  part.scrubber.addEventListener("change", async () => {
    const moment = Number(part.scrubber.value);
    await call("POST", "/api/track/seek", { moment_s: moment });
    dragging = false;
  });
  onStatus((status) => {
    const progress = status.route_progress || {};
    playing = status.mode === "routing" && progress.active && progress.kind === "track" ? progress : null;
    paused = Boolean(status.is_paused);
    render();
  });
}
