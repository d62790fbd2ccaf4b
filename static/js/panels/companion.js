// The companion app panel: the installed app's expiry on the active iPhone (days left,
// a warning under 3 days, read again on request), opening Sideloadly with Velorin.ipa,
// exporting the pairing file; and the prerequisites of installing it, as they apply to
// this computer.

import { call, showInline } from "../api.js";
import { element } from "../format.js";
import { panelKit } from "./kit.js";

const WARN_DAYS = 3;
let root = null;
let device = null;  // the active iPhone of the last status
// Each section of the panel tells its own outcome: "expiry", "install", "pairing" or
// "prerequisites".
const { $, part, note, errorsOf } = panelKit("companion", () => root);

const onLinux = () => /Linux/.test(navigator.userAgent) && !/Android/.test(navigator.userAgent);

function dateText(seconds) {
  return new Date(seconds * 1000).toLocaleString("en-GB", { day: "numeric", month: "short", year: "numeric", hour: "2-digit", minute: "2-digit" });
}

function row(label, value, { kind, testid } = {}) {
  const v = element("span", { className: kind ? `state-${kind}` : "", text: value, attrs: { "data-testid": testid } });
  return element("div", { className: "kv" }, [element("span", { className: "muted", text: label }), v]);
}

function expiryView(expiry, device) {
  if (!device) return row("Installed app", "Connect your iPhone to read it", { testid: "companion-expiry-state" });
  if (!expiry || !expiry.known) return row("Installed app", "Not read yet", { testid: "companion-expiry-state" });
  if (!expiry.installed) return row("Installed app", "Not installed on this iPhone", { kind: "warn", testid: "companion-expiry-state" });
  const left = Number(expiry.remaining_seconds) || 0;
  if (left <= 0 || expiry.remaining_display === "Expired") {
    return row("Installed app", "Expired: install it again", { kind: "bad", testid: "companion-expiry-state" });
  }
  const days = Math.floor(left / 86400);
  const text = `${expiry.remaining_display} left, until ${dateText(Number(expiry.expires_at))}`;
  return row("Installed app", text, { kind: days < WARN_DAYS ? "warn" : "good", testid: "companion-expiry-state" });
}

function prerequisitesView(prerequisites, device) {
  const box = [];
  if (onLinux()) {
    box.push(element("p", { attrs: { "data-testid": "companion-linux" }, text:
      "This computer runs Linux, so the Windows prerequisites do not apply: iTunes and iCloud are not needed here. " +
      "Velorin reaches the iPhone through usbmuxd (the Debian package usbmuxd)." }));
    const mux = prerequisites?.usbmuxd;
    if (mux) {
      box.push(row("usbmuxd installed", mux.installed ? "Yes" : "No", { kind: mux.installed ? "good" : "bad", testid: "companion-usbmuxd-installed" }));
      box.push(row("usbmuxd running", mux.running ? "Yes" : "No", { kind: mux.running ? "good" : "warn", testid: "companion-usbmuxd-running" }));
      box.push(row("Its socket", mux.reachable ? `${mux.socket} answers` : `${mux.socket} does not answer`,
        { kind: mux.reachable ? "good" : "bad", testid: "companion-usbmuxd-socket" }));
      if (mux.fix) box.push(element("p", { className: "state-warn", text: mux.fix, attrs: { "data-testid": "companion-usbmuxd-fix" } }));
    }
    box.push(row("iPhone over USB", device ? `${device.name || device.id} is connected` : "No iPhone connected yet",
      { kind: device ? "good" : "warn", testid: "companion-usb" }));
    return box;
  }
  const items = prerequisites?.items || {};
  box.push(element("p", {
    className: prerequisites?.all_ready ? "state-good" : "state-warn",
    text: prerequisites?.all_ready ? "Everything needed is installed." : `Missing: ${(prerequisites?.missing_items || []).join(", ") || "nothing"}.`,
  }));
  for (const warning of prerequisites?.warnings || []) box.push(element("p", { className: "state-bad", text: warning }));
  for (const [key, item] of Object.entries(items)) {
    const buttons = [[item.ready ? "Download again" : "Download", key]];
    if (key === "itunes") buttons.push(["32-bit", "itunes_32"]);
    const actions = buttons.map(([text, target]) => {
      const b = element("button", { text, attrs: { type: "button", "data-testid": `companion-download-${target}` } });
      b.addEventListener("click", async () => {
        note("prerequisites", "");
        const reply = await call("POST", "/api/system/open_download", { target }, errorsOf("prerequisites"));
        if (reply && !reply.opened) showInline(errorsOf("prerequisites"), "That download page is not known.");
        else if (reply) note("prerequisites", `Opened the download page of ${item.name} in your browser.`);
      });
      return b;
    });
    box.push(element("div", { className: "prereq" }, [
      element("div", { className: "prereq-head" }, [
        element("strong", { text: item.name }),
        element("span", { className: item.ready ? "state-good" : item.is_store ? "state-bad" : "state-warn", text: item.status_label }),
      ]),
      element("div", { className: "muted", text: item.description }),
      element("div", { className: "button-row" }, actions),
    ]));
  }
  return box;
}

function render(status) {
  device = status.active_device;
  $("device").textContent = device ? `On ${device.name || device.id}` : "No iPhone connected";
  $("expiry").replaceChildren(expiryView(status.expiry, device));
  $("refresh").disabled = !device;
  $("pairing").disabled = !device;
  // Sideloadly runs on Windows and macOS: on Linux the panel says where to install from.
  $("install-windows").hidden = onLinux();
  $("install-linux").hidden = !onLinux();
  const tools = onLinux() ? [
    row("Velorin.ipa", status.ipa_available ? `Found (${status.ipa_size_mb} MB)` : "Not found in the app folder", { kind: status.ipa_available ? "good" : "warn", testid: "companion-ipa" }),
  ] : [
    row("Sideloadly", status.sideloadly_installed ? `Found at ${status.sideloadly_path}` : "Not installed", { kind: status.sideloadly_installed ? "good" : "warn", testid: "companion-sideloadly" }),
    row("Velorin.ipa", status.ipa_available ? `Found (${status.ipa_size_mb} MB)` : "Not found in the app folder", { kind: status.ipa_available ? "good" : "warn", testid: "companion-ipa" }),
  ];
  if (Number(status.last_install_launch) > 0) tools.push(row("Last opened", dateText(Number(status.last_install_launch))));
  $("tools").replaceChildren(...tools);
  $("source").value = status.sidestore_source_url || "";
  $("prerequisites").replaceChildren(...prerequisitesView(status.prerequisites, device));
}

async function refresh() {
  const status = await call("GET", "/api/sideload/status", undefined, errorsOf("expiry"));
  if (status) render(status);
}

async function readAgain() {
  note("expiry", "");
  const button = $("refresh");
  button.disabled = true;
  try {
    const status = await call("POST", "/api/sideload/refresh_expiry", {}, errorsOf("expiry"));
    if (!status) return;
    await refresh();
    note("expiry", status.expiry?.known ? "Read from the iPhone just now." : "The iPhone did not answer; the last reading stays.");
  } finally {
    button.disabled = false;
  }
}

async function launch() {
  note("install", "");
  const reply = await call("POST", "/api/sideload/launch", {}, errorsOf("install"));
  if (reply) {
    note("install", reply.message);
    refresh();
  }
}

async function checkPrerequisites() {
  note("prerequisites", "");
  const prerequisites = await call("GET", "/api/system/prerequisites", undefined, errorsOf("prerequisites"));
  if (!prerequisites) return;
  $("prerequisites").replaceChildren(...prerequisitesView(prerequisites, device));
  note("prerequisites", "Checked just now.");
}

async function exportPairing() {
  note("pairing", "");
  const reply = await call("POST", "/api/sideload/export_pairing", {}, errorsOf("pairing"));
  if (!reply || reply.cancelled) return;
  note("pairing", `Saved to ${reply.exported_path}. ${reply.warning}`, "warn");
}

export function mount(section) {
  root = section;
  const button = (text, name, primary = false) =>
    part("button", name, { text, className: primary ? "primary" : "", attrs: { type: "button" } });
  const outcome = (name) => [
    part("p", `${name}-error`, { className: "inline-error", attrs: { role: "alert" } }),
    part("p", `${name}-note`, { className: "inline-note", attrs: { role: "status" } }),
  ];
  section.replaceChildren(
    element("h2", { text: "Companion app" }),
    part("p", "device", { className: "muted" }),
    part("div", "expiry"),
    element("div", { className: "button-row" }, [button("Read the expiry again", "refresh")]),
    ...outcome("expiry"),
    element("h2", { className: "section-gap", text: "Install or renew" }),
    part("div", "tools"),
    part("div", "install-windows", { className: "button-row" }, [button("Open Sideloadly with Velorin.ipa", "launch", true)]),
    part("p", "install-linux", { className: "hint", text:
      "Sideloadly does not run on Linux: install or renew the companion app with Sideloadly on a Windows or macOS " +
      "computer, using the Velorin.ipa found here, then use it with Velorin on this one." }),
    ...outcome("install"),
    element("label", { className: "field-label", text: "SideStore source", attrs: { for: "companion-source" } }),
    part("input", "source", { attrs: { id: "companion-source", type: "text", readonly: true, "aria-label": "SideStore source address" } }),
    element("h2", { className: "section-gap", text: "Pairing file" }),
    element("p", { className: "hint", text: "The companion app needs this iPhone's pairing file. It gives full access to the phone: keep it to yourself." }),
    element("div", { className: "button-row" }, [button("Export the pairing file…", "pairing")]),
    ...outcome("pairing"),
    element("h2", { className: "section-gap", text: "Prerequisites" }),
    part("div", "prerequisites"),
    element("div", { className: "button-row" }, [button("Check again", "check")]),
    ...outcome("prerequisites"),
  );
  for (const line of section.querySelectorAll(".inline-error, .inline-note")) line.hidden = true;
  $("refresh").addEventListener("click", readAgain);
  $("launch").addEventListener("click", launch);
  $("pairing").addEventListener("click", exportPairing);
  $("check").addEventListener("click", checkPrerequisites);
}

export function shown() {
  refresh();
}
