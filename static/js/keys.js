// Shortcuts for the frequent actions: "?" help, Space pause or resume, Esc stop (or close
// the dialog on top). Enter in the teleport box and the arrow keys on the map are handled
// where they apply (tabs.js, joystick.js).

import { call } from "./api.js";
import { closeTopDialog, dialogOpen } from "./dialog.js";
import { state } from "./store.js";

// Keys typed into a field, or pressed on a control that uses them, are theirs.
function ownedByTarget(event) {
  const t = event.target;
  if (!(t instanceof HTMLElement)) return false;
  if (t.isContentEditable || ["INPUT", "TEXTAREA", "SELECT"].includes(t.tagName)) return true;
  return event.key === " " && (t.tagName === "BUTTON" || t.tagName === "A" || t.getAttribute("role") === "tab");
}

function planRunning() {
  const s = state.status;
  return Boolean(s && (s.mode === "routing" || s.route_progress?.active));
}

export function initKeys() {
  window.addEventListener("keydown", async (event) => {
    if (event.defaultPrevented || event.altKey || event.ctrlKey || event.metaKey) return;
    if (event.key === "Escape") {
      if (closeTopDialog()) {
        event.preventDefault();
        return;
      }
      if (event.target instanceof HTMLElement && ["INPUT", "TEXTAREA"].includes(event.target.tagName)) {
        event.target.blur();
        return;
      }
      if (planRunning()) {
        event.preventDefault();
        call("POST", "/api/route/stop", {});
      }
      return;
    }
    if (dialogOpen() || ownedByTarget(event)) return;
    if (event.key === "?") {
      event.preventDefault();
      (await import("./help.js")).showHelp();
    } else if (event.key === " " && planRunning()) {
      event.preventDefault();
      call("POST", "/api/route/pause", {});
    }
  });
  document.getElementById("help-button")?.addEventListener("click", async () => (await import("./help.js")).showHelp());
}
