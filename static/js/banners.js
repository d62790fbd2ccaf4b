// Banners across the top of the map for what concerns the whole program (an update, a
// configuration problem). One banner per id; showing an id again replaces it. A blocking
// banner covers the window until its action is taken.

import { element } from "./format.js";

// kind: "info", "warn" or "error"; actions: [{label, run, keep}] (a button closes the
// banner after running unless `keep`); dismissible adds a "Later" button.
export function showBanner(id, { kind = "info", text, actions = [], dismissible = true, blocking = false }) {
  hideBanner(id);
  const buttons = actions.map(({ label, run, keep }) => {
    const b = element("button", { text: label, attrs: { type: "button" } });
    b.addEventListener("click", () => {
      run();
      if (!keep && !blocking) hideBanner(id);
    });
    return b;
  });
  if (dismissible && !blocking) {
    const later = element("button", { text: "Later", attrs: { type: "button", "data-testid": `banner-${id}-later` } });
    later.addEventListener("click", () => hideBanner(id));
    buttons.push(later);
  }
  const banner = element("div", {
    className: `banner banner-${kind}`,
    attrs: { role: blocking ? "alertdialog" : "status", "data-banner": id, "data-testid": `banner-${id}` },
  }, [element("span", { className: "banner-text", text }), element("span", { className: "banner-actions" }, buttons)]);
  if (blocking) {
    const cover = element("div", { className: "modal-backdrop blocking", attrs: { "data-banner": id, "data-blocking": "true" } }, [banner]);
    document.body.append(cover);
    // Nothing behind the cover takes a click or the keyboard's focus.
    document.getElementById("app")?.setAttribute("inert", "");
    buttons[0]?.focus();
  } else {
    document.getElementById("banners")?.append(banner);
  }
}

export function hideBanner(id) {
  for (const node of document.querySelectorAll(`[data-banner="${CSS.escape(id)}"]`)) node.remove();
  if (!document.querySelector("[data-blocking]")) document.getElementById("app")?.removeAttribute("inert");
}
