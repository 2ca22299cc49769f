// Asking while the scan job runs, against the stand-in model server: the question is
// asked from inside the job's own events, at the moment the library first reads the
// document as indexed, so the timing is the job's and not the test's clock. The file is
// too young for the first pass; between the passes the settle time is lifted, so the
// second pass indexes it without the file or its row changing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>

#include "core/ask/ask.hpp"
#include "core/index/folder_rules.hpp"
#include "core/index/scan.hpp"
#include "tests/support/library.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/standin_servers.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using testing::Succeeds;

// No word of it is in the document (nor a prefix of one), so only the vector list can
// find the passage: the full-text list cannot stand in for stale vectors.
constexpr std::string_view VECTOR_ONLY_QUESTION = "Hur lång är betalningstiden för fakturor?";
constexpr std::string_view WAITING_PREFIX = "Väntar på att";

// An application handle that hands every event to `hook` on the emitting thread.
class HookedApp : public AppHandle {
 public:
  explicit HookedApp(std::function<void(std::string_view payload)> hook) : hook_(std::move(hook)) {}
  std::expected<void, platform::webview::EmitError> emit(std::string_view,
                                                         std::string payload_json) override {
    hook_(payload_json);
    return {};
  }
  void request_exit(int) override {}

 private:
  std::function<void(std::string_view)> hook_;
};

class AskDuringScan : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { servers_ = new testing::StandinServers; }
  static void TearDownTestSuite() { delete servers_; }

  static inline testing::StandinServers* servers_ = nullptr;
};

// One scan of a fresh library whose one file waits through the first pass. A question
// is asked as soon as the document reads indexed, and, when `asked_while_waiting`, one
// before it while the file waits; gives the later one's outcome.
ServiceResult<AnswerPayload> ask_as_it_reads_indexed(const testing::StandinServers& servers,
                                                     bool asked_while_waiting) {
  // Long enough that the file, written just now, waits through the first pass.
  testing::TestLibrary library(60s);
  testing::TempDir root;
  servers.serve(*library.engine);
  EXPECT_THAT(set_root_folder(library.service, root.path()), Succeeds());
  std::ofstream(root / "faktura.txt") << "Fakturan ska betalas inom 30 dagar.\n";

  const auto reads_indexed = [&] {
    Store store = library.open();
    return store.db()
               .query_int64(
                   "SELECT COUNT(*) FROM documents WHERE rel_path = 'faktura.txt'"
                   " AND status = 'indexed'")
               .value_or(0) == 1;
  };
  const auto ask = [&] {
    return ask_question(library.service, {std::string(VECTOR_ONLY_QUESTION), {}}, EventSink());
  };
  std::optional<ServiceResult<AnswerPayload>> early;
  std::optional<ServiceResult<AnswerPayload>> at_indexed;
  auto app = std::make_shared<HookedApp>([&](std::string_view payload) {
    if (asked_while_waiting && !early && payload.find(WAITING_PREFIX) != std::string_view::npos) {
      early = ask();
    }
    if (!at_indexed && reads_indexed()) at_indexed = ask();
  });
  JobSeams seams;
  seams.sleep = [&](std::chrono::milliseconds) { library.service.settle_time.set(0ms); };

  EXPECT_THAT(scan_and_index(library.service, EventSink(app), seams), Succeeds());
  if (asked_while_waiting) {
    EXPECT_TRUE(early.has_value()) << "the file did not wait for a second pass";
    if (early && *early) {
      EXPECT_TRUE((*early)->abstained) << "nothing was indexed yet";
    }
  }
  if (!at_indexed) return std::unexpected(ServiceError(ServiceError::Message{"never indexed"}));
  return std::move(*at_indexed);
}

// A question asked as soon as the document reads indexed finds it, whether or not an
// earlier question (asked while the file still waited) had loaded the vectors already.
TEST_F(AskDuringScan, AQuestionAskedOnceTheDocumentReadsIndexedFindsIt) {
  for (const bool asked_while_waiting : {false, true}) {
    SCOPED_TRACE(asked_while_waiting ? "asked while the file waited" : "first question");
    const auto payload = ask_as_it_reads_indexed(*servers_, asked_while_waiting);
    ASSERT_THAT(payload, Succeeds());
    EXPECT_FALSE(payload->abstained) << payload->text;
    ASSERT_EQ(payload->sources.size(), 1u);
    EXPECT_EQ(payload->sources[0].rel_path, "faktura.txt");
  }
}

}  // namespace
}  // namespace tavro
