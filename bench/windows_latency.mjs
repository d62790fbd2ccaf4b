// Wine's cost per position: on one open `velorin call -` session, the time from writing a
// teleport line to reading its reply (which comes once the position reached the phone), for
// an iOS 16 and an iOS 17.5 phone of the fake iPhone, with velorin.exe from the Windows zip
// under Wine and with the Linux build's velorin, both on the fake's TCP usbmuxd. Prints the
// medians and 90th percentiles, the ratio Wine / Linux, and the zip's size.
//
//   node bench/windows_latency.mjs [positions]     (40 per phone by default)
//
// VELORIN_BUILD_DIR (default build) is the Linux build, VELORIN_WINDOWS_BUILD_DIR (default
// build-windows) the Windows build; the zip is made with scripts/package-windows.sh.

import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";

import { startFakeIphone } from "../tests/e2e/support/fake_iphone.mjs";
import { freePort, tempDir } from "../tests/e2e/support/processes.mjs";

const root = path.resolve(import.meta.dirname, "..");
const linuxBuild = process.env.VELORIN_BUILD_DIR || path.join(root, "build");
const windowsBuild = process.env.VELORIN_WINDOWS_BUILD_DIR || path.join(root, "build-windows");
const positions = Number(process.argv[2] || 40);

const IOS16 = { udid: "00008101-000E2D5A1C38001E", name: "Old iPhone", productType: "iPhone13,2", iosVersion: "16.7.2" };
const IOS17 = { udid: "00008120-001A2B3C4D5E6F70", name: "New iPhone", productType: "iPhone16,2", iosVersion: "17.5" };

const percentile = (samples, p) => {
  const sorted = [...samples].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
};

// One session: selects each phone in turn and teleports it `positions` times, timing each
// teleport's line to its reply. The first teleport of a phone (its session and, from iOS 17,
// its tunnel being set up) is left out of the figures and reported on its own.
async function session(label, program, args, env) {
  const child = spawn(program, [...args, "call", "-"], { env: { ...process.env, ...env }, stdio: ["pipe", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (chunk) => { stderr += chunk; });
  const replies = readline.createInterface({ input: child.stdout });
  const waiting = [];
  replies.on("line", (line) => waiting.shift()?.(line));
  const exited = new Promise((resolve) => child.on("exit", resolve));
  const ask = (command) => new Promise((resolve, reject) => {
    const started = process.hrtime.bigint();
    waiting.push((line) => {
      const reply = JSON.parse(line);
      if (reply.status !== 200) reject(new Error(`${label}: ${JSON.stringify(command)} -> ${line}\n${stderr}`));
      else resolve({ reply, ms: Number(process.hrtime.bigint() - started) / 1e6 });
    });
    child.stdin.write(JSON.stringify(command) + "\n");
  });
  const result = {};
  for (const phone of [IOS16, IOS17]) {
    await ask(["POST", "/api/devices/select", { device_id: phone.udid }]);
    const samples = [];
    let first = 0;
    for (let i = 0; i <= positions; i += 1) {
      const { reply, ms } = await ask(["POST", "/api/teleport", { lat: 48.8 + i * 1e-4, lon: 2.29 + i * 1e-4 }]);
      if (reply.data.device_delivered !== true) throw new Error(`${label}: not delivered: ${JSON.stringify(reply)}`);
      if (i === 0) first = ms;
      else samples.push(ms);
    }
    result[phone.iosVersion] = { first, median: percentile(samples, 0.5), p90: percentile(samples, 0.9) };
  }
  child.stdin.end();
  await exited;
  return result;
}

const work = tempDir("velorin-wine-bench-");
try {
  const zip = execFileSync(path.join(root, "scripts/package-windows.sh"), [work],
    { env: { ...process.env, VELORIN_WINDOWS_BUILD_DIR: windowsBuild }, encoding: "utf8" }).trim().split("\n").pop();
  execFileSync("unzip", ["-q", zip, "-d", work]);
  const exe = path.join(work, "Velorin", "velorin.exe");

  const port = await freePort();
  const iphone = await startFakeIphone({ program: path.join(linuxBuild, "velorin-fake-iphone"), dir: work,
    devices: [IOS16, IOS17], tcp: `127.0.0.1:${port}` });
  const wineEnv = { WINEPREFIX: path.join(windowsBuild, "wine-prefix"), WINEDEBUG: "-all",
    WINEDLLOVERRIDES: "mscoree,mshtml=", WINEPATH: "", USBMUXD_SOCKET_ADDRESS: `127.0.0.1:${port}` };
  try {
    const linux = await session("linux", path.join(linuxBuild, "velorin"), [],
      { USBMUXD_SOCKET_ADDRESS: `127.0.0.1:${port}`, LOCALAPPDATA: path.join(work, "linux-data") });
    const wine = await session("wine", "wine", [exe], wineEnv);
    console.log(`Per position on an open \`velorin call -\` session, ${positions} teleports per phone (ms):`);
    for (const version of ["16.7.2", "17.5"]) {
      const l = linux[version];
      const w = wine[version];
      console.log(`  iOS ${version.padEnd(6)} Linux median ${l.median.toFixed(2)} p90 ${l.p90.toFixed(2)} (first ${l.first.toFixed(0)})` +
        ` | Wine median ${w.median.toFixed(2)} p90 ${w.p90.toFixed(2)} (first ${w.first.toFixed(0)})` +
        ` | ratio Wine/Linux ${(w.median / l.median).toFixed(2)}`);
    }
    console.log(`${path.basename(zip)}: ${fs.statSync(zip).size} bytes`);
  } finally {
    await iphone.stop();
  }
} finally {
  fs.rmSync(work, { recursive: true, force: true });
}
