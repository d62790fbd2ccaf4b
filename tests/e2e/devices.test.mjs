// Several phones in the real window: one card each, none chosen until the user ticks
// "Send locations here"; two chosen phones (iOS 17.5 and 16.7) both take a jump; a chosen
// phone unplugged during a route is told on its card and in the status while no other
// phone takes its place, and rejoins when plugged back in; a locked phone says to unlock
// it and takes the route again once unlocked, without a click; an untrusted phone says to
// tap Trust, with the device layer's code under Details. What the page shows is compared
// with the fake iPhone's journal. Screenshots land in build/test-artifacts/devices/.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import webdriver from "selenium-webdriver";

import { startApp } from "./support/app.mjs";
import { startFakeIphone } from "./support/fake_iphone.mjs";
import { startFakeWeb } from "./support/fake_web.mjs";
import { find, readCards, screenshot, sendHere, waitForCard, waitForPage } from "./support/page.mjs";
import { startXvfb, tempDir, waitFor } from "./support/processes.mjs";

const { By, Key } = webdriver;

const buildDir = process.env.VELORIN_BUILD_DIR || path.resolve(import.meta.dirname, "../../build");
const artifacts = path.join(buildDir, "test-artifacts", "devices");
const WORK = { udid: "00008120-000A1B2C3D4E5F01", name: "Work phone", productType: "iPhone16,2", iosVersion: "17.5" };
const OLD = { udid: "00008101-000E2D5A1C38002E", name: "Old phone", productType: "iPhone13,2", iosVersion: "16.7.2" };
const SPARE = { udid: "00008120-000A1B2C3D4E5F03", name: "Spare phone", productType: "iPhone15,4", iosVersion: "17.5",
  args: ["--network"] };
const NEW = { udid: "00008110-000C4D5E6F708104", name: "New phone", productType: "iPhone14,5", iosVersion: "16.7.2",
  trust: "untrusted" };
const PHONES = [WORK, OLD, SPARE, NEW];
const near = (a, b) => Math.abs(a.lat - b.lat) <= 1e-6 && Math.abs(a.lon - b.lon) <= 1e-6;

describe("several phones in the window", () => {
  let dir;
  let xvfb;
  let web;
  let iphone;
  let app;
  let driver;

  const byId = (id) => find(driver, By.id(id));
  const textOf = (id) => driver.executeScript(`const e = document.getElementById("${id}"); return e && !e.hidden ? e.textContent : "";`);
  const position = () => driver.executeScript(`const p = document.getElementById("status-position");
    return { lat: Number(p.dataset.lat), lon: Number(p.dataset.lon) };`);
  const markerMissed = () => driver.executeScript(
    "return document.querySelector('.pos-marker')?.classList.contains('undelivered') ?? null");
  const sets = (phone) => iphone.sets(phone.udid);
  const received = (phone, point) => sets(phone).some((e) => near(e, point));
  const shot = (name) => screenshot(driver, path.join(artifacts, `${name}.png`));
  // A test whose failure leaves a screenshot of the window as it was.
  const test = (title, body) => it(title, async () => {
    try {
      await body();
    } catch (error) {
      await shot(`failed-${title.split(":")[0].replace(/\W+/g, "-")}`).catch(() => {});
      throw error;
    }
  });
  // A teleport by a click on the map, as a user jumps; gives where the page says it went.
  const teleportByClick = async (x, y) => {
    await byId("tab-teleport").click();
    const before = await position();
    await driver.actions().move({ origin: await byId("map"), x, y }).click().perform();
    return waitFor("the page to show the new position", async () => {
      const now = await position();
      return !near(now, before) && (await textOf("status-mode")).startsWith("Teleported") ? now : null;
    });
  };
  // Waits until the page has shown `count` new positions (the plan moves on).
  const positionsGoBy = async (count) => {
    await driver.executeScript(`
      window.seenPositions = 0;
      new MutationObserver(() => { window.seenPositions += 1; })
        .observe(document.getElementById("status-position"), { childList: true, characterData: true, subtree: true });`);
    await waitFor(`${count} positions on the map`, async () =>
      (await driver.executeScript("return window.seenPositions")) >= count, { timeoutMs: 20000 });
  };

  before(async () => {
    fs.mkdirSync(artifacts, { recursive: true });
    for (const name of fs.readdirSync(artifacts)) fs.rmSync(path.join(artifacts, name), { force: true });
    const log = (name) => path.join(artifacts, `${name}.log`);
    dir = tempDir("velorin-devices-");
    xvfb = await startXvfb(log("xvfb"));
    web = await startFakeWeb({ program: path.join(buildDir, "velorin-fake-web"), logFile: log("fake-web") });
    iphone = await startFakeIphone({
      program: path.join(buildDir, "velorin-fake-iphone"), dir, devices: PHONES, logFile: log("fake-iphone"),
    });
    const dataDir = path.join(dir, "Velorin");
    fs.mkdirSync(dataDir, { recursive: true });
    const closed = "http://127.0.0.1:9";
    fs.writeFileSync(path.join(dataDir, "config.json"), JSON.stringify({
      services: { ...web.services, update_record: `${closed}/latest.json`, sidestore_source: `${closed}/source.json` },
    }));
    app = await startApp({
      velorin: path.join(buildDir, "velorin"),
      logFile: log("webdriver"),
      env: { ...process.env, DISPLAY: xvfb.display, LOCALAPPDATA: dir, USBMUXD_SOCKET_ADDRESS: iphone.usbmuxdAddress,
        GDK_BACKEND: "x11" },
    });
    driver = app.driver;
    await waitForPage(driver);
  });

  after(async () => {
    if (driver) await shot("window-at-end").catch(() => {});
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

  test("each phone has a card saying what it is; none is chosen, so a jump stays on the map", async () => {
    await waitFor("four cards, each read", async () => {
      const cards = await readCards(driver);
      return cards.size === 4 && [WORK, OLD, SPARE].every((p) => cards.get(p.udid)?.state === "available") &&
        cards.get(NEW.udid)?.state === "not_trusted";
    });
    const cards = await readCards(driver);
    assert.deepEqual([...cards.keys()], PHONES.map((p) => p.udid));
    for (const card of cards.values()) assert.equal(card.sendHere, false);
    assert.equal(cards.get(WORK.udid).name, "Work phone (iPhone 15 Pro Max)");
    assert.equal(cards.get(WORK.udid).about, "iOS 17.5");  // the model is in the name
    assert.equal(cards.get(WORK.udid).connection, "USB");
    assert.equal(cards.get(SPARE.udid).connection, "Wi-Fi");
    assert.equal(cards.get(OLD.udid).title, "Not chosen");
    assert.match(cards.get(OLD.udid).message, /Send locations here/);
    // The untrusted phone reads as what it is, says what to do, and keeps the device
    // layer's own words under Details.
    const untrusted = cards.get(NEW.udid);
    assert.equal(untrusted.name, "iPhone waiting for Trust");
    assert.equal(untrusted.title, "Not trusted");
    assert.equal(untrusted.message, "Tap Trust on your iPhone, then enter its passcode.");
    assert.match(untrusted.detail, /InvalidHostID|PairingDialogResponsePending|Pairing/);
    await driver.findElement(By.css(`[data-device-id="${NEW.udid}"] [data-testid="device-details"] summary`)).click();
    assert.equal(await textOf("connection-note"), "no iPhone chosen");

    const landed = await teleportByClick(120, -60);
    assert.equal(await textOf("status-mode"), "Teleported · map only");
    await waitFor("the status to say why", async () =>
      (await textOf("status-delivery")) === "No iPhone is chosen. Choose “Send locations here” on a phone to move it.");
    assert.equal(await markerMissed(), true);
    // The teleport's own reply says it too, when it comes (after the status on a busy machine).
    await waitFor("the reply's message", async () => (await textOf("message-text")) ===
      "No iPhone is chosen to receive the location. Choose “Send locations here” on a phone.");
    assert.ok(!PHONES.some((p) => received(p, landed)));
    await shot("none-chosen");
  });

  test("two phones chosen with Send locations here: both take the jump, each card says how", async () => {
    await sendHere(driver, WORK.udid, true);
    await sendHere(driver, OLD.udid, true);
    await waitFor("both to be ready", async () => {
      const cards = await readCards(driver);
      return ["ready", "delivering"].includes(cards.get(WORK.udid).state) &&
        ["ready", "delivering"].includes(cards.get(OLD.udid).state);
    });
    assert.equal(await textOf("connection-note"), "2 iPhones");

    const landed = await teleportByClick(-100, 80);
    await waitFor("both phones to receive the jump", () => received(WORK, landed) && received(OLD, landed));
    assert.ok(!received(SPARE, landed) && !received(NEW, landed));
    // iOS 17 acknowledges a position; before 17 the phone only reads it.
    await waitForCard(driver, WORK.udid, "say delivered", (c) => /^Delivered (just now|\d+ s ago)$/.test(c.delivery));
    await waitForCard(driver, OLD.udid, "say sent", (c) => /^Sent (just now|\d+ s ago)$/.test(c.delivery));
    await waitFor("the status to look normal", async () =>
      (await textOf("status-mode")) === "Teleported" && (await textOf("status-delivery")) === "" && !(await markerMissed()));
    await shot("two-chosen");
  });

  test("an unplugged phone: its card and the status say so, no other phone takes the route, and it rejoins", async () => {
    await sendHere(driver, OLD.udid, false);
    // A looping route without roads, two stops near here.
    const here = await position();
    await byId("tab-route").click();
    await (await byId("route-roads")).click();
    await (await byId("route-loop")).click();
    const stops = [{ lat: here.lat + 0.003, lon: here.lon }, { lat: here.lat, lon: here.lon + 0.003 }];
    const input = await byId("route-add-input");
    await input.sendKeys(stops.map((s) => `${s.lat.toFixed(5)}, ${s.lon.toFixed(5)}`).join("; "), Key.ENTER);
    await waitFor("two stops", async () => (await driver.findElements(By.css('[data-testid="route-stop"]'))).length === 2);
    const workBefore = sets(WORK).length;
    await byId("route-start").click();
    await waitFor("the route to start", async () => (await textOf("status-mode")) === "Following a route");
    await waitFor("the work phone to follow", () => sets(WORK).length > workBefore + 2);

    iphone.control("detach", WORK.udid);
    const away = await waitForCard(driver, WORK.udid, "say it is disconnected", (c) => c.state === "unplugged");
    assert.equal(away.chosen, true);
    assert.equal(away.name, "Work phone (iPhone 15 Pro Max)");
    assert.equal(away.title, "Disconnected");
    await waitFor("the status to say so", async () => (await textOf("status-delivery")) ===
      "Your iPhone is disconnected. The route goes on on the map; plug it back in to follow it.");
    assert.equal(await textOf("status-mode"), "Following a route · map only");
    assert.equal(await markerMissed(), true);
    const others = [OLD, SPARE, NEW].map((p) => sets(p).length);
    await positionsGoBy(10);
    assert.deepEqual([OLD, SPARE, NEW].map((p) => sets(p).length), others, "no other phone took the route");
    await shot("unplugged");

    const awayCount = sets(WORK).length;
    iphone.control("attach", WORK.udid);
    await waitFor("the work phone to take the route again", () => sets(WORK).length > awayCount + 2, { timeoutMs: 20000 });
    await waitForCard(driver, WORK.udid, "receive the route again", (c) => c.state === "delivering");
    await waitFor("the status to look normal", async () =>
      (await textOf("status-mode")) === "Following a route" && (await textOf("status-delivery")) === "");
  });

  test("a locked phone says to unlock it, and takes the route again once unlocked, without a click", async () => {
    // Unplugged, locked and plugged in again: its next position needs a new session.
    iphone.control("detach", WORK.udid);
    await waitForCard(driver, WORK.udid, "say it is disconnected", (c) => c.state === "unplugged");
    iphone.control("lock", WORK.udid);
    iphone.control("attach", WORK.udid);
    const locked = await waitForCard(driver, WORK.udid, "say it is locked", (c) => c.state === "locked");
    assert.equal(locked.title, "Locked");
    assert.equal(locked.message, "Unlock your iPhone.");
    assert.match(locked.detail, /PasswordProtected/);
    await waitFor("the status to say the position did not reach it", async () =>
      (await textOf("status-delivery")) === "Not delivered to Work phone (iPhone 15 Pro Max): Unlock your iPhone.");
    assert.equal(await textOf("status-mode"), "Following a route · map only");
    await shot("locked");

    const lockedCount = sets(WORK).length;
    iphone.control("unlock", WORK.udid);
    await waitFor("the work phone to take the route within seconds", () => sets(WORK).length > lockedCount,
      { timeoutMs: 10000 });
    await waitForCard(driver, WORK.udid, "say delivered", (c) => c.state === "delivering" && /^Delivered/.test(c.delivery));
    await waitFor("the status to look normal", async () =>
      (await textOf("status-mode")) === "Following a route" && (await textOf("status-delivery")) === "");

    await byId("run-stop").click();
    await waitFor("the route to stop", async () => (await textOf("status-mode")).startsWith("Idle"));
  });

  test("a phone that trusts this computer at last shows its name and can be chosen", async () => {
    iphone.control("trust", NEW.udid);
    const trusted = await waitForCard(driver, NEW.udid, "be read", (c) => c.state === "available");
    assert.equal(trusted.name, "New phone (iPhone 13)");
    assert.equal(trusted.detail, "");
  });

  test("the cards leave the controls in view at the smallest and a middle window size", async () => {
    for (const [width, height] of [[1100, 680], [1400, 860]]) {
      await driver.manage().window().setRect({ width, height });
      await waitFor(`the window at ${width}×${height}`, async () =>
        (await driver.executeScript("return window.innerWidth")) <= width);
      const inView = await driver.executeScript(`
        const bottom = (id) => document.getElementById(id).getBoundingClientRect().bottom;
        return { status: bottom("restore-button") <= innerHeight, move: bottom("tab-teleport") <= innerHeight };`);
      assert.deepEqual(inView, { status: true, move: true }, `${width}×${height}`);
      await shot(`window-${width}x${height}`);
    }
  });
});
