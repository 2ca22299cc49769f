// The status report over a library of its own with a FakeEngine: the JSON of a fresh
// data folder, the document pass, health rules, disk items, answer speed and failures,
// a shortage of this process while measuring the disk among them.
#include "core/status/status.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "core/service/status_stats.hpp"
#include "core/status/status_format.hpp"
#include "tests/support/library.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/model_files.hpp"
#include "tests/support/shortage.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::HasErrorText;
using ::testing::Pair;
using testing::Succeeds;

// Tests build_status_report and its helpers over a TestLibrary, with a FakeEngine status set by
// each test. The cases cover exact JSON for an empty data folder, file type keys, document counts
// and the error list, and health messages for models, engine, root and free space. They also cover
// answer-speed statistics, the disk items, folder faults while measuring, a schema fault and byte
// formatting. fixed_seams pins the clock to NOW and supplies free bytes, so reports are
// repeatable, and report_of throws with a failed report's text. add_documents writes rows under
// source 1 and gives each error row a message built from its path.
constexpr std::int64_t NOW = 1'760'000'000'000;

// A free_bytes of 0 is treated as unknown, and as the unknown case shows, no free-space item is
// added for it.
StatusSeams fixed_seams(std::uint64_t free_bytes = 0) {
  return {.now_ms = [] { return NOW; }, .free_bytes = free_bytes, .program_name = "tavro"};
}

StatusReport report_of(const Service& service, const StatusSeams& seams = fixed_seams()) {
  auto report = build_status_report(service, seams);
  if (!report) throw std::runtime_error(report.error().text());
  return *report;
}

void write_file(const fs::path& path, std::size_t bytes) {
  // Parent folders are created first, so a path inside a new subfolder can be written in one call.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

// Documents of one source with these paths and statuses.
void add_documents(Store& store, const std::vector<std::pair<std::string, std::string>>& rows) {
  // INSERT OR IGNORE lets add_documents run twice on one store without failing on the existing
  // source.
  ASSERT_THAT(store.db().execute("INSERT OR IGNORE INTO sources(id, root_path) VALUES (1, '/r')"),
              Succeeds());
  for (const auto& [path, status] : rows) {
    ASSERT_THAT(
        store.db().execute(
            "INSERT INTO documents(source_id, rel_path, status, error) VALUES (1, ?1, ?2, ?3)",
            path, status, status == "error" ? "trasig: " + path : std::string()),
        Succeeds());
  }
}

TEST(StatusReport, FreshDataFolderIsExactlyThisJson) {
  testing::TestLibrary library;
  // The library file's size moves with its write-ahead log; the rest is fixed.
  auto json = nlohmann::ordered_json::parse(status_report_json(report_of(library.service)));
  auto& disk = json["disk"];
  EXPECT_GT(disk["items"][0]["bytes"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(disk["items"][0]["bytes"], disk["total_bytes"]);
  // Zeroed only after the size checks, so the exact comparison below does not depend on the
  // database's size.
  disk["items"][0]["bytes"] = 0;
  disk["total_bytes"] = 0;
  const std::string data = library.data.path().string();
  // The zeroed size is used for both the database item and total_bytes, since every other item is
  // empty.
  const std::string db = "0";
  // ordered_json keeps keys in parse order, so the dump also pins the key order of the report.
  EXPECT_EQ(json.dump(),
            R"({"generated_ms":1760000000000,"version":"0.3.0","root":null,"health":[)"
            R"({"level":"error","text":"Språkmodellerna saknas eller är inte kontrollerade. )"
            R"(Hämta dem under Inställningar eller på välkomstskärmen."},)"
            R"({"level":"info","text":"Ingen dokumentmapp är vald."}],)"
            R"("documents":{"total":0,"by_status":[],"by_type":[],"chunks":0,"vectors":0,)"
            R"("errors":[],"last_scan":null,"watch_state":"stopped"},)"
            R"("disk":{"items":[{"key":"database","label":"Databas","bytes":)" +
                db + R"(,"path":")" + data + R"(/library.sqlite"},)" +
                R"({"key":"models","label":"Språkmodeller","bytes":0,"path":")" + data +
                R"(/models"},{"key":"logs","label":"Loggar","bytes":0,"path":")" + data +
                R"(/logs"},{"key":"temp","label":"Temporära filer","bytes":0,"path":")" + data +
                R"(/temp"}],"total_bytes":)" + db + R"(,"free_bytes":0},)" +
                R"("conversations":{"conversations":0,"questions":0,"memories":0,)"
                R"("memory_oldest_ms":null,"memory_last_used_ms":null,"turn_vectors":0},)"
                R"("engine":{"embedding":"stopped","generation":"stopped","embedding_device":"",)"
                R"("generation_device":"","message":""},)"
                R"("performance":{"samples":0,"median_tokens_per_sec":null,)"
                R"("median_first_token_ms":null,"recent":[]}})");
}

TEST(StatusReport, TypeKeys) {
  struct Case {
    const char* path;
    const char* key;
  };
  // The cases pin the rule: the lowercased text after the last dot of the file name, including
  // non-ASCII letters. bashrc (six bytes) is kept while abcdefg (seven) is not, and ÅÄÖ (six bytes
  // in UTF-8) is kept while ÅÄÖÅ (eight) is not. A dot only in a folder name gives no extension,
  // and a trailing dot gives the empty key.
  const Case cases[] = {
      {"Rapport.PDF", "pdf"},
      {"arkiv.tar.gz", "gz"},
      {"mapp.ny/readme", "(utan filändelse)"},
      {"x.abcdefg", "(utan filändelse)"},
      {"bild.ÅÄÖ", "åäö"},
      {"bild.ÅÄÖÅ", "(utan filändelse)"},
      {"notes.", ""},
      {"README", "(utan filändelse)"},
      {"a.b\\c", "(utan filändelse)"},
      {".bashrc", "bashrc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(document_type_key(c.path), c.key);
  }
}

// Thirty rows less the orphan give a total of 29.
TEST(StatusReport, DocumentPassCountsTypesStatusesAndErrors) {
  testing::TestLibrary library;
  {
    Store store = library.open();
    add_documents(store, {{"a/B.DOCX", "indexed"},
                          {"b.docx", "queued"},
                          {"c.pdf", "indexed"},
                          {"gammal.pdf", "orphan"},
                          {"notes.", "indexed"}});
    std::vector<std::pair<std::string, std::string>> broken;
    for (int i = 0; i < 25; ++i) broken.emplace_back("fel" + std::to_string(i) + ".txt", "error");
    add_documents(store, broken);
  }
  const StatusReport report = report_of(library.service);
  const DocumentSummary& d = report.documents;
  EXPECT_EQ(d.total, 29);
  // Types go by count, largest first, with ties ordered by key, so the empty key from notes. comes
  // before pdf. B.DOCX joins docx, and the orphan gammal.pdf is not counted.
  EXPECT_THAT(d.by_type,
              ElementsAre(Pair("txt", 25), Pair("docx", 2), Pair("", 1), Pair("pdf", 1)));
  EXPECT_THAT(d.by_status, ElementsAre(Pair("error", 25), Pair("indexed", 3), Pair("queued", 1)));
  // Only 20 of the 25 errors are listed, while the health warning still reports all 25.
  ASSERT_EQ(d.errors.size(), 20u);
  EXPECT_EQ(d.errors[0].message, "trasig: " + d.errors[0].path);
  EXPECT_THAT(report.health, ::testing::Contains(HealthItem{
                                 "warn", "25 dokument kunde inte läsas (se listan nedan)."}));
  EXPECT_THAT(report.health,
              ::testing::Contains(HealthItem{"info", "1 dokument väntar på indexering."}));
}

// Allt fungerar appears only when nothing else is raised: model files ready, a root source, no
// engine error and free space at the threshold that adds no item.
TEST(StatusReport, HealthyInstallationSaysAllIsWell) {
  testing::TempDir root;
  testing::TestLibrary library;
  testing::make_ready_model_files(library.data / "models");
  {
    Store store = library.open();
    ASSERT_THAT(
        store.db().execute("INSERT INTO sources(root_path) VALUES (?1)", root.path().string()),
        Succeeds());
  }
  library.engine->set_status({"ready", "stopped", "cpu", "", ""});
  const StatusReport report = report_of(library.service, fixed_seams(10'737'418'240ULL));
  EXPECT_THAT(report.health, ElementsAre(HealthItem{"ok", "Allt fungerar."}));
}

TEST(StatusReport, FreeSpaceAndEngineRules) {
  struct Case {
    const char* name;
    std::uint64_t free;
    std::vector<HealthItem> disk_items;
  };
  // Below 2^31 free bytes is an error, from 2^31 to just under 5 × 2^31 a warning, and from 5 ×
  // 2^31 up or at the unknown 0 nothing is added. The amount goes through format_bytes, so 2^31
  // shows as 2,1 GB. The disk item always follows the engine and root items.
  const Case cases[] = {
      {"just under 2^31",
       2'147'483'647ULL,
       {{"error", "Nästan slut på diskutrymme: 2,1 GB ledigt."}}},
      {"2^31", 2'147'483'648ULL, {{"warn", "Lite diskutrymme kvar: 2,1 GB ledigt."}}},
      {"just under 5 x 2^31",
       10'737'418'239ULL,
       {{"warn", "Lite diskutrymme kvar: 10,7 GB ledigt."}}},
      {"5 x 2^31", 10'737'418'240ULL, {}},
      {"unknown", 0, {}},
  };
  testing::TestLibrary library;
  testing::make_ready_model_files(library.data / "models");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set on every pass, so each case sees both engines failed with the message M after the colon.
    library.engine->set_status({"error", "error", "", "", "M"});
    std::vector<HealthItem> expected = {{"error", "Inbäddningsmodellen kunde inte starta: M"},
                                        {"error", "Svarsmodellen kunde inte starta: M"},
                                        {"info", "Ingen dokumentmapp är vald."}};
    expected.insert(expected.end(), c.disk_items.begin(), c.disk_items.end());
    EXPECT_EQ(report_of(library.service, fixed_seams(c.free)).health, expected);
  }
  // With an empty engine message, the texts end without the colon and message.
  library.engine->set_status({"error", "error", "", "", ""});
  EXPECT_THAT(report_of(library.service).health,
              ElementsAre(HealthItem{"error", "Inbäddningsmodellen kunde inte starta"},
                          HealthItem{"error", "Svarsmodellen kunde inte starta"},
                          HealthItem{"info", "Ingen dokumentmapp är vald."}));
}

TEST(StatusReport, PerformanceKeepsMeasuredAnswersNewestFirst) {
  testing::TestLibrary library;
  {
    Store store = library.open();
    // Not samples: nothing generated, or no measurable generation time.
    ASSERT_THAT(record_answer_stat(store, {1, 100, 0, 5, 40}), Succeeds());
    ASSERT_THAT(record_answer_stat(store, {2, 100, 900, 5, 0}), Succeeds());
    ASSERT_THAT(record_answer_stat(store, {3, 300, 1000, 5, 10}), Succeeds());  // 10 tokens/s
    ASSERT_THAT(record_answer_stat(store, {4, 500, 1000, 5, 20}), Succeeds());  // 20 tokens/s
  }
  // With two samples the upper median is taken: 20 tokens/s, and 500 ms to the first token out of
  // 300 and 500.
  PerformanceSummary p = report_of(library.service).performance;
  EXPECT_EQ(p.samples, 2);
  EXPECT_EQ(p.median_tokens_per_sec, 20.0);
  EXPECT_EQ(p.median_first_token_ms, 500);
  ASSERT_EQ(p.recent.size(), 2u);
  EXPECT_EQ(p.recent[0].created_ms, 4);

  {
    Store store = library.open();
    // 28 more rows of 7 tokens in 500 ms, 14 tokens/s each, make 30 samples; recent keeps the 20
    // newest, created 32 down to 13.
    for (std::int64_t i = 5; i < 33; ++i) {
      ASSERT_THAT(record_answer_stat(store, {i, 250, 500, 5, 7}), Succeeds());
    }
  }
  p = report_of(library.service).performance;
  EXPECT_EQ(p.samples, 30);
  ASSERT_EQ(p.recent.size(), 20u);
  EXPECT_EQ(p.recent.front().created_ms, 32);
  EXPECT_EQ(p.recent.back().created_ms, 13);
  EXPECT_DOUBLE_EQ(p.recent.front().tokens_per_sec, 14.0);
}

TEST(StatusReport, UpperMedianTakesTheUpperMiddle) {
  // With an even count the higher of the two middle values is taken, and input order does not
  // matter: {20, 10} gives 20 and {3, 1, 2} gives 2.
  EXPECT_EQ(upper_median({}), std::nullopt);
  EXPECT_EQ(upper_median({7}), 7);
  EXPECT_EQ(upper_median({20, 10}), 20);
  EXPECT_EQ(upper_median({3, 1, 2}), 2);
}

TEST(StatusReport, ProgramItemCountsOwnFilesButNoLinkOrSubfolder) {
  testing::TestLibrary library;
  testing::TempDir program;
  write_file(program / "tavro", 1000);
  write_file(program / "libpdfium.so", 200);
  write_file(program / "README.MD", 30);
  write_file(program / "data.bin", 5000);              // not the program's kind
  write_file(program / "sub.so" / "inner.txt", 7000);  // a folder, not a file
  write_file(program / "llama" / "llama-server", 4);
  write_file(program / "licenses" / "MIT.txt", 6);
  write_file(library.data / "huge.dat", 100'000);
  fs::create_symlink(library.data / "huge.dat", program / "huge.so");
  write_file(library.data / "logs" / "server.log", 11);
  fs::create_symlink(library.data / "huge.dat", library.data / "logs" / "link.log");

  // Without program_dir there are four items; setting it adds program as the fifth, after
  // database, models, logs and temp.
  EXPECT_EQ(report_of(library.service).disk.items.size(), 4u);
  library.service.program_dir.set(program.path());
  const DiskUsage disk = report_of(library.service).disk;
  ASSERT_EQ(disk.items.size(), 5u);
  EXPECT_EQ(disk.items[2].bytes, 11u);  // logs: the link counts 0
  EXPECT_EQ(disk.items[4].key, "program");
  EXPECT_EQ(disk.items[4].bytes, 1000u + 200u + 30u + 4u + 6u);
  EXPECT_EQ(disk.items[4].path, program.path().string());
}

// A folder the disk items cannot open or list for its rights, its drive or its absence
// counts 0 bytes, as before. This process short of descriptors or memory while it
// measures fails the report with the shortage's text, the get_status command's answer,
// so the page keeps the report it shows instead of an item that lost what it could
// not see.
TEST(StatusReport, AShortageWhileMeasuringTheDiskFailsTheReport) {
  testing::TestLibrary library;
  testing::TempDir program;
  write_file(program / "tavro", 1000);
  write_file(program / "llama" / "llama-server", 4);
  write_file(library.data / "logs" / "server.log", 11);
  write_file(library.data / "temp" / "under" / "utkast.tmp", 7);
  library.service.program_dir.set(program.path());
  const auto bytes = [](const StatusReport& report) {
    std::map<std::string, std::uint64_t> out;
    for (const DiskItem& item : report.disk.items) {
      if (item.key != "database") out[item.key] = item.bytes;
    }
    return out;
  };
  using Bytes = std::map<std::string, std::uint64_t>;
  // No fault yet: program is 1004, tavro's 1000 plus llama-server's 4. The database item is left
  // out of the map because its size varies.
  const Bytes whole = {{"logs", 11}, {"models", 0}, {"program", 1004}, {"temp", 7}};
  ASSERT_EQ(bytes(report_of(library.service)), whole);

  // counted holds the sizes expected under an ordinary folder error at that place. Failing to open
  // the program folder still leaves llama-server's 4 bytes, and failing its llama folder leaves
  // tavro's 1000.
  struct Place {
    const char* name;
    testing::FolderFault fault;
    Bytes counted;  // when the error is the folder's own
  } places[] = {
      {"opening logs",
       [&](auto& f, std::errc e) { f.fail_open(library.data / "logs", e); },
       {{"logs", 0}, {"models", 0}, {"program", 1004}, {"temp", 7}}},
      {"listing a folder in temp",
       [&](auto& f, std::errc e) { f.fail_listing(library.data / "temp" / "under", 0, e); },
       {{"logs", 11}, {"models", 0}, {"program", 1004}, {"temp", 0}}},
      {"opening the program folder",
       [&](auto& f, std::errc e) { f.fail_open(program.path(), e); },
       {{"logs", 11}, {"models", 0}, {"program", 4}, {"temp", 7}}},
      {"opening its llama folder",
       [&](auto& f, std::errc e) { f.fail_open(program / "llama", e); },
       {{"logs", 11}, {"models", 0}, {"program", 1000}, {"temp", 7}}},
  };
  // Sends folder access in the report through the given FailingFolders for that one report.
  const auto seams_with = [](testing::FailingFolders& folders) {
    StatusSeams seams = fixed_seams();
    seams.folders = &folders;
    return seams;
  };
  // At every place, each shortage error must fail the whole report with that shortage's text,
  // while each folder error must give the counted sizes instead.
  for (const auto& place : places) {
    testing::for_each_error(place.name, testing::SHORTAGE_ERRORS, place.fault,
                            [&](auto& folders, std::errc error) {
                              EXPECT_THAT(build_status_report(library.service, seams_with(folders)),
                                          HasErrorText(testing::shortage_text(error)));
                            });
    testing::for_each_error(
        place.name, testing::FOLDER_ERRORS, place.fault, [&](auto& folders, std::errc) {
          EXPECT_EQ(bytes(report_of(library.service, seams_with(folders))), place.counted);
        });
  }
}

// A renamed last_scan column only empties last_scan, but a missing chunks table fails the report
// with the database error text.
TEST(StatusReport, OnlyTheLastScanQueryIsForgiving) {
  testing::TestLibrary library;
  {
    Store store = library.open();
    ASSERT_THAT(store.db().execute_batch(
                    "INSERT INTO sources(root_path, last_scan) VALUES ('/r', 1700000000);"),
                Succeeds());
  }
  EXPECT_EQ(report_of(library.service).documents.last_scan, 1'700'000'000);
  {
    Store store = library.open();
    ASSERT_THAT(store.db().execute_batch("ALTER TABLE sources RENAME COLUMN last_scan TO scanned"),
                Succeeds());
  }
  EXPECT_EQ(report_of(library.service).documents.last_scan, std::nullopt);
  {
    Store store = library.open();
    ASSERT_THAT(store.db().execute_batch("DROP TABLE chunks"), Succeeds());
  }
  const auto failed = build_status_report(library.service, fixed_seams());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "databasfel: no such table: chunks");
}

TEST(FormatBytes, SwedishSizes) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  // Units are decimal, with a comma and one decimal place, and the unit is picked before rounding:
  // 999 999 bytes rounds to 1000,0 kB. TB is the largest unit, so UINT64_MAX reads 18446744,1 TB.
  const Case cases[] = {{0, "0 B"},
                        {999, "999 B"},
                        {1000, "1,0 kB"},
                        {1500, "1,5 kB"},
                        {1536, "1,5 kB"},
                        {999'999, "1000,0 kB"},
                        {2'147'483'648ULL, "2,1 GB"},
                        {1'000'000'000'000'000ULL, "1000,0 TB"},
                        {UINT64_MAX, "18446744,1 TB"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(format_bytes(c.bytes), c.text);
  }
}

}  // namespace
}  // namespace tavro
