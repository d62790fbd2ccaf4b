// The settings panel: hardware acceleration (applied at the next start), the question
// before long jumps, the folder of developer disk images, the version with its update
// notice, and the support and download links (opened through the program, which allows
// only its own list of sites).

import { call, showInline } from "../api.js";
import { element } from "../format.js";
import { state } from "../store.js";
import { askBeforeLongJumps, setAskBeforeLongJumps } from "../teleport.js";
import { checkVersion } from "../version.js";
import { downloadHint, pickImageFolder } from "../image_folder.js";
import { panelKit } from "./kit.js";

let root = null;
let startedWith = null;  // hardware acceleration as the window started
const { $, part } = panelKit("settings", () => root);

function check(name, text) {
  const box = part("input", name, { attrs: { type: "checkbox" } });
  return [element("label", { className: "check" }, [box, element("span", { text })]), box];
}

// Opens a link in the browser and says so, or why not, under the links.
async function openLink(url, what) {
  showInline($("link-note"), "");
  if (!url) {
    showInline($("error"), `Velorin has no address for the ${what} yet: check for updates again later.`);
    return;
  }
  const reply = await call("POST", "/api/system/open_url", { url }, $("error"));
  if (reply) showInline($("link-note"), `Opened the ${what} in your browser.`);
}

function showImages(listing) {
  if (!listing) return;
  $("image-folder").textContent = listing.folder || "No folder chosen";
  $("image-source").textContent = downloadHint(listing.download_source);
}

async function load() {
  showImages(await call("GET", "/api/images", undefined, $("images-error")));
  const settings = await call("GET", "/api/app/settings", undefined, $("window-error"));
  if (settings) {
    $("acceleration").checked = Boolean(settings.hardware_acceleration);
    if (startedWith === null) startedWith = Boolean(settings.hardware_acceleration);
    showRestart();
  }
  $("ask").checked = askBeforeLongJumps();
  const version = await checkVersion();
  if (version) {
    $("version").textContent = `Velorin ${version.current}`;
    const update = $("update");
    update.dataset.kind = version.required ? "bad" : version.update_available ? "warn" : "good";
    update.textContent = version.required
      ? `Version ${version.latest} is required: this one is no longer supported.`
      : version.update_available
        ? `Version ${version.latest} is available.`
        : "You have the latest version.";
    $("notes").textContent = version.notes || "";
    $("notes").hidden = !version.notes;
    $("download").dataset.url = version.download_url || "";
  }
}

function showRestart() {
  const changed = startedWith !== null && $("acceleration").checked !== startedWith;
  $("restart").hidden = !changed;
}

export function mount(section) {
  root = section;
  const [accelerationLabel, acceleration] = check("acceleration", "Hardware acceleration (uses the graphics card for the map)");
  const [askLabel, ask] = check("ask", "Ask before a jump with a long cooldown");
  const button = (text, name) => part("button", name, { text, attrs: { type: "button" } });
  section.replaceChildren(
    element("h2", { text: "Window" }),
    accelerationLabel,
    part("p", "restart", { className: "inline-note", text: "Restart Velorin to apply this change.", attrs: { "data-kind": "warn" } }),
    part("p", "window-error", { className: "inline-error", attrs: { role: "alert" } }),
    element("h2", { className: "section-gap", text: "Jumps" }),
    askLabel,
    element("h2", { className: "section-gap", text: "Developer images" }),
    part("p", "image-folder", { className: "state-line" }),
    element("div", { className: "button-row" }, [button("Choose folder…", "pick-image-folder")]),
    part("p", "image-source", { className: "muted notes" }),
    part("p", "images-error", { className: "inline-error", attrs: { role: "alert" } }),
    element("h2", { className: "section-gap", text: "About" }),
    part("p", "version", { className: "version-line", text: "Velorin" }),
    part("p", "update", { className: "state-line" }),
    part("p", "notes", { className: "muted notes" }),
    element("div", { className: "button-row" }, [button("Download page", "download"), button("Support", "support")]),
    part("p", "error", { className: "inline-error", attrs: { role: "alert" } }),
    part("p", "link-note", { className: "inline-note", attrs: { role: "status" } }),
    element("h2", { className: "section-gap", text: "Keyboard" }),
    element("div", { className: "button-row" }, [button("Keyboard shortcuts (?)", "shortcuts")]),
  );
  $("error").hidden = true;
  $("restart").hidden = true;
  $("notes").hidden = true;
  acceleration.addEventListener("change", async () => {
    const saved = await call("POST", "/api/app/settings", { hardware_acceleration: acceleration.checked }, $("window-error"));
    if (saved) acceleration.checked = Boolean(saved.hardware_acceleration);
    else acceleration.checked = !acceleration.checked;
    showRestart();
  });
  ask.addEventListener("change", () => setAskBeforeLongJumps(ask.checked));
  $("pick-image-folder").addEventListener("click", async () => showImages(await pickImageFolder($("images-error"))));
  $("download").addEventListener("click", (event) => openLink(event.currentTarget.dataset.url, "download page"));
  $("support").addEventListener("click", () => openLink(state.config.support_url, "support page"));
  $("shortcuts").addEventListener("click", async () => (await import("../help.js")).showHelp());
  showInline($("error"), "");
  showInline($("link-note"), "");
  showInline($("window-error"), "");
  showInline($("images-error"), "");
}

export function shown() {
  load();
}
