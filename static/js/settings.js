// Speed, speed range and natural movement (POST /api/settings), and the speed options
// that every plan start carries.

import { call } from "./api.js";
import { onStatus } from "./store.js";
import { numberOrNull } from "./format.js";

const $ = (id) => document.getElementById(id);

function rangeValues() {
  const low = numberOrNull($("range-min"));
  const high = numberOrNull($("range-max"));
  if (low === null || high === null) return null;
  return [low, high];
}

// Speeds on their way to the engine: until they are there, a status (made before they
// arrived) does not put the old speed back in the box the user just typed in.
let speedsSending = 0;

// True when the speed reached the engine (or there was none to send).
async function postSpeed(where) {
  const speed = numberOrNull($("speed-input"));
  if (speed === null) return true;
  speedsSending += 1;
  try {
    return (await call("POST", "/api/settings", { speed_kmh: speed }, where)) !== null;
  } finally {
    speedsSending -= 1;
  }
}

async function postRange() {
  const enabled = $("range-enabled").checked;
  const range = rangeValues();
  await call("POST", "/api/settings", { speed_range: enabled && range ? range : null });
}

// The speed the user chose goes to the engine before a plan starts, and the range with
// the start itself (a start without one ends any range). Null when the speed could not
// be set (the failure is shown in `where`).
export async function speedForPlan(where) {
  if (!(await postSpeed(where))) return null;
  const range = $("range-enabled").checked ? rangeValues() : null;
  return range ? { speed_min: range[0], speed_max: range[1] } : {};
}

export function initSettings() {
  $("speed-input").addEventListener("change", () => postSpeed());
  for (const preset of document.querySelectorAll(".preset[data-speed]")) {
    preset.addEventListener("click", () => {
      $("speed-input").value = preset.dataset.speed;
      postSpeed();
    });
  }
  $("range-enabled").addEventListener("change", postRange);
  $("range-min").addEventListener("change", () => $("range-enabled").checked && postRange());
  $("range-max").addEventListener("change", () => $("range-enabled").checked && postRange());
  $("humanize-input").addEventListener("change", (event) => {
    call("POST", "/api/settings", { humanize: event.target.checked });
  });

  let first = true;
  onStatus((status) => {
    const editing = (input) => document.activeElement === input;
    const range = Array.isArray(status.speed_range) ? status.speed_range : null;
    if (!range && !editing($("speed-input")) && speedsSending === 0) $("speed-input").value = String(status.speed_kmh);
    if (!editing($("humanize-input"))) $("humanize-input").checked = Boolean(status.humanize);
    if (first || range) {
      $("range-enabled").checked = Boolean(range);
      if (range && !editing($("range-min")) && !editing($("range-max"))) {
        $("range-min").value = String(range[0]);
        $("range-max").value = String(range[1]);
      }
    }
    first = false;
  });
}
