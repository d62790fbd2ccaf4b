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

const INTERNAL = "Internal error: ";

// What a failed reply says to the user, in plain words: the command's own sentence when
// it has one, never a bare status number.
export function plainDetail(status, detail) {
  const text = typeof detail === "string" ? detail.trim() : "";
  if (text.startsWith(INTERNAL.trim())) {
    const why = text.slice(INTERNAL.trim().length).trim();
    return why
      ? `Something went wrong inside Velorin: ${why}`
      : "Velorin did not finish that in time. Please try again.";
  }
  if (text) return text;
  switch (status) {
    case 404: return "That is not available any more.";
    case 503: return "The service is unavailable right now. Please try again later.";
    case 400: return "Velorin could not use that input.";
    default: return "Velorin could not do that.";
  }
}

// Runs one command and gives its data; a reply other than 200 becomes a CommandError
// carrying the reply's detail in plain words.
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
  throw new CommandError(envelope.status, plainDetail(envelope.status, data?.detail), data);
}

export function errorText(error) {
  return error instanceof CommandError ? error.detail : String(error?.message || error);
}

// Like request(), but a failure is shown to the user and gives null: in `where` (an
// element of the panel the command came from) when given, else over the map.
export async function call(method, path, body, where) {
  if (where) showInline(where, "");
  try {
    return await request(method, path, body);
  } catch (error) {
    if (where) showInline(where, errorText(error));
    else showError(errorText(error));
    return null;
  }
}

// An inline error line of a panel: shown with its text, hidden when empty.
export function showInline(element, text) {
  if (!element) return;
  element.textContent = text;
  element.hidden = !text;
}
