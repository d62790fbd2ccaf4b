// Page tests of what happens between the panels, as a careful user meets it: a route
// started far away (no jump without the question), Space with a button focused, the map
// taking the focus from the keyboard, a paste of many coordinates, and the layout at the
// smallest, a middle and a large window size. The real Velorin window under Xvfb, driven
// by WebKitWebDriver, with the fake iPhone and the fake web services; every check waits
// for what it looks for. Screenshots land in build/test-artifacts/between-panels/.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import webdriver from "selenium-webdriver";

import { startApp } from "./support/app.mjs";
import { startFakeIphone } from "./support/fake_iphone.mjs";
import { startFakeWeb } from "./support/fake_web.mjs";
import { find, screenshot as takeScreenshot, waitForCard, waitForPage } from "./support/page.mjs";
import { startXvfb, tempDir, waitFor } from "./support/processes.mjs";

const { By, Key } = webdriver;

const buildDir = process.env.VELORIN_BUILD_DIR || path.resolve(import.meta.dirname, "../../build");
const artifacts = path.join(buildDir, "test-artifacts", "between-panels");
const DEVICE = { udid: "00008101-000E2D5A1C38001F", name: "Test iPhone", productType: "iPhone15,2", iosVersion: "16.7.2" };
const CAIRO = { lat: 30.0444, lon: 31.2357 };  // where the fake IP services place this computer
const PARIS = [{ lat: 48.8584, lon: 2.2945 }, { lat: 48.8606, lon: 2.3376 }];
const metres = (a, b) => {
  const rad = Math.PI / 180;
  const x = (b.lon - a.lon) * rad * Math.cos(((a.lat + b.lat) / 2) * rad);
  const y = (b.lat - a.lat) * rad;
  return Math.hypot(x, y) * 6371008.8;
};

describe("between the panels", () => {
  let dir;
  let xvfb;
  let web;
  let iphone;
  let app;
  let driver;

  const byId = (id) => find(driver, By.id(id));
  const byTest = (testid) => find(driver, By.css(`[data-testid="${testid}"]`));
  // Read in the page in one go, so no lookup races a redraw.
  const textOf = (id) => driver.executeScript(`return document.getElementById(arguments[0])?.textContent ?? ""`, id);
  const mode = () => textOf("status-mode");
  const shownNow = (selector) => driver.executeScript(
    `const e = document.querySelector(arguments[0]); return Boolean(e && e.getClientRects().length && !e.closest("[hidden]"));`, selector);
  const sets = () => iphone.sets(DEVICE.udid);
  const screenshot = (name) => takeScreenshot(driver, path.join(artifacts, `${name}.png`));
  const test = (title, body) => it(title, async () => {
    try {
      await body();
    } catch (error) {
      await screenshot(`failed-${title.split(":")[0].replace(/\W+/g, "-")}`).catch(() => {});
      throw error;
    }
  });
  // Stops typed into the route's box, replacing any there.
  const setRoute = async (points) => {
    await byId("rail-move").click();
    await byId("tab-route").click();
    await byId("route-clear").click();
    await waitFor("no stops", async () => (await driver.findElements(By.css('[data-testid="route-stop"]'))).length === 0);
    const input = await byTest("route-add-input");
    await input.clear();
    await input.sendKeys(points.map((p) => `${p.lat}, ${p.lon}`).join("; "), Key.ENTER);
    await waitFor(`${points.length} stops`, async () =>
      (await driver.findElements(By.css('[data-testid="route-stop"]'))).length === points.length);
  };
  const stopPlan = async () => {
    await driver.executeScript(`document.activeElement?.blur()`);
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await waitFor("the plan to stop", async () => /^(Idle|Route finished)/.test(await mode()));
  };
  const startFromHere = (on) => driver.executeScript(`
    const box = document.getElementById("start-from-here");
    if (box.checked !== arguments[0]) box.click();
    return box.checked;`, on);

  before(async () => {
    fs.mkdirSync(artifacts, { recursive: true });
    for (const name of fs.readdirSync(artifacts)) fs.rmSync(path.join(artifacts, name), { force: true });
    const log = (name) => path.join(artifacts, `${name}.log`);
    dir = tempDir("velorin-between-");
    const dataDir = path.join(dir, "Velorin");
    // Room for the largest window checked.
    xvfb = await startXvfb(log("xvfb"), { screen: "1940x1100" });
    web = await startFakeWeb({ program: path.join(buildDir, "velorin-fake-web"), logFile: log("fake-web") });
    iphone = await startFakeIphone({
      program: path.join(buildDir, "velorin-fake-iphone"), dir, devices: [DEVICE], logFile: log("fake-iphone"),
    });
    fs.mkdirSync(dataDir, { recursive: true });
    fs.writeFileSync(path.join(dataDir, "config.json"), JSON.stringify({ services: web.services }, null, 2));
    app = await startApp({
      velorin: path.join(buildDir, "velorin"),
      logFile: log("webdriver"),
      env: { ...process.env, DISPLAY: xvfb.display, LOCALAPPDATA: dir, USBMUXD_SOCKET_ADDRESS: iphone.usbmuxdAddress, GDK_BACKEND: "x11" },
    });
    driver = app.driver;
    await driver.manage().window().setRect({ width: 1400, height: 860 });
    await waitForPage(driver);
    await waitForCard(driver, DEVICE.udid, "be chosen and ready", (c) => c.chosen && c.state === "ready");
    await byId("speed-input").clear();
    await byId("speed-input").sendKeys("120", Key.TAB);
  });

  after(async () => {
    await app?.stop();
    await iphone?.stop();
    await web?.stop();
    await xvfb?.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  test("a route started far away travels from the position; with that off, it asks before the jump", async () => {
    await waitFor("the start at Cairo", async () => metres(CAIRO, {
      lat: Number(await driver.executeScript(`return document.getElementById("status-position").dataset.lat`)),
      lon: Number(await driver.executeScript(`return document.getElementById("status-position").dataset.lon`)),
    }) < 100);
    await setRoute(PARIS);
    assert.equal(await startFromHere(true), true);
    const before = sets().length;
    await byId("route-start").click();
    await waitFor("the route to start", async () => (await mode()) === "Following a route");
    assert.equal(await shownNow('[data-testid="cooldown-confirm"]'), false);
    assert.match(await textOf("route-summary"), /From the current position: [\d,.]+ km to stop 1 first\.$/);
    await waitFor("stop 1 of 2", async () => (await textOf("progress-stop")) === "Stop 1 of 2");
    // The phone travels from Cairo: never at Paris, no cooldown started.
    await waitFor("the phone to move from Cairo", () => sets().length >= before + 2, { timeoutMs: 15000 });
    assert.ok(sets().slice(before).every((e) => metres(CAIRO, e) < 20000), JSON.stringify(sets().slice(before)));
    assert.match(await textOf("status-cooldown"), /^(None|Ready)$/);
    await screenshot("route-from-here");
    await stopPlan();

    // Without it, the jump to the first stop is asked about first; cancelled, nothing moves.
    // The cooldown counts from the last jump: one here, at Cairo, first.
    await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
      import("./js/api.js").then((api) => api.request("POST", "/api/teleport", arguments[0])).then(done, done);`, CAIRO);
    await waitFor("the jump to Cairo", () => sets().some((e) => metres(CAIRO, e) < 1));
    assert.equal(await startFromHere(false), false);
    const asked = sets().length;
    await byId("route-start").click();
    await waitFor("the question", () => shownNow('[data-testid="cooldown-confirm"]'));
    assert.equal(await driver.executeScript(`return document.querySelector('[data-testid="cooldown-confirm-text"]').textContent`),
      "This jump needs 2 h of cooldown. Start anyway?");
    assert.equal(await byTest("cooldown-go").getText(), "Start");
    await screenshot("route-jump-question");
    await byTest("cooldown-cancel").click();
    await waitFor("the question to close", async () => !(await shownNow('[data-testid="cooldown-confirm"]')));
    assert.doesNotMatch(await mode(), /^Following a route/);
    assert.ok(sets().slice(asked).every((e) => metres(PARIS[0], e) > 1000));
    assert.equal(await startFromHere(true), true);
  });

  test("Space pauses with the Start button focused, never presses it; M gives the map the focus", async () => {
    await setRoute([CAIRO, { lat: CAIRO.lat + 0.01, lon: CAIRO.lon + 0.03 }]);
    await driver.executeScript(`
      window.startClicks = 0;
      document.getElementById("route-start").addEventListener("click", () => { window.startClicks += 1; }, true);`);
    await byId("route-start").click();
    await waitFor("the route to start", async () => (await mode()) === "Following a route");
    await waitFor("the phone to follow", () => sets().length > 2);
    await driver.executeScript(`document.getElementById("route-start").focus()`);
    assert.equal(await driver.executeScript(`return document.activeElement.id`), "route-start");

    await driver.actions().sendKeys(" ").perform();
    await waitFor("the pause", async () => /\(paused\)$/.test(await mode()));
    // Paused: the phone holds its place, and the button was not pressed again.
    const held = sets().length;
    await new Promise((resolve) => setTimeout(resolve, 1500));
    assert.ok(new Set(sets().slice(held).map((e) => `${e.lat},${e.lon}`)).size <= 1, `the phone kept moving: ${JSON.stringify(sets().slice(held - 2))}`);
    assert.equal(await driver.executeScript("return window.startClicks"), 1);
    assert.equal(await mode(), "Following a route (paused)");

    await driver.actions().sendKeys(" ").perform();
    await waitFor("the route to go on", async () => (await mode()) === "Following a route");
    assert.equal(await driver.executeScript("return window.startClicks"), 1);

    await driver.actions().sendKeys("m").perform();
    await waitFor("the map to have the focus", async () => (await driver.executeScript(`return document.activeElement.id`)) === "map");
    const frame = await driver.executeScript(`return getComputedStyle(document.getElementById("map"), "::after").boxShadow`);
    assert.notEqual(frame, "none");
    await screenshot("map-focus");
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await waitFor("Esc to stop", async () => /^(Idle|Route finished)/.test(await mode()));
  });

  test("a paste of many coordinates says what it kept, and a link with coordinates offers both", async () => {
    await byId("rail-find").click();
    const paste = async (text) => {
      await driver.executeScript(`document.getElementById("coords-input").value = arguments[0]`, text);
      await byTest("coords-button").click();
    };
    const lines = (n) => Array.from({ length: n }, (_, i) => `30.${1000 + i}, 31.5`).join("\n");
    await paste(lines(120));
    await waitFor("120 points and the count", async () => (await textOf("coords-note")) === "Found 120 coordinates." &&
      (await driver.findElements(By.css('[data-testid="coords-result"]'))).length === 120);
    await paste(lines(250));
    await waitFor("the limit said", async () =>
      (await textOf("coords-note")) === "Kept the first 200 of 250 coordinates: a route takes up to 200 stops.");
    assert.equal((await driver.findElements(By.css('[data-testid="coords-result"]'))).length, 200);
    await paste("https://www.openstreetmap.org/?mlat=48.8584&mlon=2.2945 and 30.0444, 31.2357");
    await waitFor("both places", async () => (await textOf("coords-note")) === "Found 2 coordinates." &&
      (await driver.findElements(By.css('[data-testid="coords-result"]'))).length === 2);
    await screenshot("find-paste");
  });

  test("the layout: what controls a running plan stays in view, nothing covers the map at the smallest size", async () => {
    await setRoute([CAIRO, { lat: CAIRO.lat + 0.01, lon: CAIRO.lon + 0.03 }]);
    await byId("route-start").click();
    await waitFor("the route to start", async () => (await mode()) === "Following a route");
    // The place card open, as after a teleport.
    await byId("about-place").click();
    await waitFor("the place card", () => shownNow('[data-testid="place-card"]'));
    for (const [width, height] of [[1100, 680], [1400, 860], [1920, 1080]]) {
      await driver.manage().window().setRect({ width, height });
      await waitFor(`the window at ${width}×${height}`, async () =>
        (await driver.executeScript("return [innerWidth, innerHeight]")).every((v, i) => v <= [width, height][i] && v > [width, height][i] - 80));
      // Another panel open and the sidebar scrolled to its end: the controls stay in view.
      for (const panel of ["move", "find"]) {
        await byId(`rail-${panel}`).click();
        const seen = await driver.executeScript(`
          document.getElementById("sidebar").scrollTop = 1e6;
          const inView = (id) => {
            const r = document.getElementById(id).getBoundingClientRect();
            return r.height > 0 && r.top >= 0 && r.bottom <= innerHeight;
          };
          return { progress: inView("route-progress"), pause: inView("run-pause"), stop: inView("run-stop"), skip: inView("run-skip") };`);
        assert.deepEqual(seen, { progress: true, pause: true, skip: true, stop: true }, `${width}×${height}, ${panel}`);
      }
      // Over the map: the place card and the joystick leave most of it free, and cover
      // no control.
      const cover = await driver.executeScript(`
        const map = document.getElementById("map-area").getBoundingClientRect();
        const area = (r) => Math.max(0, r.width) * Math.max(0, r.height);
        const over = ["place-card", "joystick"].map((id) => document.getElementById(id))
          .filter((e) => e && !e.hidden).map((e) => e.getBoundingClientRect());
        const [a, b] = over;
        const overlap = a && b ? Math.max(0, Math.min(a.right, b.right) - Math.max(a.left, b.left)) *
          Math.max(0, Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top)) : 0;
        const zoom = document.querySelector(".leaflet-control-zoom")?.getBoundingClientRect();
        const hitsZoom = zoom ? over.some((r) => r.left < zoom.right && r.right > zoom.left && r.top < zoom.bottom && r.bottom > zoom.top) : false;
        return { share: over.reduce((sum, r) => sum + area(r), 0) / area(map), overlap, hitsZoom };`);
      assert.ok(cover.share < 0.25, `${width}×${height}: ${JSON.stringify(cover)}`);
      assert.equal(cover.overlap, 0, `${width}×${height}`);
      assert.equal(cover.hitsZoom, false, `${width}×${height}`);
      await byId("rail-move").click();
      await screenshot(`layout-${width}x${height}`);
    }
    await driver.manage().window().setRect({ width: 1400, height: 860 });
    await stopPlan();
  });
});
