/*
 * open_file applies the test's lists in a fixed order: the opening hook, then locked names
 * (EAGAIN), then open_errors, then the system's own open. A file whose name is in cloud, changing
 * or read_errors comes back wrapped in ScriptedFile, which alters its metadata and reads. Every
 * other file, and any failed system open, is returned as the system gave it.
 */
#include "tests/support/scripted_files.hpp"

#include <cerrno>

namespace tavro::testing {
namespace {

class ScriptedFile : public platform::OpenFile {
 public:
  ScriptedFile(std::unique_ptr<platform::OpenFile> inner, bool cloud, bool changing, int read_error)
      : inner_(std::move(inner)), cloud_(cloud), changing_(changing), read_error_(read_error) {}

  std::expected<platform::FileMetadata, platform::FileError> metadata() override {
    auto meta = inner_->metadata();
    if (meta && cloud_) meta->cloud_placeholder = true;
    // The first call passes the inner time through; each later call adds 1000 ms to it. An inner
    // time of 5000 gives 5000, then 6000, then 6000.
    if (meta && changing_ && calls_++ > 0) meta->mtime_ms += 1000;
    return meta;
  }
  std::expected<std::size_t, platform::FileError> read_at(std::span<std::byte> buffer,
                                                          std::uint64_t offset) override {
    // A scripted errno fails every read before the inner file is touched.
    if (read_error_ != 0) return std::unexpected(platform::file_error_from_errno(read_error_));
    return inner_->read_at(buffer, offset);
  }

 private:
  std::unique_ptr<platform::OpenFile> inner_;
  bool cloud_, changing_;
  int read_error_;
  int calls_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<platform::OpenFile>, platform::FileError> ScriptedFiles::open_file(
    const std::filesystem::path& path) {
  if (opening) opening(path);
  const std::string name = path.filename().string();
  // Locked is checked before open_errors, so a name in both fails with EAGAIN.
  if (locked.contains(name)) return std::unexpected(platform::file_error_from_errno(EAGAIN));
  if (const auto error = open_errors.find(name); error != open_errors.end()) {
    return std::unexpected(platform::file_error_from_errno(error->second));
  }
  auto file = platform::system_file_system().open_file(path);
  const auto read_error = read_errors.find(name);
  if (!file ||
      (!cloud.contains(name) && !changing.contains(name) && read_error == read_errors.end())) {
    return file;
  }
  return std::make_unique<ScriptedFile>(std::move(*file), cloud.contains(name),
                                        changing.contains(name),
                                        read_error == read_errors.end() ? 0 : read_error->second);
}

}  // namespace tavro::testing
