// The real Velorin window, started and driven by WebKitWebDriver through a W3C session.

import webdriver from "selenium-webdriver";
import http from "selenium-webdriver/http/index.js";
import { freePort, start, waitFor } from "./processes.mjs";

const { Capabilities, WebDriver } = webdriver;

export async function startApp({ velorin, env, logFile, driverProgram = "WebKitWebDriver" }) {
  let driverProcess = null;
  let url = null;
  // The port is chosen free and then taken by the driver; another process may take it
  // in between, so a driver that cannot listen is started again on another port.
  for (let attempt = 0; attempt < 3 && !url; attempt += 1) {
    const port = await freePort();
    driverProcess = start(driverProgram, [`--port=${port}`], { env, logFile });
    const candidate = `http://127.0.0.1:${port}`;
    try {
      await waitFor("WebKitWebDriver to listen", async () => {
        if (driverProcess.exitCode !== null) throw new Error(`WebKitWebDriver exited: ${driverProcess.output}`);
        const reply = await fetch(`${candidate}/status`);
        return reply.ok;
      }, { timeoutMs: 10000 });
      url = candidate;
    } catch (error) {
      await driverProcess.stop();
      if (attempt === 2) throw error;
    }
  }

  const capabilities = new Capabilities({
    "webkitgtk:browserOptions": { binary: velorin, args: ["--automation"] },
  });
  const driver = await WebDriver.createSession(new http.Executor(new http.HttpClient(url)), capabilities);
  return {
    driver,
    async stop() {
      try {
        await driver.quit();
      } catch {
        // the window may already be gone
      }
      await driverProcess.stop();
    },
    driverOutput: () => driverProcess.output,
  };
}
