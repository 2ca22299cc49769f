/*
 * Tests the shell's settings commands through a PageCaller: each test sends a command with JSON
 * arguments, then checks what it committed by reopening the library's store, reading settings and
 * document statuses, and by reading the calls the fake engine recorded. The helpers open a fresh
 * Store for every read. seed_documents gives a fixed mix of statuses and media types, so a test
 * can tell which rows a command queues again.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/store/settings.hpp"
#include "tests/shell/commands/page_caller.hpp"
#include "tests/support/matchers.hpp"

namespace tavro::shell {
namespace {

using testing::err;
using testing::ok;
using testing::Succeeds;

// Opens its own store so the value read is the one the command committed, and dereferences the
// lookup's result without a check.
std::optional<std::string> setting(const testing::TestLibrary& library, std::string_view key) {
  Store store = library.open();
  return *get_setting(store, key);
}

// Each row becomes "rel_path status error" in id order, so an empty error leaves a trailing space,
// e.g. "klar.pdf indexed ".
std::vector<std::string> statuses(const testing::TestLibrary& library) {
  Store store = library.open();
  auto rows = *store.db().prepare(
      "SELECT rel_path || ' ' || status || ' ' || error "
      "FROM documents ORDER BY id");
  std::vector<std::string> seen;
  while (*rows.step()) seen.push_back(rows.column_text(0));
  return seen;
}

// Five documents under source 1: an unsupported png and scanned pdf, an indexed pdf, an
// unsupported docx and a jpeg in error.
void seed_documents(const testing::TestLibrary& library) {
  Store store = library.open();
  ASSERT_THAT(store.db().execute_batch(R"(
    INSERT INTO sources(id, root_path) VALUES (1, '/rot');
    INSERT INTO documents(rel_path, source_id, media_type, status, error, hash) VALUES
      ('bild.png', 1, 'image/png', 'unsupported', 'ingen text', 'h1'),
      ('skannad.pdf', 1, 'application/pdf', 'unsupported', 'skannad', 'h2'),
      ('klar.pdf', 1, 'application/pdf', 'indexed', '', 'h3'),
      ('brev.docx', 1, 'application/vnd.openxmlformats-officedocument.wordprocessingml.document',
       'unsupported', 'tom', 'h4'),
      ('fel.jpg', 1, 'image/jpeg', 'error', 'trasig', 'h5');
  )"),
              Succeeds());
}

TEST(SetOcr, OnQueuesOnlyUnsupportedImagesAndPdfsAgain) {
  testing::PageCaller page;
  seed_documents(page.library);
  const std::vector<std::string> before = statuses(page.library);

  // Turning OCR off stores "0" and leaves every status as it was.
  EXPECT_EQ(page.call("set_ocr", R"({"on":false})"), ok("null"));
  EXPECT_EQ(setting(page.library, "ocr"), "0");
  EXPECT_EQ(statuses(page.library), before);

  // Turning it on queues again only unsupported images and PDFs, clearing their error; the indexed
  // pdf, the unsupported docx and the errored jpeg are kept.
  EXPECT_EQ(page.call("set_ocr", R"({"on":true})"), ok("null"));
  EXPECT_EQ(setting(page.library, "ocr"), "1");
  EXPECT_THAT(statuses(page.library),
              ::testing::ElementsAre("bild.png queued ", "skannad.pdf queued ", "klar.pdf indexed ",
                                     "brev.docx unsupported tom", "fel.jpg error trasig"));
  // An argument without "on" is refused.
  EXPECT_FALSE(page.call("set_ocr", "{}").ok);
}

TEST(Switches, MemoryAndUpdateCheckAreStoredAsOneOrZero) {
  testing::PageCaller page;
  struct Case {
    const char* command;
    const char* key;
  };
  // Both switches take the same {"on":bool} argument; SCOPED_TRACE names the command that fails.
  for (const Case c :
       {Case{"set_memory", "memory_enabled"}, Case{"set_update_check", "update_check"}}) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(page.call(c.command, R"({"on":false})"), ok("null"));
    EXPECT_EQ(setting(page.library, c.key), "0");
    EXPECT_EQ(page.call(c.command, R"({"on":true})"), ok("null"));
    EXPECT_EQ(setting(page.library, c.key), "1");
  }
}

TEST(SaveSettings, StoresThePathsAndKeepsTheStoredVision) {
  testing::PageCaller page;
  {
    Store store = page.library.open();
    // Vision is stored on first, so the save below can show that its own "vision":false is not
    // stored.
    ASSERT_THAT(set_setting(store, "vision", "1"), Succeeds());
  }
  EXPECT_EQ(page.call("save_settings",
                      R"({"settings":{"llama_dir":"/opt/llama","device":"cpu","vision":false}})"),
            ok("null"));
  EXPECT_EQ(setting(page.library, "llama_dir"), "/opt/llama");
  EXPECT_EQ(setting(page.library, "models_dir"), "");
  EXPECT_EQ(setting(page.library, "vision"), "1");
  EXPECT_THAT(page.library.engine->calls(), ::testing::ElementsAre("configure", "restart"));
  // The settings handed to configure take vision from the store, device from the argument, and a
  // models folder under the data folder even though "models_dir" is stored empty.
  const Settings applied = page.library.engine->configured().back();
  EXPECT_TRUE(applied.vision);
  EXPECT_EQ(applied.device, "cpu");
  EXPECT_EQ(applied.models_dir, (page.library.data / "models").string());

  // A duplicate key is refused before any engine call, so the count stays at the two from the
  // first save.
  EXPECT_EQ(page.call("save_settings", R"({"settings":{"device":"a","device":"b"}})").ok, false);
  EXPECT_EQ(page.library.engine->calls().size(), 2u) << "a refused argument touches nothing";
}

TEST(DisableVision, StoresOffQueuesAgainThenRestartsWithoutTheProjector) {
  testing::PageCaller page;
  seed_documents(page.library);
  {
    Store store = page.library.open();
    ASSERT_THAT(set_setting(store, "vision", "1"), Succeeds());
  }
  // Unlike set_ocr, disable_vision queues every document whatever its status or media type.
  EXPECT_EQ(page.call("disable_vision"), ok("null"));
  EXPECT_EQ(setting(page.library, "vision"), "0");
  EXPECT_THAT(statuses(page.library),
              ::testing::ElementsAre("bild.png queued ", "skannad.pdf queued ", "klar.pdf queued ",
                                     "brev.docx queued ", "fel.jpg queued "));
  EXPECT_THAT(page.library.engine->calls(), ::testing::ElementsAre("configure", "restart"));
  EXPECT_FALSE(page.library.engine->configured().back().vision);
}

TEST(EngineCommands, RestartHardwareAndTheProductName) {
  testing::PageCaller page;
  EXPECT_EQ(page.call("restart_engine"), ok("null"));
  EXPECT_THAT(page.library.engine->calls(), ::testing::ElementsAre("restart"));
  // With no llama folder found there are no devices and nothing chosen; min_free_mib is the
  // constant itself.
  EXPECT_EQ(page.call("hardware_info"),
            ok(R"({"llama_found":false,"devices":[],"chosen":null,"min_free_mib":)" +
               std::to_string(MIN_FREE_MIB) + "}"));
  EXPECT_EQ(page.call("product_name"), ok(R"("Tavro")"));
}

TEST(ModelsStatus, ReportsTheDownloadingFlag) {
  testing::PageCaller page;
  const auto idle = page.call("models_status");
  ASSERT_TRUE(idle.ok) << idle.text;
  // ordered_json keeps the members' order, so ElementsAre checks the reply's key order too.
  const auto status = nlohmann::ordered_json::parse(idle.text);
  std::vector<std::string> members;
  for (const auto& [key, value] : status.items()) members.push_back(key);
  EXPECT_THAT(members, ::testing::ElementsAre("models", "ready", "dir", "free_bytes",
                                              "remaining_bytes", "total_bytes", "downloading"));
  EXPECT_EQ(status["downloading"], false);
  EXPECT_EQ(status["ready"], false);

  // Setting the service's flag directly shows models_status reads it at each call.
  page.library.service.downloading.store(true);
  EXPECT_EQ(nlohmann::json::parse(page.call("models_status").text)["downloading"], true);
}

}  // namespace
}  // namespace tavro::shell
