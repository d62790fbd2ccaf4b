// When the window gains focus, the clipboard is scanned for coordinates or a map link
// copied elsewhere, and the first place found is offered ("Go to ... from the
// clipboard?"), at most once for each distinct content.

import { request } from "./api.js";
import { element, formatPlace } from "./format.js";
import { addStop } from "./route.js";
import { currentPosition } from "./store.js";
import { teleport } from "./teleport.js";

let offered = null;    // what was last offered (the places found, as text)
let scanning = false;

function hideOffer() {
  const box = document.getElementById("offer");
  box.hidden = true;
  box.replaceChildren();
}

function offer(points) {
  const point = points[0];
  const box = document.getElementById("offer");
  const text = `Go to ${formatPlace(point.lat, point.lon)} from the clipboard?`;
  const button = (label, testid, run, primary = false) => {
    const b = element("button", { text: label, className: primary ? "primary" : "", attrs: { type: "button", "data-testid": testid } });
    b.addEventListener("click", () => {
      hideOffer();
      run();
    });
    return b;
  };
  box.replaceChildren(
    element("span", { text, attrs: { "data-testid": "offer-text" } }),
    button("Go", "offer-go", () => teleport(point), true),
    button("Add as stop", "offer-stop", () => addStop(point)),
    button("Not now", "offer-dismiss", () => {}),
  );
  box.hidden = false;
}

export async function scanClipboard() {
  if (scanning) return;
  scanning = true;
  try {
    const reply = await request("POST", "/api/clipboard/scan", {});
    const points = Array.isArray(reply?.points) ? reply.points : [];
    if (points.length === 0) return;
    const key = JSON.stringify(points);
    if (key === offered) return;
    offered = key;
    const here = currentPosition();
    if (here && formatPlace(here.lat, here.lon) === formatPlace(points[0].lat, points[0].lon)) return;
    offer(points);
  } catch {
    // the clipboard is a convenience: nothing to report when it cannot be read
  } finally {
    scanning = false;
  }
}

export function initClipboard() {
  window.addEventListener("focus", scanClipboard);
  if (document.hasFocus()) scanClipboard();
}
