// Documents on a real drive whose reads fail with EIO while its files are still listed,
// as a failing disk or a stick pulled without unmounting leaves them: a loop device
// whose end is cut off (tests/support/failing_drive.hpp). The program enters a mount
// namespace of its own before anything starts a thread; without root, loop devices or
// mkfs.ext4, the tests skip.
//
// A failed read is the drive's, not the file's: no document becomes an error, indexed
// ones keep their chunks while they wait for the drive as under one that is gone, and
// every file is read once the drive reads again, also when the drive fails while the
// PDF child reads a PDF that was hashed here a moment before. A file waiting so holds
// nothing else back, and a rescan that changes nothing leaves the document list's
// change log alone. A folder whose listing fails is away: the root as a root that is
// gone, a folder below it with only its own documents, and so is a root whose own
// folder cannot be looked at. Watched, the views say of the root what its documents
// say, and a root or folder that reads again is found back by watching alone. A folder
// the user excludes while its drive fails leaves all the same.
#include "tests/support/failing_drive.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/extract/pdf_client.hpp"
#include "core/index/documents.hpp"
#include "core/index/folder_rules.hpp"
#include "core/index/scan.hpp"
#include "core/search/search.hpp"
#include "core/service/embedding.hpp"
#include "core/status/state_snapshot.hpp"
#include "core/status/status.hpp"
#include "core/watch/watching.hpp"
#include "platform/fs/directory.hpp"
#include "platform/fs/file.hpp"
#include "tests/support/library.hpp"
#include "tests/support/library_rows.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/mount_namespace.hpp"
#include "tests/support/pdf_fixtures.hpp"
#include "tests/support/recording_app.hpp"
#include "tests/support/root_views.hpp"
#include "tests/support/standin_scan.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Succeeds;

constexpr int FILES = 30;
constexpr std::int64_t MTIME = 1'700'000'000;
const std::string UNREACHABLE_EIO =
    "enheten kunde inte läsas: in-/utmatningsfel på enheten (felkod 5); filen läses igen när "
    "enheten svarar";

std::string name_of(int i) { return "dok" + std::to_string(100 + i) + ".txt"; }

// The real PDF child, with a moment before each read in which the test may fail the
// drive: after indexing hashed the file, before the child reads it.
class PdfChildAfter final : public PdfExtractor {
 public:
  explicit PdfChildAfter(std::function<void()> before)
      : child_(TAVRO_PROGRAM_PATH, {"--extract-pdf"}, TAVRO_PDFIUM_DIR),
        before_(std::move(before)) {}
  std::expected<std::vector<std::string>, PdfError> read_pdf(const fs::path& path) const override {
    before_();
    return child_.read_pdf(path);
  }
  std::expected<PdfExtraction, PdfError> read_pdf_with(const fs::path& path, bool with_ocr,
                                                       bool with_visuals) const override {
    before_();
    return child_.read_pdf_with(path, with_ocr, with_visuals);
  }
  std::expected<std::string, PdfError> ocr_image(const fs::path& path) const override {
    before_();
    return child_.ocr_image(path);
  }

 private:
  PdfHelper child_;
  std::function<void()> before_;
};

class FailingDriveScan : public testing::StandinEmbeddingSuite {
 protected:
  void SetUp() override {
    if (testing::mounts_refused()) GTEST_SKIP() << *testing::mounts_refused();
    ASSERT_TRUE(embedding_server_running());
    library_.engine->set_embedding_client(embedding_client());
    auto drive = testing::FailingDrive::mount(folder_ / "avbild", mount_point());
    if (!drive) GTEST_SKIP() << drive.error();
    drive_.emplace(std::move(*drive));
    fs::create_directories(root());
    for (int i = 0; i < FILES; ++i) {
      // Each file has a word of its own, so a search can find it alone.
      std::ofstream(root() / name_of(i))
          << "Protokoll " << i << " om ordet kodord" << 100 + i << " och mötet på torsdag.\n";
      touch(name_of(i), MTIME);
    }
    ASSERT_THAT(set_root_folder(library_.service, root()), Succeeds());
  }

  // The root is the drive itself, unless a suite puts it in a folder on the drive.
  virtual fs::path mount_point() const { return folder_ / "rot"; }
  virtual fs::path root() const { return folder_ / "rot"; }
  void touch(const std::string& name, std::int64_t seconds) {
    const timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root() / name).c_str(), times, 0), 0);
  }
  ServiceResult<void> scan(Service& service) { return scan_and_index(service, EventSink(app_)); }
  ServiceResult<void> scan() { return scan(library_.service); }

  // The root's files, with where each begins on the drive, in that order.
  std::vector<std::pair<std::uint64_t, std::string>> files_by_place() {
    std::vector<std::pair<std::uint64_t, std::string>> places;
    for (int i = 0; i < FILES; ++i) {
      if (fs::exists(root() / name_of(i))) {
        places.emplace_back(drive_->position_of(root() / name_of(i)), name_of(i));
      }
    }
    std::ranges::sort(places);
    return places;
  }
  std::vector<fs::path> all_files() {
    std::vector<fs::path> paths;
    for (const auto& entry : fs::recursive_directory_iterator(root())) {
      if (entry.is_regular_file()) paths.push_back(entry.path());
    }
    return paths;
  }

  // Reads fail from the `k`-th of the root's files (k > 0) by its place on the drive on;
  // gives the names of the files that no longer read.
  std::set<std::string> fail_reads_from_file(std::size_t k) {
    const auto places = files_by_place();
    drive_->settle(all_files());
    drive_->fail_reads_from(places.at(k).first);
    // Every file lies in blocks of its own, so the cut falls between two files.
    EXPECT_LT(places.at(k - 1).first, places.at(k).first);
    std::set<std::string> failing;
    for (std::size_t i = k; i < places.size(); ++i) failing.insert(places[i].second);
    return failing;
  }

  // The number of documents by "status availability".
  std::map<std::string, std::int64_t> by_status() {
    return testing::documents_by_status(library_.service);
  }
  std::string error_of(const std::string& name) { return rows_.document(name).value().error; }
  // The documents a full-text search for `word` finds.
  std::vector<std::string> found_by(const std::string& word) {
    return testing::found_by(library_.service, word);
  }
  std::size_t embedded() { return standin().requests_to("/v1/embeddings").size(); }

  // Where the document list's change log stands now.
  std::int64_t changes_mark() {
    Store store = library_.open();
    return list_document_changes(store, -1).value().mark;
  }
  // The paths of the documents listed as added, changed or removed since `mark`.
  std::vector<std::string> changed_since(std::int64_t mark) {
    Store store = library_.open();
    const auto changes = list_document_changes(store, mark).value();
    EXPECT_FALSE(changes.full);
    std::vector<std::string> paths;
    for (const auto& row : changes.rows) paths.push_back(row.rel_path);
    for (const auto id : changes.removed) paths.push_back("#" + std::to_string(id));
    return paths;
  }
  // The `root_available` of the last `scanned` event.
  bool last_scan_read_the_root() {
    bool available = false;
    for (const auto& payload : app_->payloads()) {
      const auto event = nlohmann::json::parse(payload);
      if (event["type"] == "scanned") available = event["root_available"].get<bool>();
    }
    return available;
  }
  // Whether the status report tells the user that the root cannot be reached.
  bool health_says_root_away() { return testing::read_root_views(library_.service).health_away; }

  testing::TempDir folder_;
  std::optional<testing::FailingDrive> drive_;
  testing::TestLibrary library_{0ms};
  testing::LibraryRows rows_{library_.service};
  std::shared_ptr<testing::RecordingApp> app_ = std::make_shared<testing::RecordingApp>();
};

TEST_F(FailingDriveScan, AFirstScanWithReadsFailingFromAFileOnLeavesThemQueuedForTheDrive) {
  const auto failing = fail_reads_from_file(FILES / 3);
  const auto failed = static_cast<std::int64_t>(failing.size());
  const std::map<std::string, std::int64_t> waiting = {{"indexed available", FILES - failed},
                                                       {"queued unavailable", failed}};

  std::int64_t mark = 0;
  for (int pass = 0; pass < 2; ++pass) {  // the first scan, and a rescan while reads fail
    SCOPED_TRACE(pass);
    ASSERT_THAT(scan(), Succeeds());
    EXPECT_EQ(by_status(), waiting);
    for (const auto& name : failing) EXPECT_EQ(error_of(name), UNREACHABLE_EIO) << name;
    // Read again and failing again, no row changed: the list has nothing to refresh.
    if (pass == 1) {
      EXPECT_THAT(changed_since(mark), ::testing::IsEmpty());
    }
    mark = changes_mark();
  }

  // The drive reads again; the program restarted meanwhile reads every file.
  drive_->heal();
  Service restarted(library_.service.db_path, library_.engine, 0ms);
  ASSERT_THAT(scan(restarted), Succeeds());
  EXPECT_EQ(by_status(), (std::map<std::string, std::int64_t>{{"indexed available", FILES}}));
  for (const auto& name : failing) EXPECT_EQ(error_of(name), "") << name;
  EXPECT_THAT(found_by("kodord" + std::to_string(100 + FILES - 1)),
              ::testing::ElementsAre(name_of(FILES - 1)));
}

TEST_F(FailingDriveScan, TouchedFilesRescannedWhileReadsFailKeepTheirChunksForTheDrive) {
  ASSERT_THAT(scan(), Succeeds());
  const std::map<std::string, std::int64_t> all_indexed = {{"indexed available", FILES}};
  ASSERT_EQ(by_status(), all_indexed);
  const auto chunks = rows_.count("SELECT COUNT(*) FROM chunks");
  const auto requests = embedded();

  for (int i = 0; i < FILES; ++i) touch(name_of(i), MTIME + 60);
  const auto failing = fail_reads_from_file(FILES / 3);
  const std::string word = "kodord" + failing.begin()->substr(3, 3);  // "dokNNN.txt"
  const auto failed = static_cast<std::int64_t>(failing.size());
  const std::map<std::string, std::int64_t> waiting = {{"indexed available", FILES - failed},
                                                       {"indexed unavailable", failed}};
  std::int64_t mark = 0;
  for (int pass = 0; pass < 2; ++pass) {  // touched, then a rescan while reads still fail
    SCOPED_TRACE(pass);
    ASSERT_THAT(scan(), Succeeds());
    EXPECT_EQ(by_status(), waiting);
    for (const auto& name : failing) EXPECT_EQ(error_of(name), UNREACHABLE_EIO) << name;
    EXPECT_EQ(rows_.count("SELECT COUNT(*) FROM chunks"), chunks);
    EXPECT_THAT(found_by(word), ::testing::IsEmpty());  // out of reach, as its drive is
    if (pass == 1) {
      EXPECT_THAT(changed_since(mark), ::testing::IsEmpty());
    }
    mark = changes_mark();
  }

  // The drive reads again: each file is read, found unchanged, nothing embedded again.
  drive_->heal();
  ASSERT_THAT(scan(), Succeeds());
  EXPECT_EQ(changed_since(mark).size(), failing.size());  // available again
  EXPECT_EQ(by_status(), all_indexed);
  for (const auto& name : failing) EXPECT_EQ(error_of(name), "") << name;
  EXPECT_EQ(rows_.count("SELECT COUNT(*) FROM chunks"), chunks);
  EXPECT_EQ(embedded(), requests);
  EXPECT_THAT(found_by(word), ::testing::ElementsAre(*failing.begin()));
  EXPECT_EQ(rows_.count("SELECT COUNT(*) FROM documents WHERE mtime = " +
                        std::to_string((MTIME + 60) * 1000)),
            FILES);
}

// Documents deleted while a new file waits for its drive leave the library at that
// rescan, with their chunks and vectors, not once the waiting file reads.
TEST_F(FailingDriveScan, DeletedDocumentsLeaveWhileANewFileWaitsForItsDrive) {
  const auto failing = fail_reads_from_file(FILES - 1);
  ASSERT_EQ(failing.size(), 1u);
  ASSERT_THAT(scan(), Succeeds());
  ASSERT_EQ(by_status(), (std::map<std::string, std::int64_t>{{"indexed available", FILES - 1},
                                                              {"queued unavailable", 1}}));
  const auto chunks = rows_.count("SELECT COUNT(*) FROM chunks");

  // Five that read, at the drive's start, before the cut.
  const auto places = files_by_place();
  std::vector<std::string> deleted;
  for (std::size_t i = 0; i < 5; ++i) {
    deleted.push_back(places.at(i).second);
    ASSERT_TRUE(fs::remove(root() / deleted.back()));
  }
  ASSERT_THAT(scan(), Succeeds());
  EXPECT_EQ(by_status(), (std::map<std::string, std::int64_t>{{"indexed available", FILES - 6},
                                                              {"queued unavailable", 1}}));
  EXPECT_EQ(error_of(*failing.begin()), UNREACHABLE_EIO);
  EXPECT_EQ(rows_.count("SELECT COUNT(*) FROM documents WHERE status = 'orphan'"), 0);
  EXPECT_EQ(rows_.count("SELECT COUNT(*) FROM chunks"), chunks - 5);
  EXPECT_EQ(rows_.count("SELECT COUNT(*) FROM embeddings"), chunks - 5);
  EXPECT_THAT(found_by("kodord" + deleted.front().substr(3, 3)), ::testing::IsEmpty());

  drive_->heal();
  ASSERT_THAT(scan(), Succeeds());
  EXPECT_EQ(by_status(), (std::map<std::string, std::int64_t>{{"indexed available", FILES - 5}}));
}

// A stick pulled without unmounting: the root is still there, but listing it fails. It
// is away as a drive that is gone: its documents kept "unavailable", the user told, and
// nothing read or embedded again once it is back.
TEST_F(FailingDriveScan, ARootThatCannotBeListedIsAwayUntilItListsAgain) {
  ASSERT_THAT(scan(), Succeeds());
  const auto requests = embedded();
  const auto chunks = rows_.count("SELECT COUNT(*) FROM chunks");
  EXPECT_FALSE(health_says_root_away());

  drive_->settle(all_files());
  drive_->fail_reads_from(drive_->position_of(root()));
  ASSERT_THAT(scan(), Succeeds());
  EXPECT_FALSE(last_scan_read_the_root());
  EXPECT_EQ(by_status(), (std::map<std::string, std::int64_t>{{"indexed unavailable", FILES}}));
  EXPECT_EQ(rows_.count("SELECT COUNT(*) FROM chunks"), chunks);
  EXPECT_TRUE(health_says_root_away());

  drive_->heal();
  ASSERT_THAT(scan(), Succeeds());
  EXPECT_TRUE(last_scan_read_the_root());
  EXPECT_EQ(by_status(), (std::map<std::string, std::int64_t>{{"indexed available", FILES}}));
  EXPECT_EQ(embedded(), requests);
  EXPECT_FALSE(health_says_root_away());
}

// A folder below the root whose listing fails: only its documents are away, kept
// "unavailable" and never taken for deleted; a rescan meanwhile changes no row.
TEST_F(FailingDriveScan, AFolderThatCannotBeListedKeepsItsDocumentsUnavailable) {
  fs::create_directory(root() / "mapp");
  for (const char* name : {"ett.txt", "två.txt", "tre.txt"}) {
    std::ofstream(root() / "mapp" / name) << "Mappens anteckning " << name << " om budgeten.\n";
  }
  ASSERT_THAT(include_folder(library_.service, "mapp", true), Succeeds());
  ASSERT_THAT(scan(), Succeeds());
  const std::map<std::string, std::int64_t> all_indexed = {{"indexed available", FILES + 3}};
  ASSERT_EQ(by_status(), all_indexed);
  const auto requests = embedded();

  // The cut falls past the root's own listing: the root lists, the folder does not.
  const auto folder_place = drive_->position_of(root() / "mapp");
  ASSERT_LT(drive_->position_of(root()), folder_place) << "the folder lies before the root";
  drive_->settle(all_files());
  drive_->fail_reads_from(folder_place);
  std::int64_t mark = 0;
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    ASSERT_THAT(scan(), Succeeds());
    EXPECT_TRUE(last_scan_read_the_root());
    EXPECT_EQ(by_status(), (std::map<std::string, std::int64_t>{{"indexed available", FILES},
                                                                {"indexed unavailable", 3}}));
    EXPECT_EQ(rows_.document("mapp/ett.txt").value().availability, "unavailable");
    EXPECT_EQ(rows_.count("SELECT COUNT(*) FROM documents WHERE status = 'orphan'"), 0);
    if (pass == 1) {
      EXPECT_THAT(changed_since(mark), ::testing::IsEmpty());
    }
    mark = changes_mark();
  }
  EXPECT_FALSE(health_says_root_away());

  drive_->heal();
  ASSERT_THAT(scan(), Succeeds());
  EXPECT_EQ(by_status(), all_indexed);
  EXPECT_EQ(embedded(), requests);
}

// The root chosen again while a folder in it cannot be listed: that folder is away, as
// a drive that is gone. Its documents keep their rows and chunks, and once it lists they
// are available again with the same ids, their texts not embedded again. (The root's
// other files are read anew, as after any choice of the root.)
TEST_F(FailingDriveScan, TheSameRootChosenAgainKeepsAFolderThatCannotBeListed) {
  fs::create_directory(root() / "mapp");
  for (const char* name : {"ett.txt", "två.txt", "tre.txt"}) {
    std::ofstream(root() / "mapp" / name) << "Mappens anteckning " << name << " om budgeten.\n";
  }
  ASSERT_THAT(include_folder(library_.service, "mapp", true), Succeeds());
  ASSERT_THAT(scan(), Succeeds());
  ASSERT_EQ(by_status(), (std::map<std::string, std::int64_t>{{"indexed available", FILES + 3}}));
  // The folder's documents: id, number of chunks, status and availability.
  const auto folder_rows = [&] {
    Store store = library_.open();
    auto rows = store.db()
                    .prepare(
                        "SELECT id, (SELECT COUNT(*) FROM chunks c WHERE c.document_id = "
                        "d.id), status || ' ' || availability FROM documents d "
                        "WHERE rel_path LIKE 'mapp/%' ORDER BY id")
                    .value();
    std::vector<std::string> found;
    while (rows.step().value()) {
      found.push_back(std::to_string(rows.column_int64(0)) + " " +
                      std::to_string(rows.column_int64(1)) + " " + rows.column_text(2));
    }
    return found;
  };
  // How many texts of the folder the embedding server was asked for.
  const auto folder_texts_embedded = [] {
    std::size_t texts = 0;
    for (const auto& request : standin().requests_to("/v1/embeddings")) {
      const auto body = nlohmann::json::parse(request["body"].get<std::string>());
      for (const auto& input : body["input"]) {
        texts += input.get<std::string>().find("Mappens") != std::string::npos ? 1 : 0;
      }
    }
    return texts;
  };
  const auto before = folder_rows();
  ASSERT_EQ(before.size(), 3u);
  const auto embedded_before = folder_texts_embedded();
  ASSERT_GT(embedded_before, 0u);
  const auto unavailable = [&] {
    auto rows = before;
    for (auto& row : rows) row.replace(row.rfind(' '), std::string::npos, " unavailable");
    return rows;
  }();

  const auto folder_place = drive_->position_of(root() / "mapp");
  ASSERT_LT(drive_->position_of(root()), folder_place) << "the folder lies before the root";
  drive_->settle(all_files());
  drive_->fail_reads_from(folder_place);
  ASSERT_THAT(set_root_folder(library_.service, root()), Succeeds());
  EXPECT_EQ(folder_rows(), before);
  EXPECT_EQ(rows_.count("SELECT COUNT(*) FROM documents WHERE status = 'orphan'"), FILES);
  ASSERT_THAT(scan(), Succeeds());
  EXPECT_EQ(folder_rows(), unavailable);

  drive_->heal();
  ASSERT_THAT(scan(), Succeeds());
  EXPECT_EQ(folder_rows(), before);
  EXPECT_EQ(by_status(), (std::map<std::string, std::int64_t>{{"indexed available", FILES + 3}}));
  EXPECT_EQ(folder_texts_embedded(), embedded_before);
}

// The drive fails between the hash and the child's read: the PDF waits for the drive
// like any file, and is read whole once it is back.
TEST_F(FailingDriveScan, APdfWhoseDriveFailsUnderThePdfChildWaitsForTheDrive) {
  const std::string pdf = "avtal.pdf";
  const std::vector<std::string> pages = {"Hyresavtal för lokalen med kodordet solstrimma."};
  testing::write_file(root() / pdf, testing::text_pdf(pages));
  touch(pdf, MTIME);
  bool fail_next = true;
  library_.engine->set_pdf_extractor(std::make_shared<PdfChildAfter>([&] {
    if (!std::exchange(fail_next, false)) return;
    drive_->settle({root() / pdf});
    drive_->fail_reads_from(drive_->position_of(root() / pdf));
  }));

  ASSERT_THAT(scan(), Succeeds());
  ASSERT_FALSE(fail_next) << "the PDF child was never asked";
  const auto row = rows_.document(pdf).value();
  EXPECT_EQ(row.status + " " + row.availability, "queued unavailable");
  EXPECT_EQ(row.error, UNREACHABLE_EIO);
  EXPECT_EQ(rows_.count("SELECT COUNT(*) FROM documents WHERE status = 'error'"), 0);

  drive_->heal();
  ASSERT_THAT(scan(), Succeeds());
  EXPECT_EQ(by_status(), (std::map<std::string, std::int64_t>{{"indexed available", FILES + 1}}));
  EXPECT_EQ(error_of(pdf), "");
  EXPECT_THAT(found_by("solstrimma"), ::testing::ElementsAre(pdf));
}

// ---- Watched: one word on the root, and its return by itself ----------------------------

// The library as the program runs it: watched with the program's own timings, the
// user's rescan beside it.
class FailingDriveWatched : public FailingDriveScan {
 protected:
  void TearDown() override {
    stop_watch(*watched_);
    EXPECT_TRUE(testing::wait_until([this] { return workers_ended_ == workers_started_; },
                                    "every watch worker ends"));
  }

  // Starts watching afresh, as the program's start or a folder rule does.
  void restart() {
    WatchSeams seams;
    seams.worker.ended = [this] { ++workers_ended_; };
    restart_watch(app_, watched_, seams);
    if (watched_->watcher.get() != nullptr) ++workers_started_;
  }
  void watch() {
    restart();
    ASSERT_EQ(watched_->watch_status.get().state, "active");
  }

  // What the user sees of the root: the state snapshot and the status report.
  using Views = testing::RootViews;
  Views views() { return testing::read_root_views(*watched_); }
  bool all_available(int documents) {
    return by_status() == std::map<std::string, std::int64_t>{{"indexed available", documents}};
  }

  // Waits for every one of `documents` to be available again, with no rescan asked for,
  // checking all along, for a root that was away, that no view says it reads while a
  // document says it does not; gives how long that took.
  std::chrono::milliseconds back_by_itself(int documents, bool root_was_away) {
    return testing::wait_back_by_itself(*watched_, {{"indexed available", documents}},
                                        root_was_away);
  }

  // A folder "mapp" of three documents, included and indexed.
  void index_folder_and_watch() {
    fs::create_directory(root() / "mapp");
    for (const char* name : {"ett.txt", "två.txt", "tre.txt"}) {
      std::ofstream(root() / "mapp" / name) << "Mappens anteckning " << name << " om budgeten.\n";
    }
    ASSERT_THAT(include_folder(library_.service, "mapp", true), Succeeds());
    ASSERT_THAT(scan(*watched_), Succeeds());
    ASSERT_TRUE(all_available(FILES + 3));
  }
  // Cuts the drive at the folder "mapp", past the root's own listing: the root lists,
  // the folder does not.
  void fail_folder() {
    const auto folder_place = drive_->position_of(root() / "mapp");
    ASSERT_LT(drive_->position_of(root()), folder_place) << "the folder lies before the root";
    drive_->settle(all_files());
    drive_->fail_reads_from(folder_place);
  }

  // Cuts the drive inside the root's own listing, past the part its first entries come
  // from: a look at its first entries reads, a listing to its end fails. False when no
  // block of the listing does that.
  bool fail_root_listing_further_in() {
    const std::vector<std::uint64_t> blocks = drive_->blocks_of(root());
    for (auto block = blocks.rbegin(); block != blocks.rend(); ++block) {
      drive_->settle(all_files());
      drive_->fail_reads_from(*block);
      auto listing = platform::Directory::open(root());
      if (listing && listing->next()) {
        while (listing->next()) {
        }
        if (platform::is_device_error(listing->error())) return true;
      }
      drive_->heal();
    }
    return false;
  }

  std::shared_ptr<Service> watched_ =
      std::make_shared<Service>(library_.service.db_path, library_.engine, 0ms);
  int workers_started_ = 0;
  std::atomic<int> workers_ended_{0};
};

// A root whose listing fails, at its first entry or further in: once the user's rescan,
// a look of the state snapshot or watching's start has found it, its documents, the
// state snapshot, the status and the watch state all say it is away; once the drive
// reads again watching finds it back by itself, nothing embedded again.
TEST_F(FailingDriveWatched, ARootThatCannotBeListedIsAwayInEveryViewAndBackByItself) {
  // Files the walk does not list, enough for the root's listing to take several blocks.
  for (int i = 0; i < 400; ++i) std::ofstream(root() / ("fyllnad-" + std::to_string(i) + ".dat"));
  ASSERT_THAT(scan(*watched_), Succeeds());
  ASSERT_TRUE(all_available(FILES));
  const auto requests = embedded();
  watch();

  const auto at_first_entry = [this] {
    drive_->settle(all_files());
    drive_->fail_reads_from(drive_->position_of(root()));
    return true;
  };
  const auto rescan = [this] { ASSERT_THAT(scan(*watched_), Succeeds()); };
  const struct {
    const char* name;
    std::function<bool()> fail;
    std::function<void()> found;
  } cases[] = {
      {"at its first entry, found by the user's rescan", at_first_entry, rescan},
      {"further in, found by the user's rescan", [this] { return fail_root_listing_further_in(); },
       rescan},
      {"at its first entry, found by a look of the state snapshot", at_first_entry,
       [this] { ASSERT_TRUE(build_state_snapshot(*watched_).has_value()); }},
      {"at its first entry, found as watching starts", at_first_entry, [this] { restart(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.fail()) << "no block of the root's listing fails only further in";
    c.found();
    ASSERT_TRUE(testing::wait_until(
        [this] {
          return by_status() == std::map<std::string, std::int64_t>{{"indexed unavailable", FILES}};
        },
        "every document unavailable"));
    ASSERT_TRUE(
        testing::wait_until([this] { return watched_->watch_status.get().state == "unavailable"; },
                            "watching says the root cannot be read"));
    const Views away = views();
    EXPECT_FALSE(away.root_available);
    EXPECT_EQ(away.watch_message, "rotmappen kan inte läsas");
    EXPECT_TRUE(away.health_away);
    EXPECT_EQ(away.status_watch_state, "unavailable");

    drive_->heal();
    const auto took = back_by_itself(FILES, /*root_was_away=*/true);
    std::printf("figures: the root failing %s: every document available %lld ms after the heal\n",
                c.name, static_cast<long long>(took.count()));
    ASSERT_TRUE(testing::wait_until(
        [this] { return watched_->watch_status.get().state == "active"; }, "watching active"));
    const Views back = views();
    EXPECT_TRUE(back.root_available);
    EXPECT_FALSE(back.health_away);
    EXPECT_EQ(back.status_watch_state, "active");
    EXPECT_EQ(embedded(), requests);
  }
}

// A folder below the root whose listing fails: only its documents are away, the root
// and watching stay as they are, and once it lists again its documents are back by
// themselves.
TEST_F(FailingDriveWatched, AFolderThatCannotBeListedIsBackByItselfOnceItLists) {
  ASSERT_NO_FATAL_FAILURE(index_folder_and_watch());
  const auto requests = embedded();
  watch();

  ASSERT_NO_FATAL_FAILURE(fail_folder());
  ASSERT_THAT(scan(*watched_), Succeeds());
  EXPECT_EQ(by_status(), (std::map<std::string, std::int64_t>{{"indexed available", FILES},
                                                              {"indexed unavailable", 3}}));
  const Views away = views();
  EXPECT_TRUE(away.root_available);
  EXPECT_FALSE(away.health_away);
  EXPECT_EQ(away.watch_state, "active");

  drive_->heal();
  const auto took = back_by_itself(FILES + 3, /*root_was_away=*/false);
  std::printf("figures: a folder failing: every document available %lld ms after the heal\n",
              static_cast<long long>(took.count()));
  EXPECT_EQ(watched_->watch_status.get().state, "active");
  EXPECT_EQ(embedded(), requests);
}

// A folder the user excludes while its drive fails: the user's word wins. Its documents
// leave at the next scan, it is no longer recorded for watching to list again, and the
// root and the rest of its documents stay as they were.
TEST_F(FailingDriveWatched, AFolderExcludedWhileItsDriveFailsLeaves) {
  ASSERT_NO_FATAL_FAILURE(index_folder_and_watch());
  watch();

  ASSERT_NO_FATAL_FAILURE(fail_folder());
  ASSERT_THAT(scan(*watched_), Succeeds());
  ASSERT_EQ(by_status(), (std::map<std::string, std::int64_t>{{"indexed available", FILES},
                                                              {"indexed unavailable", 3}}));
  ASSERT_EQ(rows_.count("SELECT COUNT(*) FROM settings WHERE key = 'root_unreadable'"), 1);

  {
    Store store = library_.open();
    ASSERT_THAT(upsert_folder_rule(store, current_source(store).value(), "mapp", false, true),
                Succeeds());
  }
  restart();  // as the command that excludes a folder does
  ASSERT_THAT(scan(*watched_), Succeeds());
  EXPECT_TRUE(all_available(FILES));
  EXPECT_EQ(rows_.count("SELECT COUNT(*) FROM settings WHERE key = 'root_unreadable'"), 0);
  const Views seen = views();
  EXPECT_TRUE(seen.root_available);
  EXPECT_FALSE(seen.health_away);
  EXPECT_EQ(seen.watch_state, "active");
}

// The root a folder on the drive, so that looking at it (its stat) reads the drive: a
// root whose own folder cannot be looked at as the program starts.
class FailingRootLook : public FailingDriveWatched {
 protected:
  fs::path mount_point() const override { return folder_ / "enhet"; }
  fs::path root() const override { return folder_ / "enhet" / "rot"; }

  // Cuts the drive from the folder that names the root on, and has the system forget
  // the names and inodes it keeps, so the next look at the root reads the drive. False
  // when a look at the root still answers.
  bool fail_looking_at_the_root() {
    drive_->settle(all_files());
    drive_->fail_reads_from(drive_->position_of(mount_point()));
    ::sync();
    std::ofstream("/proc/sys/vm/drop_caches") << "2\n";
    struct stat info {};
    return ::stat(root().c_str(), &info) != 0 && errno == EIO;
  }
};

// The program starts while the root's own folder cannot be looked at: every view says
// the root is away and watching waits for it, without a rescan of the user's; once it
// reads again it is back by itself, nothing embedded again, watching active.
TEST_F(FailingRootLook, ARootThatCannotBeLookedAtAsTheProgramStartsIsAwayAndBackByItself) {
  ASSERT_THAT(scan(*watched_), Succeeds());
  ASSERT_TRUE(all_available(FILES));
  const auto requests = embedded();
  if (!fail_looking_at_the_root()) {
    drive_->heal();
    GTEST_SKIP() << "the system kept the root's inode: its look does not read the drive";
  }

  restart();  // watching starts, as set-up does
  ASSERT_TRUE(testing::wait_until(
      [this] {
        return by_status() == std::map<std::string, std::int64_t>{{"indexed unavailable", FILES}};
      },
      "every document unavailable"));
  const Views away = views();
  EXPECT_FALSE(away.root_available);
  EXPECT_TRUE(away.health_away);
  EXPECT_EQ(away.watch_state, "unavailable");
  EXPECT_EQ(away.watch_message, "rotmappen kan inte läsas");
  EXPECT_EQ(away.status_watch_state, "unavailable");
  EXPECT_TRUE(watched_->watcher.get() != nullptr) << "watching waits for the root";

  drive_->heal();
  const auto took = back_by_itself(FILES, /*root_was_away=*/true);
  std::printf(
      "figures: the root's own look failing as the program starts: every document "
      "available %lld ms after the heal\n",
      static_cast<long long>(took.count()));
  ASSERT_TRUE(testing::wait_until([this] { return watched_->watch_status.get().state == "active"; },
                                  "watching active"));
  const Views back = views();
  EXPECT_TRUE(back.root_available);
  EXPECT_FALSE(back.health_away);
  EXPECT_EQ(back.status_watch_state, "active");
  EXPECT_EQ(embedded(), requests);
}

}  // namespace
}  // namespace tavro
