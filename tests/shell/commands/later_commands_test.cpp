#include "shell/commands/later_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/service/watching.hpp"
#include "shell/commands/page_commands.hpp"
#include "tests/shell/commands/page_caller.hpp"
#include "tests/support/matchers.hpp"

namespace tavro::shell {
namespace {

using testing::ok;

TEST(GetState, OnAFreshDataFolder) {
  testing::PageCaller page;
  const auto answer = page.call("get_state");
  ASSERT_TRUE(answer.ok) << answer.text;
  const auto state = nlohmann::ordered_json::parse(answer.text);
  std::vector<std::string> members;
  for (const auto& [key, value] : state.items()) members.push_back(key);
  EXPECT_THAT(members, ::testing::ElementsAre(
                           "root", "root_available", "folders", "missing_folders", "status_counts",
                           "models_ready", "ocr", "vision", "vision_ready", "ocr_available",
                           "watch_state", "watch_message", "busy", "settings", "engine", "version",
                           "memory", "memory_count", "update_check"));
  EXPECT_TRUE(state["root"].is_null());
  EXPECT_EQ(state["root_available"], false);
  EXPECT_EQ(state["folders"], nlohmann::ordered_json::array());
  EXPECT_EQ(state["missing_folders"], nlohmann::ordered_json::array());
  EXPECT_EQ(state["status_counts"], nlohmann::ordered_json::array());
  EXPECT_EQ(state["watch_state"], "stopped");
  EXPECT_EQ(state["version"], "0.3.0");
  // Compact, as every result.
  EXPECT_EQ(answer.text.find_first_of(" \n"), std::string::npos);
}

TEST(GetState, FollowsTheRootTheRulesAndTheFlags) {
  testing::PageCaller page;
  testing::TempDir root;
  ASSERT_EQ(page.call("choose_root", nlohmann::json({{"path", root.path().string()}}).dump()),
            ok("null"));
  ASSERT_EQ(page.call("add_folder", R"({"rel":"saknas","recursive":true})"), ok("null"));
  {
    Store store = page.library.open();
    ASSERT_THAT(store.db().execute_batch(R"(
      INSERT INTO documents(source_id, rel_path, media_type, status) VALUES
        (1, 'a.txt', 'text/plain', 'indexed'), (1, 'b.txt', 'text/plain', 'queued'),
        (1, 'c.txt', 'text/plain', 'orphan');
    )"),
                testing::Succeeds());
  }
  page.library.service.job_busy.store(true);
  const auto state = nlohmann::json::parse(page.call("get_state").text);
  page.library.service.job_busy.store(false);
  EXPECT_EQ(state["root"], root.path().string());
  EXPECT_EQ(state["root_available"], true);
  EXPECT_EQ(
      state["folders"],
      nlohmann::json::parse(R"([{"relative_path":"saknas","included":true,"recursive":true}])"));
  EXPECT_EQ(state["missing_folders"], nlohmann::json::parse(R"(["saknas"])"));
  EXPECT_EQ(state["status_counts"], nlohmann::json::parse(R"([["indexed",1],["queued",1]])"));
  EXPECT_EQ(state["busy"], true);
}

TEST(ProgramSeams, ChoosingARootStartsWatchingIt) {
  testing::TempDir data;
  testing::TempDir root;
  // Watching holds the Service weakly: it needs one that is really shared.
  auto service =
      std::make_shared<Service>(data / "library.sqlite", std::make_shared<testing::FakeEngine>());
  auto app = std::make_shared<testing::RecordingApp>();
  Router router(app, program_seams(nullptr));
  register_page_commands(router);
  router.set_service(service);

  auto probe = std::make_shared<testing::ReplyProbe>();
  router.dispatch("choose_root", nlohmann::json({{"path", root.path().string()}}).dump(),
                  testing::probe_reply(probe));
  ASSERT_TRUE(testing::wait_released(probe));
  EXPECT_THAT(probe->answers, ::testing::ElementsAre(ok("null")));
  EXPECT_EQ(service->watch_status.get().state, "active");
  EXPECT_THAT(app->payloads(), ::testing::Contains(::testing::HasSubstr(R"("type":"watch")")));
  stop_watch(*service);
}

TEST(ModelCommands, AJobThatCannotClaimOrFindItsModelDoesNothingAndSaysNothing) {
  testing::PageCaller page;
  // Another model job holds the flag for the whole test: a second one ends at once,
  // without an event, and leaves the holder's claim alone.
  page.library.service.downloading.store(true);
  EXPECT_EQ(page.call("download_models"), ok("null"));
  EXPECT_EQ(page.call("enable_vision"), ok("null"));
  // An id the manifest does not know ends the import before it claims anything.
  EXPECT_EQ(page.call("import_model", R"({"id":"okänd","path":"/tmp/x.gguf"})"), ok("null"));
  EXPECT_EQ(page.call("import_model", R"({"id":"okänd"})"),
            testing::err("kommandot import_model saknar argumentet path"));

  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_THAT(page.app->events(), ::testing::IsEmpty());
  EXPECT_THAT(page.library.engine->calls(), ::testing::IsEmpty());
  EXPECT_TRUE(page.library.service.downloading.load());
}

}  // namespace
}  // namespace tavro::shell
