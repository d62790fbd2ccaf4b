// The device card's readiness in the real window: phones without their developer disk
// image, locked, not trusted, with Developer Mode off and with a failing tunnel. Each
// state is reached by a teleport, as a user would, and read back from the card with its
// action; the image is mounted from the card and the next teleport reaches the phone.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import webdriver from "selenium-webdriver";

import { startApp } from "./support/app.mjs";
import { startFakeIphone } from "./support/fake_iphone.mjs";
import { startXvfb, tempDir, waitFor } from "./support/processes.mjs";

const { By } = webdriver;

const buildDir = process.env.VELORIN_BUILD_DIR || path.resolve(import.meta.dirname, "../../build");
const artifacts = path.join(buildDir, "test-artifacts", "device-readiness");
const OLD = { udid: "00008101-000E2D5A1C38001E", name: "Old iPhone", productType: "iPhone13,2", iosVersion: "16.7.2" };
const NO_DEV_MODE = { udid: "00008120-001A2B3C4D5E6F71", name: "Dev mode off", productType: "iPhone16,2",
  iosVersion: "17.5", args: ["--developer-mode", "off"] };
const NO_TUNNEL = { udid: "00008120-001A2B3C4D5E6F72", name: "No tunnel", productType: "iPhone16,2",
  iosVersion: "17.5", args: ["--refuse", "com.apple.internal.devicecompute.CoreDeviceProxy"] };

describe("the device card's readiness", () => {
  let dir;
  let xvfb;
  let iphone;
  let app;
  let driver;
  let images;

  const byId = (id) => driver.findElement(By.id(id));
  const card = () => driver.findElement(By.css('[data-testid="device-readiness"]'));
  const cardState = () => driver.executeScript(
    "const c = document.getElementById('device-readiness'); return c && !c.hidden ? c.dataset.state : null;");
  const teleportHere = async (x, y) => {
    await byId("tab-teleport").click();
    await driver.actions().move({ origin: await byId("map"), x, y }).click().perform();
  };
  const expectState = async (state, messagePattern) => {
    let shown = null;
    await waitFor(`the card to show ${state}`, async () => {
      shown = await cardState();
      if (shown === state) return true;
      throw new Error(`it shows ${shown}`);
    }, { timeoutMs: 20000 });
    const message = await driver.executeScript(
      "return document.querySelector('#device-readiness [data-testid=\"readiness-message\"]').textContent");
    assert.match(message, messagePattern);
  };
  // The list is drawn anew at every change: each look finds the button afresh.
  const deviceButton = async (udid) =>
    (await driver.findElements(By.css(`[data-testid="device"][data-device-id="${udid}"]`)))[0] ?? null;
  const select = async (udid) => {
    await waitFor(`a click on the device ${udid}`, async () => {
      try {
        const button = await deviceButton(udid);
        if (!button) return false;
        await button.click();
        return true;
      } catch {
        return false;  // drawn anew between the look and the click
      }
    });
    await waitFor("the device to be active", async () => {
      try {
        return (await (await deviceButton(udid))?.getAttribute("data-active")) === "true";
      } catch {
        return false;  // drawn anew meanwhile
      }
    });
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
    await waitFor("the page to start", async () =>
      (await driver.executeScript("return document.body.dataset.ready")) === "true", { timeoutMs: 20000 });
    await select(OLD.udid);
  });

  after(async () => {
    if (driver) {
      try {
        fs.writeFileSync(path.join(artifacts, "window-at-end.png"), Buffer.from(await driver.takeScreenshot(), "base64"));
      } catch {
        // no window left
      }
    }
    await app?.stop();
    await iphone?.stop();
    await xvfb?.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  it("shows a missing image with Mount and the folder choice, then mounts it and the phone is ready", async () => {
    await teleportHere(60, -40);
    await expectState("image_missing", /folder/);
    await waitFor("the reason of the undelivered teleport", async () =>
      /did not reach your iPhone: .+/.test(await byId("message-text").getText()));
    await waitFor("the hint where images come from", async () =>
      /downloaded from 127\.0\.0\.1:9/.test(await (await card()).findElement(By.css('[data-testid="image-source"]')).getText()));
    assert.ok(await (await card()).findElement(By.css('[data-testid="pick-image-folder"]')));

    // Without a folder the image is fetched from the download source, which is not there.
    await (await card()).findElement(By.css('[data-testid="mount-image"]')).click();
    await waitFor("the download's failure", async () =>
      /could not be downloaded.*choose a folder/.test(await byId("message-text").getText()), { timeoutMs: 20000 });

    const folder = await (await card()).findElement(By.css('[data-testid="image-folder"]'));
    await folder.sendKeys(images);
    await (await card()).findElement(By.css('[data-testid="choose-image-folder"]')).click();
    await waitFor("the folder to be saved", async () => /folder saved/.test(await byId("message-text").getText()));

    // The folder has the phone's image: the next teleport mounts it on the way.
    await expectState("ready", /takes simulated locations/);
    await waitFor("the phone to receive it", () => iphone.sets(OLD.udid).length >= 1);
  });

  it("asks to unlock a locked phone and to tap Trust on one that does not trust this computer", async () => {
    // Unplugged and plugged in again, so the next teleport needs a new session. While it
    // is away another phone becomes the active one; the user picks it again on its return.
    iphone.control("detach", OLD.udid);
    await waitFor("the window to see the phone unplugged", async () => (await deviceButton(OLD.udid)) === null);
    iphone.control("attach", OLD.udid);
    iphone.control("lock", OLD.udid);
    await select(OLD.udid);
    await teleportHere(30, 30);
    await expectState("locked", /^Unlock the iPhone$/);
    iphone.control("unlock", OLD.udid);

    iphone.control("untrust", OLD.udid);
    await teleportHere(-30, -30);
    await expectState("not_trusted", /^Tap Trust on the iPhone$/);
    iphone.control("trust", OLD.udid);
  });

  it("offers the Developer Mode switch and its steps when Developer Mode is off", async () => {
    await select(NO_DEV_MODE.udid);
    await teleportHere(20, -20);
    await expectState("developer_mode_off", /Developer Mode/);
    // Read in one go: the card is drawn anew at every status.
    const shown = await driver.executeScript(`const c = document.getElementById("device-readiness");
      return { reveal: !!c.querySelector('[data-testid="reveal-developer-mode"]'),
               steps: c.querySelectorAll('[data-testid="developer-mode-steps"] li').length };`);
    assert.deepEqual(shown, { reveal: true, steps: 3 });
  });

  it("shows the tunnel's failure in its own words", async () => {
    await select(NO_TUNNEL.udid);
    await teleportHere(-20, 20);
    await expectState("tunnel_failed", /^Unplug the iPhone, plug it in again and unlock it, then try again\. \(.*(CoreDeviceProxy|InvalidService)/);
  });
});
