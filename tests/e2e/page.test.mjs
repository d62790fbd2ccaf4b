// Page tests: the real Velorin window under Xvfb, driven by WebKitWebDriver, with a
// fake iPhone behind a fake usbmuxd, the fake web services (map tiles included) and a
// small update service, in a data folder of its own. One test per panel, used as a user
// would: clicks and keys on the page; what it shows is read back and compared with what
// reached the fake iPhone or the data folder. Each test leaves a screenshot of its panel
// in build/test-artifacts/page/.

import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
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
const artifacts = path.join(buildDir, "test-artifacts", "page");
const DEVICE = { udid: "00008101-000E2D5A1C38001E", name: "Test iPhone", productType: "iPhone15,2", iosVersion: "16.7.2" };
const CAIRO = { lat: 30.0444, lon: 31.2357 };  // where the fake IP services place this computer
const near = (a, b, tolerance = 1e-6) => Math.abs(a - b) <= tolerance;
const metres = (a, b) => {
  const rad = Math.PI / 180;
  const x = (b.lon - a.lon) * rad * Math.cos(((a.lat + b.lat) / 2) * rad);
  const y = (b.lat - a.lat) * rad;
  return Math.hypot(x, y) * 6371008.8;
};

// The companion app's provisioning profile as the iPhone keeps it: a signed container
// around an XML property list, here expiring in two days.
function profileFile(dir) {
  const expires = new Date(Date.now() + 2 * 86400 * 1000 + 3600 * 1000).toISOString().replace(/\.\d+Z$/, "Z");
  const plist = `<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>AppIDName</key><string>Velorin</string>
<key>Entitlements</key><dict><key>application-identifier</key><string>ABCDE12345.app.velorin.companion</string></dict>
<key>ExpirationDate</key><date>${expires}</date>
<key>Name</key><string>Velorin companion</string>
</dict></plist>`;
  const file = path.join(dir, "velorin.mobileprovision");
  fs.writeFileSync(file, Buffer.concat([Buffer.from([0x30, 0x82, 0x10, 0x00]), Buffer.from(plist), Buffer.from([0, 0])]));
  return file;
}

// The product's update record, announcing a newer version.
function startUpdateService() {
  const server = http.createServer((request, reply) => {
    if (request.url === "/latest.json") {
      reply.writeHead(200, { "Content-Type": "application/json" });
      reply.end(JSON.stringify({ latest: "2.1.0", min_supported: "1.0.0", notes: "Faster routes.", download_url: "https://velorin.app/download" }));
    } else {
      reply.writeHead(404);
      reply.end();
    }
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

describe("the page in the Velorin window", () => {
  let dir;
  let dataDir;
  let xvfb;
  let web;
  let updates;
  let iphone;
  let app;
  let driver;

  const byId = (id) => find(driver, By.id(id));
  const byTest = (testid) => find(driver, By.css(`[data-testid="${testid}"]`));
  const allByTest = (testid) => driver.findElements(By.css(`[data-testid="${testid}"]`));
  const text = async (id) => (await byId(id)).getText();
  const testText = async (testid) => (await byTest(testid)).getText();
  // The text of an element whether or not the driver counts all of it as visible (it
  // leaves out text in boxes that clip their overflow, such as long names).
  const content = (testid) =>
    driver.executeScript(`return document.querySelector('[data-testid="${testid}"]')?.textContent ?? ""`);
  const shown = async (testid) => {
    const found = await allByTest(testid);
    return found.length > 0 && found[0].isDisplayed();
  };
  const position = async () => {
    const element = await byId("status-position");
    return { lat: Number(await element.getAttribute("data-lat")), lon: Number(await element.getAttribute("data-lon")) };
  };
  const clickMap = async (x, y) => {
    await driver.actions().move({ origin: await byId("map"), x, y }).click().perform();
  };
  const typeInto = async (element, value, ...keys) => {
    await element.clear();
    await element.sendKeys(value, ...keys);
  };
  const screenshot = (name) => takeScreenshot(driver, path.join(artifacts, `${name}.png`));
  // A test whose failure leaves a screenshot of the window as it was.
  const test = (title, body) => it(title, async () => {
    try {
      await body();
    } catch (error) {
      await screenshot(`failed-${title.split(":")[0].replace(/\W+/g, "-")}`).catch(() => {});
      throw error;
    }
  });
  const openPanel = async (name) => {
    await byId(`rail-${name}`).click();
    await waitFor(`the ${name} panel`, async () => (await byId(`panel-${name}`)).isDisplayed());
  };
  const received = (point, tolerance = 1e-6) =>
    iphone.sets(DEVICE.udid).some((e) => near(e.lat, point.lat, tolerance) && near(e.lon, point.lon, tolerance));
  const mode = () => text("status-mode");
  const favouritesFile = () => {
    const file = path.join(dataDir, "favourites.json");
    return fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, "utf8")).favourites : [];
  };

  before(async () => {
    fs.mkdirSync(artifacts, { recursive: true });
    for (const name of fs.readdirSync(artifacts)) fs.rmSync(path.join(artifacts, name), { force: true });
    const log = (name) => path.join(artifacts, `${name}.log`);
    dir = tempDir("velorin-page-");
    dataDir = path.join(dir, "Velorin");

    xvfb = await startXvfb(log("xvfb"));
    web = await startFakeWeb({ program: path.join(buildDir, "velorin-fake-web"), logFile: log("fake-web") });
    updates = await startUpdateService();
    iphone = await startFakeIphone({
      program: path.join(buildDir, "velorin-fake-iphone"),
      dir,
      devices: [{ ...DEVICE, profiles: [profileFile(dir)] }],
      logFile: log("fake-iphone"),
    });

    // Every outside address points at the fakes: the map's tiles too, which the window's
    // content policy must then allow.
    fs.mkdirSync(dataDir, { recursive: true });
    fs.writeFileSync(path.join(dataDir, "config.json"), JSON.stringify({
      services: {
        ...web.services,
        update_record: `http://127.0.0.1:${updates.address().port}/latest.json`,
        sidestore_source: `http://127.0.0.1:${updates.address().port}/source.json`,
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
    await waitForPage(driver);
    // The update banner is the settings test's; out of the way until then.
    await waitFor("the update notice", () => shown("banner-update"));
  });

  after(async () => {
    if (driver) {
      try {
        await screenshot("window-at-end");
      } catch {
        // no window left to photograph
      }
    }
    await app?.stop();
    await iphone?.stop();
    await web?.stop();
    updates?.close();
    await xvfb?.stop();
    if (dir) {
      const logFile = path.join(dataDir, "logs", "velorin.log");
      if (fs.existsSync(logFile)) fs.copyFileSync(logFile, path.join(artifacts, "velorin.log"));
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test("status and device card: the fake iPhone alone is chosen and ready, the map shows its tiles", async () => {
    // A phone plugged in alone is chosen; its card says it is ready once its location
    // service is open.
    const card = await waitForCard(driver, DEVICE.udid, "be chosen and ready", (c) => c.chosen && c.state === "ready");
    assert.equal(card.name, "Test iPhone (iPhone 14 Pro)");
    assert.equal(card.about, "iOS 16.7.2");
    assert.equal(card.connection, "USB");
    assert.equal(card.title, "Ready");
    assert.equal(card.message, "Ready to take simulated locations.");
    assert.equal(card.sendHere, true);
    assert.equal(card.delivery, "");  // nothing sent yet
    assert.equal(card.detail, "");
    assert.equal(await text("connection-note"), "Test iPhone (iPhone 14 Pro)");
    assert.equal(await byId("device-empty").isDisplayed(), false);
    // Tiles from the configured (fake) tile service, allowed by the window's content policy.
    await waitFor("map tiles to load", () => driver.executeScript(
      "return [...document.querySelectorAll('.map-tiles img')].some((i) => i.complete && i.naturalWidth === 256)"));
    assert.match(await testText("map"), /Test tiles/);
    await screenshot("status");
  });

  test("teleport: a click on the map moves the iPhone and the place card tells where it landed", async () => {
    await byId("tab-teleport").click();
    const before = await position();
    await clickMap(140, -90);
    await waitFor("the page to show the new position", async () => (await mode()) === "Teleported");
    const now = await position();
    assert.ok(!near(now.lat, before.lat) || !near(now.lon, before.lon), "the position changed");
    assert.match(await text("status-position"), new RegExp(`^${now.lat.toFixed(6)}, ${now.lon.toFixed(6)}$`));
    await waitFor("the iPhone to receive the teleport", () => received(now));
    // Before iOS 17 the phone only reads the position: the card says it was sent.
    await waitForCard(driver, DEVICE.udid, "tell the delivery", (c) => /^Sent (just now|\d+ s ago)$/.test(c.delivery));
    assert.equal(await shown("status-delivery"), false);

    await waitFor("the place card", async () => /Cairo, Egypt/.test(await content("place-card")));
    assert.equal(await testText("place-where"), "Cairo, Egypt");
    assert.equal(await testText("place-weather"), "21 °C, Partly cloudy, wind 11 km/h · day");
    // The local time there: the fake weather service puts Cairo at UTC+2.
    const clock = (ms) => {
      const at = new Date(ms + 7200 * 1000);
      return `${String(at.getUTCHours()).padStart(2, "0")}:${String(at.getUTCMinutes()).padStart(2, "0")}`;
    };
    const shownTime = await testText("place-time");
    assert.ok([clock(Date.now() - 60000), clock(Date.now())].includes(shownTime), shownTime);
    assert.match(await testText("place-card"), /Africa\/Cairo, UTC\+2/);
    await screenshot("teleport-place");
  });

  test("asks before a jump with a long cooldown, and not again once told so", async () => {
    const paris = { lat: 48.8584, lon: 2.2945 };
    await typeInto(await byTest("teleport-input"), "48.85840, 2.29450", Key.ENTER);
    await waitFor("the question", () => shown("cooldown-confirm"));
    assert.equal(await testText("cooldown-confirm-text"), "This jump needs 2 h of cooldown. Teleport anyway?");
    await screenshot("cooldown-question");
    // Cancelled: nothing moves.
    await byTest("cooldown-cancel").click();
    await waitFor("the question to close", async () => !(await shown("cooldown-confirm")));
    assert.ok(!received(paris));

    await typeInto(await byTest("teleport-input"), "48.85840, 2.29450", Key.ENTER);
    await waitFor("the question again", () => shown("cooldown-confirm"));
    await byTest("cooldown-dont-ask").click();
    await byTest("cooldown-go").click();
    await waitFor("the iPhone to receive Paris", () => received(paris));
    await waitFor("the cooldown to show", async () => /^Wait (2 h|1 h \d+ min) \(/.test(await text("status-cooldown")));

    // Back to Cairo: as long a jump, no question this time.
    await typeInto(await byTest("teleport-input"), `${CAIRO.lat}, ${CAIRO.lon}`, Key.ENTER);
    await waitFor("the iPhone to receive Cairo", () => received(CAIRO));
    assert.equal(await shown("cooldown-confirm"), false);
  });

  test("route: many stops show the routing's progress, then the iPhone follows; Space pauses and Esc stops", async () => {
    const speed = await byId("speed-input");
    await typeInto(speed, "120", Key.TAB);
    await byId("rail-move").click();
    await byId("tab-route").click();
    // Thirty stops about 300 m apart, one of them 10 m from the one before (a leg no
    // router is asked for: a straight line).
    const lines = [];
    for (let i = 0; i < 30; i += 1) {
      const lat = CAIRO.lat + (i % 2) * 0.001;
      const lon = CAIRO.lon + i * 0.003;
      lines.push(i === 20 ? `${lines[19].split(", ")[0]}, ${(lon - 0.003 + 0.0001).toFixed(5)}` : `${lat.toFixed(5)}, ${lon.toFixed(5)}`);
    }
    await typeInto(await byTest("route-add-input"), lines.join("; "), Key.ENTER);
    await waitFor("thirty stops", async () => (await allByTest("route-stop")).length === 30);

    // Routers that fail: the preview says what it fell back from.
    await web.control("fail routers status_500");
    await byId("route-preview").click();
    await waitFor("the notice", () => shown("route-notice"));
    assert.equal(await testText("route-notice"), "The road routers did not answer; the route follows straight lines.");
    assert.match(await text("route-summary"), /in 29 legs, by straight lines\.$/);
    await screenshot("route-notice");
    await web.control("reset");

    await driver.executeScript(`
      window.seenProgress = [];
      new MutationObserver(() => window.seenProgress.push(document.getElementById("route-building-text").textContent))
        .observe(document.getElementById("route-building-text"), { childList: true, characterData: true, subtree: true });`);
    const sentBefore = iphone.sets(DEVICE.udid).length;
    await byId("route-start").click();
    await waitFor("the route to start", async () => (await mode()) === "Following a route");
    const seen = await driver.executeScript("return window.seenProgress");
    assert.ok(seen.includes("Routing leg 1 of 29"), seen.join(" | "));
    assert.ok(seen.includes("Routed 29 legs, 1 as a straight line"), seen.join(" | "));
    assert.match(await text("route-summary"), /in 29 legs, by OSRM and straight lines\.$/);
    assert.equal(await shown("route-notice"), false, "a leg too short to route is no fallback");
    await waitFor("the first leg to be under way", async () => /^Stop 2 of 30$/.test(await text("progress-stop")));
    await screenshot("route");
    await waitFor("the iPhone to follow the route", () => {
      const walked = iphone.sets(DEVICE.udid).slice(sentBefore);
      return new Set(walked.map((e) => `${e.lat},${e.lon}`)).size >= 3 &&
        walked.every((e) => Math.abs(e.lat - CAIRO.lat) < 0.002 && e.lon > CAIRO.lon - 0.001 && e.lon < CAIRO.lon + 0.09);
    }, { timeoutMs: 20000 });

    // The keyboard: Space pauses and resumes, Esc stops.
    await byId("status-mode").click();
    await driver.actions().sendKeys(" ").perform();
    await waitFor("the route to pause", async () => /\(paused\)$/.test(await mode()));
    await driver.actions().sendKeys(" ").perform();
    await waitFor("the route to go on", async () => (await mode()) === "Following a route");
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await waitFor("the route to stop", async () => (await mode()).startsWith("Idle"));
    assert.equal(await byId("route-progress").isDisplayed(), false);

    const clearsBefore = iphone.journal.filter((e) => e.kind === "clear").length;
    await byId("restore-button").click();
    await waitFor("the page to confirm", async () => (await text("message-text")) === "Real location restored");
    await waitFor("the iPhone to clear the simulated location", () =>
      iphone.journal.filter((e) => e.kind === "clear" && e.udid === DEVICE.udid).length > clearsBefore);
  });

  test("circles and random walk: every option reaches the plan, and the iPhone moves round the centre", async () => {
    await byId("tab-circle").click();
    await byTest("circle-add-here").click();
    assert.equal((await allByTest("circle-center")).length, 1);
    const center = await position();
    await typeInto(await byTest("circle-radius"), "60");
    await typeInto(await byTest("circle-wait-before"), "1");
    await typeInto(await byTest("circle-wait-after"), "2");
    const sentBefore = iphone.sets(DEVICE.udid).length;
    await byTest("circle-start").click();
    await waitFor("the circles to start", async () => (await mode()) === "Circling");
    assert.match(await text("message-text"), /^Circling 1 centre\.$/);
    await screenshot("circle");
    await waitFor("the iPhone to go round", () => {
      const moved = iphone.sets(DEVICE.udid).slice(sentBefore);
      return moved.length >= 3 && moved.every((e) => metres(center, e) < 75);
    }, { timeoutMs: 20000 });
    await byId("run-stop").click();
    await waitFor("the circles to stop", async () => (await mode()).startsWith("Idle"));

    await byId("tab-walk").click();
    await driver.findElement(By.css('#walk-engine option[value="valhalla"]')).click();
    await typeInto(await byTest("walk-radius"), "200");
    const walkedBefore = iphone.sets(DEVICE.udid).length;
    await byTest("walk-start").click();
    await waitFor("the walk to start", async () => (await mode()) === "Random walk");
    await waitFor("the iPhone to walk", () => iphone.sets(DEVICE.udid).length > walkedBefore + 2, { timeoutMs: 20000 });
    assert.ok(iphone.sets(DEVICE.udid).slice(walkedBefore).every((e) => metres(center, e) < 200 * 1.7));
    await byId("run-stop").click();
    await waitFor("the walk to stop", async () => (await mode()).startsWith("Idle"));
  });

  test("find: a search result's place card, where am I, and a failure shown where it happened", async () => {
    await openPanel("find");
    await typeInto(await byTest("search-input"), "C");
    await byTest("search-button").click();
    await waitFor("the hint", async () => (await testText("search-error")) === "Type at least two letters.");
    await typeInto(await byTest("search-input"), "Cairo", Key.ENTER);
    await waitFor("two results", async () => (await allByTest("search-result")).length === 2);
    assert.equal(await shown("search-error"), false);
    await (await allByTest("search-result-about"))[1].click();
    await waitFor("Giza's card", async () => /^Giza, Egypt/.test(await content("place-card")));

    await byTest("locate-button").click();
    await waitFor("where this computer is", async () => /Near Cairo, Egypt/.test(await content("locate-result")));
    await screenshot("find");

    await typeInto(await byTest("coords-input"), "no places in here");
    await byTest("coords-button").click();
    await waitFor("the failure under the box", async () => (await text("coords-error")) === "No coordinates found in that text.");
  });

  test("favourites: add with a name asked inline, rename, note, search, remove with undo, import with counts", async () => {
    await openPanel("favourites");
    await byTest("fav-add-here").click();
    await typeInto(await byTest("fav-new-name"), "Home base");
    await typeInto(await byTest("fav-new-note"), "by the river", Key.ENTER);
    await waitFor("the new favourite", async () => /Home base/.test(await content("fav-list")));
    assert.equal(await testText("fav-list-note"), "Added “Home base”.");
    assert.deepEqual(favouritesFile().map((f) => [f.name, f.note]), [["Home base", "by the river"]]);

    await byTest("fav-edit").click();
    await typeInto(await byTest("fav-edit-name"), "Tower");
    await typeInto(await byTest("fav-edit-note"), "top floor", Key.ENTER);
    await waitFor("the rename", async () => /Tower/.test(await content("fav-list")));
    assert.deepEqual(favouritesFile().map((f) => [f.name, f.note]), [["Tower", "top floor"]]);

    // Pasted as a whole (typed line breaks do not reach a text box through the driver).
    await driver.executeScript("arguments[0].value = arguments[1]", await byTest("fav-paste"),
      "name,lat,lon\nGiza,30.0131,31.2089\nNile,30.05,31.23\nGiza again,30.0131,31.2089");
    await byTest("fav-import-paste").click();
    await waitFor("the import's count", async () => (await testText("fav-import-note")) === "2 favourites added, 1 already there.");
    assert.equal((await allByTest("fav-item")).length, 3);

    await typeInto(await byTest("fav-search"), "gi");
    await waitFor("the search", async () => (await allByTest("fav-item")).length === 1);
    await typeInto(await byTest("fav-search"), "zzz");
    await waitFor("no match", async () => (await testText("fav-empty")) === "No favourite has that name.");
    await (await byTest("fav-search")).clear();
    await byTest("fav-search").sendKeys(" ", Key.BACK_SPACE);
    await waitFor("all three", async () => (await allByTest("fav-item")).length === 3);
    await screenshot("favourites");

    await (await allByTest("fav-remove"))[0].click();
    await waitFor("the undo toast", async () => (await text("message-text")) === "Removed “Tower”.");
    assert.deepEqual(favouritesFile().map((f) => f.name), ["Giza", "Nile"]);
    await driver.findElement(By.css("#message-actions button")).click();
    await waitFor("Tower back", () => favouritesFile().some((f) => f.name === "Tower" && f.note === "top floor"));

    // An entry the store cannot read (a comma as the decimal mark) stays in the file, and the panel says so.
    const file = path.join(dataDir, "favourites.json");
    const stored = JSON.parse(fs.readFileSync(file, "utf8"));
    stored.favourites.push({ id: "hand-made", name: "Typed by hand", lat: "48,2", lon: 2.3 });
    fs.writeFileSync(file, JSON.stringify(stored));
    await openPanel("move");
    await openPanel("favourites");
    await waitFor("the kept notice", async () =>
      (await testText("fav-kept")) === "1 entry in favourites.json could not be read and was kept as it is.");
    assert.equal((await allByTest("fav-item")).length, 3);
  });

  test("GPX: a dropped file's points on the map become route stops; a broken file says why in the panel", async () => {
    const gpx = `<?xml version="1.0"?><gpx version="1.1" xmlns="http://www.topografix.com/GPX/1/1"><trk><trkseg>
      <trkpt lat="30.0444" lon="31.2357"/><trkpt lat="30.0460" lon="31.2390"/><trkpt lat="30.0480" lon="31.2420"/>
      </trkseg></trk></gpx>`;
    const drop = (content, name) => driver.executeScript(`
      const data = new DataTransfer();
      data.items.add(new File([arguments[0]], arguments[1], { type: "application/gpx+xml" }));
      document.getElementById("map").dispatchEvent(new DragEvent("drop", { dataTransfer: data, bubbles: true, cancelable: true }));`,
    content, name);
    await drop(gpx, "walk.gpx");
    await waitFor("the GPX panel with the track", async () => /^walk\.gpx: 3 points, 0\.\d+ km$/.test(await testText("gpx-summary")));
    assert.equal(await byId("panel-gpx").isDisplayed(), true);
    assert.ok(await driver.executeScript("return document.querySelectorAll('.stop-marker-track').length === 2"));
    await screenshot("gpx");
    await byTest("gpx-use-stops").click();
    await waitFor("three route stops", async () => (await allByTest("route-stop")).length === 3);

    await drop("<gpx><trk>", "broken.gpx");
    await waitFor("the reason", async () => (await testText("gpx-open-error")) === "This GPX file is not valid XML (line 1).");
  });

  test("timeline: a dropped recorded track plays as recorded, four times as fast, pauses, seeks and stops", async () => {
    const at = (seconds) => new Date(Date.UTC(2024, 4, 1, 8, 0, seconds)).toISOString();
    const point = (lat, lon, seconds) => `<trkpt lat="${lat}" lon="${lon}"><time>${at(seconds)}</time></trkpt>`;
    // East along a parallel for 400 s, standing still from 100 s to 200 s.
    const gpx = `<gpx xmlns="http://www.topografix.com/GPX/1/1"><trk><trkseg>${point(30.1, 31.2, 0)}${point(30.1, 31.201, 100)}
      ${point(30.1, 31.201, 200)}${point(30.1, 31.203, 400)}</trkseg></trk></gpx>`;
    await driver.executeScript(`
      const data = new DataTransfer();
      data.items.add(new File([arguments[0]], "ride.gpx", { type: "application/gpx+xml" }));
      document.getElementById("map").dispatchEvent(new DragEvent("drop", { dataTransfer: data, bubbles: true, cancelable: true }));`,
    gpx);
    await waitFor("the recorded track", async () => /^ride\.gpx: 4 points, 0\.\d+ km, 6:40 recorded$/.test(await testText("gpx-summary")));
    await waitFor("the timeline", () => shown("timeline"));
    assert.match(await testText("timeline-moment"), /^0:00 \/ 6:40$/);

    await byTest("gpx-play").click();
    await waitFor("the track playing", async () => (await mode()) === "Playing a track");
    await waitFor("the iPhone on the track's first stretch", () =>
      iphone.sets(DEVICE.udid).some((e) => near(e.lat, 30.1, 1e-6) && e.lon > 31.2 && e.lon < 31.201));
    await driver.executeScript(`const s = document.querySelector('[data-testid="timeline-speedup"]'); s.value = "4";
      s.dispatchEvent(new Event("change"));`);
    await waitFor("the speed-up taken", async () => (await testText("timeline-facts")).endsWith("×4"));
    // A click in the page itself: under load, a click synthesized by WebKit's driver on this
    // bar has been seen to change nothing (the cause is not found); the handler is what this
    // test is about.
    await driver.executeScript("arguments[0].click()", await byTest("timeline-play"));
    await waitFor("paused", async () => (await mode()) === "Playing a track (paused)");
    assert.equal(await testText("timeline-play"), "Resume");
    await driver.executeScript(`const s = document.querySelector('[data-testid="timeline-scrubber"]'); s.value = "300";
      s.dispatchEvent(new Event("input")); s.dispatchEvent(new Event("change"));`);
    // 300 s into the recording is halfway from 200 s to 400 s: 31.202, sent at once while paused.
    await waitFor("the iPhone where the seek put it", () =>
      iphone.sets(DEVICE.udid).some((e) => near(e.lon, 31.202, 1e-6) && near(e.lat, 30.1, 1e-6)));
    await waitFor("the moment reached", async () => (await testText("timeline-moment")) === "5:00 / 6:40");
    await screenshot("timeline");
    await byTest("timeline-stop").click();
    await waitFor("stopped", async () => (await mode()).startsWith("Idle"));
  });

  test("clipboard: coordinates copied elsewhere are offered once when the window gains focus", async () => {
    await openPanel("find");
    const box = await byTest("coords-input");
    await typeInto(box, "Meet me at 48.86060, 2.33760 at six");
    await driver.actions().keyDown(Key.CONTROL).sendKeys("a").sendKeys("c").keyUp(Key.CONTROL).perform();
    await driver.executeScript("window.dispatchEvent(new Event('focus'))");
    await waitFor("the offer", async () => (await shown("offer")) && (await testText("offer-text")) ===
      "Go to 48.86060, 2.33760 from the clipboard?");
    await screenshot("clipboard");
    await byTest("offer-go").click();
    await waitFor("the iPhone to receive the copied place", () => received({ lat: 48.8606, lon: 2.3376 }));

    // The same clipboard again: no second offer.
    await driver.executeScript("window.dispatchEvent(new Event('focus'))");
    await new Promise((resolve) => setTimeout(resolve, 1000));
    assert.equal(await shown("offer"), false);
  });

  test("companion app: the expiry read from the iPhone with days left, Sideloadly's state, and what applies on Linux", async () => {
    await openPanel("companion");
    await waitFor("the expiry", async () => / left, until /.test(await testText("companion-expiry-state")));
    assert.match(await testText("companion-expiry-state"), /^[12]d \d+h left/);
    assert.match(await byTest("companion-expiry-state").getAttribute("class"), /state-warn/);  // under 3 days
    assert.match(await testText("companion-linux"), /iTunes and iCloud are not needed here/);
    assert.match(await testText("companion-usb"), /^Test iPhone\b.* is connected$/);
    // On Linux: no Sideloadly to open, but where to install from; and usbmuxd checked.
    assert.equal((await allByTest("companion-sideloadly")).length, 0);
    assert.equal(await byTest("companion-launch").isDisplayed(), false);
    assert.match(await testText("companion-install-linux"), /^Sideloadly does not run on Linux/);

    await byTest("companion-refresh").click();
    await waitFor("the fresh reading", async () => (await testText("companion-expiry-note")) === "Read from the iPhone just now.");
    await screenshot("companion");
    await byTest("companion-check").click();
    await waitFor("the check", async () => (await testText("companion-prerequisites-note")) === "Checked just now.");
    assert.match(await testText("companion-usb"), /^Test iPhone\b.* is connected$/);
    const socket = iphone.usbmuxdAddress.replace(/^UNIX:/, "");
    assert.equal(await testText("companion-usbmuxd-socket"), `${socket} answers`);
    assert.equal(await testText("companion-usbmuxd-running"), "Yes");
    assert.equal((await allByTest("companion-usbmuxd-fix")).length, 0);
    await driver.executeScript("arguments[0].scrollIntoView({ block: 'end' })", await byTest("companion-prerequisites-note"));
    await screenshot("companion-prerequisites");
  });

  test("settings: hardware acceleration saved for the next start, the version with its update notice", async () => {
    assert.equal(await driver.findElement(By.css('[data-testid="banner-update"] .banner-text')).getText(),
      "Velorin 2.1.0 is available (you have 2.0.0).");
    await openPanel("settings");
    await waitFor("the version", async () => (await testText("settings-version")) === "Velorin 2.0.0");
    await waitFor("the update notice", async () => (await testText("settings-update")) === "Version 2.1.0 is available.");
    assert.equal(await testText("settings-notes"), "Faster routes.");
    assert.equal(await byTest("settings-acceleration").isSelected(), true);
    assert.equal(await byTest("settings-ask").isSelected(), false);  // "don't ask again" earlier

    await byTest("settings-acceleration").click();
    await waitFor("the restart note", () => shown("settings-restart"));
    const settings = JSON.parse(fs.readFileSync(path.join(dataDir, "settings.json"), "utf8"));
    assert.equal(settings.hardware_acceleration, false);
    await screenshot("settings");
    await byTest("banner-update-later").click();
    await waitFor("the banner to go", async () => !(await shown("banner-update")));
  });

  test("help: ? lists the shortcuts and Esc closes it", async () => {
    await byId("status-mode").click();
    await driver.actions().sendKeys("?").perform();
    await waitFor("the shortcuts", () => shown("help"));
    assert.match(await testText("help"), /Space\s*Pause or resume the running route/);
    await screenshot("help");
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await waitFor("the shortcuts to close", async () => !(await shown("help")));
  });

  test("names the error in a broken config.json at start, and loads no tiles until the file is fixed", async () => {
    const configFile = path.join(dir, "Velorin", "config.json");
    const good = fs.readFileSync(configFile, "utf8");
    const tilesLoaded = () => driver.executeScript(
      "return [...document.querySelectorAll('.map-tiles img')].some((i) => i.complete && i.naturalWidth === 256)");
    assert.equal(await byId("config-notice").isDisplayed(), false);
    assert.equal(await byId("map-blank").isDisplayed(), false);
    // The user breaks the file (a comma too many) and the program starts again: the
    // page shows where the error is.
    fs.writeFileSync(configFile, good.replace(/"\n  }/, '",\n  }'));
    await driver.executeScript("return window.velorin.call('POST', '/api/config/reload', null)");
    await driver.navigate().refresh();
    await waitForPage(driver);
    await waitFor("the notice", async () => byId("config-notice").isDisplayed());
    assert.match(await text("config-notice-text"), /config\.json line \d+, column \d+: syntax error/);
    // Nothing leaves the computer, tiles included: the map has no tile to ask for, and says why.
    assert.equal(await driver.executeScript("return document.querySelectorAll('.map-tiles, .map-tiles img').length"), 0);
    assert.match(await text("map-blank"), /^The map is blank because config\.json cannot be read.*Check the file again/);
    await screenshot("config-paused");

    // Fixed and read again: the tiles come back without a restart.
    fs.writeFileSync(configFile, good);
    await byId("config-reload").click();
    await waitFor("the notice to go", async () => !(await byId("config-notice").isDisplayed()));
    await waitFor("map tiles to load again", tilesLoaded);
    assert.equal(await byId("map-blank").isDisplayed(), false);
  });
});
