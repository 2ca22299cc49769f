// The bridge of a page whose native side is the program's loopback test host: installs
// window.webkit.messageHandlers.tavro as the program's web view does, and hands every
// command to the harness through the binding window.__tavroRelay (a Playwright binding,
// so the page's own content-security policy, which allows no connection, stays as it
// is), whose answer is the reply's JSON text, as the program's window hands it. The pickers and boxes answer from window.__relayReplies: folder, file, confirm;
// copy_text writes the browser's clipboard and keeps the text in window.__relayCopies.
//
// The function must stay self-contained: the harness hands its source text to the page
// before any script of the page runs.
export function installRelayHost(replies, target = globalThis) {
  const answers = replies || {};
  target.__relayReplies = answers;
  target.__relayCopies = [];
  const answer = async (request) => {
    switch (request && request.kind) {
      case 'invoke':
        return target.__tavroRelay({ cmd: request.cmd, args: request.args || {} });
      case 'pick_folder':
        return { ok: answers.folder === undefined ? null : answers.folder };
      case 'pick_file':
        return { ok: answers.file === undefined ? null : answers.file };
      case 'confirm':
        return { ok: answers.confirm === true };
      case 'message':
      case 'open_url':
        return { ok: null };
      case 'copy_text': {
        // The program puts the text on the desktop's clipboard; here the browser's
        // stands in for it, so a test reads it back there.
        target.__relayCopies.push(request.text);
        const clipboard = target.navigator && target.navigator.clipboard;
        if (!clipboard) return { ok: null };
        return clipboard.writeText(String(request.text)).then(
          () => ({ ok: null }),
          (reason) => ({ err: String(reason) }),
        );
      }
      default:
        return { err: 'okänd begäran' };
    }
  };
  target.webkit = {
    messageHandlers: {
      tavro: {
        postMessage(request) {
          return answer(JSON.parse(JSON.stringify(request)));
        },
      },
    },
  };
}
