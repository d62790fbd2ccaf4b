// The fake web services program: routers, geocoders, IP location and weather on one
// port of 127.0.0.1. It prints Velorin's "services" configuration for itself as one
// line of JSON, and takes lines on its standard input that make services fail.

import { start, waitFor } from "./processes.mjs";

export async function startFakeWeb({ program, logFile }) {
  let services = null;
  let answers = 0;
  const child = start(program, [], {
    logFile,
    stdio: ["pipe", "pipe", "pipe"],
    onLine: (line) => {
      if (line === "ok") answers += 1;
      if (services || !line.startsWith("services ")) return;
      services = JSON.parse(line.slice("services ".length));
    },
  });
  await waitFor("the fake web services to listen", () => {
    if (child.exitCode !== null) throw new Error(`velorin-fake-web exited: ${child.output}`);
    return services;
  });
  // "fail routers status_500", "reset", ...: applied once the program says "ok".
  const control = async (line) => {
    const before = answers;
    child.stdin.write(`${line}\n`);
    await waitFor(`the fake web services to take "${line}"`, () => answers > before);
  };
  return { services, control, stop: () => child.stop(), output: () => child.output };
}
