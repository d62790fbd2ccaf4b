// A track file (.gpx, .kml, .geojson or .json) dropped anywhere on the window opens in
// the GPX panel. Anything else dropped is refused (the window never navigates to a
// dropped file).

import { showError } from "./messages.js";
import { openPanel } from "./panels.js";

function carriesFiles(event) {
  return [...(event.dataTransfer?.types || [])].includes("Files");
}

export function initDrop() {
  const hint = document.getElementById("drop-hint");
  let depth = 0;
  const hide = () => {
    depth = 0;
    hint.hidden = true;
  };
  document.addEventListener("dragenter", (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    depth += 1;
    hint.hidden = false;
  });
  document.addEventListener("dragleave", () => {
    depth = Math.max(0, depth - 1);
    if (depth === 0) hint.hidden = true;
  });
  document.addEventListener("dragover", (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = "copy";
  });
  document.addEventListener("drop", async (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    hide();
    const files = [...(event.dataTransfer.files || [])];
    const file = files.find((f) => /\.(gpx|kml|geojson|json)$/i.test(f.name));
    if (!file) {
      showError("Only track files (.gpx, .kml, .geojson) can be dropped here.");
      return;
    }
    const module = await openPanel("gpx");
    await module?.loadDropped(file);
  });
}
