// Notices over the map: every failure without a panel of its own, success feedback and
// toasts with actions (Undo). One notice at a time; a newer one replaces it.

const ERROR_MS = 12000;
const INFO_MS = 5000;
const ACTION_MS = 9000;

let hideTimer = null;

const $ = (id) => document.getElementById(id);

// text: what to say; kind: "info", "success" or "error"; actions: [{label, run}], each a
// button that runs its action and closes the notice.
export function showToast(text, { kind = "info", actions = [], timeoutMs } = {}) {
  const box = $("message");
  const label = $("message-text");
  const buttons = $("message-actions");
  if (!box || !label) return;
  label.textContent = text;
  box.dataset.kind = kind;
  if (buttons) {
    buttons.replaceChildren(...actions.map(({ label: name, run }) => {
      const button = document.createElement("button");
      button.type = "button";
      button.textContent = name;
      button.addEventListener("click", () => {
        hideMessage();
        run();
      });
      return button;
    }));
  }
  box.hidden = false;
  clearTimeout(hideTimer);
  const wait = timeoutMs ?? (actions.length ? ACTION_MS : kind === "error" ? ERROR_MS : INFO_MS);
  hideTimer = setTimeout(hideMessage, wait);
}

export function showMessage(text, kind = "info") {
  showToast(text, { kind });
}

export function showError(text) {
  showToast(text, { kind: "error" });
}

export function hideMessage() {
  clearTimeout(hideTimer);
  const box = $("message");
  if (box) box.hidden = true;
}

export function initMessages() {
  $("message-close")?.addEventListener("click", hideMessage);
}
