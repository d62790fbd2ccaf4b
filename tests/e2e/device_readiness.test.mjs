// Each chosen phone's card in the real window says what stops it from taking locations and
// what to do: a phone without its developer disk image (with Mount and the folder choice on
// its own card), one with Developer Mode off (with the switch and its steps), one whose
// tunnel fails (the device layer's words under Details, never in the message), one that no
// longer trusts this computer. The image is mounted from the card of the phone that lacks
// it, not the first chosen one, and the next jump reaches that phone.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import webdriver from "selenium-webdriver";

import { startApp } from "./support/app.mjs";
import { startFakeIphone } from "./support/fake_iphone.mjs";
import { find, readCards, screenshot, sendHere, waitForCard, waitForPage } from "./support/page.mjs";
import { startXvfb, tempDir, waitFor } from "./support/processes.mjs";

const { By } = webdriver;

const buildDir = process.env.VELORIN_BUILD_DIR || path.resolve(import.meta.dirname, "../../build");
const artifacts = path.join(buildDir, "test-artifacts", "device-readiness");
const OLD = { udid: "00008101-000E2D5A1C38001E", name: "Old iPhone", productType: "iPhone13,2", iosVersion: "16.7.2" };
const NO_DEV_MODE = { udid: "00008120-001A2B3C4D5E6F71", name: "Dev mode off", productType: "iPhone16,2",
  iosVersion: "17.5", args: ["--developer-mode", "off"] };
const NO_TUNNEL = { udid: "00008120-001A2B3C4D5E6F72", name: "No tunnel", productType: "iPhone16,2",
  iosVersion: "17.5", args: ["--refuse", "com.apple.internal.devicecompute.CoreDeviceProxy"] };
const CANNOT_REACH = "Velorin could not reach your iPhone's location service. Unplug your iPhone, plug it back in and unlock it.";

describe("the phones' cards", () => {
  let dir;
  let xvfb;
  let iphone;
  let app;
  let driver;
  let images;

  const byId = (id) => find(driver, By.id(id));
  // A part of a phone's card, looked up afresh at each use.
  const inCard = (udid, testid) =>
    driver.findElement(By.css(`[data-testid="device"][data-device-id="${udid}"] [data-testid="${testid}"]`));
  const message = () => driver.executeScript("return document.getElementById('message-text').textContent");
  const shot = (name) => screenshot(driver, path.join(artifacts, `${name}.png`));
  const teleportHere = async (x, y) => {
    await byId("tab-teleport").click();
    await driver.actions().move({ origin: await byId("map"), x, y }).click().perform();
  };

  before(async () => {
    fs.mkdirSync(artifacts, { recursive: true });
    const log = (name) => path.join(artifacts, `${name}.log`);
    dir = tempDir("velorin-readiness-");
    images = path.join(dir, "images");
    const fakeProgram = path.join(buildDir, "velorin-fake-iphone");
    execFileSync(fakeProgram, ["make-image", "developer", images, "--version", "16.7"]);

    xvfb = await startXvfb(log("xvfb"));
    iphone = await startFakeIphone({
      program: fakeProgram, dir, devices: [OLD, NO_DEV_MODE, NO_TUNNEL], logFile: log("fake-iphone"),
      developerImage: "unmounted",
    });
    const dataDir = path.join(dir, "Velorin");
    fs.mkdirSync(dataDir, { recursive: true });
    const closed = "http://127.0.0.1:9";
    fs.writeFileSync(path.join(dataDir, "config.json"), JSON.stringify({
      services: { update_record: `${closed}/latest.json`, sidestore_source: `${closed}/source.json`,
        map_tiles: `${closed}/{z}/{x}/{y}.png`, nominatim: closed, ip_primary: closed, ip_secondary: closed,
        developer_image_download: closed, image_signing: closed },
    }));
    app = await startApp({
      velorin: path.join(buildDir, "velorin"),
      logFile: log("webdriver"),
      env: { ...process.env, DISPLAY: xvfb.display, LOCALAPPDATA: dir, USBMUXD_SOCKET_ADDRESS: iphone.usbmuxdAddress,
        GDK_BACKEND: "x11" },
    });
    driver = app.driver;
    await waitForPage(driver);
    await waitFor("three cards", async () => (await readCards(driver)).size === 3);
  });

  after(async () => {
    if (driver) await shot("window-at-end").catch(() => {});
    await app?.stop();
    await iphone?.stop();
    await xvfb?.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  it("says on each chosen phone's card what stops it, with the device layer's words under Details", async () => {
    // The phone whose tunnel fails is chosen first: the image is then mounted on another.
    for (const phone of [NO_TUNNEL, OLD, NO_DEV_MODE]) await sendHere(driver, phone.udid, true);

    const failed = await waitForCard(driver, NO_TUNNEL.udid, "say the connection failed", (c) => c.state === "failed");
    assert.equal(failed.title, "Connection failed");
    assert.equal(failed.message, CANNOT_REACH);
    assert.match(failed.detail, /CoreDeviceProxy|InvalidService/);

    const missing = await waitForCard(driver, OLD.udid, "say the image is missing", (c) => c.state === "image_missing");
    assert.equal(missing.title, "Developer image missing");
    // The download source is closed: the card says the download failed and what to do.
    assert.match(missing.message, /download failed.*choose a folder that holds the developer disk images/);
    assert.equal(missing.detail, "");  // the sentence says it all

    await waitForCard(driver, NO_DEV_MODE.udid, "say Developer Mode is off", (c) => c.state === "developer_mode_off");
    // Read in one go: the actions belong to this phone's card.
    const devMode = await driver.executeScript(`const c = document.querySelector('[data-device-id="${NO_DEV_MODE.udid}"]');
      return { reveal: !!c.querySelector('[data-testid="reveal-developer-mode"]'),
               steps: c.querySelectorAll('[data-testid="developer-mode-steps"] li').length,
               mount: !!c.querySelector('[data-testid="mount-image"]') };`);
    assert.deepEqual(devMode, { reveal: true, steps: 3, mount: false });

    for (const card of (await readCards(driver)).values()) {
      assert.ok(!card.detail || !card.message.includes(card.detail), `${card.id}: the message holds no error code`);
    }
    await (await inCard(NO_TUNNEL.udid, "device-details")).findElement(By.css("summary")).click();
    await shot("cards-each-state");
  });

  it("mounts the developer image from the card of the phone that lacks it, and the next jump reaches it", async () => {
    await waitFor("the hint where images come from", async () =>
      /downloaded from 127\.0\.0\.1:9/.test(await (await inCard(OLD.udid, "image-source")).getText()));
    assert.ok(await inCard(OLD.udid, "pick-image-folder"));
    // Without a folder the image is fetched from the download source, which is not there.
    await (await inCard(OLD.udid, "mount-image")).click();
    await waitFor("the download's failure", async () => /download failed.*choose a folder/.test(await message()),
      { timeoutMs: 20000 });

    // The card is drawn anew with the failure: the folder is typed into the card as it stands.
    await waitFor("the folder to be typed", async () => {
      const input = await inCard(OLD.udid, "image-folder");
      await input.clear();
      await input.sendKeys(images);
      return (await input.getAttribute("value")) === images;
    });
    await waitFor("a click on Use folder", async () => {
      await (await inCard(OLD.udid, "choose-image-folder")).click();
      return true;
    });
    await waitFor("the folder to be saved", async () => (await message()) === "Developer image folder saved.");
    // The folder's change has the chosen phones tried again: the image is mounted without
    // another click.
    await waitForCard(driver, OLD.udid, "say it is ready", (c) => c.state === "ready");
    // The mount went to this phone, not to the first chosen one.
    assert.equal((await readCards(driver)).get(NO_TUNNEL.udid).state, "failed");

    await teleportHere(-60, 40);
    await waitFor("the phone to receive it", () => iphone.sets(OLD.udid).length >= 1);
    await waitForCard(driver, OLD.udid, "say it was sent", (c) => /^Sent (just now|\d+ s ago)$/.test(c.delivery));
    // The two phones that did not take it are named, each on a line of its own.
    await waitFor("the teleport's message", async () => {
      const lines = (await message()).split("\n");
      return lines.length === 2 &&
        lines.includes(`The new location did not reach No tunnel (iPhone 15 Pro Max): ${CANNOT_REACH}`) &&
        lines.some((l) => l.startsWith("The new location did not reach Dev mode off (iPhone 15 Pro Max): Turn on Developer Mode"));
    });
    await waitForCard(driver, NO_TUNNEL.udid, "say it did not take it", (c) => /^Not delivered/.test(c.delivery));
    // One chosen phone took it: the status says which one did not, and the mode stays.
    assert.equal(await byId("status-mode").getText(), "Teleported");
    assert.match(await byId("status-delivery").getText(), /^Not delivered to (No tunnel|Dev mode off) \(iPhone 15 Pro Max\): /);
    await shot("mounted-and-jumped");
  });

  it("asks to tap Trust on a phone that no longer trusts this computer, and is ready again once trusted", async () => {
    iphone.control("untrust", OLD.udid);
    const untrusted = await waitForCard(driver, OLD.udid, "say it is not trusted", (c) => c.state === "not_trusted");
    assert.equal(untrusted.message, "Tap Trust on your iPhone, then enter its passcode.");
    assert.equal(untrusted.name, "Old iPhone (iPhone 12)");  // a name once known stays
    assert.match(untrusted.detail, /InvalidHostID/);
    await shot("not-trusted");
    iphone.control("trust", OLD.udid);
    await waitForCard(driver, OLD.udid, "be ready again", (c) => ["ready", "delivering"].includes(c.state));
  });
});
