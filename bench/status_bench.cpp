// The status report over a generated library (100 000 documents, 500 000 chunks, 500
// answer rows, 3 000 log and temp files), against the same SQL and folder walks run bare
// (plain statements, readdir and lstat) in the same run. Target: at most 1.5 times the
// bare floor. The two run in turns.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "bench/in_turns.hpp"
#include "core/service/status_stats.hpp"
#include "core/status/status.hpp"
#include "tests/support/library.hpp"

namespace {

using namespace tavro;
namespace fs = std::filesystem;

// 100 000 × 5 = 500 000 chunk rows in all.
constexpr int DOCUMENTS = 100'000;
constexpr int CHUNKS_PER_DOCUMENT = 5;
// For each of the two folders, so 3 000 files in all.
constexpr int FILES_PER_FOLDER = 1'500;

// Any failed setup step or query aborts the benchmark rather than measuring an incomplete library.
void must(bool ok) {
  if (!ok) std::abort();
}

void fill_library(testing::TestLibrary& library) {
  Store store = library.open();
  Database& db = store.db();
  // All document and chunk rows are inserted in a single transaction.
  must(db.execute_batch("BEGIN").has_value());
  must(db.execute("INSERT INTO sources(root_path, last_scan) VALUES ('/rot', 1700000000)")
           .has_value());
  // Six statuses out of ten are indexed, and one document in ten is an orphan, which the bare
  // queries filter out.
  const char* const statuses[] = {"indexed", "indexed",     "indexed", "queued",  "error",
                                  "indexed", "unsupported", "indexed", "indexed", "orphan"};
  // Seven suffixes, with pdf in both letter cases; against the ten statuses the pairings repeat
  // every 70 documents.
  const char* const types[] = {".pdf", ".docx", ".txt", ".md", ".PDF", ".odt", ".xlsx"};
  // Prepared once and then reset and rebound for each row.
  auto document = *db.prepare(
      "INSERT INTO documents(source_id, rel_path, status, error) VALUES (1, ?1, ?2, ?3)");
  auto chunk = *db.prepare("INSERT INTO chunks(document_id, ordinal, text) VALUES (?1, ?2, 'x')");
  for (int i = 0; i < DOCUMENTS; ++i) {
    const char* status = statuses[i % 10];
    document.reset();
    document.bind_all(
        "mapp" + std::to_string(i % 40) + "/dokument" + std::to_string(i) + types[i % 7], status,
        std::string(status) == "error" ? "kan inte läsas" : "");
    must(document.run().has_value());
    // The new document's row id links its five chunks.
    const std::int64_t id = db.last_insert_rowid();
    for (int c = 0; c < CHUNKS_PER_DOCUMENT; ++c) {
      chunk.reset();
      chunk.bind_all(id, c);
      must(chunk.run().has_value());
    }
  }
  must(db.execute_batch("COMMIT").has_value());
  for (int a = 0; a < 500; ++a) {
    must(record_answer_stat(store, {a, 300 + a, 1000 + a, 800, 40 + a % 7}).has_value());
  }
  for (const char* folder : {"logs", "temp"}) {
    for (int f = 0; f < FILES_PER_FOLDER; ++f) {
      // Files are spread over sub0 to sub9, so each subfolder receives 150 files.
      const fs::path path =
          library.data / folder / ("sub" + std::to_string(f % 10)) / ("fil" + std::to_string(f));
      fs::create_directories(path.parent_path());
      std::ofstream(path) << "innehåll";
    }
  }
}

testing::TestLibrary& shared_library() {
  static testing::TestLibrary library;
  // The static initializer runs fill_library once, on the first call, and later calls reuse the
  // filled library.
  static const bool filled = (fill_library(library), true);
  static_cast<void>(filled);
  return library;
}

// ---- The bare floor ------------------------------------------------------------------

std::uint64_t bare_walk(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  // A missing folder counts as 0 bytes.
  if (dir == nullptr) return 0;
  std::uint64_t total = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    // Does not follow symbolic links, so a link is neither counted as a file nor entered as a
    // folder.
    if (::fstatat(::dirfd(dir), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(info.st_mode)) total += static_cast<std::uint64_t>(info.st_size);
    if (S_ISDIR(info.st_mode)) total += bare_walk(path + "/" + name);
  }
  ::closedir(dir);
  return total;
}

std::int64_t bare_rows(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  must(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK);
  std::int64_t sum = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    // Adds text byte counts and integer values for every column so that each returned value is
    // read; non-text values are read as int64.
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
      if (sqlite3_column_type(stmt, c) == SQLITE_TEXT) {
        sum += sqlite3_column_bytes(stmt, c);
      } else {
        sum += sqlite3_column_int64(stmt, c);
      }
    }
  }
  sqlite3_finalize(stmt);
  return sum;
}

void bare_queries_and_walks(const std::string& data) {
  // Every listed table must exist, because a failed prepare aborts through must.
  static const char* const QUERIES[] = {
      "SELECT rel_path, status, error FROM documents WHERE status != 'orphan'",
      "SELECT status, COUNT(*) FROM documents WHERE status != 'orphan' GROUP BY status "
      "ORDER BY status",
      "SELECT COUNT(*) FROM chunks c JOIN documents d ON d.id = c.document_id "
      "WHERE d.status != 'orphan'",
      "SELECT COUNT(*) FROM embeddings",
      "SELECT MAX(last_scan) FROM sources",
      "SELECT COUNT(*) FROM conversations",
      "SELECT COUNT(*) FROM messages WHERE role = 'user'",
      "SELECT COUNT(*) FROM turn_vectors",
      "SELECT MIN(created_ms), MAX(last_used_ms) FROM memories",
      "SELECT COUNT(*) FROM memories",
      "SELECT created_ms, first_token_ms, gen_ms, completion_tokens FROM answer_stats "
      "ORDER BY id DESC",
  };
  sqlite3* db = nullptr;
  // Opens the library file read-write without SQLITE_OPEN_CREATE, so a missing file makes must
  // abort.
  must(sqlite3_open_v2((data + "/library.sqlite").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) ==
       SQLITE_OK);
  std::int64_t sum = 0;
  for (const char* sql : QUERIES) sum += bare_rows(db, sql);
  sqlite3_close(db);
  // Adds the byte totals of the logs and temp walks to the query sums.
  sum += static_cast<std::int64_t>(bare_walk(data + "/logs") + bare_walk(data + "/temp"));
  // Keeps the sum live so that the queries and walks are not optimized away.
  benchmark::DoNotOptimize(sum);
}

// The report and its floor in turns (A B A B …).
void BM_StatusReportAgainstBare(benchmark::State& state) {
  testing::TestLibrary& library = shared_library();
  const std::string data = library.data.path().string();
  // Filled by in_turns under the names given to each side.
  std::map<std::string, double> seconds;
  bench::in_turns(state,
                  {{"status_report",
                    [&] {
                      auto report = build_status_report(library.service);
                      must(report.has_value());
                      auto json = status_report_json(*report);
                      benchmark::DoNotOptimize(json);
                    }},
                   {"bare", [&] { bare_queries_and_walks(data); }}},
                  false, seconds);
  // Report time over bare time; for example, 0.030 s against 0.024 s gives 1.25.
  state.counters["ratio"] = seconds["status_report"] / seconds["bare"];
}
BENCHMARK(BM_StatusReportAgainstBare)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
