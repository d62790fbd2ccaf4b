// appium-ios-remotexpc (npm: RemoteXPC, the CoreDeviceProxy tunnel, service discovery
// and the developer tools services in JavaScript, nobody's code here) against the fake
// iPhone program on iOS 17.5 and on iOS 27 (an iPhone 17 Pro): lockdown, CoreDeviceProxy
// and the tunnel, discovery listing the developer tools service, and the location
// channel, which the package reaches only through its own tunnel registry
// (startDVTService); and a phone on iOS 17.2, which has no CoreDeviceProxy.
//
// Its tunnel is a TUN interface (appium-ios-tuntap): it needs root and /dev/net/tun,
// and is skipped (exit 77) with the reason where it cannot have them.

import assert from "node:assert/strict";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import { startFakeIphone } from "../e2e/support/fake_iphone.mjs";
import { waitFor } from "../e2e/support/processes.mjs";

const SKIPPED = 77;
const cannotRun = process.getuid?.() !== 0
  ? "its tunnel needs root (a TUN interface)"
  : !fs.existsSync("/dev/net/tun") ? "its tunnel needs /dev/net/tun" : null;
if (cannotRun) {
  console.log(`appium-ios-remotexpc cannot judge here: ${cannotRun}`);
  process.exit(SKIPPED);
}

const buildDir = process.env.VELORIN_BUILD_DIR || path.resolve(import.meta.dirname, "../../build");
const program = path.join(buildDir, "velorin-fake-iphone");
const DVT = "com.apple.instruments.dtservicehub";
const PHONES = [
  { udid: "00008120-000A1B2C3D4E5F17", name: "Work phone", productType: "iPhone15,3", iosVersion: "17.5" },
  { udid: "00008150-000A1B2C3D4E5F27", name: "New phone", productType: "iPhone18,1", iosVersion: "27.0" },
];
const NO_PROXY = { udid: "00008120-000A1B2C3D4E5F72", name: "Old 17", productType: "iPhone15,2", iosVersion: "17.2" };

let dir;
let iphone;
let remotexpc;
let registry;

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "velorin-remotexpc-"));
  // The package keeps its registry's port in a data folder of its own: this run's.
  process.env.XDG_DATA_HOME = path.join(dir, "data");
  iphone = await startFakeIphone({ program, dir, devices: [...PHONES, NO_PROXY], developerImage: "mounted" });
  process.env.USBMUXD_SOCKET_ADDRESS = iphone.usbmuxdAddress;
  remotexpc = await import("appium-ios-remotexpc");
  registry = await remotexpc.startTunnelRegistryServer(
    { tunnels: {}, metadata: { lastUpdated: new Date().toISOString(), totalTunnels: 0, activeTunnels: 0 } },
    await freePort());
});

after(async () => {
  await remotexpc?.TunnelManager.closeAllTunnels().catch(() => {});
  await registry?.stop().catch(() => {});
  await iphone?.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

async function openTunnel(udid) {
  const { lockdownService, device } = await remotexpc.createLockdownServiceByUDID(udid);
  const { socket, cert, key } = await remotexpc.startCoreDeviceProxyTcp(lockdownService, device.DeviceID,
    device.Properties.SerialNumber);
  return { device, tunnel: await remotexpc.TunnelManager.getTunnel(socket, { cert, key }) };
}

for (const phone of PHONES) {
  test(`iOS ${phone.iosVersion}: tunnel, service discovery and the developer tools location channel`, async () => {
    const { device, tunnel } = await openTunnel(phone.udid);
    assert.match(tunnel.Address, /^fd[0-9a-f]{2}:/);
    assert.ok(tunnel.RsdPort > 0);

    const services = await remotexpc.discoverServices(phone.udid, tunnel.Address, tunnel.RsdPort);
    const catalog = remotexpc.servicesToCatalog(services);
    assert.ok(catalog[DVT]?.port, `discovery lists ${DVT}: ${JSON.stringify(Object.keys(catalog))}`);
    assert.ok(catalog["com.apple.mobile.lockdown.remote.trusted"]);

    // The package's services find the phone's tunnel in its registry.
    const now = Date.now();
    registry.upsertReadyEntry(phone.udid, {
      udid: phone.udid, deviceId: device.DeviceID, address: tunnel.Address, rsdPort: tunnel.RsdPort,
      services: catalog, createdAt: now, lastUpdated: now, catalogUpdatedAt: now,
    });
    const dvt = await remotexpc.Services.startDVTService(phone.udid);
    try {
      await dvt.locationSimulation.set({ latitude: 52.52, longitude: 13.405 });
      await waitFor("the phone to get the location", () => iphone.sets(phone.udid).length === 1);
      await dvt.locationSimulation.clear();
      await waitFor("the phone to clear it", () => iphone.journal.some((e) => e.udid === phone.udid && e.kind === "clear"));
    } finally {
      await dvt.dvtService.close();
      await remotexpc.TunnelManager.closeTunnelByAddress(tunnel.Address).catch(() => {});
    }
    const [set] = iphone.sets(phone.udid);
    assert.equal(set.lat, 52.52);
    assert.equal(set.lon, 13.405);
    assert.equal(set.service, DVT);
  });
}

test("iOS 17.2 has no CoreDeviceProxy: StartService answers InvalidService", async () => {
  // The package's own tunnel start reports only that no port came back.
  await assert.rejects(openTunnel(NO_PROXY.udid), /didnt return a port/);
  const { lockdownService } = await remotexpc.createLockdownServiceByUDID(NO_PROXY.udid);
  try {
    await lockdownService.waitForTLSUpgrade();
    const answer = await lockdownService.sendAndReceive({
      Label: "velorin", Request: "StartService", Service: "com.apple.internal.devicecompute.CoreDeviceProxy",
    });
    assert.equal(answer.Error, "InvalidService");
    assert.equal(answer.Port, undefined);
  } finally {
    lockdownService.close();
  }
});
