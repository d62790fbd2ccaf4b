// The joystick: a pad on the map and the arrow keys while the map has focus. dx points
// east, dy north, each within -1..1; letting go sends (0, 0).

import { call } from "./api.js";

const KEYS = {
  ArrowUp: [0, 1],
  ArrowDown: [0, -1],
  ArrowLeft: [-1, 0],
  ArrowRight: [1, 0],
};

const pressed = new Set();
let wanted = { dx: 0, dy: 0 };
let sent = { dx: 0, dy: 0 };
let sending = false;

// One request at a time, always the newest vector, so a release is never overtaken
// by an older push of the stick.
async function flush() {
  if (sending) return;
  sending = true;
  try {
    while (wanted.dx !== sent.dx || wanted.dy !== sent.dy) {
      const vector = { ...wanted };
      const reply = await call("POST", "/api/joystick", vector);
      sent = vector;
      if (reply === null) break;
    }
  } finally {
    sending = false;
  }
}

function steer(dx, dy) {
  const round = (v) => Math.round(v * 1000) / 1000;
  wanted = { dx: round(dx), dy: round(dy) };
  flush();
}

function keyVector() {
  let dx = 0;
  let dy = 0;
  for (const key of pressed) {
    dx += KEYS[key][0];
    dy += KEYS[key][1];
  }
  const length = Math.hypot(dx, dy);
  return length > 0 ? [dx / length, dy / length] : [0, 0];
}

// The arrow keys steer only while the map has focus, so they keep their usual meaning
// everywhere else (lists, fields, tabs).
function initKeys() {
  const map = document.getElementById("map");
  map.addEventListener("keydown", (event) => {
    if (!(event.key in KEYS) || event.altKey || event.ctrlKey || event.metaKey) return;
    event.preventDefault();
    if (pressed.has(event.key)) return; // key repeat
    pressed.add(event.key);
    steer(...keyVector());
  });
  map.addEventListener("keyup", (event) => {
    if (!pressed.delete(event.key)) return;
    event.preventDefault();
    steer(...keyVector());
  });
  const release = () => {
    if (pressed.size === 0) return;
    pressed.clear();
    steer(0, 0);
  };
  map.addEventListener("blur", release);
  window.addEventListener("blur", release);
}

function initPad() {
  const pad = document.getElementById("joystick");
  const knob = document.getElementById("joystick-knob");
  let active = null;

  const place = (x, y) => {
    knob.style.transform = `translate(${x}px, ${y}px)`;
  };
  const move = (event) => {
    const rect = pad.getBoundingClientRect();
    const radius = rect.width / 2;
    let x = event.clientX - (rect.left + radius);
    let y = event.clientY - (rect.top + radius);
    const length = Math.hypot(x, y);
    if (length > radius) {
      x = (x / length) * radius;
      y = (y / length) * radius;
    }
    place(x, y);
    steer(x / radius, -y / radius);
  };
  const release = (event) => {
    if (active === null || event.pointerId !== active) return;
    active = null;
    pad.classList.remove("held");
    place(0, 0);
    steer(0, 0);
  };

  pad.addEventListener("pointerdown", (event) => {
    event.preventDefault();
    event.stopPropagation();
    active = event.pointerId;
    pad.setPointerCapture?.(event.pointerId);
    pad.classList.add("held");
    move(event);
  });
  pad.addEventListener("pointermove", (event) => {
    if (event.pointerId === active) move(event);
  });
  pad.addEventListener("pointerup", release);
  pad.addEventListener("pointercancel", release);
  pad.addEventListener("lostpointercapture", release);
  // Clicks on the pad never reach the map underneath.
  pad.addEventListener("click", (event) => event.stopPropagation());
  pad.addEventListener("dblclick", (event) => event.stopPropagation());
}

export function initJoystick() {
  initKeys();
  initPad();
}
