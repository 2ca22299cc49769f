// The argument object of one page command, read strictly.
//
// The page sends one JSON object per command. It is parsed so that a member given twice
// anywhere in it is refused (an ordinary parse keeps the last one silently). Each
// argument is then taken by its key with the JSON type its kind accepts:
//
//   text        string
//   switch      true or false
//   identifier  an integer within the signed 64-bit range; a fraction or exponent part,
//               or a value out of range, is refused
//   history     an array of HistoryTurn: {role, content} (other members ignored) or
//               [role, content]
//   settings    Settings: {llama_dir, models_dir, device: string or null, vision: bool},
//               absent members none (vision false), other members ignored; or an array
//               of three or four elements in that order
//
// Every failure is a plain Swedish text naming the command and, where there is one, the
// argument's key; a wrong shape of a record names "struct HistoryTurn" or "struct
// Settings". Members that no argument uses are ignored.
//
// Threads: an Arguments is a plain value; read it on one thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/answer/history_turn.hpp"
#include "core/runtime_settings.hpp"

namespace tavro::shell {

template <class T>
using ArgumentResult = std::expected<T, std::string>;

class Arguments {
 public:
  // Parses `json` (the page's argument value) for the command `command`. The empty text
  // and null mean no arguments; anything but an object is refused.
  [[nodiscard]] static ArgumentResult<Arguments> parse(std::string_view command,
                                                       std::string_view json);

  [[nodiscard]] ArgumentResult<std::string> text(std::string_view key) const;
  [[nodiscard]] ArgumentResult<bool> flag(std::string_view key) const;
  [[nodiscard]] ArgumentResult<std::int64_t> identifier(std::string_view key) const;
  [[nodiscard]] ArgumentResult<std::vector<HistoryTurn>> history(std::string_view key) const;
  [[nodiscard]] ArgumentResult<Settings> settings(std::string_view key) const;

  const std::string& command() const { return command_; }

 private:
  Arguments(std::string command, nlohmann::json object)
      : command_(std::move(command)), object_(std::move(object)) {}
  ArgumentResult<const nlohmann::json*> member(std::string_view key) const;
  std::string invalid(std::string_view key, std::string_view expected) const;

  std::string command_;
  nlohmann::json object_;
};

}  // namespace tavro::shell
