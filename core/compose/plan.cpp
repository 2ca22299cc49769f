/*
 * Chooses the source documents for a compose request and turns them into a plan for the user to
 * confirm. select_compose_documents reads the usable documents from the database and, when there
 * is a topic, keeps the ones the hybrid search hits point to. default_file_name and
 * format_compose_plan build the name and the confirmation text. apply_plan_edit lets a follow-up
 * message drop documents whose normalised title or file stem appears after an exclusion keyword.
 */
#include "core/compose/plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_set>

#include "core/compose/phrases.hpp"
#include "core/result.hpp"

namespace tavro {
namespace {

constexpr std::size_t MIN_NAME_BYTES = 3;

constexpr std::array<std::string_view, 4> EDIT_KEYWORDS = {"utan ", "ta bort ", "exkludera ",
                                                           "inte med "};

constexpr std::string_view PLAN_CLOSING =
    "\nTexten är AI-genererad och märks så i filen. Befintliga filer skrivs aldrig över.\n\n"
    "Svara **ja** för att köra, **nej** för att avbryta, eller säg vad som ska ändras, till "
    "exempel \"utan Prislista 2025\".";

SearchOptions topic_search_options() {
  SearchOptions options;
  // Several chunks of one document can hit, so more candidates are fetched than the at most eight
  // documents that are kept.
  options.vector_k = 30;
  options.fts_k = 30;
  options.limit = 24;
  options.fts_weight = 0.3f;
  return options;
}

LibraryResult<std::vector<ComposeDocument>> usable_documents(Store& store) {
  auto statement = TAVRO_TRY(store.db().prepare(
      "SELECT id, rel_path, title FROM documents"
      " WHERE status = 'indexed' AND availability = 'available' ORDER BY rel_path"));
  std::vector<ComposeDocument> documents;
  while (TAVRO_TRY(statement.step())) {
    // Columns are read as 1, 2, 0 to match the field order rel_path, title, document_id.
    documents.push_back(
        {statement.column_text(1), statement.column_text(2), statement.column_int64(0)});
  }
  return documents;
}

// The last path component without its last extension.
std::string_view file_stem(std::string_view rel_path) {
  if (const auto slash = rel_path.rfind('/'); slash != std::string_view::npos) {
    rel_path.remove_prefix(slash + 1);
  }
  // The dot > 0 test keeps a name whose only dot comes first as a whole; "a/b/Avtal.v2.pdf" gives
  // "Avtal.v2".
  if (const auto dot = rel_path.rfind('.'); dot != std::string_view::npos && dot > 0) {
    rel_path = rel_path.substr(0, dot);
  }
  return rel_path;
}

bool names(std::string_view rest, std::string_view text) {
  const std::string name = normalize_phrase(text);
  // The length floor keeps a very short title from matching inside almost any message.
  return name.size() >= MIN_NAME_BYTES && rest.find(name) != std::string_view::npos;
}

}  // namespace

bool plan_is_valid(const ComposePlan& plan, PlanClock::time_point now) {
  // Differences on the steady clock are not affected by changes to the wall clock.
  return now - plan.created <= PLAN_VALIDITY;
}

std::expected<SelectedDocuments, LibraryError> select_compose_documents(
    Store& store, const std::shared_ptr<const VectorCache>& cache, const EmbeddingContext& embedder,
    const std::optional<std::string>& topic) {
  std::vector<ComposeDocument> usable = TAVRO_TRY(usable_documents(store));
  SelectedDocuments selected;
  if (!topic) {
    selected.truncated = usable.size() > MAX_PLAN_DOCUMENTS;
    // Because the query orders by rel_path, the 60 kept are the first by path.
    if (selected.truncated) usable.resize(MAX_PLAN_DOCUMENTS);
    selected.documents = std::move(usable);
    return selected;
  }
  const auto hits =
      TAVRO_TRY(search_chunks(store, cache, embedder, *topic, topic_search_options()));
  const bool any_fts =
      std::ranges::any_of(hits, [](const SearchHit& h) { return h.fts_rank.has_value(); });
  std::unordered_set<std::int64_t> seen;
  for (const SearchHit& hit : hits) {
    if (selected.documents.size() >= MAX_TOPIC_DOCUMENTS) break;
    // When the full-text side found anything, hits that came from the vector side alone are
    // skipped.
    if (any_fts && !hit.fts_rank) continue;
    // Only a document's first hit counts and later chunks of it are ignored; a hit whose document
    // is not usable is skipped without taking a slot.
    if (!seen.insert(hit.document_id).second) continue;
    const auto found = std::ranges::find(usable, hit.document_id, &ComposeDocument::document_id);
    if (found != usable.end()) selected.documents.push_back(*found);
  }
  return selected;
}

std::string default_file_name(const ComposeIntent& intent) {
  if (intent.file_name) return sanitize_file_name(*intent.file_name);
  return sanitize_file_name("Sammanfattning " + intent.topic.value_or("alla dokument"));
}

std::string format_compose_plan(const ComposeIntent& intent,
                                const std::vector<ComposeDocument>& documents, bool truncated,
                                const std::filesystem::path& folder, std::string_view file) {
  std::string text = fmt::format(
      "Jag kan göra det. Så här tänker jag göra:\n\n- **Uppgift:** {}\n- **Underlag:** {} "
      "dokument{}\n",
      intent.task, documents.size(),
      intent.topic ? fmt::format(" som rör \"{}\"", *intent.topic) : std::string());
  const std::size_t listed = std::min(documents.size(), LISTED_PLAN_DOCUMENTS);
  for (std::size_t i = 0; i < listed; ++i) {
    text += fmt::format("  - {} ({})\n", documents[i].title, documents[i].rel_path);
  }
  if (documents.size() > LISTED_PLAN_DOCUMENTS) {
    // With 20 documents, 12 are listed and this line says 8 more.
    text += fmt::format("  - … och {} till\n", documents.size() - LISTED_PLAN_DOCUMENTS);
  }
  if (truncated) {
    text += fmt::format("  (Det finns fler dokument; jag tar de första {}.)\n", MAX_PLAN_DOCUMENTS);
  }
  text += fmt::format("- **Fil:** {} i {} ({})\n", file, location_label(intent.location),
                      folder.string());
  text += PLAN_CLOSING;
  return text;
}

bool document_not_named(std::string_view rest, const ComposeDocument& document) {
  return !names(rest, document.title) && !names(rest, file_stem(document.rel_path));
}

std::size_t apply_plan_edit(std::string_view message, std::vector<ComposeDocument>& documents) {
  const std::string text = normalize_phrase(message);
  std::optional<std::size_t> rest_start;
  for (const std::string_view keyword : EDIT_KEYWORDS) {
    const auto at = text.find(keyword);
    if (at == std::string::npos) continue;
    // When several keywords occur, the earliest end wins: "ta bort prislista 2025" leaves
    // "prislista 2025" as the rest. A keyword counts only when a word follows it, because the
    // normalised text has no trailing space.
    rest_start = std::min(rest_start.value_or(text.size()), at + keyword.size());
  }
  if (!rest_start) return 0;
  const std::string_view rest = std::string_view(text).substr(*rest_start);
  return std::erase_if(documents,
                       [&](const ComposeDocument& d) { return !document_not_named(rest, d); });
}

}  // namespace tavro
