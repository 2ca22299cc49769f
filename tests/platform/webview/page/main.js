// The test page's side of the bridge: records events and wraps invoke as the real
// page does (a rejection carries the error's plain text).
window.moduleRan = true;
window.received = [];
// The tasks (scripts) that brought events, and the work the page does after each such
// task in milliseconds, as the real page redraws once per task.
window.deliveries = 0;
window.redrawCost = 0;
let redrawQueued = false;
window.__tavro = {
  dispatch(name, payload) {
    window.received.push([name, payload]);
    if (redrawQueued) return;
    redrawQueued = true;
    queueMicrotask(() => {
      redrawQueued = false;
      window.deliveries += 1;
      const end = performance.now() + window.redrawCost;
      while (performance.now() < end);
    });
  },
};
// The window answers with the reply's JSON text.
window.bridge = async (message) => {
  const reply = await window.webkit.messageHandlers.tavro.postMessage(message);
  return typeof reply === 'string' ? JSON.parse(reply) : reply;
};
window.invoke = async (cmd, args) => {
  const reply = await window.bridge({ kind: "invoke", cmd, args });
  if ("err" in reply) throw reply.err;
  return reply.ok;
};
