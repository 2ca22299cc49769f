/*
 * Fills an empty library with generated chunks and vectors by direct SQL inserts, and reads the
 * cache's rows back into preallocated arrays. `generate_library` ensures the profile, then writes
 * inside one transaction. It inserts source 1, a document row before every fiftieth chunk, a
 * sixty-word chunk text and a random unit-vector blob per chunk. Words and vectors come from one
 * `Random`, so the same seed and chunk count rebuild the same library. `preallocated_cache_read`
 * uses the same join and filters as the cache load, leaving out only its allocations.
 */
#include "bench/generated_library.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/search/vector_cache.hpp"
#include "core/service/embedding_profiles.hpp"

namespace tavro::bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t CHUNKS_PER_DOCUMENT = 50;
constexpr std::size_t WORDS = 4000;
constexpr std::size_t WORDS_PER_CHUNK = 60;

std::vector<std::string> vocabulary() {
  static const char* const SYLLABLES[] = {"sa",  "ku", "rt", "lo", "mi", "ve", "nna", "ta",
                                          "gor", "el", "ba", "ri", "sk", "on", "ar",  "de"};
  std::vector<std::string> words;
  for (std::size_t i = 0; i < WORDS; ++i) {
    std::string word;
    // Each word spells the base-16 digits of i + 16, lowest digit first, one syllable per digit,
    // so all 4000 words are distinct. For example, i = 0 gives 16, which gives "sa" then "ku":
    // "saku".
    std::size_t n = i + 16;
    while (n > 0) {
      word += SYLLABLES[n % 16];
      n /= 16;
    }
    words.push_back(word);
  }
  return words;
}

}  // namespace

void unit_vector(Random& random, float* out) {
  double norm = 0;
  for (std::uint32_t d = 0; d < DIMS; ++d) {
    // Each component is drawn from [-0.5, 0.5) before normalising.
    out[d] = random.unit() - 0.5f;
    // The squared norm is summed in double to keep precision over 1024 terms.
    norm += double{out[d]} * out[d];
  }
  const auto scale = static_cast<float>(1.0 / std::sqrt(norm));
  for (std::uint32_t d = 0; d < DIMS; ++d) out[d] *= scale;
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench: %s failed\n", what);
    std::exit(1);
  }
}

std::int64_t generate_library(Store& store, const EmbeddingProfile& profile, Random& random,
                              std::size_t chunks) {
  const auto start = Clock::now();
  Database& db = store.db();
  const auto words = vocabulary();
  auto id = ensure_embedding_profile(store, profile);
  check(id.has_value(), "ensure_embedding_profile");
  const std::int64_t profile_id = *id;
  auto transaction = Transaction::begin(db);
  check(transaction.has_value(), "begin");
  // The fixed source id 1 is the one every document insert below refers to.
  check(db.execute("INSERT INTO sources(id, root_path) VALUES (1, '/rot')").has_value(), "source");
  // `?2` fills both `rel_path` and `title`.
  auto document = *db.prepare(
      "INSERT INTO documents(id, source_id, rel_path, title, status) VALUES (?1, 1, ?2, ?2, "
      "?3)");
  auto chunk =
      *db.prepare("INSERT INTO chunks(id, document_id, ordinal, text) VALUES (?1, ?2, ?3, ?4)");
  auto vector =
      *db.prepare("INSERT INTO embeddings(chunk_id, profile_id, vector) VALUES (?1, ?2, ?3)");
  std::vector<float> values(DIMS);
  std::string text;
  for (std::size_t c = 0; c < chunks; ++c) {
    // Chunks 0–49 belong to document 1, chunks 50–99 to document 2, and so on.
    const auto doc = static_cast<std::int64_t>(c / CHUNKS_PER_DOCUMENT + 1);
    // The document row is inserted before its first chunk, so each chunk's `document_id` already
    // exists.
    if (c % CHUNKS_PER_DOCUMENT == 0) {
      // One document in twenty is still queued: the full-text step must pass it over.
      document.reset();
      document.bind_all(doc, "dok" + std::to_string(doc) + ".txt",
                        doc % 20 == 7 ? "queued" : "indexed");
      check(document.run().has_value(), "document");
    }
    text.clear();
    for (std::size_t w = 0; w < WORDS_PER_CHUNK; ++w) {
      // Squaring skews the draw towards the first words, as natural text is skewed.
      const float u = random.unit();
      // Because u is below 1, u·u·4000 is below 4000. At u = 0.5 the index is 1000, so half of the
      // draws land in the first quarter of the words.
      text += words[static_cast<std::size_t>(u * u * WORDS)];
      text += ' ';
    }
    chunk.reset();
    // Chunk ids run from 1 and match the embedding's `chunk_id`; the ordinal restarts at 0 for
    // each document.
    chunk.bind_all(static_cast<std::int64_t>(c + 1), doc,
                   static_cast<std::int64_t>(c % CHUNKS_PER_DOCUMENT), text);
    check(chunk.run().has_value(), "chunk");
    unit_vector(random, values.data());
    vector.reset();
    // The vector is stored as its raw bytes, 1024 × 4 = 4096 bytes.
    vector.bind_all(static_cast<std::int64_t>(c + 1), profile_id,
                    std::span<const std::byte>(reinterpret_cast<const std::byte*>(values.data()),
                                               values.size() * sizeof(float)));
    check(vector.run().has_value(), "vector");
  }
  check(transaction->commit().has_value(), "commit");
  std::printf("generated %zu chunks in %.1f s\n", chunks,
              std::chrono::duration<double>(Clock::now() - start).count());
  return profile_id;
}

void preallocated_cache_read(Store& store, std::int64_t profile_id, std::size_t rows) {
  VectorCache cache;
  // The arrays are sized before the query, so the read loop only copies into them.
  cache.chunk_ids.resize(rows);
  cache.document_ids.resize(rows);
  cache.values.resize(rows * DIMS);
  auto stmt = *store.db().prepare(
      "SELECT e.chunk_id, c.document_id, e.vector FROM embeddings e JOIN chunks c ON c.id ="
      " e.chunk_id JOIN documents d ON d.id = c.document_id WHERE e.profile_id = ?1 AND"
      " d.status = 'indexed' AND d.availability = 'available' ORDER BY e.chunk_id");
  stmt.bind(1, profile_id);
  std::size_t i = 0;
  // The loop stops at `rows` or when the query runs out; rows not reached stay zero.
  while (i < rows && *stmt.step()) {
    cache.chunk_ids[i] = stmt.column_int64(0);
    cache.document_ids[i] = stmt.column_int64(1);
    std::memcpy(cache.values.data() + i * DIMS, stmt.column_blob_view(2).data(),
                DIMS * sizeof(float));
    ++i;
  }
  // Keeps the copied values from being optimised away.
  benchmark::DoNotOptimize(cache.values.data());
}

}  // namespace tavro::bench
