// The movement tabs; the open tab decides what a click on the map does.

import { setClickHandler } from "./map.js";
import { addCenter, setWalkCenter } from "./plans.js";
import { addStop } from "./route.js";
import { teleport } from "./teleport.js";

const CLICK_ACTIONS = {
  teleport: (point) => teleport(point),
  route: (point) => addStop(point),
  circle: (point) => addCenter(point),
  walk: (point) => setWalkCenter(point),
};

function open(name) {
  for (const tab of document.querySelectorAll('[role="tab"][data-tab]')) {
    const selected = tab.dataset.tab === name;
    tab.setAttribute("aria-selected", selected ? "true" : "false");
    const pane = document.getElementById(`pane-${tab.dataset.tab}`);
    if (pane) pane.hidden = !selected;
  }
  document.getElementById("map")?.setAttribute("data-click", name);
  setClickHandler(CLICK_ACTIONS[name] || CLICK_ACTIONS.teleport);
}

export function initTabs() {
  for (const tab of document.querySelectorAll('[role="tab"][data-tab]')) {
    tab.addEventListener("click", () => open(tab.dataset.tab));
  }
  open("teleport");
}
