// Child processes for the page tests: each in its own process group, so that stopping
// one also stops what it started (WebKitWebDriver starts Velorin and WebKit's
// processes), and every one of them is stopped when the test process ends.

import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

const running = new Set();

function killGroup(child, signal) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  try {
    process.kill(-child.pid, signal);
  } catch {
    // already gone
  }
}

process.on("exit", () => {
  for (const child of running) killGroup(child, "SIGKILL");
});

// Starts a program in a new process group. Its standard output and error are kept in
// `output` (and appended to `logFile` when given); `onLine` sees each output line.
export function start(program, args, { env = process.env, logFile, onLine, stdio } = {}) {
  const child = spawn(program, args, {
    env,
    detached: true,
    stdio: stdio ?? ["ignore", "pipe", "pipe"],
  });
  running.add(child);
  child.output = "";
  const log = logFile ? fs.createWriteStream(logFile, { flags: "a" }) : null;
  const exited = new Promise((resolve) => {
    child.on("exit", (code, signal) => {
      running.delete(child);
      resolve({ code, signal });
    });
    child.on("error", (error) => {
      running.delete(child);
      child.output += `\n${program}: ${error.message}\n`;
      resolve({ code: null, signal: null, error });
    });
  });
  let partial = "";
  const take = (chunk) => {
    const text = chunk.toString();
    child.output += text;
    log?.write(text);
    partial += text;
    const lines = partial.split("\n");
    partial = lines.pop();
    if (onLine) for (const line of lines) onLine(line);
  };
  child.stdout?.on("data", take);
  child.stderr?.on("data", take);
  child.exited = exited;
  child.stop = async (graceMs = 3000) => {
    killGroup(child, "SIGTERM");
    const timer = setTimeout(() => killGroup(child, "SIGKILL"), graceMs);
    await exited;
    clearTimeout(timer);
    // Whatever the group left behind (WebKit's helpers) goes too.
    killGroup(child, "SIGKILL");
    log?.end();
  };
  return child;
}

export async function waitFor(description, predicate, { timeoutMs = 15000, intervalMs = 100 } = {}) {
  const started = Date.now();
  let last;
  for (;;) {
    try {
      last = await predicate();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() - started > timeoutMs) {
      const why = last instanceof Error ? `: ${last.message}` : "";
      throw new Error(`Timed out waiting for ${description}${why}`);
    }
    await new Promise((resolve) => setTimeout(resolve, intervalMs));
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// An X server of its own on a free display number; its -displayfd answer says which.
// `screen` is its size, WIDTHxHEIGHT.
export async function startXvfb(logFile, { screen = "1400x900" } = {}) {
  const child = start("Xvfb", ["-displayfd", "3", "-screen", "0", `${screen}x24`, "-nolisten", "tcp"], {
    logFile,
    stdio: ["ignore", "pipe", "pipe", "pipe"],
  });
  let answer = "";
  child.stdio[3].on("data", (chunk) => {
    answer += chunk.toString();
  });
  const display = await waitFor("Xvfb to report its display", () => {
    if (child.exitCode !== null) throw new Error(`Xvfb exited: ${child.output}`);
    const match = answer.match(/^(\d+)\s*$/m);
    return match ? `:${match[1]}` : null;
  }, { timeoutMs: 10000, intervalMs: 50 });
  child.display = display;
  return child;
}
