/*
 * Tests the compose plan: the text shown before a file is written, the choice of source documents,
 * the default file name, removing documents the user names in an edit, and how long a plan stays
 * valid. With a topic, selection takes full-text hits when there are any, otherwise the fused
 * vector results. Without a topic it takes usable documents by path, capped at 60. The plan text
 * lists twelve documents and then a count of the rest.
 */
#include "core/compose/plan.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/search/vector_cache.hpp"
#include "tests/search/search_fixture.hpp"
#include "tests/support/matchers.hpp"

namespace tavro {
namespace {

using ::testing::ElementsAre;
using testing::Succeeds;

// Builds n documents with zero-padded paths, matching titles and ids 1 to n, so that order is easy
// to check.
std::vector<ComposeDocument> numbered_documents(std::size_t n) {
  std::vector<ComposeDocument> documents;
  for (std::size_t i = 1; i <= n; ++i) {
    documents.push_back({fmt::format("avtal/{:02}.pdf", i), fmt::format("Avtal {}", i),
                         static_cast<std::int64_t>(i)});
  }
  return documents;
}

// The ending shared by every plan text; its size check catches any unnoticed edit.
constexpr std::string_view CLOSING =
    "\nTexten är AI-genererad och märks så i filen. Befintliga filer skrivs aldrig över.\n\n"
    "Svara **ja** för att köra, **nej** för att avbryta, eller säg vad som ska ändras, till "
    "exempel \"utan Prislista 2025\".";

// With 13 documents, the first 12 are listed as title and path, followed by "… och 1 till". The
// topic is quoted in the source line, and the file line names the place and its folder.
TEST(PlanText, ThirteenDocumentsWithATopic) {
  const ComposeIntent intent{"sammanfatta avtalen", "avtal", std::nullopt, OutputFormat::Docx,
                             SaveLocation::Desktop};
  std::string expected =
      "Jag kan göra det. Så här tänker jag göra:\n\n- **Uppgift:** sammanfatta avtalen\n"
      "- **Underlag:** 13 dokument som rör \"avtal\"\n";
  for (int i = 1; i <= 12; ++i) expected += fmt::format("  - Avtal {} (avtal/{:02}.pdf)\n", i, i);
  expected +=
      "  - … och 1 till\n- **Fil:** Sammanfattning avtal.docx i skrivbordet (/hem/Skrivbord)\n";
  expected += CLOSING;
  EXPECT_EQ(format_compose_plan(intent, numbered_documents(13), false, "/hem/Skrivbord",
                                "Sammanfattning avtal.docx"),
            expected);
  EXPECT_EQ(CLOSING.size(), 210u);
}

TEST(PlanText, SixtyOneUsableDocumentsGiveTheFirstSixty) {
  testing::SearchLibrary library;
  // Documents are added in reverse order, and d01, which was added last, still comes first, so the
  // order follows the paths. Documents in other states are left out. Dropping d61 sets truncated.
  for (int i = 61; i >= 1; --i) library.document(fmt::format("d{:02}.txt", i));
  library.document("orphan.txt", "orphan");
  library.document("queued.txt", "queued");
  library.document("gone.txt", "indexed", "unavailable");
  const auto selected =
      select_compose_documents(library.store(), nullptr, library.embedder(), std::nullopt);
  ASSERT_THAT(selected, Succeeds());
  ASSERT_EQ(selected->documents.size(), 60u);
  EXPECT_TRUE(selected->truncated);
  EXPECT_EQ(selected->documents.front().rel_path, "d01.txt");
  EXPECT_EQ(selected->documents.back().rel_path, "d60.txt");

  const ComposeIntent intent{"sammanfatta allt", std::nullopt, std::nullopt, OutputFormat::Markdown,
                             SaveLocation::ProductFolder};
  // 60 documents are shown as 12 lines plus "… och 48 till", then the truncation note. Without a
  // topic the file name is "Sammanfattning alla dokument".
  std::string expected =
      "Jag kan göra det. Så här tänker jag göra:\n\n- **Uppgift:** sammanfatta allt\n"
      "- **Underlag:** 60 dokument\n";
  for (int i = 1; i <= 12; ++i)
    expected += fmt::format("  - Titel d{:02}.txt (d{:02}.txt)\n", i, i);
  expected +=
      "  - … och 48 till\n  (Det finns fler dokument; jag tar de första 60.)\n"
      "- **Fil:** Sammanfattning alla dokument.md i mappen Tavro under Dokument "
      "(/hem/Dokument/Tavro)\n";
  expected += CLOSING;
  EXPECT_EQ(format_compose_plan(intent, selected->documents, selected->truncated,
                                "/hem/Dokument/Tavro", default_file_name(intent) + ".md"),
            expected);
}

// The queued document contains the word too, but only indexed documents are chosen.
TEST(SelectComposeDocuments, TopicTakesFullTextHitsWhenThereAreAny) {
  testing::SearchLibrary library;
  const auto hyra = library.document("hyra.txt");
  const auto el = library.document("el.txt");
  const auto queued = library.document("ko.txt", "queued");
  const auto a = library.chunk(hyra, "hyresavtal för kontoret");
  const auto b = library.chunk(el, "elräkning för mars");
  library.chunk(queued, "hyresavtal som väntar");
  library.vector(a, testing::axis_vector(4, 0));
  library.vector(b, testing::axis_vector(4, 1));
  auto cache = load_vector_cache(library.store(), library.embedder());
  ASSERT_THAT(cache, Succeeds());

  // The query vector points at the electricity bill, but only the lease has the word.
  library.embeddings().queries["hyresavtal"] = testing::axis_vector(4, 1);
  const auto by_word =
      select_compose_documents(library.store(), *cache, library.embedder(), "hyresavtal");
  ASSERT_THAT(by_word, Succeeds());
  // Only the lease document is chosen, even though the query vector favours the electricity bill.
  EXPECT_THAT(by_word->documents, ElementsAre(ComposeDocument{"hyra.txt", "Titel hyra.txt", hyra}));
  EXPECT_FALSE(by_word->truncated);

  // No full-text hit at all: vector hits count, in fused order.
  library.embeddings().queries["zzz"] = testing::axis_vector(4, 1);
  const auto by_vector =
      select_compose_documents(library.store(), *cache, library.embedder(), "zzz");
  ASSERT_THAT(by_vector, Succeeds());
  ASSERT_EQ(by_vector->documents.size(), 2u);
  // The electricity bill ranks first because the query vector points at its axis. The queued
  // document is still left out.
  EXPECT_EQ(by_vector->documents[0].document_id, el);
}

// An embedding failure during retrieval is returned as a RuntimeError instead of falling back to
// some other list.
TEST(SelectComposeDocuments, RetrievalFailureIsReturned) {
  testing::SearchLibrary library;
  library.vector(library.chunk(library.document("a.txt"), "text"), testing::axis_vector(4, 0));
  auto cache = load_vector_cache(library.store(), library.embedder());
  ASSERT_THAT(cache, Succeeds());
  library.embeddings().fail = true;
  EXPECT_THAT(select_compose_documents(library.store(), *cache, library.embedder(), "x"),
              testing::FailsWith<RuntimeError>());
}

TEST(DefaultFileName, WantedNameElseFromTheTopic) {
  ComposeIntent intent{"t", std::nullopt, std::nullopt, OutputFormat::Markdown,
                       SaveLocation::ProductFolder};
  EXPECT_EQ(default_file_name(intent), "Sammanfattning alla dokument");
  intent.topic = "kund: Fjord/AB";
  // The colon and the slash in the topic become single spaces. A wanted file name takes precedence
  // over the topic and loses its trailing full stop.
  EXPECT_EQ(default_file_name(intent), "Sammanfattning kund Fjord AB");
  intent.file_name = "Min översikt.";
  EXPECT_EQ(default_file_name(intent), "Min översikt");
}

// A removal needs a keyword such as utan, ta bort, exkludera or inte med. The name that must
// appear whole in the normalised message is the normalised title, or the file stem where the title
// is empty, as with the third document. Names shorter than 3 bytes never match.
TEST(PlanEdit, RemovesOnlyDocumentsWhoseWholeNameTheMessageHolds) {
  const std::vector<ComposeDocument> plan = {
      {"2024/Hyresavtal 2024.pdf", "Hyresavtal 2024", 1},
      {"priser/prislista_2025.xlsx", "Prislista 2025", 2},
      {"avtal.docx", "", 3},
      {"x/ab.txt", "AB", 4},
  };
  struct Case {
    const char* message;
    std::vector<std::int64_t> kept;
  };
  const Case cases[] = {
      {"utan Prislista 2025", {1, 3, 4}},
      {"Ta bort avtal", {1, 2, 4}},  // the stem "avtal", not "Hyresavtal 2024"
      // "avtal", the stem of the third, stands inside "hyresavtal".
      {"kör men exkludera hyresavtal 2024 och prislista 2025", {4}},
      {"inte med ab", {1, 2, 3, 4}},              // names shorter than 3 bytes never match
      {"prislista 2025 ska bort", {1, 2, 3, 4}},  // no keyword
      {"utan något annat", {1, 2, 3, 4}},
      {"utan   PRISLISTA_2025!", {1, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto documents = plan;
    const std::size_t removed = apply_plan_edit(c.message, documents);
    std::vector<std::int64_t> kept;
    for (const auto& d : documents) kept.push_back(d.document_id);
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(removed, plan.size() - c.kept.size());
  }
}

TEST(PlanValidity, NineHundredSecondsAtMost) {
  ComposePlan plan;
  // The creation time is set away from the clock's epoch, so the checks test a real offset.
  plan.created = PlanClock::time_point{} + std::chrono::hours(5);
  using std::chrono::seconds;
  // The 900-second limit is inclusive: one nanosecond past it the plan is invalid.
  EXPECT_TRUE(plan_is_valid(plan, plan.created + seconds(899)));
  EXPECT_TRUE(plan_is_valid(plan, plan.created + seconds(900)));
  EXPECT_FALSE(plan_is_valid(plan, plan.created + seconds(900) + std::chrono::nanoseconds(1)));
  EXPECT_FALSE(plan_is_valid(plan, plan.created + seconds(901)));
}

}  // namespace
}  // namespace tavro
