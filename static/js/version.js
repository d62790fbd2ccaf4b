// The version and the update notice (GET /api/app/version): a banner when an update is
// available, a blocking one when this version is no longer supported.

import { request } from "./api.js";
import { showBanner } from "./banners.js";

let asked = null;

// The version reply, asked once; null when it could not be read.
export function checkVersion() {
  if (!asked) asked = request("GET", "/api/app/version").catch(() => null);
  return asked;
}

function openDownload(url) {
  if (url) request("POST", "/api/system/open_url", { url }).catch(() => {});
}

export async function announceUpdates() {
  const version = await checkVersion();
  if (!version) return;
  const download = { label: "Download", run: () => openDownload(version.download_url), keep: Boolean(version.required) };
  if (version.required) {
    showBanner("update", {
      kind: "error",
      blocking: true,
      text: `This version of Velorin (${version.current}) is no longer supported. Install version ${version.latest} to go on.`,
      actions: [download],
    });
  } else if (version.update_available) {
    showBanner("update", {
      kind: "info",
      text: `Velorin ${version.latest} is available (you have ${version.current}).`,
      actions: [download],
    });
  }
}
