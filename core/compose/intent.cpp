/*
 * Turns a user message into a ComposeIntent by asking the language model for a small JSON object
 * and mapping its fields onto enums and optional strings. parse_compose_intent sends
 * INTENT_SYSTEM_PROMPT and the message with low-temperature sampling, then hands the reply text to
 * intent_from_reply. intent_from_reply cuts out the text between the outermost braces, parses it
 * and reads each member through json_string_field. format_of and location_of map free text to
 * OutputFormat and SaveLocation, falling back to Markdown and the product folder. save_folder and
 * location_label then turn a SaveLocation into a directory and a Swedish label.
 */
#include "core/compose/intent.hpp"

#include <nlohmann/json.hpp>

#include "core/compose/phrases.hpp"
#include "core/unicode.hpp"

namespace tavro {
namespace {

// The sampling settings of the intent call, passed in this order as SamplingParams below.
constexpr float INTENT_TEMPERATURE = 0.1f;
constexpr float INTENT_TOP_P = 0.95f;
constexpr std::uint32_t INTENT_TOP_K = 64;
constexpr std::uint32_t INTENT_MAX_TOKENS = 200;

// Only ASCII A–Z are folded, so "NULL" and "Null" match while "nul", "nulls" and " null" do not;
// callers trim the text first.
bool equals_null_ignoring_ascii_case(std::string_view text) {
  if (text.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = text[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != "null"[i]) return false;
  }
  return true;
}

OutputFormat format_of(const std::optional<std::string>& value) {
  // A missing format, "md" and any word that is not recognised all give Markdown.
  if (!value) return OutputFormat::Markdown;
  const std::string word = normalize_phrase(*value);
  // Words are compared after normalize_phrase, and both "word" and "docx" select Docx.
  if (word == "word" || word == "docx") return OutputFormat::Docx;
  if (word == "txt") return OutputFormat::Text;
  return OutputFormat::Markdown;
}

SaveLocation location_of(const std::optional<std::string>& value) {
  // The prompt's "tavro", a missing place and any unknown place all give the product folder.
  if (!value) return SaveLocation::ProductFolder;
  const std::string place = normalize_phrase(*value);
  if (place == "skrivbord" || place == "skrivbordet") return SaveLocation::Desktop;
  if (place == "dokument" || place == "dokumenten") return SaveLocation::Documents;
  if (place == "nedladdningar" || place == "hämtade filer") return SaveLocation::Downloads;
  return SaveLocation::ProductFolder;
}

}  // namespace

// The keys named here (skapa_fil, uppgift, amne, format, plats, filnamn) are the ones
// intent_from_reply reads. The format and place words are the ones format_of and location_of
// recognise.
const std::string_view INTENT_SYSTEM_PROMPT =
    "Du tolkar en användares meddelande till en dokumentassistent. Svara ENDAST med ett "
    "JSON-objekt utan förklaring.\n"
    "Fält:\n"
    "- \"skapa_fil\": true om användaren ber assistenten att skapa, skriva eller spara en fil "
    "eller ett dokument (till exempel en sammanfattning eller rapport som ska skrivas till en "
    "fil), annars false. En vanlig fråga eller en begäran om svar i chatten är false.\n"
    "- \"uppgift\": uppgiften med användarens egna ord, till exempel \"sammanfatta "
    "kundavtalen\".\n"
    "- \"amne\": vilket ämne, kund eller vilka dokument underlaget ska avgränsas till, eller "
    "null om alla dokument ska användas.\n"
    "- \"format\": \"md\", \"txt\" eller \"word\" (null om inget nämns).\n"
    "- \"plats\": \"tavro\", \"skrivbordet\", \"dokument\" eller \"nedladdningar\" (null om "
    "inget nämns).\n"
    "- \"filnamn\": önskat filnamn utan ändelse, eller null.\n"
    "Exempel: \"Sammanfatta alla avtal med Fjordgruppen och spara på skrivbordet\" ger "
    "{\"skapa_fil\":true,\"uppgift\":\"sammanfatta avtalen\",\"amne\":\"avtal med "
    "Fjordgruppen\",\"format\":null,\"plats\":\"skrivbordet\",\"filnamn\":null}.";

std::string_view location_label(SaveLocation location) {
  switch (location) {
    case SaveLocation::ProductFolder: return "mappen Tavro under Dokument";
    case SaveLocation::Desktop: return "skrivbordet";
    case SaveLocation::Documents: return "mappen Dokument";
    case SaveLocation::Downloads: return "mappen Hämtade filer";
  }
  // Reached only for a value outside the enumerators; it falls back to the product folder's label.
  return "mappen Tavro under Dokument";
}

// get_ref reads the stored string without copying it; only the trimmed text that is returned gets
// copied.
std::optional<std::string> json_string_field(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  const std::string_view text = trim_white_space(found->get_ref<const std::string&>());
  if (text.empty() || equals_null_ignoring_ascii_case(text)) return std::nullopt;
  return std::string(text);
}

std::optional<ComposeIntent> intent_from_reply(std::string_view reply, std::string_view message) {
  // The object runs from the first "{" to the last "}", so text around it is ignored. For example,
  // "Svar: {"skapa_fil":true} klart" keeps just the braces and what lies between them. In "}{",
  // the close comes before the open, so it gives none.
  const auto open = reply.find('{');
  const auto close = reply.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open) {
    return std::nullopt;
  }
  const nlohmann::json object =
      nlohmann::json::parse(reply.substr(open, close - open + 1), nullptr, false);
  if (!object.is_object()) return std::nullopt;
  const auto wanted = object.find("skapa_fil");
  // Only a JSON boolean true counts; the string "true" or a missing member gives none.
  if (wanted == object.end() || !wanted->is_boolean() || !wanted->get<bool>()) {
    return std::nullopt;
  }
  ComposeIntent intent;
  intent.format = format_of(json_string_field(object, "format"));
  intent.location = location_of(json_string_field(object, "plats"));
  // When there is no usable uppgift, the whole trimmed message becomes the task.
  intent.task =
      json_string_field(object, "uppgift").value_or(std::string(trim_white_space(message)));
  intent.topic = json_string_field(object, "amne");
  intent.file_name = json_string_field(object, "filnamn");
  return intent;
}

std::expected<std::optional<ComposeIntent>, RuntimeError> parse_compose_intent(
    LanguageModel& model, std::string_view message, const StopCondition& stop) {
  const std::vector<ChatMessage> messages = {
      ChatMessage{"system", std::string(INTENT_SYSTEM_PROMPT), {}},
      ChatMessage{"user", std::string(message), {}}};
  const SamplingParams params{INTENT_TEMPERATURE, INTENT_TOP_P, INTENT_TOP_K, INTENT_MAX_TOKENS};
  // `stop` is polled during the call. A stopped call comes back as an empty optional rather than
  // an error, and it becomes none below.
  const auto reply = quiet_chat_until(model, messages, params, stop);
  if (!reply) return std::unexpected(reply.error());
  if (!*reply) return std::nullopt;
  return intent_from_reply((*reply)->text, message);
}

std::optional<std::filesystem::path> save_folder(const KnownFolders& folders,
                                                 SaveLocation location) {
  switch (location) {
    case SaveLocation::ProductFolder:
      // The product folder sits under Documents, so it is none when Documents is unknown. The
      // other cases return the known folder's optional as it is.
      if (!folders.documents_dir) return std::nullopt;
      return *folders.documents_dir / "Tavro";
    case SaveLocation::Desktop: return folders.desktop_dir;
    case SaveLocation::Documents: return folders.documents_dir;
    case SaveLocation::Downloads: return folders.downloads_dir;
  }
  // Reached only for a value outside the enumerators.
  return std::nullopt;
}

}  // namespace tavro
