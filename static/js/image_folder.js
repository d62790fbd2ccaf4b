// Where the developer disk images come from: the folder the user chose (with the system's
// folder dialog, or a typed path) and the public source images missing from it are
// downloaded from. Shared by the device card and the Settings panel.

import { call } from "./api.js";
import { showMessage } from "./messages.js";

// What a folder change means, as a message. The listing judges the folder for the first
// chosen phone; a card of another phone (`id`) hears only that the folder was saved.
function announce(reply, id) {
  if (!reply || !reply.chosen) return;
  const fit = reply.active_device;
  if (fit && !fit.fits && (id === undefined || fit.device_id === id)) showMessage(fit.message, "error");
  else showMessage("Developer image folder saved.");
}

// Opens the system's folder dialog; the listing after the choice (unchanged when the dialog
// was cancelled), or null when the command failed (its error is shown).
export async function pickImageFolder(where, id) {
  const reply = await call("POST", "/api/images/pick_folder", {}, where);
  announce(reply, id);
  return reply;
}

// Uses the folder whose path was typed.
export async function useImageFolder(folder, where, id) {
  const text = folder.trim();
  if (!text) return null;
  const reply = await call("POST", "/api/images/folder", { folder: text }, where);
  announce(reply, id);
  return reply;
}

// A line telling where images come from when the folder has none for the phone.
export function downloadHint(source) {
  if (!source) return "Choose the folder that holds the developer disk images (from Xcode).";
  let where = source;
  try {
    where = new URL(source.replace(/[{}]/g, "")).host;
  } catch {
    // a template that is no URL: shown as it is
  }
  return `Without a folder, the image your iPhone needs is downloaded from ${where}; the iPhone checks it before it mounts.`;
}
