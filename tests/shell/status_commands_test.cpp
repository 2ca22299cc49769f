// The status commands: the diagnostic text line by line, both commands failing alike,
// and the text keeping out what the program did not write itself.
#include "shell/status_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/store/db.hpp"
#include "tests/support/library.hpp"

namespace tavro::shell {
namespace {

// Every section is filled so the golden text below covers each of its lines. The one document
// error, with its file name, never shows up in that text.
StatusReport healthy_report() {
  StatusReport report;
  report.version = "0.3.0";
  report.root = "/hem/dokument";
  report.health = {{"ok", "Allt fungerar."}};
  report.documents = {.total = 3,
                      .by_status = {{"error", 1}, {"indexed", 2}},
                      .by_type = {{"docx", 2}, {"pdf", 1}},
                      .chunks = 40,
                      .vectors = 40,
                      .errors = {{"hemlig.pdf", "dokumentet kan inte läsas"}},
                      .last_scan = 1'700'000'000,
                      .watch_state = "active"};
  // The total is the sum of the four items: 999 + 1500 + 0 + 2147483648 = 2147486147. The golden
  // text shows sizes in steps of 1000 with one decimal and a comma, so 1500 becomes "1,5 kB" and
  // 2147483648 becomes "2,1 GB".
  report.disk = {.items = {{"database", "Databas", 999, "/d/library.sqlite"},
                           {"models", "Språkmodeller", 1500, "/d/models"},
                           {"logs", "Loggar", 0, "/d/logs"},
                           {"temp", "Temporära filer", 2'147'483'648ULL, "/d/temp"}},
                 .total_bytes = 2'147'486'147ULL,
                 .free_bytes = 10'737'418'240ULL};
  report.conversations = {.conversations = 2, .questions = 5, .memories = 7, .turn_vectors = 4};
  // In the golden text the first two fields are the embedding and answer states and the third is
  // the embedding device. An empty device is printed as "-".
  report.engine = {"ready", "stopped", "CUDA0", "", ""};
  // The median speed is printed with a dot and one decimal ("12.3"), unlike the disk sizes with
  // their comma.
  report.performance = {.samples = 3, .median_tokens_per_sec = 12.34, .median_first_token_ms = 850};
  return report;
}

TEST(DiagnosticText, GoldenTexts) {
  EXPECT_EQ(diagnostic_text(healthy_report()),
            "Tavro 0.3.0\n"
            "Status: Allt fungerar.\n"
            "\n"
            "Dokument: 3 (error 1, indexed 2)\n"
            "Avsnitt: 40, vektorer: 40\n"
            "Filtyper: docx 2, pdf 1\n"
            "Filbevakning: active\n"
            "\n"
            "Disk:\n"
            "  Databas: 999 B\n"
            "  Språkmodeller: 1,5 kB\n"
            "  Loggar: 0 B\n"
            "  Temporära filer: 2,1 GB\n"
            "  Totalt: 2,1 GB, ledigt på disken: 10,7 GB\n"
            "\n"
            "Samtal: 2, frågor: 5, minnen: 7, samtalsvektorer: 4\n"
            "\n"
            "Motor: inbäddning ready (CUDA0), svar stopped (-)\n"
            "Svarshastighet: 12.3 tokens/s, tid till första ord 850 ms (median av 3 svar)\n");

  // A bare report shows how empty parts are written. Each health message is cut to its first line
  // and the messages are joined with a space. An empty status map still prints "()", the file-type
  // line is left out, the disk part keeps only its total, and with no samples the speed line says
  // there are no measurements yet.
  StatusReport empty;
  empty.version = "0.3.0";
  empty.health = {{"error",
                   "Svarsmodellen kunde inte starta: modellmotorn blev inte redo: slut\n"
                   "loggrad 1\nloggrad 2"},
                  {"info", "Ingen dokumentmapp är vald."}};
  empty.documents.watch_state = "stopped";
  empty.engine = {"stopped", "error", "", "", "modellmotorn blev inte redo: slut\nloggrad 1"};
  EXPECT_EQ(diagnostic_text(empty),
            "Tavro 0.3.0\n"
            "Status: Svarsmodellen kunde inte starta: modellmotorn blev inte redo: slut Ingen "
            "dokumentmapp är vald.\n"
            "\n"
            "Dokument: 0 ()\n"
            "Avsnitt: 0, vektorer: 0\n"
            "Filbevakning: stopped\n"
            "\n"
            "Disk:\n"
            "  Totalt: 0 B, ledigt på disken: 0 B\n"
            "\n"
            "Samtal: 0, frågor: 0, minnen: 0, samtalsvektorer: 0\n"
            "\n"
            "Motor: inbäddning stopped (-), svar error (-)\n"
            "Svarshastighet: inga mätningar än\n");
}

// The store is closed at the end of the inner block, before the commands open the library
// themselves. Both the JSON command and the text command must then fail with one and the same
// error, which names the schema version found.
TEST(StatusCommands, LibraryOfANewerSchemaFailsBothAlike) {
  testing::TestLibrary library;
  {
    Store store = library.open();
    // Sets SQLite's user_version beyond what this build accepts. The error text must quote the
    // number.
    ASSERT_TRUE(store.db().execute_batch("PRAGMA user_version = 9").has_value());
  }
  const auto json = get_status(library.service);
  const auto text = status_text(library.service);
  ASSERT_FALSE(json.has_value());
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(json.error(), text.error());
  EXPECT_NE(json.error().find("schemaversion 9"), std::string::npos) << json.error();
}

// One marker is seeded into every place the program did not write itself: the source root, the
// document path, its error, a chunk's text, a key file in temp/ and the engine's error after its
// first line. The text must hold none of them.
TEST(StatusCommands, TextHoldsNoSeededMarker) {
  const std::string marker = "MARKÖR7731";
  testing::TestLibrary library;
  {
    Store store = library.open();
    Database& db = store.db();
    ASSERT_TRUE(
        db.execute("INSERT INTO sources(root_path) VALUES (?1)", "/rot/" + marker).has_value());
    // The ids 1 used here assume these are the first rows of the fresh library.
    ASSERT_TRUE(db.execute("INSERT INTO documents(source_id, rel_path, status, error) "
                           "VALUES (1, ?1, 'error', ?2)",
                           marker + "/rapport.pdf", "kan inte läsas: " + marker)
                    .has_value());
    ASSERT_TRUE(db.execute("INSERT INTO chunks(document_id, ordinal, text) VALUES (1, 0, ?1)",
                           "dokumenttext " + marker)
                    .has_value());
  }
  std::filesystem::create_directories(library.data / "temp");
  std::ofstream(library.data / "temp" / "embed_1.key") << marker;
  // The marker comes after a newline, so cutting the error to its first line drops it. The "error"
  // in the first field shows up as the embedding model's start failure.
  library.engine->set_status(
      {"error", "stopped", "", "", "modellmotorn blev inte redo: borta\n" + marker});
  const auto text = status_text(library.service);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(text->find(marker), std::string::npos) << *text;
  EXPECT_NE(text->find("Inbäddningsmodellen kunde inte starta: modellmotorn blev inte redo: borta"),
            std::string::npos);
  // The status view keeps the whole message.
  EXPECT_NE(get_status(library.service)->find(marker), std::string::npos);
}

}  // namespace
}  // namespace tavro::shell
