// Installing a verified package into the program folder.
//
// The package is a ZIP holding `tavro` (required), the program's libraries
// (`libtavro_desktop.so`, `libtavro_ocr.so`, `libpdfium.so`) and files directly under
// `licenses/`; only regular entries with those names are accepted (no "..", no
// absolute names, no links, nothing else), and no entry is written past the size the
// archive declares for it. Installing has two steps so that everything that can fail
// comes before the caller stops anything: stage_package writes each new file beside its
// target and fsyncs it (0755 for `tavro` and `.so`, 0644 otherwise); commit hard-links
// each existing target to a backup, renames the new files over the targets with the
// executable last, and fsyncs the folders. Any failure puts the backups back and
// removes every temporary, so the folder is left as it was, byte for byte.
//
// Threads: a StagedInstall belongs to one thread. Dropping one that was not committed
// removes its temporaries.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/updater/update_error.hpp"

namespace tavro::platform::updater {

// The system calls a failure can be injected through (tests run as root, so refused
// permissions cannot stand in for a full disk or a failed rename).
struct InstallSeams {
  std::function<ssize_t(int fd, const void* data, std::size_t size)> write = {};  // empty: ::write
  std::function<int(const char* from, const char* to)> rename = {};               // empty: ::rename
};

class StagedInstall {
 public:
  StagedInstall(StagedInstall&& other) noexcept;
  StagedInstall& operator=(StagedInstall&&) = delete;
  StagedInstall(const StagedInstall&) = delete;
  ~StagedInstall();

  // Swaps the new files in; on failure the old files are back and nothing is left over.
  [[nodiscard]] std::expected<void, UpdateError> commit();

  // The targets, relative to the program folder, in the order commit renames them.
  std::vector<std::string> targets() const;

 private:
  friend std::expected<StagedInstall, UpdateError> stage_package(const std::filesystem::path&,
                                                                 const std::filesystem::path&,
                                                                 InstallSeams);
  struct File {
    std::string relative;          // "tavro", "licenses/MIT.txt", ...
    std::filesystem::path staged;  // the new file beside its target
    std::filesystem::path target;
  };
  StagedInstall(std::filesystem::path program_dir, InstallSeams seams);
  void discard();

  std::filesystem::path program_dir_;
  InstallSeams seams_;
  std::vector<File> files_;     // the executable last
  bool made_licenses_ = false;  // `licenses/` was created by staging
  bool done_ = false;
};

// Reads the archive at `package` and writes its files beside their targets in
// `program_dir`; Package errors for a bad archive or entry, Install errors for a failed
// write, NotWritable when the folder refuses new files.
[[nodiscard]] std::expected<StagedInstall, UpdateError> stage_package(
    const std::filesystem::path& package, const std::filesystem::path& program_dir,
    InstallSeams seams = {});

// Whether `name` (an archive entry) is one the package may hold: "tavro", one of the
// program's libraries or "licenses/" followed by one plain file name.
[[nodiscard]] bool is_package_entry_name(std::string_view name);

}  // namespace tavro::platform::updater
