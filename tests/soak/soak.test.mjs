// Two minutes of the soak (bench/soak.mjs): an iOS 17.5 phone and an iOS 16 phone, each
// with a velorin of its own running a looping 50-stop route, are unplugged and plugged in
// again (also while locked, and for a moment too short for the device poll to notice),
// locked and unlocked, have their tunnel dropped (also while locked) and their sets slowed.
// What must hold whatever the machine's speed: every position handed to a reachable phone
// reaches it, each re-attach is followed by positions, the stop clears both phones and
// nothing follows it, and velorin holds no more descriptors at the end than after warming up.

import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { runSoak } from "../../bench/soak.mjs";

const FAULTS = [
  { at_s: 5, phone: "17", action: "detach" },
  { at_s: 8, phone: "16", action: "lock" },
  { at_s: 12, phone: "17", action: "attach" },
  { at_s: 15, phone: "16", action: "detach" },
  { at_s: 20, phone: "17", action: "lock" },
  { at_s: 23, phone: "16", action: "attach" },
  { at_s: 26, phone: "17", action: "drop-tunnel" },
  { at_s: 30, phone: "16", action: "unlock" },
  { at_s: 32, phone: "17", action: "unlock" },
  { at_s: 37, phone: "16", action: "set-delay", argument: "1000" },
  { at_s: 40, phone: "17", action: "set-delay", argument: "800" },
  { at_s: 44, phone: "16", action: "detach" },
  { at_s: 46, phone: "17", action: "drop-tunnel" },
  { at_s: 50, phone: "16", action: "attach" },
  { at_s: 54, phone: "17", action: "clear-delay" },
  { at_s: 58, phone: "16", action: "clear-delay" },
  { at_s: 62, phone: "17", action: "detach" },
  { at_s: 64, phone: "17", action: "attach" },
];

describe("two minutes of faults on two phones", () => {
  it("delivers while reachable, resumes after each re-attach, clears both at the stop, keeps its descriptors", async () => {
    const result = await runSoak({ durationS: 90, warmupS: 15, faults: FAULTS, seed: 1 });
    for (const phone of result.phones) {
      const name = `iOS ${phone.ios}`;
      assert.ok(phone.received_while_reachable > 0, `${name} received nothing`);
      assert.equal(phone.lost_while_reachable, 0, `${name} lost positions while reachable: ${JSON.stringify(phone.lost_reasons)}`);
      assert.ok(phone.reattach_latency_s.count >= 1, `${name}: no re-attach was measured`);
      assert.equal(phone.reattach_latency_s.cut_short, 0, `${name}: a re-attach was followed by no position before the next fault`);
      assert.equal(phone.cleared_at_stop, true, `${name} was not cleared by the stop`);
      assert.equal(phone.sets_after_stop, 0, `${name} received positions after the stop`);
    }
    for (const process of result.processes) {
      assert.ok(process.fd_growth <= 0, `${process.phone}: descriptors ${process.start.fds} -> ${process.end.fds}`);
      assert.equal(process.exit?.code, 0, `${process.phone}: velorin exited ${JSON.stringify(process.exit)}`);
    }
  });
});
