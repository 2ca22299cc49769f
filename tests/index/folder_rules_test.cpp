/*
 * Tests the folder-rule helpers and the service's root-folder change against a temporary library.
 * The pure helpers cover rule matching, skipped names, path normalisation, "under" checks and
 * JSON. The store-backed tests seed tables with SQL, call `load_folder_rules`, `load_exclusions`,
 * `include_folder`, `upsert_folder_rule` or `set_root_folder`, then read rows back through a fresh
 * `Store`. The `RootChange` fixture starts from a scanned root with one rule, three documents and
 * two chunks. Each of its tests checks what a second root choice orphans, keeps, deletes or rolls
 * back.
 */
#include "core/index/folder_rules.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/service/service.hpp"
#include "core/store/settings.hpp"
#include "tests/support/library.hpp"
#include "tests/support/matchers.hpp"

namespace tavro {
namespace {

using ::testing::ElementsAre;
using testing::FailsWith;
using testing::HasErrorText;
using ::testing::IsEmpty;
using testing::Succeeds;

// Only "finns" is created on disk, so among the included rules "annan" and "saknas/djup" are
// missing; "borta" is excluded and so is never reported, though it is absent too.
TEST(FolderRules, LoadedInPathOrderAndMissingOnesListed) {
  testing::TestLibrary library;
  const auto root = library.data / "rot";
  std::filesystem::create_directories(root / "finns");
  Store store = library.open();
  ASSERT_TRUE(
      store.db().execute("INSERT INTO sources(id, root_path) VALUES (1, ?1)", root.string()));
  ASSERT_TRUE(store.db().execute_batch(
      "INSERT INTO source_folders(source_id, relative_path, included, recursive) VALUES"
      " (1, 'saknas/djup', 1, 0), (1, 'finns', 1, 1), (1, 'borta', 0, 1), (1, 'annan', 1, 1);"));

  // Rules come back sorted by relative_path, not in insertion order.
  EXPECT_THAT(*load_folder_rules(store, 1),
              ElementsAre(FolderRule{"annan", true, true}, FolderRule{"borta", false, true},
                          FolderRule{"finns", true, true}, FolderRule{"saknas/djup", true, false}));
  EXPECT_THAT(*missing_folders(store, 1), ElementsAre("annan", "saknas/djup"));

  std::filesystem::remove_all(root);
  // Removing the root itself switches the check off entirely instead of reporting every included
  // rule as missing.
  EXPECT_THAT(*missing_folders(store, 1), ::testing::IsEmpty()) << "an absent root lists nothing";
}

// Each case pairs a rule set with folders and their expected inclusion; the root "" is included
// with no rules at all.
TEST(FolderRules, MostSpecificCoveringRuleDecides) {
  struct Case {
    const char* name;
    std::vector<FolderRule> rules;
    std::vector<std::pair<const char*, bool>> folders;
  };
  // The deepest rule whose path equals the folder or is its slash-ended prefix decides. For
  // "A/B/C" under rules A (recursive) and A/B (non-recursive), A/B is deepest and does not reach
  // below itself, so the answer is false, while "A/X/Y" falls to A and is true. An excluding rule
  // excludes below itself whatever its recursive flag.
  const Case cases[] = {
      {"no rules: only the root", {}, {{"", true}, {"A", false}, {"A/B", false}}},
      {"an excluding rule cannot exclude the root", {{"", false, true}}, {{"", true}}},
      {"recursive ancestor, non-recursive child",
       {{"A", true, true}, {"A/B", true, false}},
       {{"A", true}, {"A/B", true}, {"A/X", true}, {"A/X/Y", true}, {"A/B/C", false}}},
      {"non-recursive rule covers only itself",
       {{"A", true, false}},
       {{"A", true}, {"A/B", false}}},
      {"excluded parent, included child",
       {{"A", false, true}, {"A/B", true, true}},
       {{"A", false}, {"A/C", false}, {"A/B", true}, {"A/B/C", true}}},
      {"excluded own rule, recursive does not matter",
       {{"A", true, true}, {"A/B", false, false}},
       {{"A/B", false}, {"A/B/C", false}, {"A/D", true}}},
      {"a prefix must end at a slash, case matters",
       {{"Ab", true, true}},
       {{"Ab", true}, {"Ab/x", true}, {"Abc", false}, {"ab/x", false}, {"ab", false}}},
      {"the empty rule from adding \"/\" affects nothing",
       {{"", true, true}},
       {{"A", false}, {"A/B", false}}},
  };
  for (const auto& c : cases) {
    // Labels every failure with the case name, since the folder alone does not say which rule set
    // was used.
    SCOPED_TRACE(c.name);
    for (const auto& [folder, expected] : c.folders) {
      EXPECT_EQ(is_included(folder, c.rules), expected) << "folder \"" << folder << "\"";
    }
  }
}

TEST(FolderRules, SkippedFolderAndFileNames) {
  const std::vector<std::string> exclusions = {"Arkiv"};
  // Names starting with a dot and the exact name "node_modules" are always skipped; user
  // exclusions match whole names with case kept, so "arkiv" passes.
  const std::pair<const char*, bool> folders[] = {
      {".git", true},          {".", true},     {"node_modules", true}, {"node_modules2", false},
      {"Node_modules", false}, {"Arkiv", true}, {"arkiv", false},       {"", false},
      {"Projekt", false},
  };
  for (const auto& [name, skipped] : folders) {
    EXPECT_EQ(is_skipped_folder(name, exclusions), skipped) << "folder \"" << name << "\"";
  }
  EXPECT_FALSE(is_skipped_folder("Arkiv", {})) << "the tree passes no exclusions";

  // Office lock files need the "~$" pair, and the .tmp, .part and .crdownload extensions and the
  // Thumbs.db and desktop.ini names match without regard to case. A bare "tmp" or a name merely
  // starting with "partial" is kept.
  const std::pair<const char*, bool> files[] = {
      {"~$rapport.docx", true}, {".dold", true},          {"utkast.tmp", true},
      {"UTKAST.TMP", true},     {"film.Part", true},      {"fil.CRDOWNLOAD", true},
      {"Thumbs.db", true},      {"DESKTOP.INI", true},    {"thumbs.db.txt", false},
      {"rapport.docx", false},  {"tmp", false},           {"", false},
      {"ÅRSBOK.TMP", true},     {"~rapport.docx", false}, {"partial.txt", false},
  };
  for (const auto& [name, skipped] : files) {
    EXPECT_EQ(is_skipped_file(name), skipped) << "file \"" << name << "\"";
  }
  // Case folding must follow Unicode rules, not ASCII only, for this name to match.
  EXPECT_TRUE(is_skipped_file("DES\u212ATOP.INI")) << "the Kelvin sign lower-cases to k";
}

TEST(FolderRules, RelativePathsNormalised) {
  // Backslashes become slashes and leading and trailing separators are stripped, but doubled inner
  // slashes stay ("//a//b//" gives "a//b"). A lone separator gives the empty root path.
  const std::pair<const char*, const char*> cases[] = {
      {"\\Projekt\\2024\\", "Projekt/2024"},
      {"/", ""},
      {"", ""},
      {"//a//b//", "a//b"},
      {"a/b", "a/b"},
      {"\\\\", ""},
      {"mapp med mellanslag/", "mapp med mellanslag"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(normalize_rel_path(input), expected) << "input \"" << input << "\"";
  }
}

// A path counts as under a folder only if it continues past that folder with a slash; the folder
// itself and "gammalt/..." do not count.
TEST(FolderRules, UnderAnyNeedsTheSlash) {
  const std::vector<std::string> folders = {"gammal", "a/b"};
  EXPECT_TRUE(is_under_any(folders, "gammal/fil.txt"));
  EXPECT_TRUE(is_under_any(folders, "a/b/c/d.md"));
  EXPECT_FALSE(is_under_any(folders, "gammal"));
  EXPECT_FALSE(is_under_any(folders, "gammalt/fil.txt"));
  EXPECT_FALSE(is_under_any({}, "x/y"));
}

TEST(FolderRules, RuleJson) {
  // Keys appear in the order relative_path, included, recursive.
  EXPECT_EQ(folder_rule_json({"a/b", true, false}).dump(),
            R"({"relative_path":"a/b","included":true,"recursive":false})");
}

// Each helper opens its own Store, so reads see only what the service has committed.
class FolderRulesStore : public ::testing::Test {
 protected:
  Store open() { return library_.open(); }
  std::int64_t scalar(const char* sql) {
    auto store = open();
    return *store.db().query_int64(sql);
  }
  std::vector<std::string> column(const char* sql) {
    auto store = open();
    auto stmt = *store.db().prepare(sql);
    std::vector<std::string> out;
    while (*stmt.step()) out.push_back(stmt.column_text(0));
    return out;
  }
  void exec(const char* sql) {
    auto store = open();
    ASSERT_THAT(store.db().execute_batch(sql), Succeeds());
  }

  testing::TestLibrary library_;
};

// Sources 3 to 5 show that any unusable exclusions value reads as an empty list. An array holding
// a non-string is dropped whole, not filtered, and a source with no exclusions set also gives an
// empty list.
TEST_F(FolderRulesStore, ExclusionsReadLeniently) {
  exec(
      "INSERT INTO sources(id, root_path) VALUES (1, '/a');"
      "INSERT INTO sources(id, root_path, exclusions) VALUES (2, '/b', '[\"Arkiv\",\"tmp\"]');"
      "INSERT INTO sources(id, root_path, exclusions) VALUES (3, '/c', 'inte json');"
      "INSERT INTO sources(id, root_path, exclusions) VALUES (4, '/d', '[\"a\", 3]');"
      "INSERT INTO sources(id, root_path, exclusions) VALUES (5, '/e', '{\"a\":1}');");
  auto store = open();
  EXPECT_THAT(*load_exclusions(store, 1), IsEmpty());
  EXPECT_THAT(*load_exclusions(store, 2), ElementsAre("Arkiv", "tmp"));
  EXPECT_THAT(*load_exclusions(store, 3), IsEmpty());
  EXPECT_THAT(*load_exclusions(store, 4), IsEmpty());
  EXPECT_THAT(*load_exclusions(store, 5), IsEmpty());
}

TEST_F(FolderRulesStore, RulesAreUpsertedInNormalForm) {
  // Rules belong to a source, so adding one before any root exists fails as NoRoot.
  EXPECT_THAT(include_folder(library_.service, "x", true), FailsWith<ServiceError::NoRoot>());
  EXPECT_THAT(include_folder(library_.service, "x", true), HasErrorText("ingen rotmapp är vald"));

  ASSERT_THAT(set_root_folder(library_.service, library_.data.path()), Succeeds());
  // Stored as "Projekt/2024"; the "/" call stores the empty, recursive rule "".
  ASSERT_THAT(include_folder(library_.service, "\\Projekt\\2024\\", true), Succeeds());
  ASSERT_THAT(include_folder(library_.service, "/", true), Succeeds());
  {
    auto store = open();
    // A trailing slash normalises to the existing rule's path, so this updates that row in place
    // instead of adding a second one.
    ASSERT_THAT(upsert_folder_rule(store, 1, "Projekt/2024/", false, false), Succeeds());
    EXPECT_THAT(*load_folder_rules(store, 1),
                ElementsAre(FolderRule{"", true, true}, FolderRule{"Projekt/2024", false, false}));
  }
}

TEST_F(FolderRulesStore, FirstRootInsertsTheSourceAndTouchesNothingElse) {
  // The trigger counts any update to documents, so a zero count proves the first root changed no
  // document rows.
  exec(
      "CREATE TABLE touched(n); CREATE TRIGGER t AFTER UPDATE ON documents "
      "BEGIN INSERT INTO touched VALUES (1); END;");
  ASSERT_THAT(set_root_folder(library_.service, "/hem/anna/Dokument"), Succeeds());
  EXPECT_THAT(column("SELECT root_path FROM sources"), ElementsAre("/hem/anna/Dokument"));
  // A new source starts with an empty exclusions array and no last scan.
  EXPECT_EQ(scalar("SELECT exclusions = '[]' AND last_scan IS NULL FROM sources"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM touched"), 0);
}

class RootChange : public FolderRulesStore {
 protected:
  // A set last_scan lets tests tell whether a root choice cleared it. Document 10 lies under
  // folder "a", and only documents 10 and 11 have chunks.
  void SetUp() override {
    std::filesystem::create_directory(old_);
    ASSERT_THAT(set_root_folder(library_.service, old_), Succeeds());
    exec(
        "UPDATE sources SET last_scan = 1700000000;"
        "INSERT INTO source_folders(source_id, relative_path) VALUES (1, 'a');"
        "INSERT INTO documents(id, source_id, rel_path, status) VALUES"
        " (10, 1, 'a/x.md', 'indexed'), (11, 1, 'b.txt', 'error'), (12, 1, 'c.md', 'queued');"
        "INSERT INTO chunks(document_id, ordinal, text) VALUES (10, 0, 'hej'), (11, 0, 'då');");
  }

  const std::string old_ = (library_.data / "gammal").string();
};

TEST_F(RootChange, SameRootAgainOrphansEveryDocument) {
  // The trailing slash still names the same root; the stored root_path stays without it.
  ASSERT_THAT(set_root_folder(library_.service, old_ + "/"), Succeeds());
  // Orphaning renames each document to "#orphan#" plus its id and keeps its chunks, so a later
  // scan can take it back by content. last_scan is cleared so that scan reads everything anew.
  EXPECT_THAT(column("SELECT rel_path || ' ' || status FROM documents ORDER BY id"),
              ElementsAre("#orphan#10 orphan", "#orphan#11 orphan", "#orphan#12 orphan"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chunks"), 2) << "chunks stay for later reuse";
  EXPECT_EQ(scalar("SELECT last_scan IS NULL FROM sources WHERE id = 1"), 1);
  EXPECT_THAT(column("SELECT relative_path FROM source_folders"), ElementsAre("a"));
  EXPECT_THAT(column("SELECT root_path FROM sources"), ElementsAre(old_));
}

// A root that cannot be read (its drive away) chosen again: its documents wait for it,
// as they are; orphans made now would be deleted before it is back.
TEST_F(RootChange, SameRootAgainWhileItCannotBeReadChangesNothing) {
  // The root directory holds no files, so a plain remove deletes it.
  std::filesystem::remove(old_);
  ASSERT_THAT(set_root_folder(library_.service, old_), Succeeds());
  EXPECT_THAT(column("SELECT rel_path || ' ' || status FROM documents ORDER BY id"),
              ElementsAre("a/x.md indexed", "b.txt error", "c.md queued"));
  EXPECT_EQ(scalar("SELECT last_scan FROM sources"), 1700000000);
}

// Chosen again while a drive below it is away: what lies on that drive stays as it is,
// the rest is read anew; the remembered mount points stay, as they are this folder's.
TEST_F(RootChange, SameRootAgainKeepsWhatLiesOnADriveThatIsGone) {
  // Document 10 ("a/x.md") lies in this folder, which the mounts setting marks as a drive of its
  // own.
  std::filesystem::create_directories(std::filesystem::path(old_) / "a");
  const std::filesystem::path top = std::filesystem::canonical(old_);
  {
    auto store = open();
    // The mounts list uses "" for the root itself and "a" for the folder below it.
    ASSERT_THAT(set_setting(store, ROOT_MOUNTS_KEY, R"(["","a"])"), Succeeds());
  }
  // The callback reports which mount points exist now: only the root's own, so the drive at "a"
  // counts as gone.
  ASSERT_THAT(set_root_folder(library_.service, old_, [top] { return std::vector{top}; }),
              Succeeds());
  EXPECT_THAT(column("SELECT rel_path || ' ' || status FROM documents ORDER BY id"),
              ElementsAre("a/x.md indexed", "#orphan#11 orphan", "#orphan#12 orphan"));
  auto store = open();
  EXPECT_EQ(get_setting(store, ROOT_MOUNTS_KEY).value(), R"(["","a"])");
}

// Chosen again while the last scan found a folder below it failing for its drive: that
// folder stays away, whatever a look now says of it, until a scan lists it whole.
TEST_F(RootChange, SameRootAgainKeepsAFolderTheLastScanFoundFailing) {
  std::filesystem::create_directories(std::filesystem::path(old_) / "a");
  {
    auto store = open();
    // Marks "a" as failing in the last scan even though it now exists and can be read.
    ASSERT_THAT(set_setting(store, ROOT_UNREADABLE_KEY, R"(["a"])"), Succeeds());
  }
  ASSERT_THAT(set_root_folder(library_.service, old_), Succeeds());
  EXPECT_THAT(column("SELECT rel_path || ' ' || status FROM documents ORDER BY id"),
              ElementsAre("a/x.md indexed", "#orphan#11 orphan", "#orphan#12 orphan"));
  auto store = open();
  EXPECT_EQ(get_setting(store, ROOT_UNREADABLE_KEY).value(), R"(["a"])");
}

TEST_F(RootChange, TwoChangesWithoutAScanLeaveNoDocuments) {
  // The first change orphans every document; the second, with no scan between, deletes those
  // orphans and their chunks.
  ASSERT_THAT(set_root_folder(library_.service, "/ny"), Succeeds());
  ASSERT_THAT(set_root_folder(library_.service, "/nyare"), Succeeds());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM documents"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chunks"), 0);
  EXPECT_THAT(column("SELECT root_path FROM sources"), ElementsAre("/nyare"));
  EXPECT_THAT(column("SELECT relative_path FROM source_folders"), ElementsAre("a"))
      << "rules belong to the source, not to the path";
}

TEST_F(RootChange, FailureLeavesEverythingAsItWas) {
  // Aborting the root_path update makes the change fail. With three documents, the orphaning and
  // the root move happen together, so all of it rolls back.
  exec(
      "CREATE TRIGGER refuse BEFORE UPDATE OF root_path ON sources "
      "BEGIN SELECT RAISE(ABORT, 'nej'); END;");
  EXPECT_THAT(set_root_folder(library_.service, "/ny"), HasErrorText(::testing::HasSubstr("nej")));
  EXPECT_THAT(column("SELECT status FROM documents ORDER BY id"),
              ElementsAre("indexed", "error", "queued"));
  EXPECT_EQ(scalar("SELECT last_scan FROM sources"), 1700000000);
  EXPECT_THAT(column("SELECT root_path FROM sources"), ElementsAre(old_));
}

// The change is made in pieces, the root moving with the last: one that fails midway
// (here a trigger) leaves the old root, each of its documents either whole as it was or
// a whole orphan, which the old root's next scan takes back by content.
TEST_F(RootChange, EndedMidwayLeavesTheOldRootWithWholeRows) {
  // Adds documents 100 to 2100, far more than fit in one piece. The trigger aborts when document
  // 2000's status is updated, so the failure falls partway through.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL SELECT i + 1 FROM n WHERE i < 2100) "
      "INSERT INTO documents(id, source_id, rel_path, status) "
      "SELECT i, 1, 'd' || i || '.md', 'indexed' FROM n;"
      "CREATE TRIGGER stop BEFORE UPDATE OF status ON documents WHEN old.id = 2000 "
      "BEGIN SELECT RAISE(ABORT, 'stopp'); END;");
  EXPECT_THAT(set_root_folder(library_.service, "/ny"),
              HasErrorText(::testing::HasSubstr("stopp")));
  EXPECT_THAT(column("SELECT root_path FROM sources"), ElementsAre(old_));
  EXPECT_EQ(scalar("SELECT last_scan FROM sources"), 1700000000);
  EXPECT_GT(scalar("SELECT COUNT(*) FROM documents WHERE status = 'orphan'"), 0)
      << "the pieces before the failing one stay";
  EXPECT_THAT(column("SELECT status FROM documents WHERE id = 2000"), ElementsAre("indexed"));
  // Counts rows where status and rel_path disagree; zero means no document was left half renamed.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM documents WHERE (status = 'orphan') != "
                   "(rel_path = '#orphan#' || id)"),
            0);
}

TEST_F(RootChange, BusyWhileAnotherChangeRuns) {
  // Marks another change as already running; the call must fail without touching the source.
  library_.service.changing_root.store(true);
  EXPECT_THAT(set_root_folder(library_.service, "/ny"), FailsWith<ServiceError::Busy>());
  EXPECT_THAT(column("SELECT root_path FROM sources"), ElementsAre(old_));
  library_.service.changing_root.store(false);
  ASSERT_THAT(set_root_folder(library_.service, "/ny"), Succeeds());
  // A successful change clears the flag when it ends.
  EXPECT_FALSE(library_.service.changing_root.load());
}

TEST_F(RootChange, PathThatIsNotUtf8IsRefused) {
  // The byte 0xE4 alone is not valid UTF-8. The message shows it as the replacement character
  // U+FFFD (EF BF BD), and no row changes.
  const auto result = set_root_folder(library_.service, std::filesystem::path("/hem/r\xe4kning"));
  EXPECT_THAT(result, FailsWith<ServiceError::Message>());
  EXPECT_THAT(result, HasErrorText("mappens sökväg är inte giltig UTF-8 och kan inte väljas som "
                                   "rotmapp: /hem/r\xEF\xBF\xBDkning"));
  EXPECT_THAT(column("SELECT root_path FROM sources"), ElementsAre(old_));
  EXPECT_THAT(column("SELECT status FROM documents ORDER BY id"),
              ElementsAre("indexed", "error", "queued"));
}

TEST_F(RootChange, EmptiesTheVectorCache) {
  // VectorCache is opaque here; an aliasing pointer stands in for a loaded cache.
  auto holder = std::make_shared<int>(0);
  // The aliasing constructor yields a non-null cache pointer that shares ownership with holder.
  library_.service.vector_cache.set(std::shared_ptr<const VectorCache>(
      holder, reinterpret_cast<const VectorCache*>(holder.get())));
  ASSERT_THAT(set_root_folder(library_.service, "/ny"), Succeeds());
  EXPECT_EQ(library_.service.vector_cache.get(), nullptr);
}
}  // namespace
}  // namespace tavro
