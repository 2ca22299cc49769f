/*
 * Parses a command's JSON argument text into an Arguments object and reads typed members from it.
 * Each failure becomes a Swedish message naming the command and the key. Parsing runs nlohmann's
 * callback parser with RepeatGuard, which tracks the keys of every open object and throws
 * RepeatedMember at the first duplicate. The getters share member for a missing key and invalid
 * for a wrong shape. history_turn and settings_record accept both an object and a positional array
 * form.
 */
#include "shell/commands/arguments.hpp"

#include <fmt/format.h>

#include <climits>
#include <exception>
#include <iterator>
#include <optional>
#include <unordered_set>

#include "core/result.hpp"

namespace tavro::shell {

namespace {

using nlohmann::json;

// Thrown out of the parser's callback to stop at the first repeated member.
struct RepeatedMember {
  std::string top_key;  // the argument under which it was found; empty at the top
  std::string key;
};

// The keys of one open object. Objects in argument texts are small, where a linear
// look-up beats hashing; past a few keys a hash set keeps a large object linear.
class KeySet {
 public:
  // False when `key` was there already.
  bool insert(const std::string& key) {
    // Once the hash set is in use the vector stays empty, so every look-up goes to the set.
    if (!many_.empty()) return many_.insert(key).second;
    for (const auto& seen : few_) {
      if (seen == key) return false;
    }
    few_.push_back(key);
    // The seventeenth distinct key moves all seventeen keys into the hash set, and later keys
    // never touch the vector.
    if (few_.size() > LINEAR_KEYS) {
      many_.insert(std::make_move_iterator(few_.begin()), std::make_move_iterator(few_.end()));
      few_.clear();
    }
    return true;
  }

 private:
  static constexpr std::size_t LINEAR_KEYS = 16;
  std::vector<std::string> few_;
  std::unordered_set<std::string> many_;
};

// The keys of every object now open, innermost last.
class RepeatGuard {
 public:
  // Returning true keeps every parsed value, since the callback only watches keys. Object start
  // and end push and pop a key set, so sibling objects never share keys.
  bool operator()(int depth, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: open_.emplace_back(); break;
      case json::parse_event_t::object_end: open_.pop_back(); break;
      case json::parse_event_t::key: {
        const auto& key = parsed.get_ref<const std::string&>();
        // A key at depth 1 belongs to the top object and names the argument under which nested
        // duplicates are reported.
        if (depth == 1) top_key_ = key;
        if (!open_.back().insert(key)) {
          // Throwing is the way out of the parser. For {"a": {"x": 1, "x": 2}}, the exception
          // carries top key a and key x.
          throw RepeatedMember{depth == 1 ? std::string() : top_key_, key};
        }
        break;
      }
      default: break;
    }
    return true;
  }

 private:
  std::vector<KeySet> open_;
  std::string top_key_;
};

// The empty error string only signals a wrong type, and settings_record drops it.
ArgumentResult<std::optional<std::string>> optional_text(const json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  return std::unexpected(std::string());
}

// One HistoryTurn from its object or two-string array form; none for any other shape.
std::optional<HistoryTurn> history_turn(const json& item) {
  if (item.is_object()) {
    const auto role = item.find("role");
    const auto content = item.find("content");
    if (role == item.end() || content == item.end()) return std::nullopt;
    if (!role->is_string() || !content->is_string()) return std::nullopt;
    return HistoryTurn{role->get<std::string>(), content->get<std::string>()};
  }
  if (item.is_array() && item.size() == 2 && item[0].is_string() && item[1].is_string()) {
    return HistoryTurn{item[0].get<std::string>(), item[1].get<std::string>()};
  }
  return std::nullopt;
}

std::optional<Settings> settings_record(const json& value) {
  Settings settings;
  // An absent member leaves its field as it was, and null clears it to none. Anything other than a
  // string or null rejects the whole record.
  const auto path = [](const json* member, std::optional<std::string>& out) {
    if (member == nullptr) return true;
    auto text = optional_text(*member);
    if (!text) return false;
    out = std::move(*text);
    return true;
  };
  const json* members[4] = {nullptr, nullptr, nullptr, nullptr};
  if (value.is_object()) {
    static constexpr const char* KEYS[4] = {"llama_dir", "models_dir", "device", "vision"};
    for (int i = 0; i < 4; ++i) {
      const auto found = value.find(KEYS[i]);
      if (found != value.end()) members[i] = &*found;
    }
  } else if (value.is_array() && (value.size() == 3 || value.size() == 4)) {
    // The array form is positional: llama_dir, models_dir, device, then an optional vision flag.
    for (std::size_t i = 0; i < value.size(); ++i) members[i] = &value[i];
  } else {
    return std::nullopt;
  }
  if (!path(members[0], settings.llama_dir) || !path(members[1], settings.models_dir) ||
      !path(members[2], settings.device)) {
    return std::nullopt;
  }
  if (members[3] != nullptr) {
    if (!members[3]->is_boolean()) return std::nullopt;
    settings.vision = members[3]->get<bool>();
  }
  return settings;
}

}  // namespace

ArgumentResult<Arguments> Arguments::parse(std::string_view command, std::string_view text) {
  json value;
  try {
    // An empty text, like a bare null below, means no arguments and becomes an empty object.
    if (text.empty()) {
      value = json::object();
    } else {
      value = json::parse(text.begin(), text.end(), RepeatGuard{});
    }
  } catch (const RepeatedMember& repeated) {
    if (repeated.top_key.empty()) {
      return std::unexpected(
          fmt::format("kommandot {} fick argumentet {} två gånger", command, repeated.key));
    }
    return std::unexpected(
        fmt::format("kommandot {} fick ett ogiltigt argument {}: medlemmen {} "
                    "finns två gånger",
                    command, repeated.top_key, repeated.key));
  } catch (const std::exception& error) {
    // Anything else the parser throws, such as a syntax error, is reported with its own message.
    return std::unexpected(
        fmt::format("kommandot {} fick argument som inte är JSON: {}", command, error.what()));
  }
  if (value.is_null()) value = json::object();
  if (!value.is_object()) {
    return std::unexpected(
        fmt::format("kommandot {} väntar sina argument som ett JSON-objekt", command));
  }
  // Only an object reaches the constructor, so member can always search it by key.
  return Arguments(std::string(command), std::move(value));
}

ArgumentResult<const json*> Arguments::member(std::string_view key) const {
  const auto found = object_.find(key);
  if (found == object_.end()) {
    return std::unexpected(fmt::format("kommandot {} saknar argumentet {}", command_, key));
  }
  return &*found;
}

std::string Arguments::invalid(std::string_view key, std::string_view expected) const {
  return fmt::format("kommandot {} fick ett ogiltigt argument {}: väntade {}", command_, key,
                     expected);
}

ArgumentResult<std::string> Arguments::text(std::string_view key) const {
  const json* value = TAVRO_TRY(member(key));
  if (!value->is_string()) return std::unexpected(invalid(key, "en text"));
  return value->get<std::string>();
}

ArgumentResult<bool> Arguments::flag(std::string_view key) const {
  const json* value = TAVRO_TRY(member(key));
  if (!value->is_boolean()) return std::unexpected(invalid(key, "true eller false"));
  return value->get<bool>();
}

ArgumentResult<std::int64_t> Arguments::identifier(std::string_view key) const {
  const json* value = TAVRO_TRY(member(key));
  // The parser keeps integers within range as integers; a fraction, an exponent or a
  // value past the signed range arrives as a float or an unsigned above INT64_MAX.
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
  // Non-negative literals are stored unsigned and take this test, while only negative ones pass
  // the first. So 9223372036854775807 is accepted and 9223372036854775808 is refused.
  if (value->is_number_unsigned() &&
      value->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(value->get<std::uint64_t>());
  }
  return std::unexpected(invalid(key, "ett heltal inom 64 bitar med tecken"));
}

ArgumentResult<std::vector<HistoryTurn>> Arguments::history(std::string_view key) const {
  const json* value = TAVRO_TRY(member(key));
  if (!value->is_array()) return std::unexpected(invalid(key, "en lista av struct HistoryTurn"));
  std::vector<HistoryTurn> turns;
  turns.reserve(value->size());
  // One malformed turn rejects the whole list.
  for (const auto& item : *value) {
    auto turn = history_turn(item);
    if (!turn) return std::unexpected(invalid(key, "struct HistoryTurn"));
    turns.push_back(std::move(*turn));
  }
  return turns;
}

ArgumentResult<Settings> Arguments::settings(std::string_view key) const {
  const json* value = TAVRO_TRY(member(key));
  auto settings = settings_record(*value);
  if (!settings) return std::unexpected(invalid(key, "struct Settings"));
  return std::move(*settings);
}

}  // namespace tavro::shell
