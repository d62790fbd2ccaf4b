// What every panel builds with: its parts, named by `data-part` under the panel's root and
// found again by that name, and one outcome line per section (the "<section>-note" beside
// the "<section>-error"); a new outcome of a section replaces its last one.

import { showInline } from "../api.js";
import { element } from "../format.js";

// `prefix` begins each part's test id ("fav" gives "fav-list"); `rootOf` gives the panel's
// root once it is mounted.
export function panelKit(prefix, rootOf) {
  const $ = (name) => rootOf()?.querySelector(`[data-part="${name}"]`) ?? null;

  function part(tag, name, options = {}, children = []) {
    const node = element(tag, options, children);
    node.dataset.part = name;
    if (!options.attrs?.["data-testid"]) node.dataset.testid = `${prefix}-${name}`;
    return node;
  }

  function button(text, name, { primary = false, title } = {}) {
    return part("button", name, { text, className: primary ? "primary" : "", attrs: { type: "button", title } });
  }

  const errorsOf = (section) => $(`${section}-error`);

  // Shows the section's outcome (empty: none) and takes its error away.
  function note(section, text, kind = "ok") {
    const line = $(`${section}-note`);
    if (line) {
      line.textContent = text;
      line.dataset.kind = kind;
      line.hidden = !text;
    }
    showInline(errorsOf(section), "");
  }

  // Shows the section's error (empty: none) and takes its outcome away.
  function error(section, text) {
    showInline(errorsOf(section), text);
    const line = $(`${section}-note`);
    if (text && line) line.hidden = true;
  }

  return { $, part, button, note, error, errorsOf };
}
