// The keyboard shortcuts, shown on "?".

import { openDialog } from "./dialog.js";
import { element } from "./format.js";

const SHORTCUTS = [
  ["?", "Show these shortcuts"],
  ["Space", "Pause or resume the running route, circles or walk, wherever the focus is (not while typing in a field)"],
  ["Esc", "Close a dialog; otherwise stop the running route, circles or walk"],
  ["M", "Put the focus on the map (or Tab to it): a blue frame shows it has the focus"],
  ["← ↑ → ↓", "Steer the joystick while the map has the focus"],
  ["Enter", "In the Teleport box: teleport to the typed coordinates, map link or place"],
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
