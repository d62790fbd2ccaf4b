// The movement tabs; the open tab decides what a click on the map does. The teleport tab
// also takes typed coordinates or a map link (Enter teleports to the first place found).

import { call, showInline } from "./api.js";
import { centerOn, setClickHandler } from "./map.js";
import { addCenter, setWalkCenter } from "./plans.js";
import { addStop } from "./route.js";
import { showStartFromHere } from "./start_from_here.js";
import { teleport } from "./teleport.js";

const $ = (id) => document.getElementById(id);

const CLICK_ACTIONS = {
  teleport: (point) => teleport(point),
  route: (point) => addStop(point),
  circle: (point) => addCenter(point),
  walk: (point) => setWalkCenter(point),
};

export function openTab(name) {
  for (const tab of document.querySelectorAll('.tabs [role="tab"][data-tab]')) {
    const selected = tab.dataset.tab === name;
    tab.setAttribute("aria-selected", selected ? "true" : "false");
    tab.tabIndex = selected ? 0 : -1;
    const pane = $(`pane-${tab.dataset.tab}`);
    if (pane) pane.hidden = !selected;
  }
  $("map")?.setAttribute("data-click", name);
  showStartFromHere(name);
  setClickHandler(CLICK_ACTIONS[name] || CLICK_ACTIONS.teleport);
}

// Typed coordinates or a map link go to the first place they name; a place name goes
// through the address search, to its first result. Either way the field says what it
// chose when there was more than one.
async function teleportTyped(event) {
  event.preventDefault();
  const input = $("teleport-input");
  const where = $("teleport-error");
  const note = $("teleport-note");
  const text = input.value.trim();
  showInline(note, "");
  if (!text) return;
  const reply = await call("POST", "/api/coords/parse", { text }, where);
  if (!reply) return;
  const points = Array.isArray(reply.points) ? reply.points : [];
  const found = Math.max(Number(reply.found) || 0, points.length);
  let point = points[0];
  let told = found > 1 ? `Found ${found} places in that text; teleported to the first.` : "";
  if (!point) {
    if (!/\p{L}{2}/u.test(text)) {
      showInline(where, "No coordinates found in that text.");
      return;
    }
    const search = await call("POST", "/api/search", { q: text }, where);
    if (!search) return;
    const results = Array.isArray(search.results) ? search.results : [];
    if (results.length === 0) {
      showInline(where, "No place or coordinates found for that.");
      return;
    }
    point = { lat: results[0].lat, lon: results[0].lon, name: results[0].name || text };
    told = results.length > 1
      ? `Teleported to the first of ${results.length} places found: ${point.name}. The Find panel lists them all.`
      : `Teleported to ${point.name}.`;
  }
  if (await teleport(point, { where })) {
    centerOn(point);
    showInline(note, told);
  }
}

// Arrow keys move between the tabs of a tab list, as in any tab strip.
export function arrowKeysBetweenTabs(list, activate) {
  list.addEventListener("keydown", (event) => {
    const keys = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 };
    if (!(event.key in keys)) return;
    const tabs = [...list.querySelectorAll('[role="tab"]')];
    const at = tabs.indexOf(document.activeElement);
    if (at < 0) return;
    event.preventDefault();
    const next = tabs[(at + keys[event.key] + tabs.length) % tabs.length];
    next.focus();
    activate(next);
  });
}

export function initTabs() {
  for (const tab of document.querySelectorAll('.tabs [role="tab"][data-tab]')) {
    tab.addEventListener("click", () => openTab(tab.dataset.tab));
  }
  arrowKeysBetweenTabs(document.querySelector(".tabs"), (tab) => openTab(tab.dataset.tab));
  $("teleport-form").addEventListener("submit", teleportTyped);
  openTab("teleport");
}
