// Which router drew a route, in the words the page shows: the one used, and why when it
// is not the one chosen.

const NAMES = { osrm: "OSRM", fossgis: "FOSSGIS", valhalla: "Valhalla", brouter: "BRouter" };
const PROFILES = { walk: "walking", bike: "cycling", car: "driving" };

export function routerName(engine) {
  return engine === "straight" ? "straight lines" : NAMES[engine] || String(engine);
}

// "by OSRM"; "OSRM has no walking profile here; routed by FOSSGIS"; "OSRM gave no route;
// routed by Valhalla and straight lines". Empty for no legs.
export function routerText(engines, chosen, mode) {
  const used = Array.isArray(engines) ? engines : [];
  if (used.length === 0) return "";
  const routed = used.filter((e) => e !== "straight");
  const by = `routed by ${used.map(routerName).join(" and ")}`;
  if (routed.length === 0 || routed.includes(chosen)) return `by ${used.map(routerName).join(" and ")}`;
  // The public OSRM server routes cars only: other modes go to FOSSGIS's first.
  if (chosen === "osrm" && mode !== "car" && routed.includes("fossgis")) {
    return `OSRM has no ${PROFILES[mode] || mode} profile here; ${by}`;
  }
  return `${routerName(chosen)} gave no route; ${by}`;
}
