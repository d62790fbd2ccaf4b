// Controls of the running plan (pause or resume, skip the pause, stop) and the return
// of the real location.

import { call, CommandError, request } from "./api.js";
import { showMessage } from "./messages.js";

const $ = (id) => document.getElementById(id);

// What each phone did with the restore; with one phone that took it (or none), the
// program's own sentence.
function restoreText(reply) {
  const phones = Array.isArray(reply?.devices) ? reply.devices : [];
  if (phones.length < 2 && !phones.some((p) => p.outcome === "not_cleared")) return reply?.message || "";
  const named = (outcome) => phones.filter((p) => p.outcome === outcome).map((p) => p.name);
  const lines = [];
  const cleared = named("cleared");
  if (cleared.length) lines.push(`Real location restored on ${cleared.join(", ")}.`);
  for (const name of named("owed")) {
    lines.push(`${name} is disconnected: its real location will be restored when you plug it back in.`);
  }
  for (const phone of phones.filter((p) => p.outcome === "not_cleared")) {
    lines.push(`${phone.name} did not get its real location back: ${phone.reason || "it did not answer."}`);
  }
  return lines.join("\n");
}

async function restore() {
  try {
    const reply = await request("POST", "/api/stop", {});
    // Only the program knows whether each phone took the clear: its word is shown.
    const text = restoreText(reply);
    if (text) showMessage(text, reply.device_cleared === false ? "error" : undefined);
  } catch (error) {
    const data = error instanceof CommandError ? error.data : null;
    showMessage(restoreText(data) || error.detail || String(error.message || error), "error");
  }
}

export function initRunControls() {
  $("run-pause").addEventListener("click", () => call("POST", "/api/route/pause", {}));
  $("run-skip").addEventListener("click", () => call("POST", "/api/route/skip_pause", {}));
  $("run-stop").addEventListener("click", () => call("POST", "/api/route/stop", {}));
  $("restore-button").addEventListener("click", async () => {
    const button = $("restore-button");
    button.disabled = true;
    try {
      await restore();
    } finally {
      button.disabled = false;
    }
  });
}
