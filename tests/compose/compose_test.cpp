/*
 * Tests run_compose and its helpers against a SearchLibrary store and a ScriptedModel whose
 * replies are numbered in call order. A run makes one model call per document that has text, plus
 * a merge call when more than one document is given, and the tests compare the rendered Markdown,
 * the progress lines sent to the event sink and the exact prompts. Further tests cover stopping
 * between calls, a broken chunks table, the local date used in the header, and how a document's
 * first chunk becomes a source.
 */
#include "core/compose/compose.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "tests/compose/scripted_model.hpp"
#include "tests/search/search_fixture.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/recording_app.hpp"

namespace tavro {
namespace {

using ::testing::ElementsAre;
using testing::FailsWith;

// Replies "- sammanfattning {n}" and "- sammanställning {n}" in call order.
std::expected<std::string, RuntimeError> numbered_reply(const std::vector<ChatMessage>& messages,
                                                        int& count) {
  // The first message is the system prompt, which tells a merge call from a per-document one.
  // count is shared across calls, so with two documents the summary gets 1 and the merge gets 2.
  const bool merge = messages[0].content == MERGE_SYSTEM_PROMPT;
  return fmt::format("- {} {}", merge ? "sammanställning" : "sammanfattning", ++count);
}

std::vector<std::string> token_texts(const testing::RecordingApp& app) {
  std::vector<std::string> texts;
  // Each recorded payload is a JSON object whose "text" field holds one progress line sent during
  // the run.
  for (const auto& json : app.payloads()) texts.push_back(nlohmann::json::parse(json)["text"]);
  return texts;
}

// 2026-03-01 12:00 UTC.
const auto MARCH_FIRST = std::chrono::system_clock::time_point{std::chrono::seconds(1772366400)};

class RunCompose : public ::testing::Test {
 protected:
  // The body runs after every member is built, so library_ already exists. hyra_ gets two chunks
  // while tom_ gets none, which shows how a document without text is handled.
  RunCompose() {
    hyra_ = {"avtal/hyra.txt", "Titel avtal/hyra.txt", library_.document("avtal/hyra.txt")};
    library_.chunk(hyra_.document_id, "Hyran är 9 000 kr.");
    library_.chunk(hyra_.document_id, "Avtalet gäller till 2027.");
    tom_ = {"tom.txt", "Titel tom.txt", library_.document("tom.txt")};
  }

  std::expected<ComposeOutput, ComposeError> run(
      const std::vector<ComposeDocument>& documents, std::optional<std::string> topic = {},
      CancelCheck cancel = [] { return false; }) {
    // Only the task and the optional topic vary between tests. The creation time is fixed at
    // MARCH_FIRST so the header date is stable.
    const ComposeIntent intent{"sammanfatta", std::move(topic), std::nullopt,
                               OutputFormat::Markdown, SaveLocation::ProductFolder};
    return run_compose(library_.store(), model_, cancel, documents, intent, EventSink(app_),
                       MARCH_FIRST);
  }

  testing::SearchLibrary library_;
  int replies_ = 0;
  testing::ScriptedModel model_{[this](const auto& m) { return numbered_reply(m, replies_); }};
  std::shared_ptr<testing::RecordingApp> app_ = std::make_shared<testing::RecordingApp>();
  ComposeDocument hyra_;
  ComposeDocument tom_;
};

TEST_F(RunCompose, OneDocumentHasNoOverview) {
  const auto output = run({hyra_});
  ASSERT_TRUE(output);
  EXPECT_EQ(output->title, "Sammanfattning av dokumenten");
  EXPECT_EQ(output->markdown,
            "# Sammanfattning av dokumenten\n\n"
            "> Skapad av Tavro (AI) den 2026-03-01 ur 1 dokument. Texten är genererad och kan "
            "innehålla fel: kontrollera viktiga uppgifter mot källorna nedan.\n"
            "> Uppgift: sammanfatta\n\n"
            "### Titel avtal/hyra.txt\n\n*avtal/hyra.txt*\n\n- sammanfattning 1\n\n"
            "## Källor\n\n- Titel avtal/hyra.txt (avtal/hyra.txt)\n");
  EXPECT_THAT(token_texts(*app_), ElementsAre("Läser dokument 1 av 1: Titel avtal/hyra.txt\n"));
  // A single document gives exactly one model call and no merge call. Its prompt joins the chunks
  // with a blank line inside the document-text tags.
  ASSERT_EQ(model_.calls.size(), 1u);
  EXPECT_EQ(model_.calls[0].messages[1].content,
            "Dokument: Titel avtal/hyra.txt\nUppgift: sammanfatta\n\n<dokumenttext>\n"
            "Hyran är 9 000 kr.\n\nAvtalet gäller till 2027.\n</dokumenttext>");
}

TEST_F(RunCompose, TwoDocumentsAreMergedIntoAnOverview) {
  // With the topic "hyra" the title becomes "Sammanfattning: hyra". tom_ has no chunks, so it gets
  // no model call and an empty section, and the merge is the second call, numbered 2.
  const auto output = run({hyra_, tom_}, "hyra");
  ASSERT_TRUE(output);
  EXPECT_EQ(output->title, "Sammanfattning: hyra");
  EXPECT_THAT(output->markdown,
              ::testing::HasSubstr("> Uppgift: sammanfatta\n\n## Sammanställning\n\n"
                                   "- sammanställning 2\n\n## Per dokument\n\n"
                                   "### Titel avtal/hyra.txt\n\n*avtal/hyra.txt*\n\n"
                                   "- sammanfattning 1\n\n### Titel tom.txt\n\n*tom.txt*\n\n\n\n"
                                   "## Källor\n\n- Titel avtal/hyra.txt (avtal/hyra.txt)\n"
                                   "- Titel tom.txt (tom.txt)\n"));
  EXPECT_THAT(token_texts(*app_),
              ElementsAre("Läser dokument 1 av 2: Titel avtal/hyra.txt\n",
                          "Läser dokument 2 av 2: Titel tom.txt\n", "Sammanställer…\n"));
  ASSERT_EQ(model_.calls.size(), 2u);
  EXPECT_EQ(model_.calls[1].messages[1].content,
            "Uppgift: sammanfatta\n\n<delsammanfattningar>\nDokument: Titel avtal/hyra.txt\n"
            "- sammanfattning 1\n\nDokument: Titel tom.txt\n\n</delsammanfattningar>");
}

TEST_F(RunCompose, CancelBetweenModelCallsEndsTheRun) {
  const auto second = library_.document("b.txt");
  library_.chunk(second, "Text.");
  int checks = 0;
  // The first call polls once before and once per streamed piece (two pieces).
  const auto output = run({hyra_, {"b.txt", "B", second}}, {}, [&] { return ++checks > 3; });
  EXPECT_THAT(output, FailsWith<ComposeError::Cancelled>());
  EXPECT_EQ(model_.calls.size(), 1u);
  EXPECT_EQ(display_compose_error(output.error()), "avbrutet");
}

TEST_F(RunCompose, ChunkQueryFailureIsLibrary) {
  // Foreign keys are turned off first so the chunks table can be dropped; the chunk query then
  // fails and comes back as a Library error.
  ASSERT_TRUE(library_.store().db().execute_batch("PRAGMA foreign_keys = OFF; DROP TABLE chunks"));
  const auto output = run({hyra_});
  ASSERT_THAT(output, FailsWith<ComposeError::Library>());
  EXPECT_THAT(display_compose_error(output.error()), ::testing::StartsWith("biblioteksfel: "));
}

TEST(LocalCalendarDate, IsTheDateWhereTheUserIs) {
  // TZ is process-wide, so its old value, or its absence, is saved here and restored at the end;
  // tzset makes the C library reread it.
  const char* saved = std::getenv("TZ");
  const std::string before = saved ? saved : "";
  setenv("TZ", "Europe/Stockholm", 1);
  tzset();
  // 2026-03-01 23:30 UTC is already 2 March in Stockholm.
  const auto late = MARCH_FIRST + std::chrono::minutes(11 * 60 + 30);
  // Stockholm is ahead of UTC, so a time late in the UTC day already falls on the next local date,
  // while MARCH_FIRST itself keeps its date.
  EXPECT_EQ(local_calendar_date(late), "2026-03-02");
  EXPECT_EQ(local_calendar_date(MARCH_FIRST), "2026-03-01");
  if (saved)
    setenv("TZ", before.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(DocumentSource, FirstChunkWithItsLocatorOrNone) {
  testing::SearchLibrary library;
  const auto id = library.document("a.pdf");
  // The locator sets page, line_start, line_end, ocr and an extra vision key. Only page, line_end
  // and ocr appear in the expected hit; its other fields keep SearchHit's defaults.
  const auto chunk = library.chunk(
      id, "Första", R"({"page":3,"line_start":-1,"line_end":7,"ocr":true,"vision":"ja"})");
  library.chunk(id, "Andra");
  const auto hit = document_source(library.store(), {"a.pdf", "A", id});
  ASSERT_TRUE(hit && *hit);
  SearchHit expected;
  expected.chunk_id = chunk;
  expected.text = "Första";
  expected.rel_path = "a.pdf";
  expected.title = "A";
  expected.document_id = id;
  expected.page = 3;
  expected.line_end = 7;
  expected.ocr = true;
  EXPECT_EQ(**hit, expected);
  // An id that matches no stored document yields an empty optional rather than an error.
  EXPECT_EQ(document_source(library.store(), {"x", "X", id + 100}), std::nullopt);

  std::vector<PromptSource> sources{{expected, "S1"}, {expected, "S2"}};
  EXPECT_THAT(label_list(sources), ElementsAre("[S1]", "[S2]"));
}

}  // namespace
}  // namespace tavro
