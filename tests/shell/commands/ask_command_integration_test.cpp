// The page's ask and cancel_answer through the router, with the real ask against the
// stand-in model server. The ask worker of the program is stood in for by a job that
// hands the outcome of ask_question back to the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "core/ask/ask.hpp"
#include "core/index/scan.hpp"
#include "tests/shell/commands/page_caller.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/standin_servers.hpp"

namespace tavro::shell {
namespace {

using namespace std::chrono_literals;
using testing::ok;

TEST(CancelAnswer, WithNothingRunningDoesNotStopTheNextAnswer) {
  testing::StandinServers servers;
  auto outcome = std::make_shared<std::promise<ServiceResult<AnswerPayload>>>();
  LaterCommands later;
  later.ask = [outcome](std::shared_ptr<AppHandle> app, std::shared_ptr<Service> svc,
                        std::string question, std::vector<HistoryTurn> history) {
    outcome->set_value(
        ask_question(*svc, {std::move(question), std::move(history)}, EventSink(std::move(app))));
  };
  testing::PageCaller page(later, 0ms);
  servers.serve(*page.library.engine);

  testing::TempDir root;
  std::ofstream(root / "faktura.txt") << "Fakturan ska betalas inom 30 dagar.\n";
  ASSERT_EQ(page.call("choose_root", nlohmann::json({{"path", root.path().string()}}).dump()),
            ok("null"));
  EventSink quiet;
  ASSERT_THAT(scan_and_index(page.library.service, quiet, {}), testing::Succeeds());

  EXPECT_EQ(page.call("cancel_answer"), ok("null"));
  EXPECT_EQ(page.call("ask", R"({"question":"När ska fakturan betalas?","history":[]})"),
            ok("null"));
  auto answered = outcome->get_future();
  ASSERT_EQ(answered.wait_for(120s), std::future_status::ready);
  const auto payload = answered.get();
  ASSERT_THAT(payload, testing::Succeeds());
  EXPECT_FALSE(payload->cancelled);
  EXPECT_THAT(payload->text, ::testing::HasSubstr("30 dagar"));
}

}  // namespace
}  // namespace tavro::shell
