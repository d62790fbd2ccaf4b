// The rail of panels beside the sidebar. The move and find panels are in the page from
// the start; the others load their module the first time they open (each exports
// mount(section) and may export shown(), run at every opening).

import { showError } from "./messages.js";
import { arrowKeysBetweenTabs } from "./tabs.js";

const LAZY = {
  favourites: () => import("./panels/favourites.js"),
  gpx: () => import("./panels/gpx.js"),
  companion: () => import("./panels/companion.js"),
  settings: () => import("./panels/app_settings.js"),
};

const loaded = new Map();  // panel name -> promise of its module
let current = "move";

// The module of a panel, mounted once.
export function panelModule(name) {
  if (!LAZY[name]) return Promise.resolve(null);
  if (!loaded.has(name)) {
    loaded.set(name, LAZY[name]().then((module) => {
      module.mount(document.getElementById(`panel-${name}`));
      return module;
    }));
  }
  return loaded.get(name);
}

export async function openPanel(name, { focus = false } = {}) {
  const section = document.getElementById(`panel-${name}`);
  if (!section) return null;
  current = name;
  for (const tab of document.querySelectorAll("#rail [role=tab][data-panel]")) {
    const selected = tab.dataset.panel === name;
    tab.setAttribute("aria-selected", selected ? "true" : "false");
    tab.tabIndex = selected ? 0 : -1;
    const panel = document.getElementById(`panel-${tab.dataset.panel}`);
    if (panel) panel.hidden = !selected;
  }
  let module = null;
  try {
    module = await panelModule(name);
  } catch (error) {
    loaded.delete(name);
    showError(`The ${name} panel could not be loaded (${error?.message || error}).`);
    return null;
  }
  if (current !== name) return module;
  module?.shown?.();
  if (focus) section.querySelector("input, button, select, textarea")?.focus();
  return module;
}

export function initPanels() {
  const tabs = document.querySelectorAll("#rail [role=tab][data-panel]");
  for (const tab of tabs) {
    tab.tabIndex = tab.getAttribute("aria-selected") === "true" ? 0 : -1;
    tab.addEventListener("click", () => openPanel(tab.dataset.panel));
  }
  arrowKeysBetweenTabs(document.querySelector("#rail [role=tablist]"), (tab) => openPanel(tab.dataset.panel));
}
