// The place card over the map: country (with its flag), town, the local time there
// (ticking), the weather, and what could not be looked up, from POST /api/place/info.

import { request, errorText } from "./api.js";
import { element, formatPlace } from "./format.js";

const $ = (id) => document.getElementById(id);

let asked = 0;          // the newest look-up; older answers are dropped
let clockTimer = null;

let flagsDrawn;  // whether this system's fonts draw flags (in colour), tested once

function canDrawFlags() {
  if (flagsDrawn !== undefined) return flagsDrawn;
  flagsDrawn = false;
  try {
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = 24;
    const ctx = canvas.getContext("2d", { willReadFrequently: true });
    ctx.fillStyle = "#000";
    ctx.font = "18px sans-serif";
    ctx.textBaseline = "top";
    ctx.fillText("\u{1F1EA}\u{1F1EC}", 0, 0);
    const pixels = ctx.getImageData(0, 0, 24, 24).data;
    for (let i = 0; i < pixels.length && !flagsDrawn; i += 4) {
      flagsDrawn = pixels[i + 3] > 0 && (pixels[i] !== pixels[i + 1] || pixels[i + 1] !== pixels[i + 2]);
    }
  } catch {
    // no canvas: the code alone
  }
  return flagsDrawn;
}

// The flag of a two-letter country code as regional indicator letters; empty when the
// fonts here would draw two boxes instead.
function flag(code) {
  if (!/^[A-Z]{2}$/.test(code || "") || !canDrawFlags()) return "";
  return String.fromCodePoint(...[...code].map((c) => 0x1f1e6 + c.charCodeAt(0) - 65));
}

function localTime(offsetSeconds) {
  const at = new Date(Date.now() + offsetSeconds * 1000);
  return `${String(at.getUTCHours()).padStart(2, "0")}:${String(at.getUTCMinutes()).padStart(2, "0")}`;
}

function offsetText(seconds) {
  const sign = seconds < 0 ? "−" : "+";
  const abs = Math.abs(seconds);
  const h = Math.floor(abs / 3600);
  const m = Math.round((abs % 3600) / 60);
  return `UTC${sign}${h}${m ? `:${String(m).padStart(2, "0")}` : ""}`;
}

// "weather: timed out" becomes "Weather unavailable (timed out)".
function errorLine(entry) {
  const text = String(entry);
  const colon = text.indexOf(": ");
  const what = colon > 0 ? text.slice(0, colon) : "";
  const why = colon > 0 ? text.slice(colon + 2) : text;
  const subject = what === "weather" ? "Weather and local time" : what === "country" ? "Country and town" : "Some details";
  return `${subject} unavailable (${why}).`;
}

function card() {
  return $("place-card");
}

function closeCard() {
  clearInterval(clockTimer);
  clockTimer = null;
  asked += 1;
  card().hidden = true;
}

// In a small window the card opens folded to its title, so that it hides little of the
// map; the user unfolds it.
const smallWindow = () => window.innerHeight < 760 || window.innerWidth < 1250;

function frame(title, children) {
  const close = element("button", { className: "icon-button", text: "×", attrs: { type: "button", "aria-label": "Close place card" } });
  close.addEventListener("click", closeCard);
  const fold = element("button", { className: "icon-button", attrs: { type: "button", "data-testid": "place-fold" } });
  const setFolded = (folded) => {
    card().classList.toggle("folded", folded);
    fold.textContent = folded ? "▸" : "▾";
    fold.setAttribute("aria-label", folded ? "Show the details" : "Fold the card");
    fold.setAttribute("aria-expanded", folded ? "false" : "true");
  };
  fold.addEventListener("click", () => setFolded(!card().classList.contains("folded")));
  const head = element("div", { className: "place-head" }, [element("h2", { text: title }), fold, close]);
  card().replaceChildren(head, ...children);
  if (card().hidden) setFolded(smallWindow());
  else setFolded(card().classList.contains("folded"));
  card().hidden = false;
}

function render(record, name) {
  clearInterval(clockTimer);
  const lines = [];
  const code = record.country_code || "";
  if (record.country !== undefined || record.place !== undefined) {
    const where = [record.place, record.country].filter(Boolean).join(", ") || "Somewhere without a country (open sea?)";
    lines.push(element("div", { className: "place-where" }, [
      flag(code) ? element("span", { className: "flag", text: flag(code), attrs: { "aria-hidden": "true" } }) : null,
      code ? element("span", { className: "flag-code", text: code }) : null,
      element("span", { text: where, attrs: { "data-testid": "place-where" } }),
    ]));
  }
  if (record.local_time !== undefined) {
    const offset = Number(record.utc_offset_s) || 0;
    const time = element("span", { className: "place-time", text: localTime(offset), attrs: { "data-testid": "place-time" } });
    clockTimer = setInterval(() => {
      time.textContent = localTime(offset);
    }, 1000);
    const zone = [record.timezone, offsetText(offset)].filter(Boolean).join(", ");
    lines.push(element("div", { className: "place-row" }, [time, element("span", { className: "muted", text: zone })]));
    if (record.offset_differs) {
      const diff = (offset - (Number(record.pc_utc_offset_s) || 0)) / 3600;
      const hours = Number.isInteger(diff) ? String(Math.abs(diff)) : Math.abs(diff).toFixed(1);
      lines.push(element("div", { className: "place-warn", text: `${hours} h ${diff > 0 ? "ahead of" : "behind"} this computer's clock` }));
    }
  }
  if (record.temp_c !== undefined) {
    const parts = [];
    if (record.temp_c !== null) parts.push(`${Math.round(record.temp_c)} °C`);
    if (record.weather) parts.push(record.weather);
    if (record.wind_kmh !== null && record.wind_kmh !== undefined) parts.push(`wind ${Math.round(record.wind_kmh)} km/h`);
    lines.push(element("div", { className: "place-row" }, [
      element("span", { className: "place-sky", text: record.is_day === false ? "☾" : "☀", attrs: { "aria-hidden": "true" } }),
      element("span", { text: `${parts.join(", ")} · ${record.is_day === false ? "night" : "day"}`, attrs: { "data-testid": "place-weather" } }),
    ]));
  }
  for (const entry of record.errors || []) {
    lines.push(element("div", { className: "inline-error", text: errorLine(entry), attrs: { "data-testid": "place-error" } }));
  }
  lines.push(element("div", { className: "muted place-coords", text: formatPlace(record.lat, record.lon) }));
  frame(name || "About this place", lines);
}

// Shows the card for a point; `name` titles it (a search result, a favourite).
export async function showPlace(point, name) {
  const mine = ++asked;
  frame(name || "About this place", [element("div", { className: "muted", text: "Looking up this place…" })]);
  let record;
  try {
    record = await request("POST", "/api/place/info", { lat: point.lat, lon: point.lon });
  } catch (error) {
    if (mine === asked) frame(name || "About this place", [element("div", { className: "inline-error", text: errorText(error) })]);
    return;
  }
  if (mine === asked) render(record, name);
}
