/*
 * Reads indexed rows back, each call through a Store of its own opened by open_or_fail. Every
 * database result passes through checked, so a failed prepare, step or query throws instead of
 * reading as empty. The path queries bind rel_path to ?1 and collect columns while step still
 * yields a row.
 */
#include "tests/support/library_rows.hpp"

#include <stdexcept>

#include "tests/support/library.hpp"

namespace tavro::testing {
namespace {

// A failed read fails the test with the database's text rather than reading nothing.
template <class T>
T checked(std::expected<T, DbError> result) {
  if (!result) throw std::runtime_error("the library could not be read: " + result.error().text());
  return std::move(*result);
}

}  // namespace

// Only the first matching row is read, and a path in no documents row gives nullopt. Hash alone is
// read with column_optional_text, the other four as plain text.
std::optional<DocumentRow> LibraryRows::document(std::string_view rel_path) const {
  Store store = open_or_fail(service_);
  auto stmt = checked(store.db().prepare(
      "SELECT status, error, availability, title, hash FROM documents WHERE rel_path = ?1"));
  stmt.bind(1, rel_path);
  // step gives false once no row is left, so false on the first step means this path has no row.
  if (!checked(stmt.step())) return std::nullopt;
  return DocumentRow{stmt.column_text(0), stmt.column_text(1), stmt.column_text(2),
                     stmt.column_text(3), stmt.column_optional_text(4)};
}

std::int64_t LibraryRows::count(const std::string& sql) const {
  Store store = open_or_fail(service_);
  return checked(store.db().query_int64(sql));
}

std::int64_t LibraryRows::count(const std::string& sql, std::string_view text) const {
  Store store = open_or_fail(service_);
  return checked(store.db().query_int64(sql, text));
}

// COUNT(*) over the join gives 0 for a path with no document, not an error.
std::int64_t LibraryRows::chunks_of(std::string_view rel_path) const {
  Store store = open_or_fail(service_);
  return checked(store.db().query_int64(
      "SELECT COUNT(*) FROM chunks c JOIN documents d ON d.id = c.document_id "
      "WHERE d.rel_path = ?1",
      rel_path));
}

std::vector<std::pair<std::string, std::string>> LibraryRows::chunk_texts_of(
    std::string_view rel_path) const {
  Store store = open_or_fail(service_);
  auto stmt = checked(store.db().prepare(
      "SELECT c.text, c.locator_json FROM chunks c JOIN documents d ON d.id = c.document_id "
      "WHERE d.rel_path = ?1 ORDER BY c.ordinal"));
  stmt.bind(1, rel_path);
  std::vector<std::pair<std::string, std::string>> chunks;
  while (checked(stmt.step())) chunks.emplace_back(stmt.column_text(0), stmt.column_text(1));
  return chunks;
}

// Rows follow c.ordinal like chunk_texts_of, so when every chunk has an embedding the i-th vector
// belongs to the i-th chunk; the inner join leaves out chunks without one.
std::vector<std::vector<std::byte>> LibraryRows::vectors_of(std::string_view rel_path) const {
  Store store = open_or_fail(service_);
  auto stmt = checked(store.db().prepare(
      "SELECT e.vector FROM embeddings e JOIN chunks c ON c.id = e.chunk_id "
      "JOIN documents d ON d.id = c.document_id WHERE d.rel_path = ?1 ORDER BY c.ordinal"));
  stmt.bind(1, rel_path);
  std::vector<std::vector<std::byte>> out;
  while (checked(stmt.step())) out.push_back(stmt.column_blob(0));
  return out;
}

}  // namespace tavro::testing
