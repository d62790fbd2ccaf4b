// Modal dialogs over the whole window: the focus stays inside while one is open, Esc
// closes it, and the focus goes back where it was.

const open = [];

// Opens an empty dialog; fill `body`. onClose runs when it is closed by Esc, the close
// button or close() without {silent: true}.
export function openDialog({ title, testid, onClose, wide = false }) {
  const previous = document.activeElement;
  const backdrop = document.createElement("div");
  backdrop.className = "modal-backdrop";
  const box = document.createElement("div");
  box.className = wide ? "modal modal-wide" : "modal";
  box.setAttribute("role", "dialog");
  box.setAttribute("aria-modal", "true");
  if (testid) box.dataset.testid = testid;
  const heading = document.createElement("h2");
  heading.id = `dialog-title-${open.length + 1}`;
  heading.textContent = title;
  box.setAttribute("aria-labelledby", heading.id);
  const closeButton = document.createElement("button");
  closeButton.type = "button";
  closeButton.className = "icon-button modal-close";
  closeButton.setAttribute("aria-label", "Close");
  closeButton.textContent = "×";
  const body = document.createElement("div");
  body.className = "modal-body";
  box.append(closeButton, heading, body);
  backdrop.append(box);
  document.body.append(backdrop);

  const dialog = {
    body,
    element: box,
    close({ silent = false } = {}) {
      const index = open.indexOf(dialog);
      if (index < 0) return;
      open.splice(index, 1);
      backdrop.remove();
      if (previous && typeof previous.focus === "function") previous.focus();
      if (!silent) onClose?.();
    },
  };
  closeButton.addEventListener("click", () => dialog.close());
  backdrop.addEventListener("keydown", (event) => {
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      dialog.close();
    } else if (event.key === "Tab") {
      const focusable = [...box.querySelectorAll("button, input, select, textarea, a[href], [tabindex]")]
        .filter((e) => !e.disabled && e.tabIndex >= 0);
      if (focusable.length === 0) return;
      const first = focusable[0];
      const last = focusable[focusable.length - 1];
      if (event.shiftKey && document.activeElement === first) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && document.activeElement === last) {
        event.preventDefault();
        first.focus();
      }
    }
  });
  open.push(dialog);
  closeButton.focus();
  return dialog;
}

export function dialogOpen() {
  return open.length > 0;
}

// Closes the topmost dialog; false when none is open.
export function closeTopDialog() {
  const top = open[open.length - 1];
  if (!top) return false;
  top.close();
  return true;
}
