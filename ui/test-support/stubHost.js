// A stand-in for the native side of the bridge, for a page running in a test browser.
//
// It installs window.webkit.messageHandlers.tavro the way the program's web view does:
// postMessage takes one request {kind, ...} and returns a promise that resolves with
// {"ok": value} or {"err": "text"}. Answers come from `replies`:
//   commands  command name -> {ok: value} or {err: "text"}; an unknown command answers err;
//             list_document_changes, when absent, answers the whole of list_documents
//   folder, file, confirm  the pickers' and the confirmation box's answers
// copy_text writes the browser's clipboard, the desktop's stand-in.
// Every request is kept in window.__stubRequests, in order. A test changes the answers
// later through window.__stubReplies (the same object), and holds back the replies to a
// command with window.__stubHold(cmd) until window.__stubRelease(cmd) sends them, with
// the answer as it is at release time.
//
// The function must stay self-contained: the browser tests hand its source text to the
// page before any script of the page runs.
export function installStubHost(replies, target = globalThis) {
  const answers = replies || {};
  answers.commands = answers.commands || {};
  const requests = [];
  const held = {};
  target.__stubRequests = requests;
  target.__stubReplies = answers;
  target.__stubHold = (cmd) => {
    held[cmd] = held[cmd] || [];
  };
  target.__stubRelease = (cmd) => {
    const waiting = held[cmd] || [];
    delete held[cmd];
    for (const send of waiting) send();
  };
  const answer = (request) => {
    switch (request && request.kind) {
      case 'invoke': {
        const commands = answers.commands || {};
        let reply = commands[request.cmd];
        // A core given only list_documents answers list_document_changes with that whole
        // list each time, as the program does for a mark it never gave.
        if (!reply && request.cmd === 'list_document_changes' && commands.list_documents) {
          const list = commands.list_documents;
          reply = 'ok' in list ? { ok: { mark: 1, full: true, rows: list.ok, removed: [] } } : list;
        }
        // Each reply is a fresh value, as the program's is: the page must not find the
        // same object twice.
        return reply ? JSON.parse(JSON.stringify(reply)) : { err: 'okänt kommando: ' + request.cmd };
      }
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
          // The web view hands the native side a copy, never the page's own object.
          const copy = JSON.parse(JSON.stringify(request));
          requests.push(copy);
          if (copy.kind === 'invoke' && held[copy.cmd]) {
            return new Promise((resolve) => held[copy.cmd].push(() => resolve(answer(copy))));
          }
          return Promise.resolve(answer(copy));
        },
      },
    },
  };
}
