/*
 * Implements the retrieval test fixture. SearchLibrary opens a TestLibrary, inserts source 1 and
 * registers the client's embedding profile. It then writes documents, chunks and vectors with
 * plain SQL and throws on any database failure, so a broken setup stops the test. ChosenEmbeddings
 * answers each query from its table, or with a zero vector when the text is unknown. It counts
 * only the queries it answered and fails every query while fail is set. embed_documents goes
 * through embed_query text by text.
 */
#include "tests/search/search_fixture.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "core/service/embedding_profiles.hpp"

namespace tavro::testing {
namespace {

// Turns an error result into an exception carrying its text, so the fixture methods can return
// plain values.
template <class T>
T value_or_throw(std::expected<T, LibraryError> result) {
  if (!result) throw std::runtime_error(result.error().text());
  return std::move(*result);
}

void check(const std::expected<void, DbError>& result) {
  // Converts the DbError to a LibraryError to get its text.
  if (!result) throw std::runtime_error(LibraryError(result.error()).text());
}

}  // namespace

// The fallback is a zero vector of dims floats. Because dims also becomes the profile's dimension
// count, a client built with other dims has a different profile.
ChosenEmbeddings::ChosenEmbeddings(std::uint32_t dims)
    : fallback(dims, 0.0f),
      profile_{.model = "testmodell",
               .revision = "1",
               .quantization = "f32",
               .dimensions = dims,
               .normalized = true,
               .instruction = ""} {}

std::expected<std::vector<Vector>, RuntimeError> ChosenEmbeddings::embed_documents(
    const std::vector<std::string>& texts) const {
  std::vector<Vector> out;
  // Each text goes through embed_query, so the table, fallback, fail flag and call count apply to
  // document batches as well.
  for (const auto& text : texts) out.push_back(TAVRO_TRY(embed_query(text)));
  return out;
}

std::expected<Vector, RuntimeError> ChosenEmbeddings::embed_query(std::string_view question) const {
  // The fail check comes before the increment, so a failed query is not counted in calls.
  if (fail) return std::unexpected(RuntimeError(RuntimeError::Protocol{"trasigt svar"}));
  ++calls;
  // The std::less<> comparator lets a string_view look up the map without building a string.
  const auto found = queries.find(question);
  return found == queries.end() ? fallback : found->second;
}

Vector axis_vector(std::uint32_t dims, std::uint32_t axis, float length) {
  Vector v(dims, 0.0f);
  // at() throws if axis is not below dims.
  v.at(axis) = length;
  return v;
}

// Members initialise in declaration order: library_ first, then client_, which embedder_ copies,
// and store_ last. Source 1 inserted here is the source every document row refers to.
SearchLibrary::SearchLibrary(std::uint32_t dims)
    : client_(std::make_shared<ChosenEmbeddings>(dims)),
      embedder_{library_.engine, client_},
      store_(library_.open()) {
  library_.engine->set_embedding_client(client_);
  check(store_.db().execute("INSERT INTO sources(id, root_path) VALUES (1, '/rot')"));
  // The profile id is kept for the embeddings rows that vector() writes.
  profile_id_ = value_or_throw(ensure_embedding_profile(store_, client_->profile()));
}

std::int64_t SearchLibrary::document(const std::string& rel_path, const std::string& status,
                                     const std::string& availability) {
  check(
      store_.db().execute("INSERT INTO documents(source_id, rel_path, title, status, availability)"
                          " VALUES (1, ?1, ?2, ?3, ?4)",
                          rel_path, "Titel " + rel_path, status, availability));
  return store_.db().last_insert_rowid();
}

std::int64_t SearchLibrary::chunk(std::int64_t document, const std::string& text,
                                  const std::string& locator_json) {
  check(store_.db().execute(
      "INSERT INTO chunks(document_id, ordinal, text, locator_json) VALUES (?1, ?2, ?3, ?4)",
      document, ++ordinal_, text, locator_json));
  return store_.db().last_insert_rowid();
}

void SearchLibrary::vector(std::int64_t chunk, const Vector& vector) {
  // The floats are stored as their raw in-memory bytes, sizeof(float) each; four floats become a
  // 16-byte blob.
  std::vector<std::byte> blob(vector.size() * sizeof(float));
  std::memcpy(blob.data(), vector.data(), blob.size());
  check(store_.db().execute(
      "INSERT INTO embeddings(chunk_id, profile_id, vector) VALUES (?1, ?2, ?3)", chunk,
      profile_id_, std::span<const std::byte>(blob)));
}

}  // namespace tavro::testing
