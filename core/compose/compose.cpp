/*
 * Builds one Markdown summary from planned documents. Each document's chunk texts are read in
 * ordinal order, grouped by batch_texts, summarised batch by batch, and merged into one summary
 * per document. With two or more documents, those summaries are merged again into an overview.
 * TAVRO_TRY ends the run at the first error, and database errors convert to ComposeError through
 * its implicit constructors.
 */
#include "core/compose/compose.hpp"

#include <fmt/format.h>

#include <ctime>

#include "core/result.hpp"
#include "core/search/detail/steps.hpp"

namespace tavro {
namespace {

// Texts are returned in ordinal order; a document without chunks gives an empty list.
LibraryResult<std::vector<std::string>> chunk_texts(Store& store, std::int64_t document_id) {
  auto statement = TAVRO_TRY(
      store.db().prepare("SELECT text FROM chunks WHERE document_id = ?1 ORDER BY ordinal"));
  statement.bind(1, document_id);
  std::vector<std::string> texts;
  while (TAVRO_TRY(statement.step())) texts.push_back(statement.column_text(0));
  return texts;
}

std::expected<std::string, ComposeError> summarize_document(Store& store, LanguageModel& model,
                                                            const CancelCheck& is_cancelled,
                                                            const ComposeDocument& document,
                                                            const std::string& task) {
  const std::vector<std::string> texts = TAVRO_TRY(chunk_texts(store, document.document_id));
  std::vector<std::string> summaries;
  for (const std::string& batch : batch_texts(texts)) {
    summaries.push_back(TAVRO_TRY(summarize_batch(
        model, is_cancelled, SUMMARY_SYSTEM_PROMPT,
        fmt::format("Dokument: {}\nUppgift: {}\n\n<dokumenttext>\n{}\n</dokumenttext>",
                    document.title, task, batch),
        SUMMARY_MAX_TOKENS)));
  }
  // The batch summaries always go through merge_summaries, even when there is only one.
  return merge_summaries(model, is_cancelled, task, std::move(summaries));
}

}  // namespace

std::string local_calendar_date(std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  // tm_year counts from 1900 and tm_mon from 0, which is why 1900 and 1 are added.
  return fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

std::expected<ComposeOutput, ComposeError> run_compose(
    Store& store, LanguageModel& model, const CancelCheck& is_cancelled,
    const std::vector<ComposeDocument>& documents, const ComposeIntent& intent,
    const EventSink& sink, std::chrono::system_clock::time_point now) {
  const std::size_t n = documents.size();
  std::vector<std::string> summaries;
  summaries.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Progress is numbered from 1, so the first of three documents reads "1 av 3".
    sink(TokenEvent{fmt::format("Läser dokument {} av {}: {}\n", i + 1, n, documents[i].title)});
    summaries.push_back(
        TAVRO_TRY(summarize_document(store, model, is_cancelled, documents[i], intent.task)));
  }
  std::optional<std::string> overview;
  // A single document gets no overview; its own summary is the whole body.
  if (n >= 2) {
    sink(TokenEvent{"Sammanställer…\n"});
    std::vector<std::string> parts;
    parts.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Each part carries its document title, so the merge can tell the documents apart.
      parts.push_back(fmt::format("Dokument: {}\n{}", documents[i].title, summaries[i]));
    }
    overview = TAVRO_TRY(merge_summaries(model, is_cancelled, intent.task, std::move(parts)));
  }
  ComposeOutput output;
  output.title = intent.topic ? fmt::format("Sammanfattning: {}", *intent.topic)
                              : std::string("Sammanfattning av dokumenten");
  std::string& md = output.markdown;
  md = fmt::format("# {}\n\n", output.title);
  md += fmt::format(
      "> Skapad av Tavro (AI) den {} ur {} dokument. Texten är genererad och kan innehålla fel: "
      "kontrollera viktiga uppgifter mot källorna nedan.\n> Uppgift: {}\n\n",
      local_calendar_date(now), n, intent.task);
  // The "Per dokument" heading appears only together with the overview.
  if (overview) md += fmt::format("## Sammanställning\n\n{}\n\n## Per dokument\n\n", *overview);
  for (std::size_t i = 0; i < n; ++i) {
    md += fmt::format("### {}\n\n*{}*\n\n{}\n\n", documents[i].title, documents[i].rel_path,
                      summaries[i]);
  }
  // The sources list has every planned document, in plan order, with title and relative path.
  md += "## Källor\n\n";
  for (const ComposeDocument& document : documents) {
    md += fmt::format("- {} ({})\n", document.title, document.rel_path);
  }
  return output;
}

std::expected<std::optional<SearchHit>, LibraryError> document_source(
    Store& store, const ComposeDocument& document) {
  auto statement = TAVRO_TRY(store.db().prepare(
      "SELECT id, text, heading_path, locator_json FROM chunks WHERE document_id = ?1"
      " ORDER BY ordinal LIMIT 1"));
  statement.bind(1, document.document_id);
  // No chunk row means no source rather than an error; the hit's rank fields are left at their
  // defaults.
  if (!TAVRO_TRY(statement.step())) return std::nullopt;
  SearchHit hit;
  hit.chunk_id = statement.column_int64(0);
  hit.text = statement.column_text(1);
  hit.heading_path = statement.column_text(2);
  hit.rel_path = document.rel_path;
  hit.title = document.title;
  hit.document_id = document.document_id;
  search_detail::read_locator(statement.column_text_view(3), hit);
  return hit;
}

std::vector<std::string> label_list(const std::vector<PromptSource>& sources) {
  std::vector<std::string> labels;
  labels.reserve(sources.size());
  // For example, label "S1" becomes "[S1]".
  for (const PromptSource& source : sources) labels.push_back("[" + source.label + "]");
  return labels;
}

}  // namespace tavro
