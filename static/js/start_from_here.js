// "Start from the current position": a route (or circles that jump between centres)
// travels from where the phone is to its first stop instead of jumping there. On unless
// the user turned it off; with it off, a first jump that needs a long cooldown is asked
// about as a teleport is.

import { confirmCooldown } from "./teleport.js";

const KEY = "velorin.startFromHere";
const box = () => document.getElementById("start-from-here");

export function startFromHere() {
  return box()?.checked ?? true;
}

// True when a plan whose first position is `first` (a jump there unless it starts from
// here) may start.
export async function mayStartAt(first, { jumps = true } = {}) {
  if (startFromHere() || !jumps || !first) return true;
  return confirmCooldown(first, "Start");
}

// The option shows for the tabs it applies to.
export function showStartFromHere(tab) {
  const row = document.getElementById("start-from-here-row");
  if (row) row.hidden = !(tab === "route" || tab === "circle");
}

export function initStartFromHere() {
  const input = box();
  if (!input) return;
  input.checked = localStorage.getItem(KEY) !== "off";
  input.addEventListener("change", () => {
    if (input.checked) localStorage.removeItem(KEY);
    else localStorage.setItem(KEY, "off");
  });
}
