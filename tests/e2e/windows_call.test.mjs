// velorin.exe under Wine against the fake iPhone, as a Windows user's script runs it:
// `velorin call -` reaches usbmuxd over TCP (where Apple's listens on Windows), lists an
// iOS 16 and an iOS 17.5 phone, teleports both, keeps its data in the Wine prefix's
// %LOCALAPPDATA%\Velorin and reads the prerequisites from the registry the test writes.
//
// VELORIN_WINDOWS_EXE is the program, VELORIN_WINE_RUN the command that runs it under Wine
// (scripts/windows/wine-run with its prefix and DLL folders, items separated by "|"), and
// VELORIN_FAKE_IPHONE the Linux build's fake iPhone program.

import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";

import { startFakeIphone } from "./support/fake_iphone.mjs";
import { freePort, tempDir, waitFor } from "./support/processes.mjs";

const exe = process.env.VELORIN_WINDOWS_EXE;
const wineRun = (process.env.VELORIN_WINE_RUN || "").split("|").filter(Boolean);
const fakeProgram = process.env.VELORIN_FAKE_IPHONE;
const prefix = wineRun[wineRun.indexOf("--prefix") + 1];

const IOS16 = { udid: "00008101-000E2D5A1C38001E", name: "Old iPhone", productType: "iPhone13,2", iosVersion: "16.7.2" };
const IOS17 = { udid: "00008120-001A2B3C4D5E6F70", name: "New iPhone", productType: "iPhone16,2", iosVersion: "17.5" };

const PACKAGES = "HKCU\\Software\\Classes\\Local Settings\\Software\\Microsoft\\Windows\\CurrentVersion\\AppModel" +
  "\\Repository\\Packages";
const ICLOUD_KEY = "HKLM\\SOFTWARE\\Apple Inc.\\Internet Services";
const STORE_ITUNES_KEY = `${PACKAGES}\\AppleInc.iTunes_12.13.2.3_x64__nzyj5cx40ttqa`;

// Wine's own command (reg, cmd) in the test's prefix; its output as text.
function wine(...args) {
  const r = spawnSync("wine", args, {
    env: { ...process.env, WINEPREFIX: prefix, WINEDEBUG: "-all", WINEDLLOVERRIDES: "mscoree,mshtml=" },
    encoding: "utf8",
  });
  if (r.status !== 0) throw new Error(`wine ${args.join(" ")} failed (${r.status}): ${r.stderr}`);
  return r.stdout.replace(/\r/g, "").trim();
}

// A Windows folder of the prefix as a Linux path ("C:\\users\\x" -> PREFIX/drive_c/users/x).
function linuxPath(windowsPath) {
  const match = /^([A-Za-z]):\\(.*)$/.exec(windowsPath);
  assert.ok(match, `not a drive path: ${windowsPath}`);
  return path.join(prefix, `drive_${match[1].toLowerCase()}`, ...match[2].split("\\"));
}

// Runs `velorin.exe call -` with the lines on standard input; its replies, one per line.
function callScript(lines, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(wineRun[0], [...wineRun.slice(1), exe, "call", "-"], {
      env: { ...process.env, ...env },
      stdio: ["pipe", "pipe", "pipe"],
    });
    let out = "";
    let err = "";
    child.stdout.on("data", (chunk) => { out += chunk; });
    child.stderr.on("data", (chunk) => { err += chunk; });
    const timer = setTimeout(() => child.kill("SIGKILL"), 180000);
    child.on("error", reject);
    child.on("exit", (code) => {
      clearTimeout(timer);
      resolve({ code, err, replies: out.split(/\r?\n/).filter((l) => l.trim()).map((l) => JSON.parse(l)) });
    });
    child.stdin.end(lines.map((line) => JSON.stringify(line)).join("\r\n") + "\r\n");
  });
}

describe("velorin.exe call under Wine", { skip: !exe || !fakeProgram || !fs.existsSync(fakeProgram) ?
  "needs VELORIN_WINDOWS_EXE, VELORIN_WINE_RUN and the Linux build's fake iPhone (VELORIN_FAKE_IPHONE)" : false }, () => {
  let dir;
  let iphone;
  let dataDir;
  let sideloadly;

  before(async () => {
    dir = tempDir("velorin-wine-call-");
    const port = await freePort();
    iphone = await startFakeIphone({ program: fakeProgram, dir, devices: [IOS16, IOS17],
      logFile: path.join(dir, "fake-iphone.log"), tcp: `127.0.0.1:${port}` });
    iphone.tcp = `127.0.0.1:${port}`;

    // The prefix's own %LOCALAPPDATA%, read the way the program reads it.
    const localAppData = linuxPath(wine("cmd", "/c", "echo %LOCALAPPDATA%"));
    dataDir = path.join(localAppData, "Velorin");
    fs.rmSync(dataDir, { recursive: true, force: true });
    // iCloud installed from Apple's site (its key), iTunes from the Store (its package),
    // Sideloadly in the user's folder.
    wine("reg", "add", ICLOUD_KEY, "/v", "InstallDir", "/d", "C:\\Program Files\\Common Files\\Apple", "/f");
    wine("reg", "add", STORE_ITUNES_KEY, "/f");
    sideloadly = path.join(localAppData, "Sideloadly");
    fs.mkdirSync(sideloadly, { recursive: true });
    fs.writeFileSync(path.join(sideloadly, "sideloadly.exe"), "");
  });

  after(async () => {
    await iphone?.stop();
    if (prefix) {
      for (const key of [ICLOUD_KEY, STORE_ITUNES_KEY]) {
        try { wine("reg", "delete", key, "/f"); } catch { /* never written */ }
      }
    }
    if (sideloadly) fs.rmSync(sideloadly, { recursive: true, force: true });
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  it("lists both phones, teleports each, keeps its data in %LOCALAPPDATA% and reads the registry", async () => {
    const r = await callScript([
      ["GET", "/api/devices"],
      ["POST", "/api/devices/select", { device_id: IOS16.udid }],
      ["POST", "/api/teleport", { lat: 48.8583701, lon: 2.2944813 }],
      ["POST", "/api/devices/select", { device_id: IOS17.udid }],
      ["POST", "/api/teleport", { lat: 35.6585805, lon: 139.7454329 }],
      ["GET", "/api/system/prerequisites"],
    ], { USBMUXD_SOCKET_ADDRESS: iphone.tcp });
    const why = `exit ${r.code}\n${r.err}\n${JSON.stringify(r.replies, null, 1)}`;
    assert.equal(r.code, 0, why);
    assert.equal(r.replies.length, 6, why);
    for (const reply of r.replies) assert.equal(reply.status, 200, why);

    const devices = r.replies[0].data.devices;
    const listed = Object.fromEntries(devices.map((d) => [d.id, d]));
    assert.deepEqual(Object.keys(listed).sort(), [IOS16.udid, IOS17.udid].sort(), why);
    assert.equal(listed[IOS16.udid].ios_version, "16.7.2");
    assert.equal(listed[IOS17.udid].ios_version, "17.5");
    assert.equal(r.replies[2].data.device_delivered, true, why);
    assert.equal(r.replies[4].data.device_delivered, true, why);

    // The phones saw the positions: the old one on its own service, the new one through
    // the tunnel's developer tools channel.
    const paris = [48.8583701, 2.2944813];
    const tokyo = [35.6585805, 139.7454329];
    const at = (udid) => iphone.sets(udid).map((e) => [e.lat, e.lon]);
    await waitFor("both phones' positions", () => at(IOS16.udid).length >= 1 &&
      JSON.stringify(at(IOS17.udid).at(-1)) === JSON.stringify(tokyo));
    assert.deepEqual(at(IOS16.udid), [paris]);
    // A phone chosen takes the current position at once, unless a newer one overtakes it.
    assert.ok([JSON.stringify([tokyo]), JSON.stringify([paris, tokyo])].includes(JSON.stringify(at(IOS17.udid))),
      JSON.stringify(at(IOS17.udid)));
    assert.equal(iphone.sets(IOS16.udid)[0].service, "com.apple.dt.simulatelocation");
    assert.equal(iphone.sets(IOS17.udid)[0].service, "com.apple.instruments.dtservicehub");

    // %LOCALAPPDATA%\Velorin holds the log and the kept position.
    assert.ok(fs.readdirSync(path.join(dataDir, "logs")).length > 0, `no log in ${dataDir}`);
    const state = JSON.parse(fs.readFileSync(path.join(dataDir, "state.json"), "utf8"));
    assert.ok(JSON.stringify(state).includes("35.6585805"), JSON.stringify(state));

    const prerequisites = r.replies[5].data;
    assert.equal(prerequisites.items.icloud.is_web, true, JSON.stringify(prerequisites));
    assert.equal(prerequisites.items.itunes.is_store, true, JSON.stringify(prerequisites));
    assert.equal(prerequisites.has_store_warning, true);
    assert.equal(prerequisites.items.sideloadly.installed, true);
    assert.match(prerequisites.items.sideloadly.path, /\\Sideloadly\\sideloadly\.exe$/);
    assert.deepEqual(prerequisites.missing_items, ["iTunes (Web 64-bit)"]);
  });
});
