// The status report. Sections: the library queries; the document pass and type keys;
// disk usage; performance; health; the report in its step order; the JSON form.
#include "core/status/status.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>
#include <unordered_map>

#include "core/index/documents.hpp"
#include "core/models/models_status.hpp"
#include "core/result.hpp"
#include "core/service/maintenance.hpp"
#include "core/service/service.hpp"
#include "core/service/status_stats.hpp"
#include "core/status/state_snapshot.hpp"
#include "core/status/status_format.hpp"
#include "core/store/memory.hpp"
#include "core/unicode.hpp"
#include "platform/fs/directory.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/folder_size.hpp"

namespace tavro {
namespace {

// Thresholds for health(): a known free space under the first gives an "error" item, and one from
// the first up to but not including the second gives a "warn" item.
constexpr std::uint64_t LOW_DISK_ERROR_BELOW = 2'147'483'648ULL;  // 2^31
constexpr std::uint64_t LOW_DISK_WARN_BELOW = 10'737'418'240ULL;  // 5 x 2^31
// document_type_key turns a longer extension into NO_EXTENSION_KEY: "a.backup" keeps "backup" (6
// bytes), while "a.markdown" (8 bytes) does not.
constexpr std::size_t MAX_TYPE_KEY_BYTES = 6;

// Converts the path's native bytes with decode_utf8_lossy so that any path can become report text.
std::string path_text(const std::filesystem::path& path) {
  return decode_utf8_lossy(path.native());
}

// Clamped at 0 so that a clock set before 1970 cannot make generated_ms negative.
std::int64_t system_now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

// ---- The library queries --------------------------------------------------------

DbResult<std::int64_t> count_chunks(Store& store) {
  // Uses the same orphan filter as read_documents, so the chunk count covers the same documents as
  // the document total.
  return store.db().query_int64(
      "SELECT COUNT(*) FROM chunks c JOIN documents d ON d.id = c.document_id "
      "WHERE d.status != 'orphan'");
}

// Fills the summary one query at a time. The first failing query returns its error at once, and
// the fields filled before it stay set.
DbResult<void> read_conversations(Store& store, ConversationSummary& summary) {
  Database& db = store.db();
  summary.conversations = TAVRO_TRY(db.query_int64("SELECT COUNT(*) FROM conversations"));
  summary.questions =
      TAVRO_TRY(db.query_int64("SELECT COUNT(*) FROM messages WHERE role = 'user'"));
  summary.turn_vectors = TAVRO_TRY(db.query_int64("SELECT COUNT(*) FROM turn_vectors"));
  auto times = TAVRO_TRY(db.prepare("SELECT MIN(created_ms), MAX(last_used_ms) FROM memories"));
  // An aggregate without GROUP BY yields one row even on an empty table, with NULLs that become
  // empty optionals. Getting no row at all is reported as no_rows_error.
  if (!TAVRO_TRY(times.step())) return std::unexpected(Database::no_rows_error());
  summary.memory_oldest_ms = times.column_optional_int64(0);
  summary.memory_last_used_ms = times.column_optional_int64(1);
  summary.memories = TAVRO_TRY(count_memories(store));
  return {};
}

// ---- The document pass ------------------------------------------------------------

LibraryResult<void> read_documents(Store& store, DocumentSummary& summary) {
  // Reads all non-orphan documents in one pass. It counts the total and the type keys, and lists
  // only the first MAX_REPORTED_ERRORS rows whose status is "error"; later error rows still count
  // in the total.
  auto rows = TAVRO_TRY(
      store.db().prepare("SELECT rel_path, status, error FROM documents WHERE status != 'orphan'"));
  std::unordered_map<std::string, std::int64_t> counts;
  while (TAVRO_TRY(rows.step())) {
    ++summary.total;
    // The key is worked out per row, so "A/Rapport.PDF" and "b.pdf" both count under "pdf".
    ++counts[document_type_key(rows.column_text_view(0))];
    if (rows.column_text_view(1) == "error" && summary.errors.size() < MAX_REPORTED_ERRORS) {
      summary.errors.push_back({rows.column_text(0), rows.column_text(2)});
    }
  }
  NamedCounts types(counts.begin(), counts.end());
  // Sorts by count descending, then by key ascending: {pdf: 3, md: 3, txt: 5} becomes txt, md,
  // pdf.
  std::ranges::sort(types, [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;  // std::string compares bytes as unsigned char
  });
  summary.by_type = std::move(types);
  return {};
}

// ---- Disk usage --------------------------------------------------------------------

// The size of a file, following links; 0 when it cannot be examined, but for a shortage.
LibraryResult<std::uint64_t> file_size_or_zero(const std::filesystem::path& path) {
  // A shortage error fails the caller. Any other error, such as a missing "-wal" file, counts as 0
  // bytes.
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (platform::is_shortage_error(error)) return std::unexpected(LibraryError::shortage(error));
  // The error overload of std::filesystem::file_size returns static_cast<uintmax_t>(-1) on
  // failure, so size must not be used when error is set.
  return error ? 0 : size;
}

// Every failure from folder_size is passed on as a shortage. A successful size is returned
// unchanged.
LibraryResult<std::uint64_t> bytes_below(const std::filesystem::path& path,
                                         platform::Folders& folders) {
  const auto size = platform::folder_size(path, folders);
  if (!size) return std::unexpected(LibraryError::shortage(size.error()));
  return *size;
}

// Matches the extension after the last dot, lowered in ASCII only: "Tavro.EXE" matches,
// "libx.so.1" gives "1" and does not, and ".so" (dot at index 0) and a name without a dot never
// match.
bool is_program_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string extension(name.substr(dot + 1));
  std::ranges::transform(extension, extension.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  static constexpr std::array<std::string_view, 5> KNOWN = {"exe", "dll", "so", "txt", "md"};
  return std::ranges::find(KNOWN, extension) != KNOWN.end();
}

std::string running_program_name() {
  std::error_code error;
  // Linux names the running executable through the /proc/self/exe link. On any error the name is
  // empty, and program_bytes then matches by extension alone.
  const auto target = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : target.filename().string();
}

// The program's own files directly in its folder, then its `llama` and `licenses`
// folders; links and subfolders of the folder itself are not counted.
LibraryResult<std::uint64_t> program_bytes(const std::filesystem::path& dir,
                                           const std::string& program_name,
                                           platform::Folders& folders) {
  std::uint64_t total = 0;
  // A folder that cannot be opened or listed does not fail the walk. Only a shortage does, and the
  // files counted before the failure stay in the total.
  auto listing = folders.open(dir);
  if (listing) {
    while (auto entry = (*listing)->next()) {
      if (entry->kind != platform::EntryKind::File) continue;
      if (is_program_extension(entry->name) ||
          (!program_name.empty() && entry->name == program_name))
        total += entry->size;
    }
  }
  // After the loop, the listing's own error tells whether iteration stopped early. If opening
  // failed, the error from open is checked instead.
  const std::error_code error = listing ? (*listing)->error() : listing.error();
  if (platform::is_shortage_error(error)) return std::unexpected(LibraryError::shortage(error));
  total += TAVRO_TRY(bytes_below(dir / "llama", folders));
  return total + TAVRO_TRY(bytes_below(dir / "licenses", folders));
}

// Missing models add nothing, partial downloads add the bytes fetched so far, and every other
// state adds the full model size.
std::uint64_t model_bytes(const ModelsStatus& models) {
  std::uint64_t total = 0;
  for (const ModelStatus& model : models.models) {
    switch (model.state) {
      case ModelState::Missing: break;
      case ModelState::Partial: total += model.partial_bytes; break;
      default: total += model.size;
    }
  }
  return total;
}

// Builds the items in a fixed order (database, models, logs, temp, then program when its folder is
// known). Any shortage fails the whole disk summary.
LibraryResult<DiskUsage> disk_usage(const Service& service, const ModelsStatus& models,
                                    const std::filesystem::path& data_dir,
                                    const StatusSeams& seams) {
  platform::Folders& folders = seams.folders ? *seams.folders : platform::system_folders();
  DiskUsage disk;
  const std::filesystem::path& library = service.db_path;
  // The database's size is the main file plus SQLite's "-wal" and "-shm" companions. For example,
  // 40 000 000 + 4 000 000 + 32 768 bytes gives 44 032 768.
  const std::uint64_t database = TAVRO_TRY(file_size_or_zero(library)) +
                                 TAVRO_TRY(file_size_or_zero(library.native() + "-wal")) +
                                 TAVRO_TRY(file_size_or_zero(library.native() + "-shm"));
  disk.items.push_back({"database", "Databas", database, path_text(data_dir / "library.sqlite")});
  disk.items.push_back({"models", "Språkmodeller", model_bytes(models), models.dir});
  disk.items.push_back({"logs", "Loggar", TAVRO_TRY(bytes_below(data_dir / "logs", folders)),
                        path_text(data_dir / "logs")});
  disk.items.push_back({"temp", "Temporära filer",
                        TAVRO_TRY(bytes_below(data_dir / "temp", folders)),
                        path_text(data_dir / "temp")});
  // Copied under its lock; the walk runs without it.
  if (const auto program_dir = service.program_dir.get()) {
    // A name from the seams replaces the one read from /proc, so tests can pick the file that
    // counts as the program.
    const std::string name = seams.program_name ? *seams.program_name : running_program_name();
    disk.items.push_back({"program", "Programmet",
                          TAVRO_TRY(program_bytes(*program_dir, name, folders)),
                          path_text(*program_dir)});
  }
  // total_bytes is the sum of the listed items only, so free space is not part of it.
  for (const DiskItem& item : disk.items) disk.total_bytes += item.bytes;
  // A value from the seams replaces the free space that the models status measured. 0 means
  // unknown, and health() then raises no disk item.
  disk.free_bytes = seams.free_bytes.value_or(models.free_bytes);
  return disk;
}

// ---- Performance ---------------------------------------------------------------------

PerformanceSummary performance(const std::vector<AnswerStat>& rows) {
  PerformanceSummary summary;
  std::vector<double> rates;
  std::vector<double> first_tokens;
  for (const AnswerStat& row : rows) {
    // Tokens per second is completion_tokens × 1000 / gen_ms: 300 tokens in 6000 ms gives 50.
    const double rate = row.gen_ms > 0 ? static_cast<double>(row.completion_tokens) * 1000.0 /
                                             static_cast<double>(row.gen_ms)
                                       : 0.0;
    // Rows with no generation time, or with zero or negative tokens, are skipped entirely. They
    // add to neither median and do not appear in recent.
    if (!(rate > 0.0)) continue;
    rates.push_back(rate);
    first_tokens.push_back(static_cast<double>(row.first_token_ms));
    // Keeps the first MAX_RECENT_SAMPLES accepted rows, in the order read_answer_stats returns
    // them.
    if (summary.recent.size() < MAX_RECENT_SAMPLES) {
      summary.recent.push_back({row.created_ms, rate, row.first_token_ms, row.completion_tokens});
    }
  }
  summary.samples = static_cast<std::int64_t>(rates.size());
  summary.median_tokens_per_sec = upper_median(std::move(rates));
  if (const auto first = upper_median(std::move(first_tokens))) {
    // The first-token median is truncated toward zero: samples {200, 350, 900, 1200} give index 2,
    // so 900.
    summary.median_first_token_ms = static_cast<std::int64_t>(std::trunc(*first));
  }
  return summary;
}

// ---- Health ----------------------------------------------------------------------------

std::int64_t status_count(const NamedCounts& counts, std::string_view status) {
  // Returns the count of the first pair with that name, or 0 when the name is absent.
  const auto found = std::ranges::find(counts, status, &NamedCounts::value_type::first);
  return found == counts.end() ? 0 : found->second;
}

// Adds items in a fixed order: models, engines, root, document errors and queue, then disk. "ok"
// appears only when nothing else was added.
std::vector<HealthItem> health(const StatusReport& report, bool models_ready, bool root_available) {
  std::vector<HealthItem> items;
  const auto add = [&](std::string_view level, std::string text) {
    items.push_back({std::string(level), std::move(text)});
  };
  if (!models_ready) {
    add("error",
        "Språkmodellerna saknas eller är inte kontrollerade. Hämta dem under Inställningar "
        "eller på välkomstskärmen.");
  }
  // The engine's message is appended to both engine errors, for example "…kunde inte starta: "
  // followed by the message.
  const std::string suffix = report.engine.message.empty() ? "" : ": " + report.engine.message;
  if (report.engine.embedding == "error")
    add("error", "Inbäddningsmodellen kunde inte starta" + suffix);
  if (report.engine.generation == "error") add("error", "Svarsmodellen kunde inte starta" + suffix);
  // A missing root is only info. A root that is set but cannot be reached is a warning.
  if (!report.root) {
    add("info", "Ingen dokumentmapp är vald.");
  } else if (!root_available) {
    add("warn", "Dokumentmappen går inte att nå just nu (frånkopplad disk eller flyttad mapp).");
  }
  const auto& by_status = report.documents.by_status;
  // These counts come from by_status, so they are not capped at the MAX_REPORTED_ERRORS entries
  // listed in errors.
  if (const auto errors = status_count(by_status, "error"); errors >= 1) {
    add("warn", std::to_string(errors) + " dokument kunde inte läsas (se listan nedan).");
  }
  if (const auto queued = status_count(by_status, "queued"); queued >= 1) {
    add("info", std::to_string(queued) + " dokument väntar på indexering.");
  }
  const std::uint64_t free = report.disk.free_bytes;
  // Free space of 0 is unknown and skipped. For example, 1 500 000 000 bytes is an error, 5 000
  // 000 000 bytes is a warning, and 20 000 000 000 bytes adds nothing.
  if (free > 0 && free < LOW_DISK_ERROR_BELOW) {
    add("error", "Nästan slut på diskutrymme: " + format_bytes(free) + " ledigt.");
  } else if (free >= LOW_DISK_ERROR_BELOW && free < LOW_DISK_WARN_BELOW) {
    add("warn", "Lite diskutrymme kvar: " + format_bytes(free) + " ledigt.");
  }
  if (items.empty()) add("ok", "Allt fungerar.");
  return items;
}

}  // namespace

// ---- Public pieces ------------------------------------------------------------------

DbResult<std::int64_t> count_vectors(Store& store) {
  return store.db().query_int64("SELECT COUNT(*) FROM embeddings");
}

DbResult<std::optional<std::int64_t>> last_scan_time(Store& store) {
  auto stmt = TAVRO_TRY(store.db().prepare("SELECT MAX(last_scan) FROM sources"));
  // MAX over sources gives NULL, and so none, when no source has a scan time, including when the
  // table is empty.
  if (!TAVRO_TRY(stmt.step())) return std::unexpected(Database::no_rows_error());
  return stmt.column_optional_int64(0);
}

std::string document_type_key(std::string_view rel_path) {
  // The search covers the whole relative path, so "v1.2/readme" finds "2/readme". Because that
  // holds a '/', it gets NO_EXTENSION_KEY.
  const auto dot = rel_path.rfind('.');
  if (dot == std::string_view::npos) return std::string(NO_EXTENSION_KEY);
  // Lowered with to_lower before the length check: "Rapport.PDF" gives "pdf".
  std::string key = to_lower(rel_path.substr(dot + 1));
  if (key.size() > MAX_TYPE_KEY_BYTES || key.find_first_of("/\\") != std::string::npos) {
    return std::string(NO_EXTENSION_KEY);
  }
  return key;
}

std::optional<double> upper_median(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  // nth_element places the element that sorting would put at index n/2 there, without fully
  // sorting the rest: {3, 1, 2, 4} gives index 2, so 3.
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::ranges::nth_element(values, middle,
                           [](double a, double b) { return std::strong_order(a, b) < 0; });
  return *middle;
}

// ---- The report, in its step order ---------------------------------------------------

ServiceResult<StatusReport> build_status_report(const Service& service, const StatusSeams& seams) {
  StatusReport report;
  // The store, the snapshot and the models status must all succeed first. Any failure here or
  // later returns the error, and no partial report is produced.
  Store store = TAVRO_TRY(open_store(service));
  const StateSnapshot snapshot = TAVRO_TRY(build_state_snapshot(service));
  const ModelsStatus models = TAVRO_TRY(build_models_status(service));
  // The logs and temp folders, and the database path shown in the report, are taken beside the
  // database file.
  const std::filesystem::path data_dir = parent_folder(service.db_path);

  DocumentSummary& documents = report.documents;
  TAVRO_TRY(read_documents(store, documents));
  // by_status comes from its own query, while by_type and the total come from the pass in
  // read_documents.
  documents.by_status = TAVRO_TRY(count_documents_by_status(store));
  documents.chunks = TAVRO_TRY(count_chunks(store));
  documents.vectors = TAVRO_TRY(count_vectors(store));
  // The one forgiving query: a report without the scan time beats no report.
  documents.last_scan = last_scan_time(store).value_or(std::nullopt);
  documents.watch_state = snapshot.watch_state;

  report.disk = TAVRO_TRY(disk_usage(service, models, data_dir, seams));
  // A now_ms set in the seams replaces the system clock.
  report.generated_ms = seams.now_ms ? seams.now_ms() : system_now_ms();
  report.version = snapshot.version;
  report.root = snapshot.root;
  TAVRO_TRY(read_conversations(store, report.conversations));
  report.engine = snapshot.engine;
  report.performance = performance(TAVRO_TRY(read_answer_stats(store)));
  // Runs last because it reads the engine, root, by_status and disk.free_bytes already stored in
  // the report.
  report.health = health(report, models.ready, snapshot.root_available);
  return report;
}

// ---- The JSON form --------------------------------------------------------------------

namespace {

using nlohmann::ordered_json;

template <class T>
ordered_json optional_json(const std::optional<T>& value) {
  // An empty optional becomes JSON null.
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

ordered_json double_json(double value) {
  // JSON has no literal for NaN or infinity, so these are written as null.
  return std::isfinite(value) ? ordered_json(value) : ordered_json(nullptr);
}

ordered_json counts_json(const NamedCounts& counts) {
  auto array = ordered_json::array();
  // Each pair becomes a two-element array in vector order, for example [["pdf",12],["md",3]].
  for (const auto& [name, count] : counts) array.push_back(ordered_json::array({name, count}));
  return array;
}

}  // namespace

// ordered_json keeps insertion order, so the members appear in the order they are inserted below.
std::string status_report_json(const StatusReport& report) {
  ordered_json health = ordered_json::array();
  for (const HealthItem& item : report.health) {
    health.push_back({{"level", item.level}, {"text", item.text}});
  }
  const DocumentSummary& d = report.documents;
  ordered_json errors = ordered_json::array();
  for (const auto& error : d.errors)
    errors.push_back({{"path", error.path}, {"message", error.message}});
  ordered_json documents = {{"total", d.total},
                            {"by_status", counts_json(d.by_status)},
                            {"by_type", counts_json(d.by_type)},
                            {"chunks", d.chunks},
                            {"vectors", d.vectors},
                            {"errors", std::move(errors)},
                            {"last_scan", optional_json(d.last_scan)},
                            {"watch_state", d.watch_state}};
  ordered_json items = ordered_json::array();
  for (const DiskItem& item : report.disk.items) {
    items.push_back(
        {{"key", item.key}, {"label", item.label}, {"bytes", item.bytes}, {"path", item.path}});
  }
  ordered_json disk = {{"items", std::move(items)},
                       {"total_bytes", report.disk.total_bytes},
                       {"free_bytes", report.disk.free_bytes}};
  const ConversationSummary& c = report.conversations;
  ordered_json conversations = {{"conversations", c.conversations},
                                {"questions", c.questions},
                                {"memories", c.memories},
                                {"memory_oldest_ms", optional_json(c.memory_oldest_ms)},
                                {"memory_last_used_ms", optional_json(c.memory_last_used_ms)},
                                {"turn_vectors", c.turn_vectors}};
  const EngineStatus& e = report.engine;
  ordered_json engine = {{"embedding", e.embedding},
                         {"generation", e.generation},
                         {"embedding_device", e.embedding_device},
                         {"generation_device", e.generation_device},
                         {"message", e.message}};
  const PerformanceSummary& p = report.performance;
  ordered_json recent = ordered_json::array();
  for (const AnswerSample& sample : p.recent) {
    recent.push_back({{"created_ms", sample.created_ms},
                      {"tokens_per_sec", double_json(sample.tokens_per_sec)},
                      {"first_token_ms", sample.first_token_ms},
                      {"completion_tokens", sample.completion_tokens}});
  }
  // Null when there were no samples or the median is not finite.
  ordered_json median_rate =
      p.median_tokens_per_sec ? double_json(*p.median_tokens_per_sec) : ordered_json(nullptr);
  ordered_json performance = {{"samples", p.samples},
                              {"median_tokens_per_sec", std::move(median_rate)},
                              {"median_first_token_ms", optional_json(p.median_first_token_ms)},
                              {"recent", std::move(recent)}};
  ordered_json object = ordered_json::object();
  object["generated_ms"] = report.generated_ms;
  object["version"] = report.version;
  object["root"] = optional_json(report.root);
  object["health"] = std::move(health);
  object["documents"] = std::move(documents);
  object["disk"] = std::move(disk);
  object["conversations"] = std::move(conversations);
  object["engine"] = std::move(engine);
  object["performance"] = std::move(performance);
  // -1 gives compact output on one line. ensure_ascii false keeps å, ä and ö as UTF-8, and the
  // replace handler substitutes invalid UTF-8 sequences instead of throwing.
  return object.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace tavro
