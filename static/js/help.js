// The keyboard shortcuts, shown on "?".

import { openDialog } from "./dialog.js";
import { element } from "./format.js";

const SHORTCUTS = [
  ["?", "Show these shortcuts"],
  ["Enter", "In the Teleport box: teleport to the typed coordinates or map link"],
  ["Space", "Pause or resume the running route, circles or walk"],
  ["Esc", "Close a dialog; otherwise stop the running route, circles or walk"],
  ["← ↑ → ↓", "Steer the joystick while the map has focus (click the map or Tab to it)"],
  ["Tab", "Move between controls; every button and field can be reached"],
  ["← →", "In a row of tabs or panels: the next or previous one"],
];

let dialog = null;

export function showHelp() {
  if (dialog) return;
  dialog = openDialog({ title: "Keyboard shortcuts", testid: "help", wide: true, onClose: () => { dialog = null; } });
  const rows = SHORTCUTS.map(([keys, what]) =>
    element("tr", {}, [element("th", {}, [element("kbd", { text: keys })]), element("td", { text: what })]));
  dialog.body.append(element("table", { className: "shortcuts" }, [element("tbody", {}, rows)]));
}
