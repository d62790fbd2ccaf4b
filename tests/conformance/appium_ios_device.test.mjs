// appium-ios-device (npm: usbmux, lockdown and the device services written in
// JavaScript, nobody's code here) against the fake iPhone program before iOS 17: it
// lists the phones, reads their values before and inside a session, finds no
// simulate-location service until it has mounted the developer disk image itself,
// then sets and clears the location (the fake's journal shows both), and is told
// "PasswordProtected" by a locked phone.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import { startFakeIphone } from "../e2e/support/fake_iphone.mjs";
import { waitFor } from "../e2e/support/processes.mjs";

const require = createRequire(import.meta.url);
const { utilities, services } = require("appium-ios-device");

const buildDir = process.env.VELORIN_BUILD_DIR || path.resolve(import.meta.dirname, "../../build");
const program = path.join(buildDir, "velorin-fake-iphone");

const PHONE = { udid: "00008110-000A1B2C3D4E5F01", name: "Work phone", productType: "iPhone14,5", iosVersion: "16.7.2" };
const LOCKED = {
  udid: "00008110-000A1B2C3D4E5F02", name: "Locked phone", productType: "iPhone14,2", iosVersion: "16.7.2",
  trust: "locked",
};

let dir;
let iphone;
let images;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "velorin-appium-ios-device-"));
  iphone = await startFakeIphone({ program, dir, devices: [PHONE, LOCKED], developerImage: "unmounted" });
  process.env.USBMUXD_SOCKET_ADDRESS = iphone.usbmuxdAddress;
  const [image, signature] = execFileSync(program, ["make-image", "developer", path.join(dir, "images"), "--version", "16.7"],
    { encoding: "utf8" }).trim().split("\n");
  images = { image, signature };
});

after(async () => {
  await iphone?.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test("lists the phones and reads their values, before and inside a session", async () => {
  const listed = await utilities.getConnectedDevices();
  assert.deepEqual([...listed].sort(), [PHONE.udid, LOCKED.udid]);
  assert.equal(await utilities.getOSVersion(PHONE.udid), "16.7.2");
  assert.equal(await utilities.getDeviceName(PHONE.udid), "Work phone");
  const info = await utilities.getDeviceInfo(PHONE.udid);
  assert.equal(info.ProductType, "iPhone14,5");
  assert.equal(info.UniqueDeviceID, PHONE.udid);

  const lockdown = await utilities.startLockdownSession(PHONE.udid);
  try {
    const serial = await lockdown.getValue({ Key: "SerialNumber" });
    assert.match(serial, /^F[0-9A-Z]{9}$/);
  } finally {
    lockdown.close();
  }
});

test("finds no location service without the developer image, mounts it, then sets and clears", async () => {
  await assert.rejects(services.startSimulateLocationService(PHONE.udid), /InvalidService/);

  const mounter = await services.startImageMounterService(PHONE.udid);
  try {
    assert.equal(await mounter.isDeveloperImageMounted(), false);
    await mounter.mount(images.image, images.signature);
    const signatures = (await mounter.lookup()).map((signature) => Buffer.from(signature));
    assert.deepEqual(signatures, [fs.readFileSync(images.signature)]);
  } finally {
    mounter.close();
  }

  const location = await services.startSimulateLocationService(PHONE.udid);
  try {
    location.setLocation(48.8566, 2.3522);
    await waitFor("the phone to get the location", () => iphone.sets(PHONE.udid).length === 1);
    location.resetLocation();
    await waitFor("the phone to clear it", () => iphone.journal.some((e) => e.udid === PHONE.udid && e.kind === "clear"));
  } finally {
    location.close();
  }
  const [set] = iphone.sets(PHONE.udid);
  assert.equal(set.lat, 48.8566);
  assert.equal(set.lon, 2.3522);
  assert.equal(set.service, "com.apple.dt.simulatelocation");
});

test("a locked phone answers PasswordProtected", async () => {
  await assert.rejects(utilities.startLockdownSession(LOCKED.udid), /PasswordProtected/);
  await assert.rejects(services.startSimulateLocationService(LOCKED.udid), /PasswordProtected/);
});
