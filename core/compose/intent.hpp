// The compose intent: what document the user asked for, as the answering model reads
// it from the message into a small JSON object, and where such a document is saved.
//
// Threads: the ask worker's (parse_compose_intent calls the model on the calling
// thread); the rest are pure. Returned values belong to the caller.
#pragma once

#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/answer/language_model.hpp"
#include "core/compose/output_files.hpp"
#include "core/errors.hpp"
#include "core/service/service.hpp"

namespace tavro {

enum class SaveLocation { ProductFolder, Desktop, Documents, Downloads };

// The Swedish label of the location in plan texts and replies ("skrivbordet", ...).
[[nodiscard]] std::string_view location_label(SaveLocation location);

struct ComposeIntent {
  std::string task;                      // the task in the user's words
  std::optional<std::string> topic;      // subject, customer or documents to limit to
  std::optional<std::string> file_name;  // the wanted stem, unsanitised
  OutputFormat format = OutputFormat::Markdown;
  SaveLocation location = SaveLocation::ProductFolder;

  bool operator==(const ComposeIntent&) const = default;
};

// The system message of the intent call, exactly as the model is trained on it.
extern const std::string_view INTENT_SYSTEM_PROMPT;

// Asks the model (temperature 0.1, 200 tokens, nothing streamed to the page) what the
// message wants. A model failure is returned; a reply without a JSON object, with bad
// JSON or without "skapa_fil" set to JSON true is none, and so is a call that `stop`
// ended (polled on every piece and while the server sends nothing).
[[nodiscard]] std::expected<std::optional<ComposeIntent>, RuntimeError> parse_compose_intent(
    LanguageModel& model, std::string_view message, const StopCondition& stop = {});

// The intent held in a model reply (the text from the first "{" to the last "}"), as
// parse_compose_intent reads it; `message` gives the task when the reply names none.
[[nodiscard]] std::optional<ComposeIntent> intent_from_reply(std::string_view reply,
                                                             std::string_view message);

// The trimmed text of a JSON string member; empty, "null" in any ASCII case, and
// members that are not strings count as missing. `object` need not be an object.
[[nodiscard]] std::optional<std::string> json_string_field(const nlohmann::json& object,
                                                           std::string_view key);

// The output folder of `location`; none when the known folder it needs is missing.
// The product folder is "Tavro" under Documents and is not created here.
[[nodiscard]] std::optional<std::filesystem::path> save_folder(const KnownFolders& folders,
                                                               SaveLocation location);

}  // namespace tavro
