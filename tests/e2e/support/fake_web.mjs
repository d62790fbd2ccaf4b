// The fake web services program: routers, geocoders, IP location and weather on one
// port of 127.0.0.1. It prints Velorin's "services" configuration for itself as one
// line of JSON.

import { start, waitFor } from "./processes.mjs";

export async function startFakeWeb({ program, logFile }) {
  let services = null;
  const child = start(program, [], {
    logFile,
    onLine: (line) => {
      if (services || !line.startsWith("services ")) return;
      services = JSON.parse(line.slice("services ".length));
    },
  });
  await waitFor("the fake web services to listen", () => {
    if (child.exitCode !== null) throw new Error(`velorin-fake-web exited: ${child.output}`);
    return services;
  });
  return { services, stop: () => child.stop(), output: () => child.output };
}
