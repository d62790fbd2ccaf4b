// The fake iPhone program: a fake usbmuxd on a UNIX socket with fake devices behind
// it. Every location set and clear a device receives is printed as one line; those
// lines are the journal the tests read.

import { execFileSync } from "node:child_process";
import path from "node:path";
import { start, waitFor } from "./processes.mjs";

const JOURNAL_LINE = /^(\S+Z) (\S+) (set (\S+) (\S+)|clear) via (\S+)/;

// `tcp` ("127.0.0.1:PORT") makes usbmuxd listen there as well, as Apple's does on Windows.
export async function startFakeIphone({ program, dir, devices, logFile, developerImage = "mounted", tcp }) {
  const socket = path.join(dir, "usbmuxd.sock");
  const journal = [];
  const args = ["--socket", socket, "--developer-image", developerImage];
  if (tcp) args.push("--tcp", tcp);
  for (const device of devices) {
    args.push("--device", device.udid, "--name", device.name, "--type", device.productType, "--version", device.iosVersion);
    if (device.trust) args.push("--trust", device.trust);
    for (const profile of device.profiles || []) args.push("--profile", profile);
    for (const extra of device.args || []) args.push(extra);
  }
  const child = start(program, args, {
    logFile,
    onLine: (line) => {
      const match = JOURNAL_LINE.exec(line);
      if (!match) return;
      journal.push(match[4] === undefined
        ? { udid: match[2], kind: "clear", service: match[6] }
        : { udid: match[2], kind: "set", lat: Number(match[4]), lon: Number(match[5]), service: match[6] });
    },
  });
  await waitFor("the fake iPhone to listen", () => {
    if (child.exitCode !== null) throw new Error(`velorin-fake-iphone exited: ${child.output}`);
    return child.output.includes("usbmuxd listening on");
  });
  return {
    journal,
    usbmuxdAddress: `UNIX:${socket}`,
    sets: (udid) => journal.filter((e) => e.kind === "set" && e.udid === udid),
    stop: () => child.stop(),
    // One run-time command on the control socket ("lock UDID", ...).
    control: (...command) => execFileSync(program, ["control", socket, ...command], { encoding: "utf8" }),
    output: () => child.output,
  };
}
