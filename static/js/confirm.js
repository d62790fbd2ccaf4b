// The question before a jump that starts a long cooldown, as a modal dialog: Teleport (or
// Start, for a plan that begins with the jump) with Enter, or Cancel (Esc), with "Don't
// ask again".

import { formatWait } from "./format.js";
import { openDialog } from "./dialog.js";

export function confirmLongJump(seconds, action = "Teleport") {
  return new Promise((resolve) => {
    const dialog = openDialog({
      title: "Long cooldown",
      testid: "cooldown-confirm",
      onClose: () => resolve({ go: false, dontAskAgain: false }),
    });
    const text = document.createElement("p");
    text.dataset.testid = "cooldown-confirm-text";
    text.textContent = `This jump needs ${formatWait(seconds)} of cooldown. ${action} anyway?`;
    const check = document.createElement("label");
    check.className = "check";
    const box = document.createElement("input");
    box.type = "checkbox";
    box.dataset.testid = "cooldown-dont-ask";
    check.append(box, " Don't ask again");
    const go = document.createElement("button");
    go.type = "button";
    go.className = "primary";
    go.textContent = action;
    go.dataset.testid = "cooldown-go";
    const cancel = document.createElement("button");
    cancel.type = "button";
    cancel.textContent = "Cancel";
    cancel.dataset.testid = "cooldown-cancel";
    const row = document.createElement("div");
    row.className = "button-row";
    row.append(go, cancel);
    dialog.body.append(text, check, row);
    go.addEventListener("click", () => {
      dialog.close({ silent: true });
      resolve({ go: true, dontAskAgain: box.checked });
    });
    cancel.addEventListener("click", () => dialog.close());
    go.focus();
  });
}
