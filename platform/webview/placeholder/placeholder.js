// Stand-in for the real page when the program was built without Node.js. It only
// shows whether the bridge to the program answers.
const line = document.getElementById("bridge");
window.__tavro = { dispatch() {} };
const handler = window.webkit?.messageHandlers?.tavro;
if (!handler) {
  line.textContent = "Ingen förbindelse med programmet.";
} else {
  handler
    .postMessage({ kind: "invoke", cmd: "product_name", args: {} })
    .then((text) => {
      // The program answers with the reply's JSON text.
      const reply = JSON.parse(text);
      line.textContent = "ok" in reply
        ? `Förbindelsen med programmet fungerar (${reply.ok}).`
        : `Förbindelsen med programmet fungerar; kommandot svarade: ${reply.err}`;
    });
}
