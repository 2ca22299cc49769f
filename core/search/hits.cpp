// Reading the fused chunks into hits, one prepared statement stepped per chunk and
// only until the limit is reached.
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>

#include "core/search/detail/steps.hpp"

namespace tavro::search_detail {
namespace {

// A non-negative integer that fits the locator's 32-bit field, else none.
std::optional<std::uint32_t> locator_number(const nlohmann::json& locator, const char* key) {
  // Only JSON integers count: floats, strings and a missing key give none. Both -1 and 4294967296
  // fall outside the 32-bit range and also give none.
  const auto found = locator.find(key);
  if (found == locator.end() || !found->is_number_integer()) return std::nullopt;
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(value);
  }
  const auto value = found->get<std::int64_t>();
  if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Only a JSON true counts; the string "true" or the number 1 reads as false.
bool locator_flag(const nlohmann::json& locator, const char* key) {
  const auto found = locator.find(key);
  return found != locator.end() && found->is_boolean() && found->get<bool>();
}

}  // namespace

void read_locator(std::string_view json, SearchHit& hit) {
  // Unreadable JSON counts as an empty object: the hit keeps its default location.
  const nlohmann::json locator = nlohmann::json::parse(json, nullptr, false);
  // A document that parses to an array or a scalar is treated the same as unreadable JSON.
  if (!locator.is_object()) return;
  // Missing or out-of-range lines become 0, while a bad page stays absent, so a page of 0 can
  // still be told apart from no page.
  hit.line_start = locator_number(locator, "line_start").value_or(0);
  hit.line_end = locator_number(locator, "line_end").value_or(0);
  hit.page = locator_number(locator, "page");
  hit.paragraphs = locator_flag(locator, "paragraphs");
  hit.ocr = locator_flag(locator, "ocr");
  hit.vision = locator_flag(locator, "vision");
}

// Walks the fused chunks in their fused order and stops once `limit` hits are kept, so a limit of
// 0 reads nothing. A chunk whose document is no longer indexed and available, or whose row is
// gone, is skipped without taking a slot.
LibraryResult<std::vector<SearchHit>> read_hits(Store& store, std::span<const FusedChunk> fused,
                                                std::uint32_t limit) {
  auto statement = TAVRO_TRY(store.db().prepare(
      "SELECT c.document_id, d.rel_path, d.title, c.text, c.heading_path, c.locator_json"
      " FROM chunks c JOIN documents d ON d.id = c.document_id"
      " WHERE c.id = ?1 AND d.status = 'indexed' AND d.availability = 'available'"));
  std::vector<SearchHit> hits;
  std::unordered_set<std::string> texts;
  for (const FusedChunk& chunk : fused) {
    if (hits.size() >= limit) break;
    statement.reset();
    statement.bind(1, chunk.chunk_id);
    const auto row = statement.step();
    // A failed step skips only this chunk and is not returned as an error.
    if (!row || !*row) continue;
    SearchHit hit;
    hit.text = statement.column_text(3);
    // The text is checked before the other columns are read. A byte-identical text from a
    // lower-ranked chunk is dropped, so the earlier chunk keeps the slot.
    if (!texts.insert(hit.text).second) continue;
    hit.vector_rank = chunk.vector_rank;
    hit.fts_rank = chunk.fts_rank;
    hit.chunk_id = chunk.chunk_id;
    hit.document_id = statement.column_int64(0);
    hit.rel_path = statement.column_text(1);
    hit.title = statement.column_text(2);
    hit.heading_path = statement.column_text(4);
    // The text view is parsed right away, before the next reset of the statement.
    read_locator(statement.column_text_view(5), hit);
    // The score comes from the fusion, not from the database.
    hit.score = chunk.score;
    hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace tavro::search_detail
