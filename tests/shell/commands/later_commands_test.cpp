#include "shell/commands/later_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/watch/watching.hpp"
#include "shell/commands/page_commands.hpp"
#include "tests/shell/commands/page_caller.hpp"
#include "tests/support/matchers.hpp"

namespace tavro::shell {
namespace {

using testing::ok;

// Members are compared in order, which ordered_json keeps from the reply text. A fresh data folder
// has no root, no folders, no counts and stopped watching.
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

// The status view's two commands through the wired router: the report as an object, and
// the same report as one diagnostic text.
TEST(StatusCommands, ReportAndDiagnosticTextOnAFreshDataFolder) {
  testing::PageCaller page;
  const auto report = page.call("get_status");
  ASSERT_TRUE(report.ok) << report.text;
  const auto object = nlohmann::ordered_json::parse(report.text);
  // generated_ms must be the report's first member.
  EXPECT_EQ(object.begin().key(), "generated_ms");
  EXPECT_TRUE(object["root"].is_null());
  EXPECT_FALSE(object["health"].empty());

  const auto text = page.call("status_text");
  ASSERT_TRUE(text.ok) << text.text;
  const auto diagnostic = nlohmann::json::parse(text.text);
  ASSERT_TRUE(diagnostic.is_string());
  // The diagnostic is a JSON string that contains the program version.
  EXPECT_NE(diagnostic.get<std::string>().find("0.3.0"), std::string::npos);
}

// An updater that offers one release and fails its download.
class OfferingFacility final : public UpdateFacility {
 public:
  // Offers release 9.0.0 on every check, so check_update always finds something.
  std::expected<std::optional<Release>, std::string> check() override {
    return std::optional<Release>(Release{"9.0.0", "Nyheter", "https://x/tavro.zip", "sig"});
  }
  std::expected<std::unique_ptr<PreparedUpdate>, std::string> prepare(
      const Release&, const platform::updater::DownloadProgress&) override {
    // Fails every download, so an install that reaches prepare reports this text.
    return std::unexpected(std::string("hämtningen misslyckades: prov"));
  }
  void request_relaunch() override {}
};

// The update commands as the page calls them: the offer check_update finds is the one
// install_update takes, and a failure is the call's error text.
TEST(UpdateCommands, CheckThenInstallThroughTheRouter) {
  testing::PageCaller page;
  add_update_commands(page.router, {"tavro"}, std::make_shared<OfferingFacility>());
  // Before any check there is no offer to install. After check_update, install_update hands that
  // offer to prepare and returns prepare's failure as its error.
  EXPECT_EQ(page.call("install_update"), testing::err("Ingen uppdatering väntar."));
  const auto offer = page.call("check_update");
  ASSERT_TRUE(offer.ok) << offer.text;
  EXPECT_EQ(nlohmann::json::parse(offer.text)["version"], "9.0.0");
  EXPECT_EQ(page.call("install_update"), testing::err("hämtningen misslyckades: prov"));
}

// Counts per status leave out the orphan document. A folder rule whose folder does not exist under
// the root also appears in missing_folders.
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
  // job_busy is set only around the get_state call, so busy shows the flag as it was during the
  // call.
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
  // Unlike PageCaller, this router gets program_seams, and with them choose_root leaves the watch
  // status active and sends a watch event.
  Router router(app, program_seams(nullptr));
  register_page_commands(router);
  router.set_service(service);

  auto probe = std::make_shared<testing::ReplyProbe>();
  router.dispatch("choose_root", nlohmann::json({{"path", root.path().string()}}).dump(),
                  testing::probe_reply(probe));
  // Waits until the probe is released before its answers are read.
  ASSERT_TRUE(testing::wait_released(probe));
  EXPECT_THAT(probe->answers, ::testing::ElementsAre(ok("null")));
  EXPECT_EQ(service->watch_status.get().state, "active");
  EXPECT_THAT(app->payloads(), ::testing::Contains(::testing::HasSubstr(R"("type":"watch")")));
  // Watching is stopped explicitly before service and the temporary folders go away.
  stop_watch(*service);
}

// Every command here answers ok with null even though it does nothing, so the silence is checked
// through the recorded events and engine calls.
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

  // Gives any background work time to send an event or call the engine before the checks run.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_THAT(page.app->events(), ::testing::IsEmpty());
  EXPECT_THAT(page.library.engine->calls(), ::testing::IsEmpty());
  EXPECT_TRUE(page.library.service.downloading.load());
}

}  // namespace
}  // namespace tavro::shell
