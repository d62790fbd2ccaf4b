// Shortcuts for the frequent actions: "?" help, Space pause or resume, Esc stop (or close
// the dialog on top), M the map. Enter in the teleport box and the arrow keys on the map
// are handled where they apply (tabs.js, joystick.js).

import { call } from "./api.js";
import { closeTopDialog, dialogOpen } from "./dialog.js";
import { state } from "./store.js";

const NOT_TYPED = new Set(["button", "checkbox", "color", "file", "image", "radio", "range", "reset", "submit"]);

// Keys pressed while typing are the field's own.
export function inTextField(target) {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable || target.tagName === "TEXTAREA") return true;
  return target.tagName === "INPUT" && !NOT_TYPED.has(target.type);
}

function planRunning() {
  const s = state.status;
  return Boolean(s && (s.mode === "routing" || s.route_progress?.active));
}

// The map takes the focus and shows it: its arrow keys steer the joystick.
export function focusMap() {
  const map = document.getElementById("map");
  if (!map) return;
  map.classList.add("keyboard-focus");
  map.addEventListener("blur", () => map.classList.remove("keyboard-focus"), { once: true });
  map.focus();
}

let spaceTaken = false;  // the Space whose release must not press the focused control

export function initKeys() {
  window.addEventListener("keydown", async (event) => {
    if (event.defaultPrevented || event.altKey || event.ctrlKey || event.metaKey) return;
    if (event.key === "Escape") {
      if (closeTopDialog()) {
        event.preventDefault();
        return;
      }
      if (planRunning()) {
        event.preventDefault();
        call("POST", "/api/route/stop", {});
      } else if (inTextField(event.target)) {
        event.target.blur();
      }
      return;
    }
    if (dialogOpen() || inTextField(event.target)) return;
    if (event.key === " ") {
      if (!planRunning()) return;
      // Wherever the focus is, Space pauses or resumes: a focused button (Start route,
      // say) is not pressed again.
      event.preventDefault();
      if (!event.repeat) call("POST", "/api/route/pause", {});
      spaceTaken = true;
    } else if (event.key === "?") {
      event.preventDefault();
      (await import("./help.js")).showHelp();
    } else if (event.key === "m" || event.key === "M") {
      event.preventDefault();
      focusMap();
    }
  }, true);
  window.addEventListener("keyup", (event) => {
    if (event.key === " " && spaceTaken) {
      spaceTaken = false;
      event.preventDefault();
    }
  }, true);
  document.getElementById("help-button")?.addEventListener("click", async () => (await import("./help.js")).showHelp());
}
