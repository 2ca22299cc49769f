// The update facility over platform/updater: the check with its limits, the download
// into the program folder, the staged files, and the relaunch on the exit path.
#include "platform/updater/install.hpp"
#include "platform/updater/relaunch.hpp"
#include "shell/update_commands.hpp"

namespace tavro::shell {
namespace {

namespace updater = platform::updater;

class ProgramPreparedUpdate final : public PreparedUpdate {
 public:
  ProgramPreparedUpdate(updater::DownloadedPackage package, updater::StagedInstall staged)
      : package_(std::move(package)), staged_(std::move(staged)) {}

  std::expected<void, std::string> install() override {
    auto committed = staged_.commit();
    if (!committed) return std::unexpected(committed.error().text());
    return {};
  }

 private:
  updater::DownloadedPackage package_;  // removed when the update is dropped
  updater::StagedInstall staged_;
};

class ProgramUpdateFacility final : public UpdateFacility {
 public:
  ProgramUpdateFacility(updater::UpdateConfig config,
                        std::optional<std::filesystem::path> program_dir)
      : config_(std::move(config)), program_dir_(std::move(program_dir)) {}

  std::expected<std::optional<Release>, std::string> check() override {
    // Without a valid key nothing is sent at all.
    if (!updater::updates_configured(config_)) return std::optional<Release>();
    auto release = updater::fetch_release(config_);
    if (!release) return std::unexpected(release.error().text());
    return *release;
  }

  std::expected<std::unique_ptr<PreparedUpdate>, std::string> prepare(
      const Release& release, const updater::DownloadProgress& progress) override {
    // A folder we cannot name is never guessed: the working folder is not the program's.
    if (!program_dir_ || program_dir_->empty()) {
      return std::unexpected(
          updater::UpdateError{updater::UpdateError::Kind::NotWritable, "(okänd)"}.text());
    }
    auto package = updater::download_release(config_, release, *program_dir_, progress);
    if (!package) return std::unexpected(package.error().text());
    auto staged = updater::stage_package(package->path(), *program_dir_);
    if (!staged) return std::unexpected(staged.error().text());
    return std::make_unique<ProgramPreparedUpdate>(std::move(*package), std::move(*staged));
  }

  void request_relaunch() override { updater::request_relaunch(); }

 private:
  updater::UpdateConfig config_;
  std::optional<std::filesystem::path> program_dir_;
};

}  // namespace

std::shared_ptr<UpdateFacility> program_update_facility(updater::UpdateConfig config,
                                                        const ProgramFolderLookup& program_dir) {
  return std::make_shared<ProgramUpdateFacility>(std::move(config), program_dir());
}

}  // namespace tavro::shell
