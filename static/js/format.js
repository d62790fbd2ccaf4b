// Display formats for positions, distances and times.

export function formatCoordinate(value) {
  return Number(value).toFixed(6);
}

export function formatPosition(lat, lon) {
  return `${formatCoordinate(lat)}, ${formatCoordinate(lon)}`;
}

export function formatDistance(metres) {
  if (metres === null || metres === undefined || !Number.isFinite(Number(metres))) return "–";
  const m = Number(metres);
  if (m < 1000) return `${Math.round(m)} m`;
  return `${(m / 1000).toFixed(m < 10000 ? 2 : 1)} km`;
}

// A moment of a track as a clock shows it: m:ss, or h:mm:ss from an hour on.
export function formatDuration(seconds) {
  if (seconds === null || seconds === undefined || !Number.isFinite(Number(seconds))) return "–";
  const total = Math.max(0, Math.round(Number(seconds)));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const ss = String(s).padStart(2, "0");
  if (h > 0) return `${h}:${String(m).padStart(2, "0")}:${ss}`;
  return `${m}:${ss}`;
}

// When something that takes `seconds` from now arrives: "arrives 16:58, in 12 min".
export function formatArrival(seconds, now = new Date()) {
  const value = Number(seconds);
  if (seconds === null || seconds === undefined || !Number.isFinite(value)) return "arrival unknown";
  const at = new Date(now.getTime() + Math.max(0, value) * 1000);
  const clock = `${String(at.getHours()).padStart(2, "0")}:${String(at.getMinutes()).padStart(2, "0")}`;
  return `arrives ${clock}, in ${formatWait(value)}`;
}

// A wait in words, as a jump's cooldown is told: "2 h", "1 h 50 min", "6 min", "30 s".
export function formatWait(seconds) {
  const total = Math.max(0, Math.round(Number(seconds) || 0));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  if (h > 0) return m > 0 ? `${h} h ${m} min` : `${h} h`;
  if (m > 0) return s > 0 && m < 10 ? `${m} min ${s} s` : `${m} min`;
  return `${s} s`;
}

// How long ago something happened, from its Unix time in seconds: "just now", "2 s ago",
// "5 min ago", "3 h ago".
export function formatAge(at, now = Date.now() / 1000) {
  const seconds = Math.max(0, Math.floor(now - Number(at)));
  if (!Number.isFinite(seconds) || seconds < 1) return "just now";
  if (seconds < 60) return `${seconds} s ago`;
  if (seconds < 3600) return `${Math.floor(seconds / 60)} min ago`;
  return `${Math.floor(seconds / 3600)} h ago`;
}

// A place as people write it: 48.85840, 2.29450.
export function formatPlace(lat, lon) {
  return `${Number(lat).toFixed(5)}, ${Number(lon).toFixed(5)}`;
}

export function formatCount(n, one, many) {
  const value = Number(n) || 0;
  return `${value.toLocaleString("en")} ${value === 1 ? one : many}`;
}

export function formatSpeed(kmh) {
  const v = Number(kmh);
  if (!Number.isFinite(v)) return "–";
  return `${v < 10 ? v.toFixed(1) : Math.round(v)} km/h`;
}

// A number input's value: a number, or null when it is empty or not a number.
export function numberOrNull(input) {
  const text = String(input?.value ?? "").trim();
  if (text === "") return null;
  const value = Number(text);
  return Number.isFinite(value) ? value : null;
}

export function clearChildren(element) {
  while (element.firstChild) element.removeChild(element.firstChild);
}

export function element(tag, { className, text, attrs } = {}, children = []) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  if (attrs) {
    for (const [key, value] of Object.entries(attrs)) {
      if (value !== undefined && value !== null && value !== false) node.setAttribute(key, value === true ? "" : value);
    }
  }
  for (const child of children) if (child) node.appendChild(child);
  return node;
}
