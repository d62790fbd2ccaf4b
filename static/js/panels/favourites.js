// The favourites panel: the list (name, place, note) with search as you type; click to
// centre, buttons to teleport there or add it as a route stop; add the current position
// or a point picked on the map (its name asked inline); rename and note inline; remove
// with Undo; import (a file, or pasted JSON, CSV or text) and export (JSON, CSV, GPX).

import { call, request, errorText } from "../api.js";
import { element, formatCount, formatPlace } from "../format.js";
import { centerOn, markPlace, onNextClick } from "../map.js";
import { showToast } from "../messages.js";
import { addStop } from "../route.js";
import { currentPosition } from "../store.js";
import { teleport } from "../teleport.js";
import { panelKit } from "./kit.js";

let root = null;
let favourites = [];
let editing = null;    // the id being edited inline
const kit = panelKit("fav", () => root);
const { $, part, button, errorsOf } = kit;

// The list, the import and the export each tell their own outcome, next to their controls.
const note = (text, section = "list") => kit.note(section, text);
const error = (text, section = "list") => kit.error(section, text);

async function load() {
  try {
    const reply = await request("GET", "/api/favourites");
    favourites = Array.isArray(reply?.favourites) ? reply.favourites : [];
    // Entries the store could not read stay in the file (or a copy beside it); say so.
    const kept = $("kept");
    kept.textContent = typeof reply?.notice === "string" ? reply.notice : "";
    kept.hidden = !kept.textContent;
  } catch (e) {
    error(errorText(e));
  }
  render();
}

function matches(fav, query) {
  return !query || String(fav.name).toLowerCase().includes(query);
}

function itemView(fav) {
  // A favourite saved without a name is named by its coordinates: they show once.
  const place = formatPlace(fav.lat, fav.lon);
  const main = element("button", { className: "result-main", attrs: { type: "button", title: "Show on the map", "data-testid": "fav-centre" } }, [
    element("span", { className: "result-name", text: fav.name }),
    fav.name === place ? null : element("span", { className: "muted result-place", text: place, attrs: { "data-testid": "fav-item-place" } }),
    fav.note ? element("span", { className: "fav-note", text: fav.note, attrs: { "data-testid": "fav-item-note" } }) : null,
  ]);
  main.addEventListener("click", () => {
    centerOn(fav);
    markPlace(fav, fav.name);
  });
  const actions = [
    ["Go", "Teleport here", () => teleport({ lat: fav.lat, lon: fav.lon, name: fav.name }, { where: errorsOf("list") })],
    ["+ stop", "Add as a route stop", () => {
      addStop({ lat: fav.lat, lon: fav.lon, name: fav.name });
      note(`Added “${fav.name}” as a route stop.`);
    }],
    ["Edit", "Rename or change the note", () => {
      editing = fav.id;
      render();
      root.querySelector(`[data-fav-id="${CSS.escape(fav.id)}"] input`)?.focus();
    }],
    ["×", "Remove", () => remove(fav)],
  ].map(([text, title, run]) => {
    const b = element("button", { className: "result-action", text, attrs: { type: "button", title, "aria-label": `${title}: ${fav.name}`, "data-testid": `fav-${text === "×" ? "remove" : text === "+ stop" ? "stop" : text.toLowerCase()}` } });
    b.addEventListener("click", run);
    return b;
  });
  return element("li", { attrs: { "data-fav-id": fav.id, "data-testid": "fav-item" } }, [main, ...actions]);
}

function itemEditor(fav) {
  const name = element("input", { attrs: { type: "text", value: fav.name, "aria-label": "Name", maxlength: "120", "data-testid": "fav-edit-name" } });
  const noteInput = element("input", { attrs: { type: "text", value: fav.note || "", placeholder: "Note", "aria-label": "Note", maxlength: "500", "data-testid": "fav-edit-note" } });
  const save = element("button", { className: "primary", text: "Save", attrs: { type: "submit", "data-testid": "fav-edit-save" } });
  const cancel = element("button", { text: "Cancel", attrs: { type: "button" } });
  const form = element("form", { className: "fav-editor" }, [name, noteInput, element("div", { className: "button-row" }, [save, cancel])]);
  const stop = () => {
    editing = null;
    render();
  };
  cancel.addEventListener("click", stop);
  form.addEventListener("keydown", (event) => {
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      stop();
    }
  });
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    note("");
    const changed = await call("POST", "/api/favourites/update", { id: fav.id, changes: { name: name.value, note: noteInput.value } }, errorsOf("list"));
    if (!changed) return;
    editing = null;
    await load();
    note(`Saved “${changed.name}”.`);
  });
  return element("li", { attrs: { "data-fav-id": fav.id, "data-testid": "fav-item" } }, [form]);
}

function render() {
  const query = $("search").value.trim().toLowerCase();
  const shown = favourites.filter((f) => matches(f, query));
  $("list").replaceChildren(...shown.map((f) => (f.id === editing ? itemEditor(f) : itemView(f))));
  const empty = $("empty");
  empty.hidden = shown.length > 0;
  empty.textContent = favourites.length === 0
    ? "No favourites yet. Add the current position, pick a point on the map, or import a file."
    : "No favourite has that name.";
  $("count").textContent = favourites.length ? `${favourites.length}` : "";
}

async function remove(fav) {
  note("");
  const reply = await call("POST", "/api/favourites/remove", { ids: [fav.id] }, errorsOf("list"));
  if (!reply) return;
  await load();
  showToast(`Removed “${fav.name}”.`, {
    actions: [{
      label: "Undo",
      run: async () => {
        const back = await call("POST", "/api/favourites/add", {
          name: fav.name, lat: fav.lat, lon: fav.lon, group: fav.group, note: fav.note, created_at: fav.created_at,
        }, errorsOf("list"));
        if (back) {
          await load();
          note(`“${back.name}” is back.`);
        }
      },
    }],
  });
}

// The inline form that names a new favourite at `point`.
function askName(point) {
  const form = $("new");
  form.hidden = false;
  form.dataset.lat = String(point.lat);
  form.dataset.lon = String(point.lon);
  $("new-where").textContent = `At ${formatPlace(point.lat, point.lon)}`;
  $("new-name").value = "";
  $("new-note").value = "";
  $("new-name").focus();
}

async function saveNew(event) {
  event.preventDefault();
  note("");
  const form = $("new");
  const saved = await call("POST", "/api/favourites/add", {
    name: $("new-name").value, note: $("new-note").value, lat: Number(form.dataset.lat), lon: Number(form.dataset.lon),
  }, errorsOf("list"));
  if (!saved) return;
  form.hidden = true;
  await load();
  note(`Added “${saved.name}”.`);
}

function pickOnMap() {
  const pick = $("add-pick");
  if (pick.getAttribute("aria-pressed") === "true") {
    onNextClick(null);
    pick.setAttribute("aria-pressed", "false");
    note("");
    return;
  }
  pick.setAttribute("aria-pressed", "true");
  note("Click the map where the favourite is.");
  onNextClick((point) => {
    pick.setAttribute("aria-pressed", "false");
    note("");
    askName(point);
  });
}

async function importText(text) {
  note("", "import");
  const body = text === undefined ? {} : { text };
  const reply = await call("POST", "/api/favourites/import", body, errorsOf("import"));
  if (!reply || reply.cancelled) return;
  await load();
  // "12 added, 3 already there": what became of every place the text held.
  const count = (key) => Number(reply[key]) || 0;
  const parts = [];
  if (count("added") > 0) parts.push(`${formatCount(count("added"), "favourite", "favourites")} added`);
  if (count("already_there") > 0) parts.push(`${count("already_there")} already there`);
  if (count("unreadable") > 0) parts.push(`${count("unreadable")} without a readable place`);
  if (count("over_limit") > 0) parts.push(`${count("over_limit")} left out: the list is full`);
  const sentence = parts.join(", ");
  note(sentence
    ? sentence.charAt(0).toUpperCase() + sentence.slice(1) + "."
    : "Nothing added: no coordinates were found in it.", "import");
}

async function exportAs(format) {
  note("", "export");
  const reply = await call("POST", "/api/favourites/export", { format }, errorsOf("export"));
  if (!reply || reply.cancelled) return;
  note(`Saved ${formatCount(favourites.length, "favourite", "favourites")} to ${reply.saved_to}.`, "export");
}

async function exportGpx() {
  note("", "export");
  if (favourites.length === 0) {
    error("There are no favourites to export yet.", "export");
    return;
  }
  const reply = await call("POST", "/api/gpx/export", { waypoints: favourites.map((f) => ({ lat: f.lat, lon: f.lon })) }, errorsOf("export"));
  if (!reply || reply.cancelled) return;
  note(`Saved ${formatCount(favourites.length, "point", "points")} to ${reply.saved_to}.`, "export");
}

export function mount(section) {
  root = section;
  const search = part("input", "search", { attrs: { type: "search", placeholder: "Search favourites", "aria-label": "Search favourites", autocomplete: "off" } });
  const newForm = part("form", "new", { className: "fav-editor" }, [
    part("p", "new-where", { className: "muted" }),
    part("input", "new-name", { attrs: { type: "text", placeholder: "Name (empty: the coordinates)", "aria-label": "Name of the new favourite", maxlength: "120" } }),
    part("input", "new-note", { attrs: { type: "text", placeholder: "Note (optional)", "aria-label": "Note", maxlength: "500" } }),
    element("div", { className: "button-row" }, [
      part("button", "new-save", { className: "primary", text: "Add favourite", attrs: { type: "submit" } }),
      part("button", "new-cancel", { text: "Cancel", attrs: { type: "button" } }),
    ]),
  ]);
  newForm.hidden = true;
  const outcome = (name) => [
    part("p", `${name}-note`, { className: "inline-note", attrs: { role: "status" } }),
    part("p", `${name}-error`, { className: "inline-error", attrs: { role: "alert" } }),
  ];
  const pasteArea = part("textarea", "paste", { attrs: { rows: "3", placeholder: "Paste JSON, CSV or lines with coordinates", "aria-label": "Favourites to import" } });
  section.replaceChildren(
    element("h2", {}, [element("span", { text: "Favourites " }), part("span", "count", { className: "badge-count" })]),
    search,
    element("div", { className: "button-row" }, [
      button("Add current position", "add-here"),
      part("button", "add-pick", { text: "Pick on map", attrs: { type: "button", "aria-pressed": "false" } }),
    ]),
    newForm,
    part("p", "kept", { className: "inline-note", attrs: { role: "status", "data-kind": "warn", "data-testid": "fav-kept" } }),
    ...outcome("list"),
    part("ul", "list", { className: "result-list fav-list" }),
    part("p", "empty", { className: "muted" }),
    element("h2", { className: "section-gap", text: "Import" }),
    element("div", { className: "button-row" }, [button("Import a file…", "import-file")]),
    pasteArea,
    element("div", { className: "button-row" }, [button("Import pasted text", "import-paste")]),
    ...outcome("import"),
    element("h2", { className: "section-gap", text: "Export" }),
    element("div", { className: "button-row" }, [button("JSON…", "export-json"), button("CSV…", "export-csv"), button("GPX…", "export-gpx")]),
    ...outcome("export"),
  );
  for (const line of section.querySelectorAll(".inline-error, .inline-note")) line.hidden = true;
  search.addEventListener("input", render);
  $("add-here").addEventListener("click", () => {
    const here = currentPosition();
    if (here) askName(here);
  });
  $("add-pick").addEventListener("click", pickOnMap);
  newForm.addEventListener("submit", saveNew);
  $("new-cancel").addEventListener("click", () => {
    newForm.hidden = true;
  });
  newForm.addEventListener("keydown", (event) => {
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      newForm.hidden = true;
    }
  });
  $("import-file").addEventListener("click", () => importText(undefined));
  $("import-paste").addEventListener("click", async () => {
    if (!pasteArea.value.trim()) {
      error("Paste some favourites first.", "import");
      return;
    }
    await importText(pasteArea.value);
    pasteArea.value = "";
  });
  $("export-json").addEventListener("click", () => exportAs("json"));
  $("export-csv").addEventListener("click", () => exportAs("csv"));
  $("export-gpx").addEventListener("click", exportGpx);
  render();
}

export function shown() {
  load();
}

// The favourites as the panel last read them (the GPX panel exports them too).
export function list() {
  return favourites;
}
