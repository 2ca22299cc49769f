/*
 * Turns the page's JSON messages into BridgeRequest values, builds the reply and event-script
 * texts sent back, and sorts addresses into the app's own page, web links and everything else.
 * Parsing never throws: malformed input becomes an error string, which reaches the page as an
 * {"err": ...} reply. Text for the page goes through dump, which replaces invalid UTF-8 instead of
 * failing; json_string_exact is the exception, and refuses such text instead.
 */
#include "platform/webview/detail/protocol.hpp"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

namespace tavro::platform::webview::detail {
namespace {

using nlohmann::json;

std::string dump(const json& value) {
  // The replace handler writes U+FFFD for invalid UTF-8, where the default handler would throw.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

const std::string* string_member(const json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// "*.gguf" matching any case ("*.[gG][gG][uU][fF]"): GTK matches names as written, while
// a file called "MODEL.GGUF" is just as much a GGUF file to its user.
std::string extension_pattern(const std::string& extension) {
  // Digits, '_' and '-' are copied unchanged: "q4_k" becomes "*.[qQ]4_[kK]".
  std::string pattern = "*.";
  for (const char c : extension) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalpha(byte)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(byte));
      pattern += static_cast<char>(std::toupper(byte));
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

// [{name, extensions: ["gguf"]}] → FileFilter{"GGUF", {"*.[gG][gG][uU][fF]"}}. Extensions are
// plain words, so a filter cannot widen itself with wildcards.
std::expected<std::vector<FileFilter>, std::string> parse_filters(const json& message) {
  std::vector<FileFilter> filters;
  const auto it = message.find("filters");
  // An absent or null filters member means no filters, not an error; one malformed entry fails the
  // whole request.
  if (it == message.end() || it->is_null()) return filters;
  const std::string bad = "ogiltigt filfilter";
  if (!it->is_array()) return std::unexpected(bad);
  for (const json& item : *it) {
    if (!item.is_object()) return std::unexpected(bad);
    const std::string* name = string_member(item, "name");
    const auto extensions = item.find("extensions");
    if (name == nullptr || extensions == item.end() || !extensions->is_array())
      return std::unexpected(bad);
    FileFilter filter{*name, {}};
    for (const json& extension : *extensions) {
      if (!extension.is_string()) return std::unexpected(bad);
      const auto& word = extension.get_ref<const std::string&>();
      // Letters, digits, '_' and '-' only, and at least one of them: '*', '[' or '?' would change
      // GTK's pattern, and an empty word would give "*.".
      const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
      });
      if (!plain) return std::unexpected(bad);
      filter.patterns.push_back(extension_pattern(word));
    }
    filters.push_back(std::move(filter));
  }
  return filters;
}

}  // namespace

std::expected<BridgeRequest, std::string> parse_bridge_request(std::string_view text) {
  // With exceptions off, invalid JSON yields a discarded value instead of throwing.
  const json message = json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object())
    return std::unexpected("ogiltigt meddelande från sidan");
  const std::string* kind = string_member(message, "kind");
  if (kind == nullptr) return std::unexpected("meddelandet saknar sort");

  BridgeRequest request;
  if (*kind == "invoke") {
    request.kind = RequestKind::Invoke;
    const std::string* command = string_member(message, "cmd");
    if (command == nullptr || command->empty())
      return std::unexpected("meddelandet saknar kommandonamn");
    request.command = *command;
    const auto args = message.find("args");
    // Absent or null args keep args_json's default "{}"; any other value is serialized again, so
    // the handler gets compact JSON.
    if (args != message.end() && !args->is_null()) request.args_json = dump(*args);
  } else if (*kind == "pick_folder") {
    request.kind = RequestKind::PickFolder;
  } else if (*kind == "pick_file") {
    request.kind = RequestKind::PickFile;
    auto filters = parse_filters(message);
    if (!filters) return std::unexpected(filters.error());
    request.filters = std::move(*filters);
  } else if (*kind == "message" || *kind == "confirm") {
    request.kind = *kind == "message" ? RequestKind::Message : RequestKind::Confirm;
    const std::string* body = string_member(message, "message");
    if (body == nullptr) return std::unexpected("meddelandet saknar text");
    request.text = *body;
  } else if (*kind == "open_url") {
    request.kind = RequestKind::OpenUrl;
    const std::string* url = string_member(message, "url");
    if (url == nullptr) return std::unexpected("meddelandet saknar adress");
    request.text = *url;
  } else if (*kind == "copy_text") {
    request.kind = RequestKind::CopyText;
    const std::string* body = string_member(message, "text");
    if (body == nullptr) return std::unexpected("meddelandet saknar text");
    request.text = *body;
  } else {
    return std::unexpected("okänd sorts meddelande: " + *kind);
  }
  return request;
}

std::string ok_reply(std::string_view value_json) {
  std::string out = "{\"ok\":";
  // value_json is pasted in unchecked; Reply::answer runs is_json over the whole reply and
  // replaces it with BAD_ANSWER when it does not parse.
  out += value_json;
  out += '}';
  return out;
}

std::string err_reply(std::string_view text) {
  return "{\"err\":" + dump(json(std::string(text))) + "}";
}

bool is_json(std::string_view text) { return json::accept(text); }

std::optional<std::string> json_string_exact(std::string_view text) {
  try {
    // dump() with the default handler throws on invalid UTF-8, and that becomes no value, so
    // nothing is silently replaced.
    return json(std::string(text)).dump();
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

std::string event_script(std::string_view name, std::string_view payload_json) {
  // Name and payload are both embedded as JSON string literals, so neither can end the call early.
  // A payload {"a":1} arrives as the literal "{\"a\":1}" and is handed to JSON.parse. Without a
  // dispatch function on window.__tavro, the event is skipped.
  return "(function(n,p){var t=window.__tavro;"
         "if(t&&typeof t.dispatch===\"function\")t.dispatch(n,JSON.parse(p));})(" +
         dump(json(std::string(name))) + "," + dump(json(std::string(payload_json))) + ");";
}

UrlKind classify_url(std::string_view url) {
  const auto colon = url.find(':');
  // No colon, or an empty scheme as in ":x", is refused.
  if (colon == std::string_view::npos || colon == 0) return UrlKind::Refused;
  const std::string scheme = lower(url.substr(0, colon));
  if (!std::isalpha(static_cast<unsigned char>(scheme[0])) ||
      !std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      }))
    return UrlKind::Refused;
  const std::string_view rest = url.substr(colon + 1);
  if (scheme == SCHEME) {
    const std::string_view origin_rest = ORIGIN.substr(SCHEME.size() + 1);  // "//app"
    if (rest == origin_rest) return UrlKind::Page;
    if (rest.starts_with(origin_rest)) {
      const char next = rest[origin_rest.size()];
      if (next == '/' || next == '?' || next == '#') return UrlKind::Page;
    }
    return UrlKind::Refused;
  }
  if (scheme == "http" || scheme == "https") {
    if (!rest.starts_with("//")) return UrlKind::Refused;
    const std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
    const std::string_view host = authority.substr(authority.rfind('@') + 1);
    if (host.empty() || host.starts_with(':')) return UrlKind::Refused;
    // Any space or control byte anywhere in the address refuses it.
    if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; }))
      return UrlKind::Refused;
    return UrlKind::External;
  }
  return UrlKind::Refused;
}

}  // namespace tavro::platform::webview::detail
