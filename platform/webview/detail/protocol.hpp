// The bridge's wire forms, as plain functions: the page's messages, the replies, the
// event scripts and which addresses the view may show. No GTK here, so the rules can
// be tested without a display. The forms are tabled in docs/formats/page-bridge.md.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webview/bridge_texts.hpp"
#include "platform/webview/webview.hpp"

namespace tavro::platform::webview::detail {

enum class RequestKind { Invoke, PickFolder, PickFile, Message, Confirm, OpenUrl, CopyText };

struct BridgeRequest {
  RequestKind kind = RequestKind::Invoke;
  std::string command;              // invoke: the command's name
  std::string args_json = "{}";     // invoke: the argument value
  std::vector<FileFilter> filters;  // pick_file
  std::string text;                 // message, confirm, copy_text: the text; open_url: the address
};

// Reads one message of the page ({kind, ...} as JSON text); the error is the text the
// page's promise gets.
std::expected<BridgeRequest, std::string> parse_bridge_request(std::string_view json);

// {"ok":value} and {"err":"text"}; invalid UTF-8 in the text is replaced.
std::string ok_reply(std::string_view value_json);
std::string err_reply(std::string_view text);
// Whether `text` is one JSON value, checked without building it.
bool is_json(std::string_view text);

// A JSON string of `text`, or none when it is not valid UTF-8 (a path that cannot be
// shown as text must not reach the page changed).
std::optional<std::string> json_string_exact(std::string_view text);

// The script that hands one event to the page's `window.__tavro.dispatch`. The payload
// travels as a string and is parsed in the page, so no payload can run as script.
std::string event_script(std::string_view name, std::string_view payload_json);

enum class UrlKind {
  Page,      // the app's own page under tavro://app/
  External,  // http: or https: with a host: the desktop's browser
  Refused,   // anything else
};
UrlKind classify_url(std::string_view url);

}  // namespace tavro::platform::webview::detail
