// The soak: an iOS 17.5 phone and an iOS 16 phone, each on a fake iPhone of its own with a
// `velorin call -` of its own, run a looping 50-stop route for a long time while a fault
// driver unplugs and plugs them in again, locks and unlocks them, drops the iOS 17.5
// phone's tunnel and slows their location sets. At the end the phones are made healthy,
// the route is stopped with POST /api/stop, and the runner reports:
//   - the positions each velorin handed to its phone, against those the phone received
//     while reachable (target: all of them) and after the stop (target: none);
//   - the time from each re-attach to the next position the phone received (median and
//     worst; target: median below 1 s);
//   - each velorin process's resident memory and open file descriptors after the warm-up
//     (which has faults too) and at the end, both times with the phones healthy and
//     receiving positions (target: flat within 5 %, no descriptor growth);
//   - whether the stop left both phones cleared.
//
// Why a velorin per phone: one engine sends to one active device, and the device list
// makes another phone active when the active one is unplugged; with both phones behind one
// velorin, half of the route would go to the wrong phone at every detach.
//
// Definitions, from the fault schedule the driver keeps:
//   - A phone is reachable at a moment when it is attached and not locked, and not while a
//     drop-tunnel command ends its tunnels (from the command until its answer). Locking
//     keeps the connections a phone already has (a real phone does too), so a locked phone
//     may still receive positions; those count as received, never as owed. A dropped
//     tunnel is a moment away: a set on the open tunnel is followed by a new set-up in the
//     same hand-off, but a set-up that the drop cuts short ends its hand-off (the next one
//     sets up again), so a failure within GUARD_S of a drop is not owed.
//   - A hand-off is one position velorin gives to its phone's connection. Each ends either
//     in the phone's journal (a set, printed by the fake with its time) or in velorin's log
//     as "Failed to inject location to iOS device UDID: ..." (one per hand-off that did
//     not reach the phone, timed by velorin's own log file). While velorin knows of no
//     phone (between an unplug and the listing that sees the phone again) the engine
//     moves on in preview and hands nothing off.
//   - A hand-off is owed when the phone was reachable throughout the GUARD_S seconds
//     before its outcome (long enough for the slowest set the driver sets up and a fresh
//     connection): a failure then is a position lost while reachable.
//   - Re-attach latency: from the moment a phone is attached again while unlocked to the
//     first set the phone receives after it. A re-attach followed by another unplug, lock
//     or dropped tunnel before any set counts as cut short and is left out of the figures.
//   - After the stop: any set a phone receives after the clear that the stop sent, and a
//     phone whose last event is not a clear.
//
//   node bench/soak.mjs [--duration SECONDS] [--seed N] [--fault-every MIN-MAX] [--warmup SECONDS]
//                       [--json FILE] [--keep] [--build DIR]
// (an hour, faults every 3 to 8 s, a 120 s warm-up and build/ by default).

import { execFile, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const PHONES = [
  { udid: "00008120-001A2B3C4D5E6F70", name: "Soak 17", productType: "iPhone16,2", iosVersion: "17.5",
    centre: { lat: 48.8584, lon: 2.2945 }, tunnel: true },
  { udid: "00008101-000E2D5A1C38001E", name: "Soak 16", productType: "iPhone13,2", iosVersion: "16.7.2",
    centre: { lat: 51.5007, lon: -0.1246 }, tunnel: false },
];

export const GUARD_S = 3.0;
const STOPS = 50;
const ROUTE_RADIUS_M = 400;
const SPEED_KMH = 40;
const MAX_SET_DELAY_MS = 1500;

const JOURNAL_LINE = /^(\S+Z) (\S+) (set (\S+) (\S+)|clear) via (\S+)/;
const FAILED_LINE = /^Failed to inject location to iOS device (\S+): (.*)$/;
const FAILED_RECORD =
  /^(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d),(\d{3}) \[WARNING\] velorin\.location_engine: Failed to inject location to iOS device (\S+): (.*)$/;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const now = () => Date.now() / 1000;

// A small seeded generator, so a schedule can be run again.
export function seededRandom(seed) {
  let state = seed >>> 0 || 1;
  return () => {
    state ^= state << 13;
    state >>>= 0;
    state ^= state >>> 17;
    state ^= state << 5;
    state >>>= 0;
    return state / 4294967296;
  };
}

// STOPS points on a circle round `centre`.
export function routeStops(centre) {
  const stops = [];
  const metresPerDegree = 111320;
  for (let i = 0; i < STOPS; i += 1) {
    const angle = (2 * Math.PI * i) / STOPS;
    stops.push({
      lat: centre.lat + (ROUTE_RADIUS_M * Math.cos(angle)) / metresPerDegree,
      lon: centre.lon + (ROUTE_RADIUS_M * Math.sin(angle)) / (metresPerDegree * Math.cos((centre.lat * Math.PI) / 180)),
    });
  }
  return stops;
}

function lines(stream, onLine) {
  let partial = "";
  stream.on("data", (chunk) => {
    partial += chunk.toString();
    const parts = partial.split("\n");
    partial = parts.pop();
    for (const line of parts) onLine(line);
  });
}

function stopChild(child, graceMs = 5000) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill("SIGKILL"), graceMs);
    child.once("exit", () => {
      clearTimeout(timer);
      resolve();
    });
    child.kill("SIGTERM");
  });
}

async function waitUntil(description, predicate, timeoutMs, intervalMs = 50) {
  const started = Date.now();
  for (;;) {
    if (predicate()) return;
    if (Date.now() - started > timeoutMs) throw new Error(`Timed out waiting for ${description}`);
    await sleep(intervalMs);
  }
}

// One fake iPhone program with one phone; its journal lines become events with times.
async function startFake(program, dir, phone, logStream) {
  const socket = path.join(dir, "usbmuxd.sock");
  const child = spawn(program, ["--socket", socket, "--developer-image", "mounted", "--device", phone.udid,
    "--name", phone.name, "--type", phone.productType, "--version", phone.iosVersion], { stdio: ["ignore", "pipe", "pipe"] });
  const fake = { child, socket, journal: [], output: "" };
  const take = (line) => {
    logStream.write(`${line}\n`);
    if (fake.output.length < 20000) fake.output += `${line}\n`;
    const match = JOURNAL_LINE.exec(line);
    if (!match) return;
    const time = Date.parse(match[1]) / 1000;
    fake.journal.push(match[4] === undefined
      ? { time, kind: "clear" }
      : { time, kind: "set", lat: Number(match[4]), lon: Number(match[5]) });
  };
  lines(child.stdout, take);
  lines(child.stderr, take);
  await waitUntil("the fake iPhone to listen", () => {
    if (child.exitCode !== null) throw new Error(`velorin-fake-iphone exited: ${fake.output}`);
    return fake.output.includes("control socket");
  }, 15000);
  fake.control = (command) => new Promise((resolve, reject) => {
    execFile(program, ["control", socket, ...command.split(" ")], { encoding: "utf8", timeout: 10000 }, (error, out) => {
      if (error) reject(new Error(`control ${command}: ${out || error.message}`));
      else resolve(out.trim());
    });
  });
  return fake;
}

// `velorin call -` with its standard input kept open: each command written is answered
// with one line; log lines arrive on standard error and are noted with their time.
function startVelorin(program, env, logStream) {
  const child = spawn(program, ["call", "-"], { env, stdio: ["pipe", "pipe", "pipe"] });
  const velorin = { child, failures: [], log: [], waiting: [], replies: [], exit: null };
  velorin.exited = new Promise((resolve) => {
    child.on("exit", (code, signal) => {
      velorin.exit = { code, signal, time: now() };
      for (const w of velorin.waiting) w.reject(new Error(`velorin exited (${code ?? signal})`));
      velorin.waiting = [];
      resolve(velorin.exit);
    });
  });
  lines(child.stdout, (line) => {
    logStream.write(`> ${line}\n`);
    let reply;
    try {
      reply = JSON.parse(line);
    } catch {
      reply = { status: 0, data: { detail: line } };
    }
    const waiter = velorin.waiting.shift();
    if (waiter) waiter.resolve(reply);
    else velorin.replies.push(reply);
  });
  lines(child.stderr, (line) => {
    const time = now();
    logStream.write(`${new Date(time * 1000).toISOString()} ${line}\n`);
    const failed = FAILED_LINE.exec(line);
    if (failed) velorin.failures.push({ time, udid: failed[1], reason: failed[2] });
    else if (velorin.log.length < 2000) velorin.log.push({ time, line });
  });
  velorin.call = (method, urlPath, body) => new Promise((resolve, reject) => {
    const command = body === undefined ? [method, urlPath] : [method, urlPath, body];
    velorin.waiting.push({ resolve, reject });
    logStream.write(`< ${JSON.stringify(command)}\n`);
    child.stdin.write(`${JSON.stringify(command)}\n`);
  });
  return velorin;
}

// The failed hand-offs with the time velorin wrote them (its log file, in local time, with
// its rotated copies); the lines on standard error are timed only when the runner reads them.
function failuresInLog(dataDir) {
  const logs = path.join(dataDir, "Velorin", "logs");
  const failures = [];
  let names = [];
  try {
    names = fs.readdirSync(logs).filter((n) => n.startsWith("velorin.log"));
  } catch {
    return null;
  }
  for (const name of names) {
    for (const line of fs.readFileSync(path.join(logs, name), "utf8").split("\n")) {
      const m = FAILED_RECORD.exec(line);
      if (!m) continue;
      const time = new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6], +m[7]).getTime() / 1000;
      failures.push({ time, udid: m[8], reason: m[9] });
    }
  }
  return failures.sort((a, b) => a.time - b.time);
}

// Resident memory (kB) and open descriptors of a process, from /proc.
export function processSample(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
  const field = (name) => Number(new RegExp(`${name}:\\s+(\\d+)`).exec(status)?.[1] ?? NaN);
  const fds = fs.readdirSync(`/proc/${pid}/fd`).length;
  // Resident memory in all, and its two parts: the process's own (heap, stacks) and the
  // pages of the program and its libraries it has touched so far.
  return { rss_kb: field("VmRSS"), anon_kb: field("RssAnon"), file_kb: field("RssFile"), fds };
}

// A few samples a moment apart: the median memory and the fewest descriptors (a listing
// of the devices may hold a socket for an instant).
async function steadySample(pid) {
  const samples = [];
  for (let i = 0; i < 5; i += 1) {
    samples.push(processSample(pid));
    await sleep(200);
  }
  const median = (key) => samples.map((s) => s[key]).sort((a, b) => a - b)[Math.floor(samples.length / 2)];
  return { rss_kb: median("rss_kb"), anon_kb: median("anon_kb"), file_kb: median("file_kb"),
    fds: Math.min(...samples.map((s) => s.fds)) };
}

// What each phone goes through: its state now and every change with its time.
class PhoneState {
  constructor(phone, fake, schedule) {
    this.phone = phone;
    this.schedule = schedule;
    this.fake = fake;
    this.attached = true;
    this.locked = false;
    this.delayMs = 0;
    this.changes = [{ time: now(), attached: true, locked: false }];
    this.reattaches = [];
    this.awayTimes = [];  // each detach and lock
    this.actions = {};
  }

  note(time) {
    this.changes.push({ time, attached: this.attached, locked: this.locked });
  }

  reachableAt(time) {
    let state = this.changes[0];
    for (const change of this.changes) {
      if (change.time > time) break;
      state = change;
    }
    return state.attached && !state.locked && !state.dropped;
  }

  // Reachable at every moment of [from, to].
  reachableThroughout(from, to) {
    if (!this.reachableAt(from)) return false;
    return !this.changes.some((c) => c.time > from && c.time <= to && !(c.attached && !c.locked && !c.dropped));
  }

  // A change takes effect somewhere between the command and its answer: a phone counts
  // as gone from the moment the command is sent, and as back from its answer.
  async act(action, argument) {
    const command = argument === undefined ? `${action} ${this.phone.udid}` : `${action} ${this.phone.udid} ${argument}`;
    const sent = now();
    const answer = await this.fake.control(command);
    if (!answer.startsWith("ok")) throw new Error(`${command}: ${answer}`);
    const answered = now();
    const goesAway = action === "detach" || action === "lock";
    const time = goesAway ? sent : answered;
    this.actions[action] = (this.actions[action] ?? 0) + 1;
    this.schedule.push({ time, phone: this.phone.iosVersion, action, argument });
    if (goesAway) this.awayTimes.push(time);
    if (action === "detach") this.attached = false;
    if (action === "attach") {
      this.attached = true;
      this.reattaches.push({ time: sent, changed: time, locked: this.locked });
    }
    if (action === "lock") this.locked = true;
    if (action === "unlock") this.locked = false;
    if (action === "set-delay") this.delayMs = Number(argument);
    if (action === "clear-delay") this.delayMs = 0;
    if (action === "drop-tunnel") {
      // The phone's connections end while the command runs: a moment away.
      this.awayTimes.push(sent);
      this.changes.push({ time: sent, attached: this.attached, locked: this.locked, dropped: true });
    }
    this.note(time);
    return time;
  }

  // One fault: a phone that is unplugged or locked is mostly given back; a healthy one
  // gets a new fault.
  async randomFault(random) {
    const r = random();
    if (!this.attached) {
      if (this.locked && r < 0.3) return this.act("unlock");  // unlocked while away
      return this.act("attach");
    }
    if (this.locked) {
      if (r < 0.25) return this.act("detach");  // unplugged while locked: away until unlocked
      if (r < 0.35 && this.phone.tunnel) return this.act("drop-tunnel");  // no new tunnel while locked
      return this.act("unlock");
    }
    const choices = ["detach", "lock", "delay"];
    if (this.phone.tunnel) choices.push("drop-tunnel");
    const choice = choices[Math.floor(random() * choices.length)];
    if (choice === "delay") {
      if (this.delayMs > 0 && random() < 0.5) return this.act("clear-delay");
      return this.act("set-delay", String(100 + Math.floor(random() * (MAX_SET_DELAY_MS - 100))));
    }
    return this.act(choice);
  }

  async heal() {
    if (this.locked) await this.act("unlock");
    if (!this.attached) await this.act("attach");
    if (this.delayMs > 0) await this.act("clear-delay");
  }
}

function median(values) {
  if (!values.length) return null;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

// The figures for one phone, from its journal, velorin's failures and the schedule.
export function account(state, velorin, { stopSentAt }) {
  const journal = state.fake.journal;
  const sets = journal.filter((e) => e.kind === "set" && e.time < stopSentAt);
  const failures = velorin.failures.filter((f) => f.udid === state.phone.udid && f.time < stopSentAt);
  const owedFailures = failures.filter((f) => state.reachableThroughout(f.time - GUARD_S, f.time));
  const reasons = {};
  for (const f of owedFailures) reasons[f.reason] = (reasons[f.reason] ?? 0) + 1;

  const latencies = [];
  let cutShort = 0;
  for (const re of state.reattaches) {
    if (re.locked || re.time >= stopSentAt) continue;
    const next = sets.find((e) => e.time >= re.time);
    const nextFault = state.awayTimes.find((t) => t > re.changed);
    if (!next || (nextFault !== undefined && next.time > nextFault)) {
      cutShort += 1;
      continue;
    }
    latencies.push(next.time - re.time);
  }

  // The stop: the first clear after it was sent, and anything set after that clear.
  const clear = journal.find((e) => e.kind === "clear" && e.time >= stopSentAt - 0.5);
  const afterStop = clear ? journal.filter((e) => e.kind === "set" && e.time > clear.time).length : null;
  const last = journal[journal.length - 1];

  // The longest wait between two sets while the phone stayed reachable: a send that hangs.
  let longestGap = 0;
  for (let i = 1; i < sets.length; i += 1) {
    if (state.reachableThroughout(sets[i - 1].time, sets[i].time)) {
      longestGap = Math.max(longestGap, sets[i].time - sets[i - 1].time);
    }
  }

  return {
    udid: state.phone.udid,
    ios: state.phone.iosVersion,
    handed_off: sets.length + failures.length,
    received: sets.length,
    received_while_reachable: sets.filter((e) => state.reachableAt(e.time)).length,
    received_while_unreachable: sets.filter((e) => !state.reachableAt(e.time)).length,
    failed: failures.length,
    lost_while_reachable: owedFailures.length,
    lost_reasons: reasons,
    lost: owedFailures.slice(0, 20).map((f) => ({ at: new Date(f.time * 1000).toISOString(), reason: f.reason })),
    longest_gap_while_reachable_s: longestGap,
    reattach_latency_s: { count: latencies.length, cut_short: cutShort, median: median(latencies),
      worst: latencies.length ? Math.max(...latencies) : null },
    faults: state.actions,
    cleared_at_stop: Boolean(clear) && last?.kind === "clear",
    sets_after_stop: afterStop,
  };
}

// Runs the soak and gives its figures (see account()). `faults`, when given, replaces the
// random faults: [{at_s, phone: "17" | "16", action, argument}], at_s counted from the
// end of the warm-up; `durationS` still sets the length.
export async function runSoak({
  durationS = 3600,
  warmupS = 120,
  faultEveryS = [3, 8],
  faults = null,
  seed = Date.now() % 1000000,
  buildDir,
  velorinProgram,
  fakeProgram,
  keep = false,
  progress = () => {},
} = {}) {
  buildDir ??= process.env.VELORIN_BUILD_DIR || path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../build");
  velorinProgram ??= path.join(buildDir, "velorin");
  fakeProgram ??= path.join(buildDir, "velorin-fake-iphone");
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "velorin-soak-"));
  const random = seededRandom(seed);
  const runs = [];
  const schedule = [];
  const result = { seed, duration_s: durationS, warmup_s: warmupS, dir, phones: [], processes: [], schedule };
  try {
    for (const phone of PHONES) {
      const own = path.join(dir, phone.iosVersion);
      fs.mkdirSync(path.join(own, "data"), { recursive: true });
      const fakeLog = fs.createWriteStream(path.join(own, "fake.log"));
      const velorinLog = fs.createWriteStream(path.join(own, "velorin.log"));
      const fake = await startFake(fakeProgram, own, phone, fakeLog);
      const env = { ...process.env, USBMUXD_SOCKET_ADDRESS: `UNIX:${fake.socket}`, LOCALAPPDATA: path.join(own, "data") };
      delete env.VELORIN_DEBUG;
      const velorin = startVelorin(velorinProgram, env, velorinLog);
      runs.push({ phone, fake, velorin, dataDir: path.join(own, "data"), state: new PhoneState(phone, fake, schedule), logs: [fakeLog, velorinLog] });
    }

    // The route, as a script would start it.
    for (const run of runs) {
      const settings = await run.velorin.call("POST", "/api/settings", { speed_kmh: SPEED_KMH, humanize: false });
      if (settings.status !== 200) throw new Error(`settings: ${JSON.stringify(settings)}`);
      const started = await run.velorin.call("POST", "/api/route/start", {
        waypoints: routeStops(run.phone.centre), roads: false, loop: true, pause_min: 0, pause_max: 0 });
      if (started.status !== 200) throw new Error(`route start: ${JSON.stringify(started)}`);
    }
    for (const run of runs) {
      await waitUntil(`the first position on ${run.phone.name}`, () => run.fake.journal.length > 0, 30000);
    }
    const checkRunning = () => {
      for (const r of runs) {
        if (r.velorin.exit) throw new Error(`velorin (${r.phone.name}) exited during the soak: ${JSON.stringify(r.velorin.exit)}`);
      }
    };
    let nextReport = now() + 60;
    const report = () => {
      if (now() < nextReport) return;
      nextReport = now() + 60;
      progress(runs.map((r) => `${r.phone.name}: ${r.fake.journal.length} sets, ${r.velorin.failures.length} failures, ` +
        `rss ${processSample(r.velorin.child.pid).rss_kb} kB, fds ${processSample(r.velorin.child.pid).fds}`).join("; "));
    };
    // Random faults until `until`, each at a random moment on a phone chosen at random.
    const randomFaults = async (until) => {
      for (;;) {
        const [low, high] = faultEveryS;
        await sleep(Math.max(0, Math.min(until - now(), low + random() * (high - low))) * 1000);
        if (now() >= until) return;
        await runs[Math.floor(random() * runs.length)].state.randomFault(random);
        checkRunning();
        report();
      }
    };
    // Every phone healthy and receiving positions again, a few seconds on.
    const healthyAgain = async () => {
      for (const run of runs) await run.state.heal();
      const healedAt = now();
      for (const run of runs) {
        await waitUntil(`positions on ${run.phone.name} after the faults`,
          () => run.fake.journal.some((e) => e.kind === "set" && e.time > healedAt), 30000);
      }
      await sleep(5000);
    };

    // The warm-up: with random faults it has faults too, so that every path they take has
    // run before memory is first sampled; the samples are taken with both phones healthy.
    progress(`route running on both phones; warm-up ${warmupS} s`);
    if (faults) {
      await sleep(warmupS * 1000);
    } else {
      await randomFaults(now() + warmupS);
      await healthyAgain();
    }
    const startSamples = [];
    for (const run of runs) startSamples.push(await steadySample(run.velorin.child.pid));

    // The faults: random, or the schedule given, each fault at its second after the warm-up.
    const faultsFrom = now();
    const faultsUntil = faultsFrom + Math.max(0, durationS - warmupS);
    if (faults) {
      for (const fault of faults) {
        await sleep(Math.max(0, faultsFrom + fault.at_s - now()) * 1000);
        await runs.find((r) => r.phone.iosVersion.startsWith(fault.phone)).state.act(fault.action, fault.argument);
        checkRunning();
      }
      await sleep(Math.max(0, faultsUntil - now()) * 1000);
    } else {
      await randomFaults(faultsUntil);
    }

    // Healthy again; every phone receives positions before the end's samples and the stop.
    await healthyAgain();
    const endSamples = [];
    for (const run of runs) endSamples.push(await steadySample(run.velorin.child.pid));

    const stopSentAt = now();
    const stops = await Promise.all(runs.map((run) => run.velorin.call("POST", "/api/stop")));
    await sleep(3000);  // a late set would land here
    for (const run of runs) run.velorin.child.stdin.end();
    const exits = await Promise.all(runs.map((run) => Promise.race([run.velorin.exited, sleep(20000).then(() => null)])));

    runs.forEach((run, i) => {
      const logged = failuresInLog(run.dataDir);
      if (logged && logged.length >= run.velorin.failures.length) run.velorin.failures = logged;
      const figures = account(run.state, run.velorin, { stopSentAt });
      figures.stop_reply = stops[i];
      result.phones.push(figures);
      const start = startSamples[i];
      const end = endSamples[i];
      result.processes.push({
        phone: run.phone.name,
        start,
        end,
        rss_change_pct: ((end.rss_kb - start.rss_kb) / start.rss_kb) * 100,
        fd_growth: end.fds - start.fds,
        exit: exits[i] ? { code: exits[i].code, signal: exits[i].signal } : "did not exit within 20 s",
      });
    });
    return result;
  } finally {
    for (const run of runs) {
      await stopChild(run.velorin.child);
      await stopChild(run.fake.child);
      for (const log of run.logs) log.end();
    }
    if (!keep) result.kept = false;
    if (!keep) fs.rmSync(dir, { recursive: true, force: true });
  }
}

// What the run shows against its targets; each line "ok" or "MISSED".
export function verdicts(result, { timings = true } = {}) {
  const lines = [];
  const mark = (ok, text) => lines.push(`${ok ? "ok    " : "MISSED"} ${text}`);
  for (const p of result.phones) {
    mark(p.lost_while_reachable === 0, `iOS ${p.ios}: ${p.lost_while_reachable} of ${p.received_while_reachable + p.lost_while_reachable} positions lost while reachable`);
    mark(p.sets_after_stop === 0, `iOS ${p.ios}: ${p.sets_after_stop ?? "no clear, so unknown"} positions after the stop`);
    mark(p.cleared_at_stop, `iOS ${p.ios}: ${p.cleared_at_stop ? "cleared" : "not cleared"} by the stop`);
    if (timings) {
      const l = p.reattach_latency_s;
      mark(l.median !== null && l.median < 1, `iOS ${p.ios}: re-attach to next position median ${l.median?.toFixed(3) ?? "-"} s, worst ${l.worst?.toFixed(3) ?? "-"} s (${l.count} re-attaches, ${l.cut_short} cut short)`);
    }
  }
  for (const p of result.processes) {
    mark(p.fd_growth <= 0, `${p.phone}: descriptors ${p.start.fds} -> ${p.end.fds}`);
    if (timings) {
      mark(Math.abs(p.rss_change_pct) <= 5, `${p.phone}: resident memory ${p.start.rss_kb} kB -> ${p.end.rss_kb} kB (${p.rss_change_pct.toFixed(1)} %; own ${p.start.anon_kb} -> ${p.end.anon_kb} kB, program and libraries ${p.start.file_kb} -> ${p.end.file_kb} kB)`);
    }
    mark(p.exit?.code === 0, `${p.phone}: velorin exit ${JSON.stringify(p.exit)}`);
  }
  return lines;
}

function parseArguments(argv) {
  const options = {};
  for (let i = 0; i < argv.length; i += 1) {
    const arg = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${arg} needs a value`);
      return argv[++i];
    };
    if (arg === "--duration") options.durationS = Number(value());
    else if (arg === "--warmup") options.warmupS = Number(value());
    else if (arg === "--seed") options.seed = Number(value());
    else if (arg === "--fault-every") options.faultEveryS = value().split("-").map(Number);
    else if (arg === "--build") options.buildDir = path.resolve(value());
    else if (arg === "--velorin") options.velorinProgram = path.resolve(value());
    else if (arg === "--fake") options.fakeProgram = path.resolve(value());
    else if (arg === "--json") options.json = value();
    else if (arg === "--keep") options.keep = true;
    else throw new Error(`unknown argument ${arg}`);
  }
  for (const [name, v] of Object.entries({ durationS: options.durationS, warmupS: options.warmupS })) {
    if (v !== undefined && !(v >= 0)) throw new Error(`${name} must be a number of seconds`);
  }
  return options;
}

if (process.argv[1] && fileURLToPath(import.meta.url) === path.resolve(process.argv[1])) {
  const options = parseArguments(process.argv.slice(2));
  const started = new Date();
  console.log(`soak started ${started.toISOString()}`);
  const result = await runSoak({ ...options, progress: (text) => console.log(`${new Date().toISOString()} ${text}`) });
  result.started = started.toISOString();
  result.ended = new Date().toISOString();
  const { schedule, ...figures } = result;
  console.log(JSON.stringify(figures, null, 2));
  console.log(`${schedule.length} faults (the --json file lists them)`);
  for (const line of verdicts(result)) console.log(line);
  if (options.json) fs.writeFileSync(options.json, JSON.stringify(result, null, 2));
}
