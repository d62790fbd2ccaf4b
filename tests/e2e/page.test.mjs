// Page tests: the real Velorin window under Xvfb, driven by WebKitWebDriver, with a
// fake iPhone behind a fake usbmuxd and the fake web services, in a data folder of
// its own. The page is used as a user would: clicks on the map and on the controls;
// what it shows is read back and compared with what the fake iPhone received.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import webdriver from "selenium-webdriver";

import { startApp } from "./support/app.mjs";
import { startFakeIphone } from "./support/fake_iphone.mjs";
import { startFakeWeb } from "./support/fake_web.mjs";
import { freePort, startXvfb, tempDir, waitFor } from "./support/processes.mjs";

const { By } = webdriver;

const buildDir = process.env.VELORIN_BUILD_DIR || path.resolve(import.meta.dirname, "../../build");
const artifacts = path.join(buildDir, "test-artifacts", "page");
const DEVICE = { udid: "00008101-000E2D5A1C38001E", name: "Test iPhone", productType: "iPhone15,2", iosVersion: "16.7.2" };
const near = (a, b, tolerance = 1e-6) => Math.abs(a - b) <= tolerance;

describe("the page in the Velorin window", () => {
  let dir;
  let xvfb;
  let web;
  let iphone;
  let app;
  let driver;

  const byId = (id) => driver.findElement(By.id(id));
  const text = async (id) => (await byId(id)).getText();
  const position = async () => {
    const element = await byId("status-position");
    return { lat: Number(await element.getAttribute("data-lat")), lon: Number(await element.getAttribute("data-lon")) };
  };
  // Clicks the map at an offset in pixels from its centre (where the position marker
  // usually is).
  const clickMap = async (x, y) => {
    await driver.actions().move({ origin: await byId("map"), x, y }).click().perform();
  };
  const markerTransform = () => driver.executeScript(
    "const m = document.querySelector('.pos-marker-icon'); return m ? m.style.transform : null;");

  before(async () => {
    fs.mkdirSync(artifacts, { recursive: true });
    for (const name of fs.readdirSync(artifacts)) fs.rmSync(path.join(artifacts, name), { force: true });
    const log = (name) => path.join(artifacts, `${name}.log`);
    dir = tempDir("velorin-page-");

    xvfb = await startXvfb(log("xvfb"));
    web = await startFakeWeb({ program: path.join(buildDir, "velorin-fake-web"), logFile: log("fake-web") });
    iphone = await startFakeIphone({
      program: path.join(buildDir, "velorin-fake-iphone"), dir, devices: [DEVICE], logFile: log("fake-iphone"),
    });

    // Every outside address points at the fakes. Address search points at a closed
    // port, so that a search fails and the page has a failure to show. The map tiles
    // cannot load in a test: the map has to work without them.
    const closed = `http://127.0.0.1:${await freePort()}`;
    const dataDir = path.join(dir, "Velorin");
    fs.mkdirSync(dataDir, { recursive: true });
    fs.writeFileSync(path.join(dataDir, "config.json"), JSON.stringify({
      services: {
        ...web.services,
        nominatim: closed,
        update_record: `${closed}/latest.json`,
        sidestore_source: `${closed}/source.json`,
        map_tiles: `${closed}/{z}/{x}/{y}.png`,
      },
    }, null, 2));

    app = await startApp({
      velorin: path.join(buildDir, "velorin"),
      logFile: log("webdriver"),
      env: {
        ...process.env,
        DISPLAY: xvfb.display,
        LOCALAPPDATA: dir,
        USBMUXD_SOCKET_ADDRESS: iphone.usbmuxdAddress,
        GDK_BACKEND: "x11",
      },
    });
    driver = app.driver;
    await waitFor("the page to start", async () =>
      (await driver.executeScript("return document.body.dataset.ready")) === "true", { timeoutMs: 20000 });
  });

  after(async () => {
    if (driver) {
      try {
        fs.writeFileSync(path.join(artifacts, "window-at-end.png"), Buffer.from(await driver.takeScreenshot(), "base64"));
      } catch {
        // no window left to photograph
      }
    }
    await app?.stop();
    await iphone?.stop();
    await web?.stop();
    await xvfb?.stop();
    if (dir) {
      const logFile = path.join(dir, "Velorin", "logs", "velorin.log");
      if (fs.existsSync(logFile)) fs.copyFileSync(logFile, path.join(artifacts, "velorin.log"));
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  it("shows the connected fake iPhone as the active, trusted device", async () => {
    const device = await waitFor("the device in the list", async () => {
      const found = await driver.findElements(By.css(`[data-testid="device"][data-device-id="${DEVICE.udid}"]`));
      return found[0] ?? null;
    });
    assert.match(await device.getText(), /Test iPhone/);
    assert.match(await device.getText(), /iOS 16\.7\.2/);
    assert.equal(await device.getAttribute("data-trusted"), "true");
    await waitFor("the device to be active", async () => (await device.getAttribute("data-active")) === "true");
    assert.equal(await byId("device-empty").isDisplayed(), false);
  });

  it("teleports where the map is clicked, and the iPhone receives that place", async () => {
    await byId("tab-teleport").click();
    const before = await position();
    await clickMap(140, -90);
    await waitFor("the page to show the new position", async () => (await text("status-mode")) === "Teleported");
    const now = await position();
    assert.ok(!near(now.lat, before.lat) || !near(now.lon, before.lon), "the position changed");
    assert.match(await text("status-position"), new RegExp(`^${now.lat.toFixed(6)}, ${now.lon.toFixed(6)}$`));
    await waitFor("the iPhone to receive the teleport", () =>
      iphone.sets(DEVICE.udid).some((e) => near(e.lat, now.lat) && near(e.lon, now.lon)));
  });

  it("runs a two-stop route: the marker moves and the iPhone follows", async () => {
    const speed = await byId("speed-input");
    await speed.clear();
    await speed.sendKeys("120", webdriver.Key.TAB);

    await byId("tab-route").click();
    await clickMap(-160, 110);
    await clickMap(160, 110);
    assert.equal((await driver.findElements(By.css('[data-testid="route-stop"]'))).length, 2);

    const sentBefore = iphone.sets(DEVICE.udid).length;
    await byId("route-start").click();
    await waitFor("the route to start", async () => (await text("status-mode")) === "Following a route");
    assert.match(await text("route-summary"), /in 1 leg/);
    // The first leg is taken on the engine's next pass; until then the page says it is starting.
    await waitFor("the first leg to be under way", async () => /^Stop 2 of 2$/.test(await text("progress-stop")));
    fs.writeFileSync(path.join(artifacts, "window-route.png"), Buffer.from(await driver.takeScreenshot(), "base64"));

    const startMarker = await markerTransform();
    const startPosition = await position();
    await waitFor("the marker to move", async () => (await markerTransform()) !== startMarker);
    const moved = await waitFor("the shown position to move on", async () => {
      const p = await position();
      return !near(p.lat, startPosition.lat) || !near(p.lon, startPosition.lon) ? p : null;
    });
    assert.ok(moved);

    // The iPhone gets the walk as a series of distinct places between the two stops.
    const stops = await driver.executeScript(
      "return [...document.querySelectorAll('[data-testid=\"route-stop\"] span')].map((s) => s.textContent)");
    const [a, b] = stops.map((s) => s.split(",").map(Number));
    const margin = 0.0005;
    const between = (e) =>
      e.lat >= Math.min(a[0], b[0]) - margin && e.lat <= Math.max(a[0], b[0]) + margin &&
      e.lon >= Math.min(a[1], b[1]) - margin && e.lon <= Math.max(a[1], b[1]) + margin;
    await waitFor("the iPhone to follow the route", () => {
      const walked = iphone.sets(DEVICE.udid).slice(sentBefore);
      const places = new Set(walked.map((e) => `${e.lat},${e.lon}`));
      return places.size >= 3 && walked.every(between);
    }, { timeoutMs: 20000 });
  });

  it("stops the route, then gives the iPhone its real location back", async () => {
    await byId("run-stop").click();
    await waitFor("the route to stop", async () => (await text("status-mode")).startsWith("Idle"));
    assert.equal(await byId("route-progress").isDisplayed(), false);

    const clearsBefore = iphone.journal.filter((e) => e.kind === "clear").length;
    await byId("restore-button").click();
    await waitFor("the page to confirm", async () => (await text("message-text")) === "Real location restored");
    await waitFor("the iPhone to clear the simulated location", () =>
      iphone.journal.filter((e) => e.kind === "clear" && e.udid === DEVICE.udid).length > clearsBefore);
  });

  it("shows the reason when a command fails", async () => {
    await byId("search-input").sendKeys("Cairo Tower");
    await byId("search-button").click();
    await waitFor("the failure to show", async () =>
      (await byId("message")).isDisplayed() && /^Search is unavailable right now \(/.test(await text("message-text")));
    assert.equal(await (await byId("message")).getAttribute("data-kind"), "error");
  });

  it("names the error in a broken config.json at start, and clears the notice once the file is fixed", async () => {
    const configFile = path.join(dir, "Velorin", "config.json");
    const good = fs.readFileSync(configFile, "utf8");
    assert.equal(await byId("config-notice").isDisplayed(), false);
    // The user breaks the file (a comma too many) and the program starts again: the
    // page shows where the error is.
    fs.writeFileSync(configFile, good.replace(/"\n  }/, '",\n  }'));
    await driver.executeScript("return window.velorin.call('POST', '/api/config/reload', null)");
    await driver.navigate().refresh();
    await waitFor("the page to start again", async () =>
      (await driver.executeScript("return document.body.dataset.ready")) === "true", { timeoutMs: 20000 });
    await waitFor("the notice", async () => byId("config-notice").isDisplayed());
    assert.match(await text("config-notice-text"), /config\.json line \d+, column \d+: syntax error/);

    fs.writeFileSync(configFile, good);
    await byId("config-reload").click();
    await waitFor("the notice to go", async () => !(await byId("config-notice").isDisplayed()));
  });
});
