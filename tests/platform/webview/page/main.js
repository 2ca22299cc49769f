// The test page's side of the bridge: records events and wraps invoke as the real
// page does (a rejection carries the error's plain text).
window.moduleRan = true;
window.received = [];
window.__tavro = {
  dispatch(name, payload) {
    window.received.push([name, payload]);
  },
};
window.bridge = (message) => window.webkit.messageHandlers.tavro.postMessage(message);
window.invoke = async (cmd, args) => {
  const reply = await window.bridge({ kind: "invoke", cmd, args });
  if ("err" in reply) throw reply.err;
  return reply.ok;
};
