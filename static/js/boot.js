// Loaded before the page's modules: the program's pushes may come while they load, so
// the newest status and every event are kept until main.js takes the pushes over.
window.qmEarly = { status: null, events: [] };
window.qmOnState = (status) => { window.qmEarly.status = status; };
window.qmOnEvent = (name, payload) => { window.qmEarly.events.push([name, payload]); };
