// The full-text list. bm25 ranks inside chunks_fts alone and only the best rows are
// joined to their chunk and document: joining every match first costs several times
// the search itself. The result is the list that the joined query
//
//   SELECT c.id, c.document_id FROM chunks_fts JOIN chunks c ON c.id = chunks_fts.rowid
//   JOIN documents d ON d.id = c.document_id WHERE chunks_fts MATCH ?1
//   AND d.status = 'indexed' AND d.availability = 'available'
//   ORDER BY bm25(chunks_fts) LIMIT 4 × fts_k
//
// gives, walked through the document filter: when the rows of unindexed or unavailable
// documents leave too few, the window widens and the walk goes on where it stopped,
// all inside one read snapshot.
#include <cstdint>

#include "core/search/detail/read_snapshot.hpp"
#include "core/search/detail/steps.hpp"

namespace tavro::search_detail {

LibraryResult<std::vector<std::int64_t>> fts_list(Store& store, std::string_view expression,
                                                  const std::unordered_set<std::int64_t>* filter,
                                                  std::uint32_t fts_k) {
  std::vector<std::int64_t> taken;
  const std::int64_t window = std::int64_t{4} * fts_k;
  if (expression.empty() || window == 0) return taken;

  Database& db = store.db();
  const auto snapshot = TAVRO_TRY(search_detail::ReadSnapshot::begin(db, "fts_list"));
  auto ranked = TAVRO_TRY(db.prepare(
      "SELECT rowid FROM chunks_fts WHERE chunks_fts MATCH ?1 ORDER BY rank LIMIT ?2 OFFSET ?3"));
  auto owner = TAVRO_TRY(
      db.prepare("SELECT c.document_id FROM chunks c JOIN documents d ON d.id = c.document_id"
                 " WHERE c.id = ?1 AND d.status = 'indexed' AND d.availability = 'available'"));

  std::int64_t eligible = 0;
  std::int64_t offset = 0;
  std::int64_t batch = window;
  for (;;) {
    ranked.reset();
    ranked.bind_all(expression, batch, offset);
    std::int64_t rows = 0;
    while (TAVRO_TRY(ranked.step())) {
      ++rows;
      owner.reset();
      owner.bind(1, ranked.column_int64(0));
      if (!TAVRO_TRY(owner.step())) continue;
      ++eligible;
      if (filter == nullptr || filter->contains(owner.column_int64(0))) {
        taken.push_back(ranked.column_int64(0));
      }
      if (taken.size() == fts_k || eligible == window) return taken;
    }
    if (rows < batch) return taken;
    offset += batch;
    batch *= 4;
  }
}

}  // namespace tavro::search_detail
