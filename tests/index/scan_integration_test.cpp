// The scan-and-index job end to end over a temporary root folder, with the real
// embedding client against the stand-in model server (hashed 1024-dimension vectors).
// The file system seam fakes what Linux cannot show on demand: a locked file, a cloud
// placeholder and a file that changes while it is read; the sleeper records pauses.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "core/extract/pdf_extractor.hpp"
#include "core/index/documents.hpp"
#include "core/index/folder_rules.hpp"
#include "core/index/reader_dispatch.hpp"
#include "core/index/scan.hpp"
#include "core/runtime/server.hpp"
#include "core/service/embedding_profiles.hpp"
#include "core/service/local_engine.hpp"
#include "core/sha256.hpp"
#include "core/status/state_snapshot.hpp"
#include "core/store/settings.hpp"
#include "tests/support/descriptor_limit.hpp"
#include "tests/support/failing_folders.hpp"
#include "tests/support/fake_engine.hpp"
#include "tests/support/flaky_embeddings.hpp"
#include "tests/support/gated_app.hpp"
#include "tests/support/library.hpp"
#include "tests/support/library_rows.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/recording_app.hpp"
#include "tests/support/recording_sleeper.hpp"
#include "tests/support/root_views.hpp"
#include "tests/support/scripted_files.hpp"
#include "tests/support/standin.hpp"
#include "tests/support/standin_scan.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/zip_writer.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::Each;
using ::testing::ElementsAre;
using testing::FailsWith;
using ::testing::IsEmpty;
using testing::Succeeds;

class ScanJob : public testing::StandinEmbeddingSuite {
 protected:
  void SetUp() override {
    ASSERT_TRUE(embedding_server_running());
    library_.engine->set_embedding_client(embedding_client());
    std::filesystem::create_directory(root());
    ASSERT_THAT(set_root_folder(library_.service, root()), Succeeds());
  }

  std::filesystem::path root() const { return folder_ / "rot"; }
  void write(const std::string& rel, std::string_view text) {
    std::filesystem::create_directories((root() / rel).parent_path());
    std::ofstream(root() / rel, std::ios::binary | std::ios::trunc) << text;
    set_mtime(rel, 1'700'000'000);
  }
  void set_mtime(const std::string& rel, std::int64_t seconds) {
    const timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root() / rel).c_str(), times, 0), 0);
  }
  void include(const std::string& rel) {
    ASSERT_THAT(include_folder(library_.service, rel, true), Succeeds());
  }

  ServiceResult<void> run() {
    app_->events();
    seen_ = app_->payloads().size();
    return scan_and_index(library_.service, sink_, seams_);
  }
  // The events of the last run, parsed.
  std::vector<json> events() const {
    std::vector<json> out;
    const auto all = app_->payloads();
    for (std::size_t i = seen_; i < all.size(); ++i) out.push_back(json::parse(all[i]));
    return out;
  }
  std::vector<json> events_of(std::string_view type) const {
    std::vector<json> out;
    for (auto& event : events()) {
      if (event["type"] == type) out.push_back(event);
    }
    return out;
  }
  static json as_json(const UiEvent& event) { return json::parse(ui_event_json(event)); }
  static std::vector<json> quiet_rescan(std::uint64_t unchanged) {
    return {as_json(ScannedEvent{0, 0, 0, unchanged, 0, true}), as_json(IndexDoneEvent{})};
  }

  // The embedding inputs the stand-in has received so far.
  static std::vector<std::string> embedded_inputs() {
    std::vector<std::string> inputs;
    for (const auto& request : standin().requests_to("/v1/embeddings")) {
      const json body = json::parse(request["body"].get<std::string>());
      for (const auto& input : body["input"]) {
        inputs.push_back(input.get<std::string>());
      }
    }
    return inputs;
  }

  Store store() { return library_.open(); }
  std::optional<testing::DocumentRow> row(std::string_view rel) { return rows_.document(rel); }
  std::int64_t count(const std::string& sql) { return rows_.count(sql); }
  std::int64_t chunks_of(std::string_view rel) { return rows_.chunks_of(rel); }
  std::vector<std::vector<std::byte>> vectors_of(std::string_view rel) {
    return rows_.vectors_of(rel);
  }

  testing::TempDir folder_;
  testing::TestLibrary library_{0ms};
  testing::LibraryRows rows_{library_.service};
  std::shared_ptr<testing::RecordingApp> app_ = std::make_shared<testing::RecordingApp>();
  EventSink sink_{app_};
  testing::ScriptedFiles files_;
  testing::FailingFolders folders_;
  testing::RecordingSleeper sleeper_;
  JobSeams seams_{sleeper_.sleeper(), &files_, &folders_};
  std::size_t seen_ = 0;
};

const std::string INVOICE =
    "Fakturan ska betalas inom 30 dagar.\n\nPriset är 500 kronor per månad.\n\n"
    "Avtalet gäller från januari.\n";
const std::string MANUAL =
    "# Handbok\n\nSå startar du pumpen: tryck på knappen.\n\n"
    "## Underhåll\n\nByt filtret varje vår.\n";
const std::string NOTE = "Mötet flyttas till torsdag klockan tio.\n";

class ScanJobIndexed : public ScanJob {
 protected:
  void SetUp() override {
    ScanJob::SetUp();
    include("arkiv");
    write("faktura.txt", INVOICE);
    write("handbok.md", MANUAL);
    write("arkiv/anteckning.txt", NOTE);
    ASSERT_THAT(run(), Succeeds());
  }
};

TEST_F(ScanJobIndexed, FirstScanIndexesEveryTextAndMarkdownFile) {
  // Events in their order: scan, engine start, progress per document, done.
  const auto all = events();
  ASSERT_EQ(all.size(), 3u + 4u + 1u);
  EXPECT_EQ(all[0], as_json(ScannedEvent{3, 0, 0, 0, 0, true}));
  EXPECT_EQ(all[1], as_json(EngineEvent{"Startar embeddingmodellen…"}));
  EXPECT_EQ(all[2], as_json(EngineEvent{""}));
  std::set<std::string> current;
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(all[3 + k]["type"], "index_progress");
    EXPECT_EQ(all[3 + k]["done"], k);
    EXPECT_EQ(all[3 + k]["total"], 3);
    current.insert(all[3 + k]["current"].get<std::string>());
  }
  EXPECT_EQ(current, (std::set<std::string>{"faktura.txt", "handbok.md", "arkiv/anteckning.txt"}));
  EXPECT_EQ(all[6], as_json(IndexProgressEvent{3, 3, ""}));
  const auto chunks = count("SELECT COUNT(*) FROM chunks");
  EXPECT_EQ(all[7], as_json(IndexDoneEvent{3, 0, 0, 0, 0, 0, static_cast<std::uint64_t>(chunks)}));

  for (const auto& rel : {"faktura.txt", "handbok.md", "arkiv/anteckning.txt"}) {
    SCOPED_TRACE(rel);
    const auto r = row(rel);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "indexed");
    EXPECT_EQ(r->error, "");
    EXPECT_GT(chunks_of(rel), 0);
  }
  EXPECT_EQ(row("handbok.md")->title, "Handbok");
  EXPECT_EQ(row("faktura.txt")->title, "faktura");
  EXPECT_EQ(
      row("faktura.txt")->hash,
      sha256_hex(ByteSpan(reinterpret_cast<const unsigned char*>(INVOICE.data()), INVOICE.size())));

  // One vector of 1024 little-endian floats per chunk, under the one profile.
  EXPECT_EQ(count("SELECT COUNT(*) FROM embeddings"), chunks);
  EXPECT_EQ(count("SELECT COUNT(*) FROM embeddings WHERE length(vector) != 4096"), 0);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT profile_id) FROM embeddings"), 1);
  const auto vector = decode_reused_vectors(vectors_of("faktura.txt")).at(0);
  double norm = 0;
  for (float x : vector) norm += double(x) * x;
  EXPECT_NEAR(norm, 1.0, 1e-3);

  // Locators as stored, and the full-text table in step with the chunks.
  auto db = store();
  auto stmt = db.db().prepare("SELECT locator_json FROM chunks").value();
  const std::regex locator(
      R"(\{"line_end":\d+,"line_start":\d+,"ocr":false,"page":null,"paragraphs":(true|false),"vision":false\})");
  while (stmt.step().value()) EXPECT_TRUE(std::regex_match(stmt.column_text(0), locator));
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'filtret'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'torsdag'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks_fts"), chunks);
}

TEST_F(ScanJobIndexed, SecondScanOfAnUnchangedFolderChangesNothing) {
  const auto requests = embedded_inputs().size();
  ASSERT_THAT(run(), Succeeds());
  EXPECT_EQ(events(), quiet_rescan(3));
  EXPECT_EQ(embedded_inputs().size(), requests);
  EXPECT_THAT(sleeper_.durations(), IsEmpty());
}

TEST_F(ScanJobIndexed, TouchedFileReturnsThroughItsHash) {
  const auto requests = embedded_inputs().size();
  set_mtime("faktura.txt", 1'700'000'500);
  ASSERT_THAT(run(), Succeeds());
  EXPECT_EQ(events_of("scanned").at(0), as_json(ScannedEvent{0, 1, 0, 2, 0, true}));
  EXPECT_EQ(events_of("index_done").at(0), as_json(IndexDoneEvent{0, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(embedded_inputs().size(), requests);
  EXPECT_EQ(row("faktura.txt")->status, "indexed");
}

TEST_F(ScanJobIndexed, ChangedFileIsReindexedAlone) {
  const auto before = embedded_inputs().size();
  write("handbok.md", "# Handbok\n\nPumpen startas nu med en spak.\n");
  set_mtime("handbok.md", 1'700'000'900);
  ASSERT_THAT(run(), Succeeds());
  EXPECT_EQ(events_of("scanned").at(0), as_json(ScannedEvent{0, 1, 0, 2, 0, true}));
  EXPECT_EQ(events_of("index_done").at(0), as_json(IndexDoneEvent{1, 0, 0, 0, 0, 0, 1}));
  const auto inputs = embedded_inputs();
  ASSERT_EQ(inputs.size(), before + 1);
  EXPECT_EQ(inputs.back(), "Handbok > Handbok\nHandbok\nPumpen startas nu med en spak.");
  EXPECT_EQ(chunks_of("handbok.md"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'filtret'"), 0);
}

TEST_F(ScanJobIndexed, MovedFileReusesItsOrphansVectors) {
  const auto before = embedded_inputs().size();
  const auto vectors = vectors_of("faktura.txt");
  std::filesystem::rename(root() / "faktura.txt", root() / "arkiv" / "faktura.txt");
  ASSERT_THAT(run(), Succeeds());
  EXPECT_EQ(events_of("scanned").at(0), as_json(ScannedEvent{1, 0, 1, 2, 0, true}));
  EXPECT_EQ(events_of("index_done").at(0)["indexed"], 1);
  EXPECT_EQ(embedded_inputs().size(), before);
  EXPECT_EQ(vectors_of("arkiv/faktura.txt"), vectors);
  // Nothing is queued any more, so the orphan is gone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE status = 'orphan'"), 0);
  EXPECT_FALSE(row("faktura.txt"));
}

TEST_F(ScanJobIndexed, DeletedFilesRowLeaves) {
  std::filesystem::remove(root() / "arkiv" / "anteckning.txt");
  ASSERT_THAT(run(), Succeeds());
  EXPECT_EQ(events(), (std::vector<json>{as_json(ScannedEvent{0, 0, 1, 2, 0, true}),
                                         as_json(IndexDoneEvent{})}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'torsdag'"), 0);
}

TEST_F(ScanJobIndexed, UnpluggedRootMakesEveryRowUnavailable) {
  std::filesystem::rename(root(), folder_ / "bortkopplad");
  ASSERT_THAT(run(), Succeeds());
  EXPECT_EQ(events(), (std::vector<json>{as_json(ScannedEvent{0, 0, 0, 0, 0, false}),
                                         as_json(IndexDoneEvent{})}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE availability = 'unavailable' "
                  "AND status = 'indexed'"),
            3);

  std::filesystem::rename(folder_ / "bortkopplad", root());
  ASSERT_THAT(run(), Succeeds());
  EXPECT_EQ(events(), quiet_rescan(3));
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE availability = 'available'"), 3);
}

// A root of many files, each with its indexed row (written straight into the library).
class ScanJobManyRows : public ScanJob {
 protected:
  static constexpr std::int64_t ROWS = 3000;
  // A row in the middle of the pieces, at whose change a trigger steps in.
  static constexpr std::int64_t MIDDLE = 500;

  void SetUp() override {
    ScanJob::SetUp();
    for (std::int64_t i = 1; i <= ROWS; ++i) write(fmt::format("d{}.txt", i), "x\n");
    ASSERT_THAT(store().db().execute(
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
                    "INSERT INTO documents(id, source_id, rel_path, media_type, size, mtime, hash, "
                    "status) SELECT i, (SELECT id FROM sources), 'd' || i || '.txt', 'text/plain', "
                    "2, 1700000000000, 'h' || i, 'indexed' FROM n",
                    ROWS),
                Succeeds());
    ASSERT_THAT(run(), Succeeds());
    ASSERT_EQ(events(), quiet_rescan(ROWS)) << "the rows are the files as they are";
  }

  void exec(const std::string& sql) { ASSERT_THAT(store().db().execute_batch(sql), Succeeds()); }
  // The piece that turns the MIDDLE row `availability` fails, and with it the scan.
  void fail_at_middle(std::string_view availability) {
    exec(fmt::format(
        "CREATE TRIGGER stopp BEFORE UPDATE OF availability ON documents WHEN new.id = {} AND "
        "new.availability = '{}' BEGIN SELECT RAISE(ABORT, 'stopp'); END",
        MIDDLE, availability));
  }
  std::int64_t rows_of(std::string_view availability) {
    return count(
        fmt::format("SELECT COUNT(*) FROM documents WHERE availability = '{}'", availability));
  }
  std::int64_t root_missing_recorded() {
    return count("SELECT COUNT(*) FROM settings WHERE key = 'root_missing'");
  }
};

// A root found away marks its many rows in pieces, each its own write, the record of why
// going with the first: a piece that fails leaves the ones before it and the record,
// which every view reads, and the next scan marks the rest. The way back is written in
// pieces too, the record taken away with the last: until then every view says the root
// is away, though its folder is there and some rows are available again.
TEST_F(ScanJobManyRows, ARootAwayAndBackIsWrittenInPiecesTheRecordAtTheirEdges) {
  fail_at_middle("unavailable");
  std::filesystem::rename(root(), folder_ / "bort");
  EXPECT_THAT(run(), testing::HasErrorText(::testing::HasSubstr("stopp")));
  EXPECT_GT(rows_of("unavailable"), 0) << "the pieces before the failing one stay";
  EXPECT_EQ(count(fmt::format(
                "SELECT COUNT(*) FROM documents WHERE availability = 'unavailable' AND id >= {}",
                MIDDLE)),
            0)
      << "the pieces go up the ids; none after the failing one";
  EXPECT_EQ(root_missing_recorded(), 1) << "the record went with the first piece";
  exec("DROP TRIGGER stopp");
  ASSERT_THAT(run(), Succeeds());
  EXPECT_EQ(events_of("scanned"), (std::vector<json>{as_json(ScannedEvent{0, 0, 0, 0, 0, false})}));
  EXPECT_EQ(rows_of("unavailable"), ROWS);
  EXPECT_EQ(root_missing_recorded(), 1);

  fail_at_middle("available");
  std::filesystem::rename(folder_ / "bort", root());
  EXPECT_THAT(run(), testing::HasErrorText(::testing::HasSubstr("stopp")));
  EXPECT_GT(rows_of("available"), 0) << "the pieces before the failing one stay";
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM documents WHERE availability = "
                              "'unavailable' AND id = {}",
                              MIDDLE)),
            1);
  EXPECT_EQ(root_missing_recorded(), 1) << "the record goes with the last piece";
  const testing::RootViews midway = testing::read_root_views(library_.service);
  EXPECT_FALSE(midway.root_available);
  EXPECT_TRUE(midway.health_away);
  exec("DROP TRIGGER stopp");
  ASSERT_THAT(run(), Succeeds());
  EXPECT_EQ(events(), quiet_rescan(ROWS));
  EXPECT_EQ(rows_of("available"), ROWS);
  EXPECT_EQ(root_missing_recorded(), 0);
  const testing::RootViews back = testing::read_root_views(library_.service);
  EXPECT_TRUE(back.root_available);
  EXPECT_FALSE(back.health_away);
}

// A root change begun between two pieces of a root away wins: no piece is written after
// it, and the pass says nothing. (The change's own last write moves the root's path; here
// it lands with the piece that marks the MIDDLE row.)
TEST_F(ScanJobManyRows, ARootChangeBetweenThePiecesOfARootAwayStopsThem) {
  exec(
      fmt::format("CREATE TRIGGER flytt AFTER UPDATE OF availability ON documents WHEN new.id = {} "
                  "BEGIN UPDATE sources SET root_path = root_path || '-ny'; END",
                  MIDDLE));
  std::filesystem::rename(root(), folder_ / "bort");
  ASSERT_THAT(run(), Succeeds());
  EXPECT_THAT(events_of("scanned"), IsEmpty());
  EXPECT_GE(rows_of("unavailable"), MIDDLE) << "the pieces up to the change stay";
  // A piece is at most twice the one before it, so the one marking the MIDDLE row ends
  // far below the last rows.
  EXPECT_EQ(count(fmt::format(
                "SELECT COUNT(*) FROM documents WHERE availability = 'unavailable' AND id > {}",
                ROWS / 2)),
            0)
      << "no piece after the change";
}

TEST_F(ScanJobIndexed, ADocumentUnderADeletedRuleFolderStaysIndexedButUnavailable) {
  std::filesystem::remove_all(root() / "arkiv");
  ASSERT_THAT(run(), Succeeds());
  EXPECT_EQ(events(), quiet_rescan(2));  // not removed
  const auto r = row("arkiv/anteckning.txt");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "indexed");
  EXPECT_EQ(r->availability, "unavailable");
  EXPECT_GT(chunks_of("arkiv/anteckning.txt"), 0);
  EXPECT_EQ(row("faktura.txt")->availability, "available");
}

// Drives mounted on the root or on folders below it, through a mount table the test
// keeps. Unplugging a drive takes its files away and leaves its mount point behind as
// an empty folder: what the drive held is not there, but it is not gone either.
class ScanJobOnDrives : public ScanJob {
 protected:
  void SetUp() override {
    ScanJob::SetUp();
    seams_.mount_points = [this] {
      const std::vector<std::filesystem::path> table = mounted_;
      // Gone right after the pass's first look, so the walk meets the empty folder.
      if (going_) unplug(*std::exchange(going_, std::nullopt));
      return table;
    };
  }
  std::filesystem::path top() const { return std::filesystem::canonical(root()); }
  void plug_in(const std::string& rel) {
    const auto point = rel.empty() ? root() : root() / rel;
    if (std::filesystem::exists(unplugged(rel))) {
      std::filesystem::remove(point);
      std::filesystem::rename(unplugged(rel), point);
    }
    mounted_.push_back(rel.empty() ? top() : top() / rel);
  }
  void unplug(const std::string& rel) {
    const auto point = rel.empty() ? root() : root() / rel;
    std::erase(mounted_, rel.empty() ? top() : top() / rel);
    std::filesystem::rename(point, unplugged(rel));
    std::filesystem::create_directory(point);
  }
  std::filesystem::path unplugged(const std::string& rel) const {
    return folder_ / ("drive-" + std::to_string(std::hash<std::string>{}(rel)));
  }
  std::vector<std::string> availability() {
    std::vector<std::string> out;
    auto db = store();
    auto stmt = db.db()
                    .prepare("SELECT rel_path || ' ' || status || ' ' || availability "
                             "FROM documents ORDER BY rel_path")
                    .value();
    while (stmt.step().value()) out.push_back(stmt.column_text(0));
    return out;
  }
  StateSnapshot snapshot(const Service& service) {
    auto taken = build_state_snapshot(service, seams_.mount_points);
    EXPECT_TRUE(taken);
    return taken.value_or(StateSnapshot{});
  }

  // Two documents indexed on a drive mounted on the root: the embedding inputs so far
  // and the rows.
  std::pair<std::size_t, std::vector<std::string>> index_two_on_the_roots_drive() {
    plug_in("");
    write("faktura.txt", INVOICE);
    write("handbok.md", MANUAL);
    EXPECT_THAT(run(), Succeeds());
    const std::vector<std::string> indexed = availability();
    EXPECT_THAT(indexed, ElementsAre("faktura.txt indexed available",
                                     "handbok.md indexed available"));
    return {embedded_inputs().size(), indexed};
  }

  std::vector<std::filesystem::path> mounted_;
  std::optional<std::string> going_;  // the drive that goes during the next walk
};

TEST_F(ScanJobOnDrives, ARootWhoseDriveIsGoneKeepsEveryDocumentUntilItIsBack) {
  plug_in("");
  include("arkiv");
  write("faktura.txt", INVOICE);
  write("handbok.md", MANUAL);
  write("arkiv/anteckning.txt", NOTE);
  ASSERT_THAT(run(), Succeeds());
  const auto embedded = embedded_inputs().size();
  const std::vector<std::string> indexed = availability();
  ASSERT_THAT(indexed, ElementsAre("arkiv/anteckning.txt indexed available",
                                   "faktura.txt indexed available", "handbok.md indexed available"));

  unplug("");
  ASSERT_THAT(run(), Succeeds());
  EXPECT_EQ(events(), (std::vector<json>{as_json(ScannedEvent{0, 0, 0, 0, 0, false}),
                                         as_json(IndexDoneEvent{})}));
  EXPECT_THAT(availability(), ElementsAre("arkiv/anteckning.txt indexed unavailable",
                                          "faktura.txt indexed unavailable",
                                          "handbok.md indexed unavailable"));
  EXPECT_FALSE(snapshot(library_.service).root_available);

  // Nothing is kept in memory: a program started while the drive is away knows it too.
  Service restarted(library_.service.db_path, library_.engine, 0ms);
  ASSERT_THAT(scan_and_index(restarted, sink_, seams_), Succeeds());
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE status = 'indexed'"), 3);
  const StateSnapshot away = snapshot(restarted);
  EXPECT_FALSE(away.root_available);
  EXPECT_THAT(away.missing_folders, IsEmpty());

  plug_in("");
  ASSERT_THAT(run(), Succeeds());
  EXPECT_EQ(events(), quiet_rescan(3));
  EXPECT_EQ(availability(), indexed);
  EXPECT_EQ(embedded_inputs().size(), embedded);
  EXPECT_TRUE(snapshot(library_.service).root_available);
}

// The root on a drive of its own and the mount table unreadable as a pass starts (this
// process short of descriptors or memory): that says nothing of the drive. The pass ends
// with the shortage, no row changes and the state still says the root reads.
TEST_F(ScanJobOnDrives, AMountTableThatCannotBeReadTakesNoDriveAway) {
  const auto [embedded, indexed] = index_two_on_the_roots_drive();
  const MountPoints table = seams_.mount_points;
  for (const std::errc error : {std::errc::too_many_files_open,
                                std::errc::too_many_files_open_in_system,
                                std::errc::not_enough_memory}) {
    SCOPED_TRACE(std::make_error_code(error).message());
    seams_.mount_points = [error]() -> std::expected<std::vector<std::filesystem::path>,
                                                     std::error_code> {
      return std::unexpected(std::make_error_code(error));
    };
    const auto outcome = run();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(),
              ServiceError(LibraryError(
                  LibraryError::Shortage{std::make_error_code(error).value()})));
    EXPECT_EQ(availability(), indexed);
    EXPECT_THAT(events_of("scanned"), IsEmpty());
    EXPECT_TRUE(snapshot(library_.service).root_available);
    EXPECT_TRUE(library_.service.pass_owed.load()) << "watching catches it up";
    seams_.mount_points = table;
  }
  ASSERT_THAT(run(), Succeeds());
  EXPECT_EQ(availability(), indexed);
  EXPECT_EQ(embedded_inputs().size(), embedded);
  EXPECT_FALSE(library_.service.pass_owed.load());
}

TEST_F(ScanJobOnDrives, AFolderWhoseDriveIsGoneKeepsItsDocumentsUntilItIsBack) {
  // "arkiv" is a drive with a rule of its own, "projekt/usb" one inside an included
  // folder.
  include("arkiv");
  include("projekt");
  write("faktura.txt", INVOICE);
  write("arkiv/anteckning.txt", NOTE);
  write("projekt/plan.txt", NOTE + "Och på fredag.\n");
  write("projekt/usb/handbok.md", MANUAL);
  plug_in("arkiv");
  plug_in("projekt/usb");
  ASSERT_THAT(run(), Succeeds());
  const auto embedded = embedded_inputs().size();
  const std::vector<std::string> indexed = availability();
  ASSERT_EQ(count("SELECT COUNT(*) FROM documents WHERE status = 'indexed'"), 4);

  unplug("arkiv");
  unplug("projekt/usb");
  ASSERT_THAT(run(), Succeeds());
  EXPECT_EQ(events(), quiet_rescan(2));  // nothing removed
  EXPECT_THAT(availability(), ElementsAre("arkiv/anteckning.txt indexed unavailable",
                                          "faktura.txt indexed available",
                                          "projekt/plan.txt indexed available",
                                          "projekt/usb/handbok.md indexed unavailable"));
  const StateSnapshot away = snapshot(library_.service);
  EXPECT_TRUE(away.root_available);
  EXPECT_THAT(away.missing_folders, ElementsAre("arkiv"));

  plug_in("arkiv");
  plug_in("projekt/usb");
  ASSERT_THAT(run(), Succeeds());
  EXPECT_EQ(events(), quiet_rescan(4));
  EXPECT_EQ(availability(), indexed);
  EXPECT_EQ(embedded_inputs().size(), embedded);
  EXPECT_THAT(snapshot(library_.service).missing_folders, IsEmpty());
}

// A drive that goes while the walk runs: the pass's first look at the mount table found
// it, the walk met only the empty folder it left. Nothing it held is removed.
TEST_F(ScanJobOnDrives, ADriveGoneDuringTheWalkTakesNoDocumentWithIt) {
  include("projekt");  // "projekt/usb" is a drive without a rule of its own
  write("faktura.txt", INVOICE);
  write("projekt/plan.txt", NOTE);
  write("projekt/usb/handbok.md", MANUAL);
  plug_in("");
  plug_in("projekt/usb");
  ASSERT_THAT(run(), Succeeds());
  const auto embedded = embedded_inputs().size();
  const std::vector<std::string> indexed = availability();
  ASSERT_THAT(indexed, Each(::testing::EndsWith(" indexed available")));
  ASSERT_EQ(indexed.size(), 3u);

  going_ = "projekt/usb";
  ASSERT_THAT(run(), Succeeds());
  EXPECT_EQ(events(), quiet_rescan(2));
  EXPECT_THAT(availability(), ElementsAre("faktura.txt indexed available",
                                          "projekt/plan.txt indexed available",
                                          "projekt/usb/handbok.md indexed unavailable"));
  plug_in("projekt/usb");

  going_ = "";
  ASSERT_THAT(run(), Succeeds());
  EXPECT_EQ(events(), (std::vector<json>{as_json(ScannedEvent{0, 0, 0, 0, 0, false}),
                                         as_json(IndexDoneEvent{})}));
  EXPECT_THAT(availability(), Each(::testing::EndsWith(" indexed unavailable")));
  EXPECT_EQ(availability().size(), 3u);

  plug_in("");
  ASSERT_THAT(run(), Succeeds());
  EXPECT_EQ(availability(), indexed);
  EXPECT_EQ(embedded_inputs().size(), embedded);
}

// The user chooses the root again while its drive is gone ("Byt mapp…" on the folder the
// sidebar says cannot be read): its documents stay listed, unavailable, and are not
// read or embedded again when the drive is back.
TEST_F(ScanJobOnDrives, TheSameRootChosenWhileItsDriveIsGoneLosesNothing) {
  const auto [embedded, indexed] = index_two_on_the_roots_drive();

  unplug("");
  ASSERT_THAT(run(), Succeeds());
  const std::vector<std::string> away = availability();
  for (const std::filesystem::path& spelling : {root(), root() / ""}) {
    SCOPED_TRACE(spelling);
    ASSERT_THAT(set_root_folder(library_.service, spelling, seams_.mount_points), Succeeds());
    Store db = store();
    const auto listed = list_document_rows(db);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 2u);
    ASSERT_THAT(run(), Succeeds());  // the page's rescan after the choice
    EXPECT_EQ(availability(), away);
  }

  plug_in("");
  ASSERT_THAT(run(), Succeeds());
  EXPECT_EQ(events(), quiet_rescan(2));
  EXPECT_EQ(availability(), indexed);
  EXPECT_EQ(embedded_inputs().size(), embedded);
}

// The looks at the mount table (before the walk, and again before a vanished file's row
// is removed) come while no write lock is held: a slow disk keeps no writer waiting.
TEST_F(ScanJobOnDrives, LooksAtTheDrivesWithoutHoldingTheWriteLock) {
  const auto [embedded, indexed] = index_two_on_the_roots_drive();
  std::filesystem::remove(root() / "handbok.md");
  std::vector<bool> writable;
  seams_.mount_points = [this, &writable] {
    auto other = Database::open(library_.service.db_path);  // no busy timeout: asks once
    EXPECT_TRUE(other);
    const bool began = other && other->execute_batch("BEGIN IMMEDIATE").has_value();
    if (began) {
      EXPECT_TRUE(other->execute_batch("ROLLBACK"));
    }
    writable.push_back(began);
    return mounted_;
  };
  ASSERT_THAT(run(), Succeeds());
  EXPECT_THAT(writable, ElementsAre(true, true));
  EXPECT_THAT(availability(), ElementsAre("faktura.txt indexed available"));
}

// Orphans hold the vectors of documents that come back under a path of their own: a pass
// that cannot read the root deletes none of them, with nothing queued or with a queued
// row whose file it cannot find (which waits for the drive too).
TEST_F(ScanJobOnDrives, OrphansOutlastPassesWhoseRootCannotBeRead) {
  const auto [embedded, indexed] = index_two_on_the_roots_drive();

  // Chosen again while it is there: every row an orphan, to be taken back by content.
  ASSERT_THAT(set_root_folder(library_.service, root(), seams_.mount_points), Succeeds());
  const std::string orphans = "SELECT COUNT(*) FROM documents WHERE status = 'orphan'";
  ASSERT_EQ(count(orphans), 2);
  unplug("");
  ASSERT_THAT(run(), Succeeds());
  EXPECT_EQ(count(orphans), 2);
  {
    Store db = store();
    ASSERT_THAT(db.db().execute("INSERT INTO documents(source_id, rel_path, media_type) "
                                "VALUES (1, 'ny.txt', 'text/plain')"),
                Succeeds());
  }
  ASSERT_THAT(run(), Succeeds());
  ASSERT_TRUE(row("ny.txt"));
  EXPECT_EQ(row("ny.txt")->availability, "unavailable");
  EXPECT_EQ(count(orphans), 2);

  plug_in("");  // without ny.txt, whose row the scan then lets go
  ASSERT_THAT(run(), Succeeds());
  EXPECT_EQ(availability(), indexed);
  EXPECT_EQ(embedded_inputs().size(), embedded);
}

// A drive that goes while the queue is read (its files found by the scan, or touched
// since they were indexed): the documents not read yet are not gone. They stay listed,
// queued and unavailable with the chunks they had, and are read when the drive is back,
// nothing embedded twice. A file deleted from a drive that is there still goes.
struct QueueCase {
  const char* name;
  const char* drive;  // "" the root's own
  bool rescan;        // the files indexed once and touched since, else a first scan
  bool deleted;       // the second file deleted, else the drive unplugged at it
};

class ScanJobQueueOnADrive : public ScanJobOnDrives,
                             public ::testing::WithParamInterface<QueueCase> {};

TEST_P(ScanJobQueueOnADrive, WhatWaitsForAGoneDriveStaysUntilItIsBack) {
  const QueueCase& c = GetParam();
  const std::string drive = c.drive;
  const std::string on_drive = drive.empty() ? "" : drive + "/";
  // Beside a drive inside the root, a file that stays.
  const std::size_t beside = drive.empty() ? 0 : 1;
  include("projekt");
  if (beside == 1) write("projekt/plan.txt", NOTE);
  std::vector<std::string> files;
  for (int i = 1; i <= 4; ++i) {
    files.push_back(on_drive + "anteckning" + std::to_string(i) + ".txt");
    write(files.back(), "Anteckning " + std::to_string(i) + " om " + INVOICE);
  }
  plug_in(drive);
  const auto embedded_before = embedded_inputs().size();
  if (c.rescan) {
    ASSERT_THAT(run(), Succeeds());
    for (const auto& file : files) set_mtime(file, 1'700'000'100);
  }
  const auto embedded = embedded_inputs().size();

  // The second file of the drive the queue reaches, whichever that is.
  int reached = 0;
  std::string gone;
  files_.opening = [&](const std::filesystem::path& path) {
    const std::string rel = path.lexically_relative(root()).generic_string();
    if (!rel.starts_with(on_drive) || rel == "projekt/plan.txt" || ++reached != 2) return;
    gone = rel;
    if (c.deleted) {
      std::filesystem::remove(path);
    } else {
      unplug(drive);
    }
  };
  ASSERT_THAT(run(), Succeeds());
  files_.opening = nullptr;
  const json done = events_of("index_done").at(0);
  if (c.deleted) {
    EXPECT_EQ(done["removed"], 1);
    EXPECT_EQ(done["requeued"], 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 3 + beside);
    EXPECT_FALSE(row(gone));
    EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE status = 'indexed'"), 3 + beside);
    return;
  }
  // One file of the drive read before it went, three waiting for it. The root's own
  // drive gone ends the reading at the file that found it: the other two wait unread.
  EXPECT_EQ(done["removed"], 0);
  EXPECT_EQ(done["requeued"], drive.empty() ? 1 : 3);
  EXPECT_EQ(done["waiting"], 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 4 + beside);
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE status = 'queued' AND "
                  "availability = 'unavailable'"),
            3);
  ASSERT_TRUE(row(gone));
  EXPECT_EQ(row(gone)->status, "queued");
  EXPECT_EQ(row(gone)->availability, "unavailable");
  EXPECT_EQ(chunks_of(gone), c.rescan ? 1 : 0);

  plug_in(drive);
  ASSERT_THAT(run(), Succeeds());
  EXPECT_THAT(availability(), Each(::testing::EndsWith(" indexed available")));
  EXPECT_EQ(availability().size(), 4 + beside);
  // Each file embedded once in all: on a rescan of unchanged content, not at all.
  EXPECT_EQ(embedded_inputs().size(), c.rescan ? embedded : embedded_before + 4 + beside);
}

INSTANTIATE_TEST_SUITE_P(
    Drives, ScanJobQueueOnADrive,
    ::testing::Values(QueueCase{"RootsDriveFirstScan", "", false, false},
                      QueueCase{"RootsDriveRescan", "", true, false},
                      QueueCase{"DriveInsideFirstScan", "projekt/usb", false, false},
                      QueueCase{"DriveInsideRescan", "projekt/usb", true, false},
                      QueueCase{"FileDeletedFromADriveThatIsThere", "projekt/usb", true, true}),
    [](const ::testing::TestParamInfo<QueueCase>& c) { return std::string(c.param.name); });

// A folder that could not be listed whole holds documents the walk did not see, not
// documents that are gone: they keep their rows and chunks. One that cannot be read
// (its drive failed opening or listing it, or its rights) is away: its documents become
// "unavailable" until it lists again, and when that folder is the root, the root counts
// as not there.
TEST_F(ScanJobIndexed, DocumentsOfAFolderNotListedWholeStayAsTheyWere) {
  struct Case {
    const char* name;
    std::function<void(testing::FailingFolders&, const std::filesystem::path&)> fault;
    bool away;       // the folder's documents become unavailable
    bool root_away;  // the whole root does
  } cases[] = {
      {"refused for its rights",
       [](auto& f, const auto& root) { f.fail_open(root / "arkiv", std::errc::permission_denied); },
       true, false},
      {"root refused for its rights",
       [](auto& f, const auto& root) { f.fail_open(root, std::errc::permission_denied); }, true,
       true},
      {"listing fails part-way",
       [](auto& f, const auto& root) { f.fail_listing(root / "arkiv", 0, std::errc::io_error); },
       true, false},
      {"drive fails opening the folder",
       [](auto& f, const auto& root) { f.fail_open(root / "arkiv", std::errc::io_error); }, true,
       false},
      {"device gone opening the folder",
       [](auto& f, const auto& root) { f.fail_open(root / "arkiv", std::errc::no_such_device); },
       true, false},
      {"root listing fails part-way",
       [](auto& f, const auto& root) { f.fail_listing(root, 1, std::errc::io_error); }, true, true},
      {"share gone opening the root",
       [](auto& f, const auto& root) { f.fail_open(root, std::errc::not_connected); }, true, true},
  };
  const auto chunks = chunks_of("arkiv/anteckning.txt");
  const auto requests = embedded_inputs().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.fault(folders_, root());
    ASSERT_THAT(run(), Succeeds());
    EXPECT_EQ(events_of("scanned").at(0)["removed"], 0);
    EXPECT_EQ(events_of("scanned").at(0)["root_available"], !c.root_away);
    const auto r = row("arkiv/anteckning.txt");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "indexed");
    EXPECT_EQ(r->availability, c.away ? "unavailable" : "available");
    EXPECT_EQ(row("faktura.txt")->availability, c.root_away ? "unavailable" : "available");
    EXPECT_EQ(chunks_of("arkiv/anteckning.txt"), chunks);
    EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE status = 'orphan'"), 0);

    folders_.heal();
    ASSERT_THAT(run(), Succeeds());
    EXPECT_EQ(events(), quiet_rescan(3));
    EXPECT_EQ(row("arkiv/anteckning.txt")->availability, "available");
  }
  EXPECT_EQ(embedded_inputs().size(), requests);
}

// A folder the user excludes while it cannot be read: the user's word wins, its
// documents leave at the next scan, and it is not recorded for watching to list again.
// A folder below it that a rule still includes waits for it.
TEST_F(ScanJobIndexed, AFolderExcludedWhileItCannotBeReadLeaves) {
  write("arkiv/kvar/inne.txt", INVOICE);
  ASSERT_THAT(run(), Succeeds());
  ASSERT_EQ(row("arkiv/kvar/inne.txt")->status, "indexed");
  for (const auto error : {std::errc::io_error, std::errc::permission_denied}) {
    SCOPED_TRACE(std::make_error_code(error).message());
    folders_.fail_open(root() / "arkiv", error);
    ASSERT_THAT(run(), Succeeds());
    ASSERT_EQ(row("arkiv/anteckning.txt")->availability, "unavailable");
    EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'root_unreadable' AND "
                    "value = '[\"arkiv\"]'"),
              1);

    {
      auto db = store();
      const auto source = current_source(db).value();
      ASSERT_THAT(upsert_folder_rule(db, source, "arkiv", false, true), Succeeds());
      ASSERT_THAT(upsert_folder_rule(db, source, "arkiv/kvar", true, true), Succeeds());
    }
    ASSERT_THAT(run(), Succeeds());
    EXPECT_FALSE(row("arkiv/anteckning.txt"));
    EXPECT_EQ(events_of("scanned").at(0)["removed"], 1);
    EXPECT_EQ(row("arkiv/kvar/inne.txt")->availability, "unavailable");
    EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'root_unreadable'"), 1)
        << "a rule still reads a folder below it";

    {
      auto db = store();
      ASSERT_THAT(delete_folder_rule(db, current_source(db).value(), "arkiv/kvar"), Succeeds());
    }
    ASSERT_THAT(run(), Succeeds());
    EXPECT_FALSE(row("arkiv/kvar/inne.txt"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'root_unreadable'"), 0);

    // Back as it was for the next case.
    folders_.heal();
    include("arkiv");
    ASSERT_THAT(run(), Succeeds());
    ASSERT_EQ(row("arkiv/anteckning.txt")->availability, "available");
  }
}

// This process short of descriptors or memory, at the root's look or open, a folder's
// listing or a file's open, says nothing of the files: the pass ends with the shortage's
// text, no row changes and no scan is reported; the next pass reads everything. The
// same places refused for their rights or failing for their drive are the files' own
// fact: recorded and away (a file refused, an error with its text), and back by the
// next pass once they read, nothing embedded again.
TEST_F(ScanJobIndexed, AShortageOfItsOwnChangesNoRowWhereRightsAndDrivesDo) {
  using Rows = std::map<std::string, std::string>;
  const auto rows = [this] {
    Rows out;
    for (const char* rel : {"faktura.txt", "handbok.md", "arkiv/anteckning.txt"}) {
      const auto r = row(rel);
      out[rel] = r ? r->status + " " + r->availability + " " + r->error : "none";
    }
    return out;
  };
  const Rows indexed = rows();
  enum class Place { RootLook, RootOpen, FolderOpen, FileOpen };
  const auto fault = [this](Place place, std::errc error) {
    switch (place) {
      case Place::RootLook: folders_.fail_look(root(), error); break;
      case Place::RootOpen: folders_.fail_open(root(), error); break;
      case Place::FolderOpen: folders_.fail_open(root() / "arkiv", error); break;
      case Place::FileOpen: files_.open_errors["faktura.txt"] = static_cast<int>(error); break;
    }
  };
  const auto heal = [this] {
    folders_.heal();
    files_.open_errors.clear();
  };
  const auto all = [](std::string state) {
    return Rows{{"faktura.txt", state}, {"handbok.md", state}, {"arkiv/anteckning.txt", state}};
  };
  const std::string refused = "kunde inte läsa filen: åtkomst nekas (felkod 13)";
  struct Case {
    Place place;
    std::errc error;
    bool shortage;
    Rows after;  // the rows after the faulty pass, when it is no shortage
  } cases[] = {
      {Place::RootLook, std::errc::too_many_files_open, true, {}},
      {Place::RootLook, std::errc::too_many_files_open_in_system, true, {}},
      {Place::RootLook, std::errc::not_enough_memory, true, {}},
      {Place::RootLook, std::errc::permission_denied, false, all("indexed unavailable ")},
      {Place::RootLook, std::errc::io_error, false, all("indexed unavailable ")},
      {Place::RootOpen, std::errc::too_many_files_open, true, {}},
      {Place::RootOpen, std::errc::too_many_files_open_in_system, true, {}},
      {Place::RootOpen, std::errc::not_enough_memory, true, {}},
      {Place::RootOpen, std::errc::permission_denied, false, all("indexed unavailable ")},
      {Place::RootOpen, std::errc::io_error, false, all("indexed unavailable ")},
      {Place::FolderOpen, std::errc::too_many_files_open, true, {}},
      {Place::FolderOpen, std::errc::too_many_files_open_in_system, true, {}},
      {Place::FolderOpen, std::errc::not_enough_memory, true, {}},
      {Place::FolderOpen, std::errc::permission_denied, false,
       {{"faktura.txt", "indexed available "},
        {"handbok.md", "indexed available "},
        {"arkiv/anteckning.txt", "indexed unavailable "}}},
      {Place::FolderOpen, std::errc::io_error, false,
       {{"faktura.txt", "indexed available "},
        {"handbok.md", "indexed available "},
        {"arkiv/anteckning.txt", "indexed unavailable "}}},
      {Place::FileOpen, std::errc::too_many_files_open, true, {}},
      {Place::FileOpen, std::errc::too_many_files_open_in_system, true, {}},
      {Place::FileOpen, std::errc::not_enough_memory, true, {}},
      {Place::FileOpen, std::errc::permission_denied, false,
       {{"faktura.txt", "error available " + refused},
        {"handbok.md", "indexed available "},
        {"arkiv/anteckning.txt", "indexed available "}}},
      {Place::FileOpen, std::errc::io_error, false,
       {{"faktura.txt", "indexed unavailable enheten kunde inte läsas: in-/utmatningsfel på "
                        "enheten (felkod 5); filen läses igen när enheten svarar"},
        {"handbok.md", "indexed available "},
        {"arkiv/anteckning.txt", "indexed available "}}},
  };
  const auto requests = embedded_inputs().size();
  std::int64_t mtime = 1'700'000'000;
  for (const auto& c : cases) {
    const auto code = std::make_error_code(c.error);
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.place) << " " << code.message());
    // The file is read only when it is queued: a new time, the same text.
    if (c.place == Place::FileOpen) set_mtime("faktura.txt", ++mtime);
    const Rows before = rows();
    fault(c.place, c.error);
    const auto outcome = run();
    if (c.shortage) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().text(),
                fmt::format("programmet har slut på resurser just nu: {} (felkod {}); inget "
                            "ändrades, försök igen om en stund",
                            c.error == std::errc::not_enough_memory ? "slut på minne"
                                                                    : "för många öppna filer",
                            code.value()));
      Rows unchanged = before;
      // The listing's own change stands: its new time queued it.
      if (c.place == Place::FileOpen) unchanged["faktura.txt"] = "queued available ";
      EXPECT_EQ(rows(), unchanged);
      EXPECT_THAT(events_of("index_done"), IsEmpty());
      if (c.place != Place::FileOpen) {
        EXPECT_THAT(events_of("scanned"), IsEmpty());
      }
      EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'root_unreadable'"), 0);
    } else {
      ASSERT_THAT(outcome, Succeeds());
      EXPECT_EQ(rows(), c.after);
    }
    heal();
    ASSERT_THAT(run(), Succeeds());
    EXPECT_EQ(rows(), indexed);
    EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'root_unreadable'"), 0);
  }
  EXPECT_EQ(embedded_inputs().size(), requests);
}

// The same with descriptors really running out, in a child process with a low limit:
// the walk ends with the shortage, and nothing is dropped.
TEST_F(ScanJob, RunningOutOfDescriptorsDropsNoDocument) {
  constexpr int DEPTH = 40;
  std::string rel;
  for (int depth = 0; depth < DEPTH; ++depth) {
    rel += rel.empty() ? "d" : "/d";
    write(rel + "/fil" + std::to_string(depth) + ".txt", NOTE);
  }
  include("d");
  ASSERT_THAT(run(), Succeeds());
  ASSERT_EQ(count("SELECT COUNT(*) FROM documents WHERE status = 'indexed'"), DEPTH);
  const auto chunks = count("SELECT COUNT(*) FROM chunks");

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The library's three files and a few levels of the walk, not 40.
    if (!testing::leave_free_descriptors(8)) ::_exit(2);
    const auto outcome = scan_and_index(library_.service, sink_, seams_);
    const auto* library = outcome ? nullptr : std::get_if<LibraryError>(&outcome.error().value);
    const bool short_of = library != nullptr &&
                          std::holds_alternative<LibraryError::Shortage>(library->value);
    ::_exit(outcome ? 0 : short_of ? 3 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 3) << "the pass ends with the shortage";
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE status = 'indexed'"), DEPTH);
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), DEPTH);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), chunks);
}

// Neither names a PDF: only a PDF or an image can be a scan.
TEST_F(ScanJobIndexed, AFileWithoutTextBecomesUnsupportedWithoutItsOldChunks) {
  write("faktura.txt", " \n\n ");
  set_mtime("faktura.txt", 1'700'001'000);
  const Bytes empty_docx = testing::make_zip(
      {{"word/document.xml", "<w:document xmlns:w=\"w\"><w:body><w:p/></w:body></w:document>"}});
  write("tom.docx",
        std::string_view(reinterpret_cast<const char*>(empty_docx.data()), empty_docx.size()));
  ASSERT_THAT(run(), Succeeds());
  for (const char* rel : {"faktura.txt", "tom.docx"}) {
    SCOPED_TRACE(rel);
    const auto r = row(rel);
    EXPECT_EQ(r->status, "unsupported");
    EXPECT_EQ(r->error, "dokumentet innehåller ingen läsbar text");
  }
  EXPECT_EQ(chunks_of("faktura.txt"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'fakturan'"), 0);
}

// A root that is not there says nothing of its files: a queued row waits for it, with
// its chunks, and is read (here: found unchanged) once the root is back.
TEST_F(ScanJob, AQueuedRowOfARootThatIsNotThereWaitsForIt) {
  write("ny.txt", NOTE);
  ASSERT_THAT(scan_and_index(library_.service, EventSink(), {}), Succeeds());  // indexes it
  {
    auto db = store();
    ASSERT_TRUE(db.db().execute("UPDATE documents SET status = 'queued'"));
  }
  std::filesystem::rename(root(), folder_ / "borta");
  ASSERT_THAT(run(), Succeeds());
  EXPECT_EQ(events_of("scanned").at(0), as_json(ScannedEvent{0, 0, 0, 0, 0, false}));
  EXPECT_EQ(events_of("index_done").at(0), as_json(IndexDoneEvent{0, 0, 0, 1, 0, 0, 0}));
  ASSERT_TRUE(row("ny.txt"));
  EXPECT_EQ(row("ny.txt")->status, "queued");
  EXPECT_EQ(row("ny.txt")->availability, "unavailable");
  EXPECT_EQ(chunks_of("ny.txt"), 1);

  std::filesystem::rename(folder_ / "borta", root());
  ASSERT_THAT(run(), Succeeds());
  EXPECT_EQ(events_of("index_done").at(0), as_json(IndexDoneEvent{0, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(row("ny.txt")->status, "indexed");
  EXPECT_EQ(row("ny.txt")->availability, "available");
}

// A root that goes away while its queue is read (its folder moved, as a folder above it
// renamed would take it): the file that finds it gone waits, nothing after it is read,
// every row is away with the record of why, and a pass is owed, so that watching reads
// the rest once the root is back.
TEST_F(ScanJob, ARootGoneWhileItsQueueIsReadIsRecordedAndOwesAPass) {
  for (int i = 1; i <= 6; ++i) write("dok" + std::to_string(i) + ".txt", "Dokument " + NOTE);
  int opened = 0;
  files_.opening = [&](const std::filesystem::path&) {
    if (++opened == 3) std::filesystem::rename(root(), folder_ / "flyttad");
  };
  ASSERT_THAT(run(), Succeeds());
  files_.opening = nullptr;
  EXPECT_EQ(opened, 3) << "nothing is read after the file that found the root gone";
  const json done = events_of("index_done").at(0);
  EXPECT_EQ(done["indexed"], 2);
  EXPECT_EQ(done["requeued"], 1);
  EXPECT_EQ(done["removed"], 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE availability = 'available'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE status = 'queued'"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'root_missing'"), 1);
  EXPECT_TRUE(library_.service.pass_owed.load());

  std::filesystem::rename(folder_ / "flyttad", root());
  ASSERT_THAT(run(), Succeeds());
  EXPECT_FALSE(library_.service.pass_owed.load());
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE status = 'indexed' AND "
                  "availability = 'available'"),
            6);
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'root_missing'"), 0);
}

TEST_F(ScanJob, KnownRowsAreChangedOrUnchangedByTheirStatus) {
  struct Case {
    const char* file;
    const char* status;
    const char* error;
    const char* after;  // the row's status after the job
  } cases[] = {
      {"queued.txt", "queued", "", "indexed"},
      {"indexed.txt", "indexed", "", "indexed"},
      {"error.txt", "error", "trasig", "error"},                                 // not retried
      {"format.txt", "unsupported", "formatet stöds inte ännu", "indexed"},      // now read
      {"mediatyp.txt", "error", "mediatypen text/plain stöds inte", "indexed"},  // now read
      {"brev.msg", "error", "mediatypen application/vnd.ms-outlook stöds inte",
       "error"},  // still without a reader
      {"tom.txt", "unsupported", "ingen text", "unsupported"},
      {"konstig.txt", "okänd", "", "indexed"},
      // A read an earlier build gave up on for its drive is queued again, and so is one
      // refused for its rights that reads now; one still refused is not. One that
      // failed for its drive now is read again, unchanged.
      {"enhet.txt", "error", "kunde inte läsa filen: Input/output error (felkod 5)", "indexed"},
      {"nekad.txt", "error", "kunde inte läsa filen: Permission denied (felkod 13)", "indexed"},
      {"fortfarande.txt", "error", "kunde inte läsa filen: åtkomst nekas (felkod 13)", "error"},
      {"väntar.txt", "indexed",
       "enheten kunde inte läsas: anslutningen är bruten (felkod 107); filen läses igen när "
       "enheten svarar",
       "indexed"},
  };
  {
    auto db = store();
    const std::int64_t source = current_source(db).value();
    for (const auto& c : cases) {
      write(c.file, NOTE);
      ASSERT_TRUE(db.db().execute(
          "INSERT INTO documents(source_id, rel_path, media_type, size, mtime, status, error) "
          "VALUES (?1, ?2, 'text/plain', ?3, ?4, ?5, ?6)",
          source, c.file, static_cast<std::int64_t>(NOTE.size()), std::int64_t{1'700'000'000'000},
          c.status, c.error));
    }
  }
  files_.open_errors["fortfarande.txt"] = EACCES;
  ASSERT_THAT(run(), Succeeds());
  // The .msg file is counted as a format without a reader; its row keeps its error.
  EXPECT_EQ(events_of("scanned").at(0), as_json(ScannedEvent{0, 5, 0, 7, 1, true}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(row(c.file)->status, c.after);
  }
  EXPECT_EQ(row("väntar.txt")->error, "");
}

// Only the current source's queued rows start indexing.
TEST_F(ScanJob, QueuedRowsOfAnotherSourceStartNothing) {
  write("a.txt", NOTE);
  ASSERT_THAT(run(), Succeeds());
  {
    auto db = store();
    ASSERT_TRUE(db.db().execute_batch(
        "INSERT INTO sources(id, root_path) VALUES (99, '/annan');"
        "INSERT INTO documents(source_id, rel_path, status) VALUES (99, 'b.txt', 'queued');"));
  }
  ASSERT_THAT(run(), Succeeds());
  EXPECT_EQ(events(), quiet_rescan(1));
}

// Queued rows that the scan leaves in place, in a folder it could not list or under a
// rule whose folder is gone, still start the index half.
TEST_F(ScanJob, QueuedRowsTheScanKeepsStillStartIndexing) {
  struct Case {
    const char* name;
    const char* rel_path;
    std::optional<const char*> after;  // the row's status after the job; none: deleted
  } cases[] = {
      {"folder not listed", "arkiv/kvar.txt", "indexed"},
      {"rule folder gone", "borta/saknad.txt", std::nullopt},  // indexing drops it
  };
  include("arkiv");
  include("borta");
  write("arkiv/kvar.txt", NOTE);
  folders_.fail_open(root() / "arkiv", std::errc::permission_denied);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto db = store();
      ASSERT_TRUE(db.db().execute(
          "INSERT INTO documents(source_id, rel_path, media_type, size, mtime, status) "
          "VALUES (?1, ?2, 'text/plain', ?3, ?4, 'queued')",
          current_source(db).value(), c.rel_path, static_cast<std::int64_t>(NOTE.size()),
          std::int64_t{1'700'000'000'000}));
    }
    ASSERT_THAT(run(), Succeeds());
    EXPECT_EQ(events_of("scanned").at(0), as_json(ScannedEvent{0, 0, 0, 0, 0, true}));
    const auto r = row(c.rel_path);
    EXPECT_EQ(r ? std::optional(r->status) : std::nullopt, c.after);
  }
}

TEST_F(ScanJob, MsgFileIsUnsupportedWithItsMarker) {
  write("brev.msg", "From: någon");
  ASSERT_THAT(run(), Succeeds());
  EXPECT_EQ(events(), (std::vector<json>{as_json(ScannedEvent{1, 0, 0, 0, 1, true}),
                                         as_json(IndexDoneEvent{})}));
  EXPECT_EQ(row("brev.msg")->status, "unsupported");
  EXPECT_EQ(row("brev.msg")->error, "formatet stöds inte ännu");

  ASSERT_THAT(run(), Succeeds());
  EXPECT_EQ(events_of("scanned").at(0), as_json(ScannedEvent{0, 0, 0, 1, 1, true}));

  // Changed, it keeps its marker, so it is queued once the format is read.
  set_mtime("brev.msg", 1'700'000'100);
  ASSERT_THAT(run(), Succeeds());
  EXPECT_EQ(events_of("scanned").at(0), as_json(ScannedEvent{0, 1, 0, 0, 1, true}));
  EXPECT_EQ(row("brev.msg")->error, "formatet stöds inte ännu");
}

TEST_F(ScanJob, SizeLimitsAtTheirExactByteCounts) {
  const std::string text = "Hej världen";
  const auto spaces = [&](std::size_t total) {
    return text + std::string(total - text.size(), ' ');
  };
  write("precis.txt", spaces(26'214'400));
  write("over.txt", spaces(26'214'401));
  for (const auto& [name, size] :
       {std::pair{"precis.docx", 104'857'600}, std::pair{"over.docx", 104'857'601}}) {
    write(name, "");
    std::filesystem::resize_file(root() / name, size);
    set_mtime(name, 1'700'000'000);
  }
  ASSERT_THAT(run(), Succeeds());
  EXPECT_EQ(row("precis.txt")->status, "indexed");
  EXPECT_EQ(row("over.txt")->error, "filen är för stor (över 25 MB)");
  EXPECT_EQ(row("over.docx")->error, "filen är för stor (över 100 MB)");
  // Within the limit, so the Word reader gets it: zeros are no archive.
  EXPECT_EQ(row("precis.docx")->error,
            "dokumentet kan inte läsas: filen är inte ett giltigt DOCX-dokument (skadad eller "
            "lösenordsskyddad)");
  EXPECT_EQ(row("over.txt")->status, "error");
}

TEST_F(ScanJob, AFileYoungerThanTheSettleTimeWaitsThroughEveryPass) {
  library_.service.settle_time.set(2000ms);
  std::ofstream(root() / "färsk.txt") << NOTE;  // modified just now
  ASSERT_THAT(run(), Succeeds());
  EXPECT_THAT(sleeper_.durations(), ElementsAre(2s, 5s, 15s, 30s, 60s));
  EXPECT_EQ(events_of("scanned").size(), 6u);
  EXPECT_THAT(events_of("index_done"), Each(as_json(IndexDoneEvent{0, 0, 0, 0, 1, 0, 0})));
  EXPECT_EQ(events_of("engine").at(2),
            as_json(EngineEvent{"Väntar på att 1 fil(er) ska bli lediga…"}));
  // Too young is not an error: it stays queued without a text.
  EXPECT_EQ(row("färsk.txt")->status, "queued");
  EXPECT_EQ(row("färsk.txt")->error, "");
}

TEST_F(ScanJob, ALockedFileThroughAllSixPassesEndsAsAnError) {
  write("låst.txt", NOTE);
  write("fri.txt", INVOICE);
  files_.locked.insert("låst.txt");
  ASSERT_THAT(run(), Succeeds());
  EXPECT_THAT(sleeper_.durations(), ElementsAre(2s, 5s, 15s, 30s, 60s));
  EXPECT_EQ(events_of("index_done").back(), as_json(IndexDoneEvent{0, 0, 0, 0, 1, 0, 0}));
  EXPECT_EQ(row("låst.txt")->status, "error");
  EXPECT_EQ(row("låst.txt")->error, "låst av ett annat program; försöker igen");
  EXPECT_EQ(row("fri.txt")->status, "indexed");
}

TEST_F(ScanJob, ALockReleasedBeforeTheNextPassIsIndexed) {
  write("låst.txt", NOTE);
  files_.locked.insert("låst.txt");
  sleeper_.during_pause([this](std::size_t) { files_.locked.clear(); });
  ASSERT_THAT(run(), Succeeds());
  EXPECT_THAT(sleeper_.durations(), ElementsAre(2s));
  EXPECT_EQ(row("låst.txt")->status, "indexed");
  EXPECT_EQ(row("låst.txt")->error, "");
}

TEST_F(ScanJob, AJobItsCallerGaveUpEndsDuringItsPause) {
  write("låst.txt", NOTE);
  files_.locked.insert("låst.txt");
  bool abandoned = false;
  seams_.abandoned = [&abandoned] { return abandoned; };
  sleeper_.during_pause([&abandoned](std::size_t pauses) { abandoned = pauses == 2; });
  ASSERT_THAT(run(), Succeeds());
  // Two steps of the first 2 s pause, then no further pass.
  EXPECT_THAT(sleeper_.durations(), ElementsAre(250ms, 250ms));
  EXPECT_EQ(events_of("scanned").size(), 1u);
  EXPECT_EQ(row("låst.txt")->status, "queued");

  // Given up before the pause: none at all.
  abandoned = true;
  ASSERT_THAT(run(), Succeeds());
  EXPECT_THAT(sleeper_.durations(), ElementsAre(250ms, 250ms));
  EXPECT_EQ(events_of("scanned").size(), 1u);
  EXPECT_THAT(events_of("engine"), Each(::testing::Ne(as_json(EngineEvent{
                                        "Väntar på att 1 fil(er) ska bli lediga…"}))));
}

TEST_F(ScanJob, CloudPlaceholderAndChangingFileStayQueued) {
  write("moln.txt", NOTE);
  write("ändras.txt", INVOICE);
  files_.cloud.insert("moln.txt");
  files_.changing.insert("ändras.txt");
  sleeper_.during_pause([this](std::size_t) { files_.changing.clear(); });
  ASSERT_THAT(run(), Succeeds());
  // The changing file made the job wait once; the cloud file never does.
  EXPECT_EQ(events_of("index_done").at(0), as_json(IndexDoneEvent{0, 0, 0, 1, 1, 0, 0}));
  EXPECT_THAT(sleeper_.durations(), ElementsAre(2s));
  EXPECT_EQ(row("ändras.txt")->status, "indexed");
  EXPECT_EQ(row("moln.txt")->status, "queued");
  EXPECT_EQ(row("moln.txt")->error,
            "molnfil som inte är nedladdad; gör den tillgänglig offline så läser Tavro den");
}

// Orphans keep their vectors for a moved file only while it waits for a later pass of
// the same job: locked for one pass, it still takes them.
TEST_F(ScanJobIndexed, AMovedFileLockedForAPassTakesItsOrphansVectors) {
  const auto before = embedded_inputs().size();
  const auto vectors = vectors_of("faktura.txt");
  std::filesystem::rename(root() / "faktura.txt", root() / "arkiv" / "faktura.txt");
  files_.locked.insert("faktura.txt");
  sleeper_.during_pause([this](std::size_t) { files_.locked.clear(); });
  ASSERT_THAT(run(), Succeeds());
  EXPECT_THAT(sleeper_.durations(), ElementsAre(2s));
  EXPECT_EQ(embedded_inputs().size(), before);
  EXPECT_EQ(vectors_of("arkiv/faktura.txt"), vectors);
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE status = 'orphan'"), 0);
}

// A document deleted leaves the library by the end of the job, whatever else stays
// queued: a file whose drive fails or a cloud placeholder at once, a file locked
// through every pass at the last one.
TEST_F(ScanJobIndexed, DeletedDocumentsLeaveWhateverElseStaysQueued) {
  struct Case {
    const char* name;
    const char* deleted;
    std::function<void(testing::ScriptedFiles&)> fault;
    std::size_t pauses;
  } cases[] = {
      {"drive fails", "faktura.txt", [](auto& f) { f.read_errors["ny1.txt"] = EIO; }, 0},
      {"cloud placeholder", "handbok.md", [](auto& f) { f.cloud.insert("ny2.txt"); }, 0},
      {"locked through every pass", "arkiv/anteckning.txt",
       [](auto& f) { f.locked.insert("ny3.txt"); }, 5},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string added = "ny" + std::to_string(++n) + ".txt";
    write(added, NOTE + std::to_string(n));
    c.fault(files_);
    const auto chunks = count("SELECT COUNT(*) FROM chunks") - chunks_of(c.deleted);
    std::filesystem::remove(root() / c.deleted);
    const auto pauses = sleeper_.durations().size();
    ASSERT_THAT(run(), Succeeds());
    EXPECT_EQ(sleeper_.durations().size() - pauses, c.pauses);
    EXPECT_EQ(row(added)->status, c.pauses == 0 ? "queued" : "error");
    EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE status = 'orphan'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), chunks);
    EXPECT_EQ(count("SELECT COUNT(*) FROM embeddings"), chunks);
  }
}

// Reads that fail for the drive or the connection, not the file: nothing is marked an
// error, nothing makes the job wait through its passes, and the files are read again
// once the drive reads, without having to change.
const std::string UNREACHABLE_EIO =
    "enheten kunde inte läsas: in-/utmatningsfel på enheten (felkod 5); filen läses igen när "
    "enheten svarar";

// The document that would not read: its status, availability and error text.
std::string state_of(const std::optional<testing::DocumentRow>& r) {
  return r ? r->status + " " + r->availability + " " + r->error : "no row";
}

TEST_F(ScanJob, FilesWhoseDriveFailsOnAFirstScanWaitForItQueued) {
  struct Case {
    const char* file;
    int code;
    const char* text;  // the error text of the failing read
  } cases[] = {
      {"eio.txt", EIO, "in-/utmatningsfel på enheten (felkod 5)"},
      {"enxio.txt", ENXIO, "enheten eller adressen finns inte (felkod 6)"},
      {"enodev.txt", ENODEV, "enheten finns inte (felkod 19)"},
      {"enomedium.txt", ENOMEDIUM, "inget medium i enheten (felkod 123)"},
      {"estale.txt", ESTALE, "filreferensen på nätverksresursen gäller inte längre (felkod 116)"},
      {"etimedout.txt", ETIMEDOUT, "tidsgränsen för anslutningen överskreds (felkod 110)"},
      {"enotconn.txt", ENOTCONN, "anslutningen är bruten (felkod 107)"},
      {"ehostdown.txt", EHOSTDOWN, "servern svarar inte (felkod 112)"},
  };
  write("läsbar.txt", INVOICE);
  write("nekad.txt", MANUAL);
  files_.read_errors["nekad.txt"] = EACCES;  // the file's own: an error till it reads
  for (const auto& c : cases) {
    write(c.file, NOTE);
    files_.read_errors[c.file] = c.code;
  }
  const auto device_failures = std::size(cases);
  for (int scan = 0; scan < 2; ++scan) {  // the first scan, and a rescan while reads fail
    SCOPED_TRACE(scan);
    ASSERT_THAT(run(), Succeeds());
    EXPECT_EQ(events_of("index_done").at(0),
              as_json(IndexDoneEvent{scan == 0 ? 1u : 0u, 0, scan == 0 ? 1u : 0u,
                                     device_failures, 0, 0, scan == 0 ? 1u : 0u}));
    for (const auto& c : cases) {
      EXPECT_EQ(state_of(row(c.file)),
                std::string("queued unavailable enheten kunde inte läsas: ") + c.text +
                    "; filen läses igen när enheten svarar");
    }
    EXPECT_EQ(state_of(row("nekad.txt")),
              "error available kunde inte läsa filen: åtkomst nekas (felkod 13)");
  }
  EXPECT_THAT(sleeper_.durations(), IsEmpty());  // none waited through the passes

  files_.read_errors.clear();
  ASSERT_THAT(run(), Succeeds());
  EXPECT_EQ(events_of("index_done").at(0),
            as_json(IndexDoneEvent{device_failures + 1, 0, 0, 0, 0, 0, device_failures + 1}));
  for (const auto& c : cases) EXPECT_EQ(state_of(row(c.file)), "indexed available ");
  EXPECT_EQ(state_of(row("nekad.txt")), "indexed available ");  // unchanged, read once it may be
}

TEST_F(ScanJobIndexed, TouchedFilesRescannedWhileTheirDriveFailsKeepTheirChunksForIt) {
  const std::vector<std::string> files = {"faktura.txt", "handbok.md", "arkiv/anteckning.txt"};
  const std::string searchable =
      "SELECT COUNT(*) FROM chunks c JOIN documents d ON d.id = c.document_id "
      "WHERE d.status = 'indexed' AND d.availability = 'available'";
  const auto chunks = count("SELECT COUNT(*) FROM chunks");
  const auto vectors = vectors_of("faktura.txt");
  const auto requests = embedded_inputs().size();
  ASSERT_EQ(count(searchable), chunks);
  for (const auto& file : files) {
    set_mtime(file, 1'700'000'500);
    files_.read_errors[std::filesystem::path(file).filename().string()] = EIO;
  }
  for (int scan = 0; scan < 2; ++scan) {  // touched, then a rescan while reads still fail
    SCOPED_TRACE(scan);
    ASSERT_THAT(run(), Succeeds());
    // Read again on the rescan without being queued: unchanged, as the files are.
    EXPECT_EQ(events_of("scanned").at(0), as_json(scan == 0 ? ScannedEvent{0, 3, 0, 0, 0, true}
                                                            : ScannedEvent{0, 0, 0, 3, 0, true}));
    EXPECT_EQ(events_of("index_done").at(0), as_json(IndexDoneEvent{0, 0, 0, 3, 0, 0, 0}));
    for (const auto& file : files) {
      EXPECT_EQ(state_of(row(file)), "indexed unavailable " + UNREACHABLE_EIO);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), chunks);
    EXPECT_EQ(count(searchable), 0);  // out of reach while the drive fails, as a gone one's
    EXPECT_EQ(vectors_of("faktura.txt"), vectors);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'filtret'"), 1);
  }
  EXPECT_THAT(sleeper_.durations(), IsEmpty());

  // The drive reads again: each file is read, found unchanged by its hash, and the
  // next scan is quiet.
  files_.read_errors.clear();
  ASSERT_THAT(run(), Succeeds());
  EXPECT_EQ(events_of("index_done").at(0), as_json(IndexDoneEvent{0, 3, 0, 0, 0, 0, 0}));
  for (const auto& file : files) EXPECT_EQ(state_of(row(file)), "indexed available ");
  EXPECT_EQ(count(searchable), chunks);
  EXPECT_EQ(embedded_inputs().size(), requests);
  ASSERT_THAT(run(), Succeeds());
  EXPECT_EQ(events(), quiet_rescan(3));
}

TEST_F(ScanJob, PdfWithoutAReaderStaysQueued) {
  write("rapport.pdf", "%PDF-1.4 not really");
  ASSERT_THAT(run(), Succeeds());
  EXPECT_EQ(events_of("index_done").at(0), as_json(IndexDoneEvent{0, 0, 0, 1, 0, 0, 0}));
  EXPECT_THAT(sleeper_.durations(), IsEmpty());
  EXPECT_EQ(row("rapport.pdf")->status, "queued");
}

// A PDF child whose every answer fails; stand-ins override what they answer.
class UnusedPdfChild : public PdfExtractor {
 public:
  std::expected<std::vector<std::string>, PdfError> read_pdf(
      const std::filesystem::path&) const override {
    return std::unexpected(PdfError{PdfError::Other{"används inte"}});
  }
  std::expected<PdfExtraction, PdfError> read_pdf_with(const std::filesystem::path&, bool,
                                                       bool) const override {
    return std::unexpected(PdfError{PdfError::Other{"används inte"}});
  }
  std::expected<std::string, PdfError> ocr_image(const std::filesystem::path&) const override {
    return std::unexpected(PdfError{PdfError::Other{"används inte"}});
  }
};

// Recognises text by the image file's name, standing in for the PDF child.
class NamedImageText : public UnusedPdfChild {
 public:
  std::expected<std::string, PdfError> ocr_image(const std::filesystem::path& path) const override {
    const std::string name = path.filename().string();
    if (name == "saknas.png") return std::unexpected(PdfError{PdfError::Missing{"ingen pdfium"}});
    if (name == "trasig.png") return std::unexpected(PdfError{PdfError::Damaged{"fel huvud"}});
    if (name == "tom.png") return std::string("..");
    return std::string("Kvitto från järnhandeln\nSumma 149 kronor för spik och skruv");
  }
};

TEST_F(ScanJob, ImagesAreReadThroughTextRecognition) {
  struct Case {
    const char* file;
    const char* status;
    const char* error;
  } cases[] = {
      {"kvitto.png", "indexed", ""},
      {"tom.png", "unsupported", "ingen läsbar text hittades i bilden"},
      {"saknas.png", "queued", ""},  // the reader is not installed: left for later
      {"trasig.png", "error", "PDF-filen är skadad eller kan inte läsas: fel huvud"},
  };
  for (const auto& c : cases) write(c.file, "bildbytes");
  library_.engine->set_pdf_extractor(std::make_shared<NamedImageText>());
  {
    auto db = store();
    ASSERT_TRUE(set_setting(db, "ocr", "1"));
  }
  ASSERT_THAT(run(), Succeeds());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(row(c.file)->status, c.status);
    EXPECT_EQ(row(c.file)->error, c.error);
  }
  EXPECT_EQ(events_of("index_done").at(0), as_json(IndexDoneEvent{1, 0, 1, 1, 0, 0, 1}));
  auto db = store();
  EXPECT_EQ(db.db()
                .query_int64("SELECT COUNT(*) FROM chunks WHERE locator_json LIKE "
                             "'%\"ocr\":true%'")
                .value(),
            1);
}

TEST_F(ScanJob, WithoutTextRecognitionAnImageIsUnsupportedAndAPdfWaits) {
  write("foto.jpg", "bildbytes");
  write("rapport.pdf", "%PDF-1.4");
  {
    auto db = store();
    ASSERT_TRUE(set_setting(db, "ocr", "0"));
  }
  ASSERT_THAT(run(), Succeeds());
  EXPECT_EQ(row("foto.jpg")->status, "unsupported");
  EXPECT_EQ(row("foto.jpg")->error,
            "OCR är avstängd; slå på den i inställningarna för att läsa text ur bilder");
  EXPECT_EQ(row("rapport.pdf")->status, "queued");

  // With a PDF extractor the PDF is read (this stand-in fails it).
  library_.engine->set_pdf_extractor(std::make_shared<NamedImageText>());
  ASSERT_THAT(run(), Succeeds());
  EXPECT_EQ(row("rapport.pdf")->status, "error");
  EXPECT_EQ(row("rapport.pdf")->error, "PDF-fel: används inte");
}

// Stands in for the PDF child: every PDF is a three-page agreement whose second page
// holds only the running footer and whose third page was recognised.
class AgreementPdf : public UnusedPdfChild {
 public:
  std::expected<PdfExtraction, PdfError> read_pdf_with(const std::filesystem::path&, bool,
                                                       bool) const override {
    return PdfExtraction{
        .pages = {"Hyresavtal för lokalen på Storgatan\r\nSida 1 av 3", "Sida 2 av 3",
                  "Underskrifter av hyresvärd och hyresgäst\r\nSida 3 av 3"},
        .ocr_pages = {3},
        .visuals = {}};
  }
};

// A PDF refused for its media type by an earlier build is read once PDFs are, with its
// file untouched.
TEST_F(ScanJob, PdfPagesAreIndexedWithTheirPageNumbers) {
  write("avtal.pdf", "%PDF-1.4");
  write("gammalt.pdf", "%PDF-1.4 äldre");
  {
    auto db = store();
    ASSERT_TRUE(db.db().execute(
        "INSERT INTO documents(source_id, rel_path, media_type, size, mtime, status, error) "
        "VALUES (?1, 'gammalt.pdf', 'application/pdf', ?2, ?3, 'error', "
        "'mediatypen application/pdf stöds inte')",
        current_source(db).value(),
        static_cast<std::int64_t>(std::filesystem::file_size(root() / "gammalt.pdf")),
        std::int64_t{1'700'000'000'000}));
  }
  library_.engine->set_pdf_extractor(std::make_shared<AgreementPdf>());
  ASSERT_THAT(run(), Succeeds());
  EXPECT_EQ(events_of("scanned").at(0), as_json(ScannedEvent{1, 1, 0, 0, 0, true}));
  for (const char* rel : {"avtal.pdf", "gammalt.pdf"}) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(row(rel)->status, "indexed");
    EXPECT_EQ(row(rel)->error, "");
  }
  auto db = store();
  auto locators = db.db()
                      .prepare(
                          "SELECT c.text, c.locator_json FROM chunks c JOIN documents d ON "
                          "d.id = c.document_id WHERE d.rel_path = 'avtal.pdf' "
                          "ORDER BY c.ordinal")
                      .value();
  std::vector<std::pair<std::string, std::string>> chunks;
  while (locators.step().value())
    chunks.emplace_back(locators.column_text(0), locators.column_text(1));
  EXPECT_THAT(
      chunks,
      ElementsAre(
          std::pair<std::string, std::string>{
              "Hyresavtal för lokalen på Storgatan",
              R"({"line_end":0,"line_start":0,"ocr":false,"page":1,"paragraphs":false,"vision":false})"},
          std::pair<std::string, std::string>{
              "Underskrifter av hyresvärd och hyresgäst",
              R"({"line_end":0,"line_start":0,"ocr":true,"page":3,"paragraphs":false,"vision":false})"}));
}

TEST_F(ScanJob, FifoLinkAndNonUtf8NameInTheRootAreSkipped) {
  write("riktig.txt", NOTE);
  ASSERT_EQ(::mkfifo((root() / "rör.txt").c_str(), 0600), 0);
  std::filesystem::create_symlink(root() / "riktig.txt", root() / "länk.txt");
  write("r\xe4kning.txt", INVOICE);
  ASSERT_THAT(run(), Succeeds());
  EXPECT_EQ(events_of("scanned").at(0), as_json(ScannedEvent{1, 0, 0, 0, 0, true}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 1);
  EXPECT_EQ(row("riktig.txt")->status, "indexed");
}

// A rescan asked for while a pass runs is kept, not refused: the running job runs one
// more pass once its pass ends, however many were asked, and each asker ends only then,
// with that job's outcome. A folder included during a first scan is read by it.
TEST_F(ScanJob, RescansAskedDuringAPassAreRunAsOneMorePassOfThatJob) {
  write("a.txt", NOTE);
  write("arkiv/b.txt", INVOICE);
  auto gated = std::make_shared<testing::GatedApp>("\"scanned\"");
  ServiceResult<void> first;
  std::thread running(
      [&] { first = scan_and_index(library_.service, EventSink(gated), seams_); });
  EXPECT_TRUE(gated->wait_until_reached());
  include("arkiv");
  std::vector<ServiceResult<void>> asked(3);
  std::vector<std::thread> askers;
  for (auto& outcome : asked) {
    askers.emplace_back([&] { outcome = scan_and_index(library_.service, sink_); });
  }
  EXPECT_TRUE(testing::wait_until(
      [&] { return library_.service.scan_requests.waiting() >= asked.size(); },
      "the three askers wait on the running pass"));
  gated->open();
  running.join();
  for (auto& asker : askers) asker.join();

  EXPECT_THAT(first, Succeeds());
  EXPECT_THAT(asked, Each(Succeeds()));
  std::vector<json> scanned;
  for (const auto& payload : gated->payloads()) {
    if (json::parse(payload)["type"] == "scanned") scanned.push_back(json::parse(payload));
  }
  EXPECT_EQ(scanned, (std::vector<json>{as_json(ScannedEvent{1, 0, 0, 0, 0, true}),
                                        as_json(ScannedEvent{1, 0, 0, 1, 0, true})}));
  EXPECT_THAT(app_->payloads(), IsEmpty()) << "the askers ran no pass of their own";
  EXPECT_EQ(row("arkiv/b.txt")->status, "indexed");
  EXPECT_FALSE(library_.service.job_busy);
}

// A root chosen while the index run reads the old root's queue (as the page does, a
// rescan asked right after): the run ends at its next document, writing and reporting
// nothing more for the old root, no orphan becomes a current document again, and the
// rescan runs at once as the job's next pass, over the new root alone.
TEST_F(ScanJob, ARootChosenWhileTheRunReadsItsQueueEndsTheRun) {
  for (int i = 0; i < 40; ++i) {
    write("f" + std::to_string(10 + i) + ".txt",
          "Anteckning " + std::to_string(i) + " om mötet på torsdag.\n");
  }
  const std::filesystem::path other = folder_ / "ny";
  std::filesystem::create_directory(other);
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    std::ofstream(other / name) << "Nya roten: " << name << " om budgeten.\n";
  }
  // Any write that makes an orphan a current document again is kept here.
  ASSERT_THAT(
      store().db().execute_batch("CREATE TABLE revived(id INTEGER);"
                                 "CREATE TRIGGER revive AFTER UPDATE OF status ON documents "
                                 "WHEN old.status = 'orphan' AND new.status != 'orphan' "
                                 "BEGIN INSERT INTO revived VALUES (new.id); END;"),
      Succeeds());

  auto gated = std::make_shared<testing::GatedApp>(R"("current":"f20.txt")");
  ServiceResult<void> job;
  std::thread running([&] { job = scan_and_index(library_.service, EventSink(gated), seams_); });
  ASSERT_TRUE(gated->wait_until_reached());
  ASSERT_THAT(set_root_folder(library_.service, other), Succeeds());
  const std::size_t changed_at = gated->payloads().size();
  ServiceResult<void> rescan;
  std::thread asked([&] { rescan = scan_and_index(library_.service, sink_); });
  EXPECT_TRUE(testing::wait_until([&] { return library_.service.scan_requests.waiting() > 0; },
                                  "the rescan waits on the running pass"));
  gated->open();
  running.join();
  asked.join();

  EXPECT_THAT(job, Succeeds());
  EXPECT_THAT(rescan, Succeeds());
  EXPECT_EQ(count("SELECT COUNT(*) FROM revived"), 0);
  std::vector<json> after;
  const auto payloads = gated->payloads();
  for (std::size_t i = changed_at; i < payloads.size(); ++i) {
    after.push_back(json::parse(payloads[i]));
  }
  std::vector<json> scanned, done;
  for (const auto& event : after) {
    if (event["type"] == "scanned") scanned.push_back(event);
    if (event["type"] == "index_done") done.push_back(event);
    if (event["type"] == "index_progress") {
      EXPECT_EQ(event["total"], 3) << event.dump();
    }
  }
  EXPECT_EQ(scanned, (std::vector<json>{as_json(ScannedEvent{3, 0, 0, 0, 0, true})}));
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["indexed"], 3);
  Store library = store();
  const auto rows = list_document_rows(library).value();
  std::vector<std::string> listed;
  for (const auto& listed_row : rows) {
    listed.push_back(listed_row.rel_path + " " + listed_row.status);
  }
  EXPECT_THAT(listed, ElementsAre("a.txt indexed", "b.txt indexed", "c.txt indexed"));
  EXPECT_THAT(app_->payloads(), IsEmpty()) << "the rescan ran as the job's next pass";
}

// Folder listings during which a root change begins: the first folder opened stands for
// the moment the user chooses a root while the scan walks; that listing may also fail,
// as a failing drive's does.
class ChangingFolders : public platform::Folders {
 public:
  ChangingFolders(Service& service, std::optional<std::errc> fail)
      : service_(service), fail_(fail) {}
  std::expected<std::unique_ptr<platform::FolderListing>, std::error_code> open(
      const std::filesystem::path& path) override {
    if (!begun_) {
      begun_ = true;
      change_.emplace(service_);
    }
    if (fail_) return std::unexpected(std::make_error_code(*fail_));
    return platform::system_folders().open(path);
  }
  void end() { change_.reset(); }

 private:
  Service& service_;
  std::optional<std::errc> fail_;
  bool begun_ = false;
  std::optional<RootChangeCount> change_;
};

// The same root chosen again while the scan walks it moves no path, yet turns the rows
// the walk was compared with into orphans: the scan then writes none of its listing, and
// says nothing of it; the rescan after the change lists the root anew.
TEST_F(ScanJobIndexed, TheSameRootChosenAgainDuringTheWalkStopsTheListingsWrites) {
  write("ny.txt", "Ett nytt dokument om hyran.\n");
  ChangingFolders folders(library_.service, std::nullopt);
  seams_.folders = &folders;
  ASSERT_THAT(run(), Succeeds());
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE rel_path = 'ny.txt'"), 0);
  EXPECT_THAT(events_of("scanned"), IsEmpty());
  folders.end();
  seams_.folders = nullptr;
  ASSERT_THAT(run(), Succeeds());
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE rel_path = 'ny.txt'"), 1);
}

// With nothing changed on disk the scan writes only its time and records; a root change
// begun during the walk wins there too.
TEST_F(ScanJobIndexed, ARootChangeDuringAWalkThatFindsNoChangeWritesNothing) {
  ASSERT_THAT(store().db().execute("UPDATE sources SET last_scan = 1"), Succeeds());
  ChangingFolders folders(library_.service, std::nullopt);
  seams_.folders = &folders;
  ASSERT_THAT(run(), Succeeds());
  EXPECT_EQ(count("SELECT last_scan FROM sources"), 1);
  folders.end();
  ASSERT_THAT(run(), Succeeds());
  EXPECT_GT(count("SELECT last_scan FROM sources"), 1);
}

// The old root's listing failing for its drive while a root change begins: the change
// wins, and nothing seen of the old root (its rows away, the record of its failing
// listing) is written over the new root's.
TEST_F(ScanJobIndexed, ARootChangeDuringAFailingWalkRecordsNothingOfTheOldRoot) {
  ChangingFolders folders(library_.service, std::errc::io_error);
  seams_.folders = &folders;
  ASSERT_THAT(run(), Succeeds());
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE availability = 'unavailable'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'root_unreadable'"), 0);
  EXPECT_THAT(events_of("scanned"), IsEmpty());
  folders.end();
  ASSERT_THAT(run(), Succeeds());
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'root_unreadable'"), 1)
      << "without a change, the failing walk is recorded";
}

// A job that finds the flag held by what is no scan (clearing the index) waits for it
// and then runs its own pass.
TEST_F(ScanJob, AJobFindingTheFlagHeldByAnotherWaitsAndThenScans) {
  write("a.txt", NOTE);
  library_.service.job_busy = true;
  ServiceResult<void> outcome = std::unexpected(ServiceError(ServiceError::NoRoot{}));
  std::thread running([&] { outcome = scan_and_index(library_.service, sink_, seams_); });
  EXPECT_TRUE(testing::wait_until([&] { return library_.service.scan_requests.waiting() > 0; },
                                  "the job waits on the flag's holder"));
  EXPECT_THAT(app_->payloads(), IsEmpty());
  library_.service.job_busy = false;
  running.join();
  EXPECT_THAT(outcome, Succeeds());
  EXPECT_EQ(row("a.txt")->status, "indexed");
  EXPECT_FALSE(library_.service.job_busy);
}

TEST_F(ScanJob, IndexingWaitsWhileAnAnswerIsMade) {
  write("a.txt", NOTE);
  library_.service.answering = true;
  sleeper_.during_pause([this](std::size_t pauses) {
    if (pauses == 3) library_.service.answering = false;
  });
  ASSERT_THAT(run(), Succeeds());
  EXPECT_THAT(sleeper_.durations(), ElementsAre(25ms, 25ms, 25ms));
  EXPECT_EQ(row("a.txt")->status, "indexed");
}

TEST_F(ScanJob, ALibraryOfAnotherEmbeddingProfileEndsTheRun) {
  write("a.txt", NOTE);
  {
    auto db = store();
    EmbeddingProfile other = default_embedding_profile();
    other.model = "annan-modell";
    ASSERT_TRUE(ensure_embedding_profile(db, other));
  }
  EXPECT_THAT(run(), testing::HasErrorText(::testing::HasSubstr("annan-modell")));
  EXPECT_THAT(events_of("index_done"), IsEmpty());
  EXPECT_EQ(row("a.txt")->status, "queued");
  EXPECT_FALSE(library_.service.job_busy);
}

TEST_F(ScanJob, WithoutARootTheJobFailsWithNoRoot) {
  testing::TestLibrary empty;
  EXPECT_THAT(scan_and_index(empty.service, sink_, seams_), FailsWith<ServiceError::NoRoot>());
}

TEST_F(ScanJob, EmbeddingServerFailureEndsThePassWithoutIndexDone) {
  write("a.txt", NOTE);
  library_.engine->set_client_error("kunde inte starta");
  EXPECT_FALSE(run());
  EXPECT_EQ(events_of("engine"),
            (std::vector<json>{as_json(EngineEvent{"Startar embeddingmodellen…"})}));
  EXPECT_THAT(events_of("index_done"), IsEmpty());
  EXPECT_FALSE(library_.service.job_busy);
}

TEST_F(ScanJob, VectorsOfTheWrongShapeAreTheDocumentsErrorAndTheRunGoesOn) {
  write("kort.txt", "Den här texten ger KORT vektor.\n");
  write("hel.txt", NOTE);
  auto flaky =
      std::make_shared<testing::FlakyEmbeddings>(library_.engine->embedding_client().value());
  library_.engine->set_embedding_client(flaky);
  ASSERT_THAT(run(), Succeeds());
  EXPECT_EQ(row("kort.txt")->status, "error");
  EXPECT_EQ(row("kort.txt")->error, "modellen gav vektorer med oväntad form");
  EXPECT_EQ(chunks_of("kort.txt"), 0);
  EXPECT_EQ(row("hel.txt")->status, "indexed");
  EXPECT_EQ(events_of("index_done").at(0), as_json(IndexDoneEvent{1, 0, 1, 0, 0, 0, 1}));
}

TEST_F(ScanJob, AnEmbeddingServerLostMidRunEndsItKeepingWhatWasCommitted) {
  write("a.txt", NOTE);
  write("b.txt", INVOICE);
  auto flaky =
      std::make_shared<testing::FlakyEmbeddings>(library_.engine->embedding_client().value());
  flaky->fail_after(1);  // the first document's request, then nothing (nor the retry)
  library_.engine->set_embedding_client(flaky);
  EXPECT_THAT(run(), testing::HasErrorText(::testing::HasSubstr("nere")));
  EXPECT_THAT(events_of("index_done"), IsEmpty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE status = 'indexed'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE status = 'queued'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents d WHERE status = 'queued' "
                  "AND EXISTS (SELECT 1 FROM chunks c WHERE c.document_id = d.id)"),
            0);
  EXPECT_FALSE(library_.service.job_busy);
}

// The same job with the engine the program runs: the first scan starts the embedding
// server itself.
TEST(ScanJobLocalEngine, TheFirstScanStartsTheEmbeddingServerAndIndexes) {
  testing::StandinServer standin;
  testing::TempDir folder;
  testing::TempDir data;
  EngineLimits limits;
  limits.embedding_start = 20s;
  auto engine = std::make_shared<LocalEngine>(standin.temp_dir(), standin.logs_dir(), limits);
  engine->configure(Settings{standin.program().parent_path().string(),
                             standin.models_dir().string(), std::nullopt, false});
  Service service(data / "library.sqlite", engine, 0ms);
  std::ofstream(folder / "faktura.txt") << INVOICE;
  std::ofstream(folder / "handbok.md") << MANUAL;
  ASSERT_THAT(set_root_folder(service, folder.path()), Succeeds());
  auto app = std::make_shared<testing::RecordingApp>();

  ASSERT_THAT(scan_and_index(service, EventSink(app), {}), Succeeds());
  std::vector<std::string> types;
  for (const auto& payload : app->payloads()) {
    types.push_back(json::parse(payload)["type"].get<std::string>());
  }
  EXPECT_THAT(types, ElementsAre("scanned", "engine", "engine", "index_progress", "index_progress",
                                 "index_progress", "index_done"));
  EXPECT_EQ(json::parse(app->payloads().back())["indexed"], 2);
  EXPECT_EQ(engine->engine_status().embedding, "ready");
  EXPECT_EQ(standin.requests_to("/v1/embeddings").size(), 2u);  // one per document
}

}  // namespace
}  // namespace tavro
