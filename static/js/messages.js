// The message area over the map: every failed command's detail, and short notices.

const ERROR_MS = 12000;
const INFO_MS = 5000;

let hideTimer = null;

function elements() {
  return {
    box: document.getElementById("message"),
    text: document.getElementById("message-text"),
  };
}

export function showMessage(text, kind = "info") {
  const { box, text: label } = elements();
  if (!box || !label) return;
  label.textContent = text;
  box.dataset.kind = kind;
  box.hidden = false;
  clearTimeout(hideTimer);
  hideTimer = setTimeout(hideMessage, kind === "error" ? ERROR_MS : INFO_MS);
}

export function showError(text) {
  showMessage(text, "error");
}

export function hideMessage() {
  const { box } = elements();
  clearTimeout(hideTimer);
  if (box) box.hidden = true;
}

export function initMessages() {
  document.getElementById("message-close")?.addEventListener("click", hideMessage);
}
