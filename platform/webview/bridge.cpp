// Messages from the page and their replies.
//
// Every message gets exactly one answer, {"ok": value} or {"err": "text"}, and every
// answer travels through the loop's queue, so it reaches the page after the events
// emitted before it. An answer for a page that is gone finds no pending entry and is
// dropped.
#include <exception>

#include "platform/webview/detail/protocol.hpp"
#include "platform/webview/detail/runtime.hpp"

namespace tavro::platform::webview {

Reply::Reply(std::shared_ptr<detail::Loop> loop, std::uint64_t id)
    : loop_(std::move(loop)), id_(id) {}

Reply::Reply(Reply&& other) noexcept : loop_(std::move(other.loop_)), id_(other.id_) {}

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    if (loop_) answer(detail::err_reply(NO_ANSWER));
    loop_ = std::move(other.loop_);
    id_ = other.id_;
  }
  return *this;
}

Reply::~Reply() {
  if (loop_) answer(detail::err_reply(NO_ANSWER));
}

void Reply::ok(std::string value_json) {
  if (loop_) answer(detail::ok_reply(value_json));
}

void Reply::err(std::string text) {
  if (loop_) answer(detail::err_reply(text));
}

void Reply::answer(std::string reply_json) {
  // Checked here, on the thread that answers (a task's, for the long ones), so a large
  // answer costs the main thread no parse of its own.
  if (!detail::is_json(reply_json)) reply_json = detail::err_reply(BAD_ANSWER);
  auto loop = std::move(loop_);
  auto* raw = loop.get();
  raw->post([raw, id = id_, reply_json = std::move(reply_json)] {
    raw->runtime()->finish_reply(id, reply_json);
  });
}

namespace detail {

void Runtime::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  const std::uint64_t id = ++next_reply_id_;
  PendingReply pending{webkit_script_message_reply_ref(reply),
                       JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  pending_.emplace(id, pending);
  Reply answer(loop_, id);

  const char* shown = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  if (!shown || classify_url(shown) != UrlKind::Page) {
    answer.err(std::string(FOREIGN_PAGE));
    return;
  }
  char* json = jsc_value_to_json(value, 0);
  // A value JSON cannot write (a cycle, a BigInt) leaves its exception on the context,
  // which the replies share; left there, it would turn the next answer into an error.
  if (!json) jsc_context_clear_exception(pending.context);
  auto request = parse_bridge_request(json ? json : "");
  g_free(json);
  if (!request) {
    answer.err(request.error());
    return;
  }
  switch (request->kind) {
    case RequestKind::Invoke: {
      if (!command_handler_) {
        answer.err("okänt kommando: " + request->command);
        return;
      }
      // The command entry is a boundary: whatever the handler throws ends here, and
      // the reply it was given answers with NO_ANSWER as it is destroyed.
      try {
        command_handler_(Command{request->command, request->args_json}, std::move(answer));
      } catch (...) {
      }
      return;
    }
    case RequestKind::PickFolder: open_folder_picker(std::move(answer)); return;
    case RequestKind::PickFile: open_file_picker(request->filters, std::move(answer)); return;
    case RequestKind::Message:
    case RequestKind::Confirm:
      open_message(request->text, request->kind == RequestKind::Confirm, std::move(answer));
      return;
    case RequestKind::OpenUrl:
      if (classify_url(request->text) != UrlKind::External) {
        answer.err(std::string(ONLY_WEB_LINKS));
        return;
      }
      if (auto opened = open_in_browser(request->text); !opened) {
        answer.err(std::move(opened).error());
        return;
      }
      answer.ok("null");
      return;
    case RequestKind::CopyText:
      // Through the bridge, not the page's navigator.clipboard: WebKit may refuse that
      // write once the click's handler has awaited a command (it did so in about half
      // the tries under Xvfb), and the view setting that would allow it also lets the
      // page read whatever the user copied elsewhere.
      gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), request->text.c_str(), -1);
      answer.ok("null");
      return;
  }
}

void Runtime::finish_reply(std::uint64_t id, const std::string& reply_json) {
  const auto it = pending_.find(id);
  if (it == pending_.end()) return;  // the page that asked is gone
  const PendingReply pending = it->second;
  pending_.erase(it);
  // The answer goes as its JSON text, which the page parses. WebKit hands a string to
  // the page in one piece; a value built here it takes apart and builds again member by
  // member, which cost the main thread most of a second for a list of a few thousand
  // documents, and the page as much again.
  JSCValue* value = jsc_value_new_string(pending.context, reply_json.c_str());
  webkit_script_message_reply_return_value(pending.reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(pending.reply);
  g_object_unref(pending.context);
}

}  // namespace detail
}  // namespace tavro::platform::webview
