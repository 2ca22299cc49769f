// The update commands over a fake facility: the version order, the two reads of the
// switch, --data-dir, progress events, and what a failed installation leaves running.
#include "shell/update_commands.hpp"

#include <gtest/gtest.h>

#include "core/store/settings.hpp"
#include "shell/version.hpp"
#include "tests/support/library.hpp"
#include "tests/support/recording_app.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro::shell {
namespace {

// RecordingApp that also keeps the exit codes asked for.
class ExitRecordingApp : public testing::RecordingApp {
 public:
  // Exit codes are recorded instead of acted on. A successful install must then show exactly one
  // 0, and a failed one none.
  void request_exit(int code) override { exit_codes.push_back(code); }
  std::vector<int> exit_codes;
};

class FakePrepared final : public PreparedUpdate {
 public:
  explicit FakePrepared(std::optional<std::string> failure) : failure_(std::move(failure)) {}
  std::expected<void, std::string> install() override {
    if (failure_) return std::unexpected(*failure_);
    return {};
  }

 private:
  std::optional<std::string> failure_;
};

// check counts its calls and runs the optional hook before it returns, so a test can change
// settings while a check is under way. prepare reports every piece before it looks at
// download_failure, so progress events are sent even for a download that fails.
class FakeFacility final : public UpdateFacility {
 public:
  std::expected<std::optional<Release>, std::string> check() override {
    ++checks;
    if (during_check) during_check();
    return release;
  }
  std::expected<std::unique_ptr<PreparedUpdate>, std::string> prepare(
      const Release&, const platform::updater::DownloadProgress& progress) override {
    for (const auto& [done, total] : pieces) progress(done, total);
    if (download_failure) return std::unexpected(*download_failure);
    return std::make_unique<FakePrepared>(install_failure);
  }
  void request_relaunch() override { relaunched = true; }

  // By default the release is 0.4.0, newer than the running 0.3.0 that the offer reports as
  // "current".
  std::expected<std::optional<Release>, std::string> release =
      std::optional<Release>(Release{"0.4.0", "Nyheter\nrad två", "https://x/tavro.zip", "sig"});
  std::function<void()> during_check;
  // Each pair is (downloaded, total). A missing total is sent on as "total":null.
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> pieces;
  std::optional<std::string> download_failure;
  std::optional<std::string> install_failure;
  int checks = 0;
  bool relaunched = false;
};

class UpdateCommands : public ::testing::Test {
 protected:
  // The same PendingUpdate is passed to every context. An offer kept by check_update is therefore
  // the one that install_update later takes.
  UpdateContext context(std::span<const std::string> arguments = PLAIN_ARGUMENTS) {
    return {arguments, facility_, &pending_};
  }
  // The result is dereferenced without a test because check_update answers "null" rather than an
  // error when nothing is offered.
  std::string check() { return *check_update(service_, context()); }

  static inline const std::vector<std::string> PLAIN_ARGUMENTS = {"tavro"};
  testing::TempDir data_;
  std::shared_ptr<testing::FakeEngine> engine_ = std::make_shared<testing::FakeEngine>();
  std::shared_ptr<Service> service_ =
      std::make_shared<Service>(data_ / "library.sqlite", engine_, std::chrono::milliseconds(0));
  std::shared_ptr<FakeFacility> facility_ = std::make_shared<FakeFacility>();
  PendingUpdate pending_;
  std::shared_ptr<ExitRecordingApp> app_ = std::make_shared<ExitRecordingApp>();
};

// Only exactly three numeric parts count. A leading "v" and a pre-release suffix are accepted. A
// pre-release of the running core version is not newer, and neither is a trailing dot or dash, a
// fourth part, text or a 20-digit first part.
TEST(Versions, ParseAndOrder) {
  const auto running = *parse_version("0.3.0");
  struct Case {
    const char* release;
    bool offered;
  };
  const Case cases[] = {{"0.3.1", true},       {"0.4.0", true},
                        {"v1.0.0", true},      {"0.4.0-beta.1", true},
                        {"0.3.0", false},      {"0.2.9", false},
                        {"0.3.0-rc.1", false}, {"0.3", false},
                        {"1.4.0.1", false},    {"1.4.0.", false},
                        {"1.4.0-", false},     {"", false},
                        {"x.y.z", false},      {"18446744073709551616.0.0", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.release);
    const auto parsed = parse_version(c.release);
    EXPECT_EQ(parsed && is_newer(*parsed, running), c.offered);
  }
  // Surrounding spaces are trimmed and the pre-release part is kept apart. With "vv+1.2.3" the
  // leading characters are skipped and no pre-release is left.
  EXPECT_EQ(parse_version("  1.4.0-beta.2 "), (ParsedVersion{"beta.2", 1, 4, 0}));
  EXPECT_EQ(parse_version("vv+1.2.3"), (ParsedVersion{std::nullopt, 1, 2, 3}));
  const auto pre = [](const char* text) { return *parse_version(text); };
  // A release outranks its own pre-release, and a higher rc number wins. An extra identifier
  // ("rc.1" against "rc") is newer, while equal versions are not.
  EXPECT_TRUE(is_newer(pre("1.0.0"), pre("1.0.0-rc.1")));
  EXPECT_TRUE(is_newer(pre("1.0.0-rc.2"), pre("1.0.0-rc.1")));
  EXPECT_TRUE(is_newer(pre("1.0.0-rc.1"), pre("1.0.0-rc")));
  EXPECT_FALSE(is_newer(pre("1.0.0-rc"), pre("1.0.0-rc")));
}

TEST_F(UpdateCommands, NewerReleaseIsOfferedAndKept) {
  EXPECT_EQ(check(), R"({"version":"0.4.0","current":"0.3.0","notes":"Nyheter\nrad två"})");
  std::lock_guard lock(pending_.mutex);
  EXPECT_EQ(pending_.offer->version, "0.4.0");
}

// A release that is not newer, no release at all and a failed check all answer "null" and keep no
// offer. The check's error never reaches the caller.
TEST_F(UpdateCommands, NothingOfferedWhenNotNewerOrFailed) {
  facility_->release = std::optional<Release>(Release{"0.3.0", std::nullopt, "u", "s"});
  EXPECT_EQ(check(), "null");
  facility_->release = std::optional<Release>();
  EXPECT_EQ(check(), "null");
  facility_->release = std::unexpected(std::string("hämtningen misslyckades"));
  EXPECT_EQ(check(), "null");
  std::lock_guard lock(pending_.mutex);
  EXPECT_FALSE(pending_.offer.has_value());
}

// The switch is turned off while the facility runs. The second read after the check must then
// throw the result away, even though the facility ran exactly once.
TEST_F(UpdateCommands, SwitchTurnedOffMeanwhileOffersNothing) {
  facility_->during_check = [&] {
    auto store = open_store(*service_);
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(set_setting(*store, "update_check", "0").has_value());
  };
  EXPECT_EQ(check(), "null");
  EXPECT_EQ(facility_->checks, 1);
  std::lock_guard lock(pending_.mutex);
  EXPECT_FALSE(pending_.offer.has_value());
}

// "--data-dir" anywhere, even as the last argument without a value, stops the check before the
// library is opened. The proof is that neither the facility nor the database file is touched.
TEST_F(UpdateCommands, DataDirAnywhereMeansNoCheck) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"tavro", "--data-dir", "/d"},
        std::vector<std::string>{"tavro", "--verbose", "--data-dir"}}) {
    EXPECT_EQ(*check_update(service_, context(arguments)), "null");
  }
  EXPECT_EQ(facility_->checks, 0);
  EXPECT_FALSE(std::filesystem::exists(data_ / "library.sqlite"));
}

// Each reported piece becomes one progress event with its running totals. After that the engine
// restarts, watching stops, a relaunch is requested and the program asks to exit with code 0.
TEST_F(UpdateCommands, InstallSendsRunningTotalsThenEndsTheProgram) {
  ASSERT_NE(check(), "null");
  facility_->pieces = {{3, 10}, {7, 10}, {10, 10}};
  EXPECT_TRUE(install_update(app_, service_, context()).has_value());
  EXPECT_EQ(
      app_->payloads(UPDATE_PROGRESS_EVENT),
      (std::vector<std::string>{R"({"downloaded":3,"total":10})", R"({"downloaded":7,"total":10})",
                                R"({"downloaded":10,"total":10})"}));
  EXPECT_EQ(app_->exit_codes, std::vector<int>{0});
  EXPECT_TRUE(facility_->relaunched);
  EXPECT_EQ(engine_->calls(), std::vector<std::string>{"restart"});
  EXPECT_EQ(service_->watch_status.get().state, "stopped");
}

// The download error is passed on as it stands, and progress sent before the failure still goes
// out. The failed attempt uses up the offer, so the second install finds nothing pending.
TEST_F(UpdateCommands, FailedDownloadThenNoPendingUpdate) {
  ASSERT_NE(check(), "null");
  facility_->pieces = {{5, std::nullopt}};
  facility_->download_failure = "hämtningen misslyckades: Connection reset";
  auto first = install_update(app_, service_, context());
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), "hämtningen misslyckades: Connection reset");
  EXPECT_EQ(app_->payloads(UPDATE_PROGRESS_EVENT),
            std::vector<std::string>{R"({"downloaded":5,"total":null})"});
  EXPECT_TRUE(engine_->calls().empty());  // nothing was stopped for a failed download
  auto second = install_update(app_, service_, context());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "Ingen uppdatering väntar.");
  EXPECT_TRUE(app_->exit_codes.empty());
}

// The engine gets its restart call here too. Once the swap fails, watching runs again, and the
// page is told so through an event naming "watch"; there is no exit and no relaunch.
TEST_F(UpdateCommands, FailedSwapRestartsWatching) {
  ASSERT_NE(check(), "null");
  facility_->install_failure = "installationen misslyckades: tavro kunde inte bytas ut";
  const auto result = install_update(app_, service_, context());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "installationen misslyckades: tavro kunde inte bytas ut");
  EXPECT_EQ(engine_->calls(), std::vector<std::string>{"restart"});
  bool watch_event = false;
  for (const std::string& payload : app_->payloads()) {
    watch_event = watch_event || payload.find("\"watch\"") != std::string::npos;
  }
  EXPECT_TRUE(watch_event) << "the page hears that watching runs again";
  EXPECT_TRUE(app_->exit_codes.empty());
  EXPECT_FALSE(facility_->relaunched);
}

// The real facility when the program's own path cannot be read: the update is refused
// before anything is fetched, never staged into whatever folder the process runs in.
TEST(ProgramUpdateFacility, WithoutAProgramFolderEveryUpdateIsRefused) {
  // The working folder is an empty temporary one, so anything staged into the current folder would
  // show there. It is switched back before any assertion can return early.
  testing::TempDir working;
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(working.path());
  // The program-path lookup yields nothing, and the refusal then names the program folder as
  // unknown.
  auto facility = program_update_facility(platform::updater::UpdateConfig{},
                                          [] { return std::optional<std::filesystem::path>(); });
  const auto prepared = facility->prepare(
      Release{"0.4.0", "", "https://x/tavro.zip", "sig"}, [](std::uint64_t, auto) {});
  std::filesystem::current_path(previous);
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error(),
            "Tavro kan inte skriva i programmappen (okänd); installera den nya versionen på "
            "samma sätt som den här");
  EXPECT_TRUE(std::filesystem::is_empty(working.path()));
}

}  // namespace
}  // namespace tavro::shell
