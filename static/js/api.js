// The one way the page reaches the program: window.velorin.call(method, path, body),
// answered with a ReplyEnvelope {status, data}.

import { showError } from "./messages.js";

export class CommandError extends Error {
  constructor(status, detail, data) {
    super(detail);
    this.status = status;
    this.detail = detail;
    this.data = data;
  }
}

function bridge() {
  const velorin = window.velorin;
  if (!velorin || typeof velorin.call !== "function") {
    throw new CommandError(0, "The page is not connected to Velorin.", null);
  }
  return velorin;
}

// Runs one command and gives its data; a reply other than 200 becomes a CommandError
// carrying the reply's detail.
export async function request(method, path, body) {
  let envelope;
  try {
    envelope = await bridge().call(method, path, body === undefined ? null : body);
  } catch (error) {
    if (error instanceof CommandError) throw error;
    throw new CommandError(0, `Velorin did not answer (${error?.message || error}).`, null);
  }
  if (typeof envelope === "string") {
    try {
      envelope = JSON.parse(envelope);
    } catch {
      throw new CommandError(0, "Velorin sent an unreadable reply.", null);
    }
  }
  if (!envelope || typeof envelope !== "object") {
    throw new CommandError(0, "Velorin sent an unreadable reply.", null);
  }
  if (envelope.status === 200) return envelope.data;
  const data = envelope.data;
  const detail = data && typeof data.detail === "string" && data.detail
    ? data.detail
    : `The command failed (status ${envelope.status}).`;
  throw new CommandError(envelope.status, detail, data);
}

// Like request(), but a failure is shown to the user and gives null.
export async function call(method, path, body) {
  try {
    return await request(method, path, body);
  } catch (error) {
    showError(error instanceof CommandError ? error.detail : String(error));
    return null;
  }
}
