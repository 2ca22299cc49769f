/*
 * Hashes a model file and records a passed check as its verified mark. sha256_file streams the
 * file through Sha256 in blocks of the tuning's block size, reporting Verify progress and polling
 * the cancel flag. digest_matches compares that hex digest with the manifest entry's.
 * mark_verified stats the model file and writes a mark holding its size, modification time and
 * digest, then syncs the folder that holds the mark.
 */
#include "core/models/verify.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/models/detail/model_file_io.hpp"
#include "core/models/model_files.hpp"
#include "core/sha256.hpp"
#include "platform/fs/file.hpp"

namespace tavro {

std::expected<std::string, DownloadError> sha256_file(const std::filesystem::path& path,
                                                      const ModelWork& work,
                                                      const ModelEntry& entry,
                                                      std::uint64_t total) {
  const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(OsError::from_errno());
  // The kernel reads ahead further for a file read from start to end.
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // Checked before the first read, so a job cancelled while the file was opening reads nothing.
  if (work.cancel.load()) return std::unexpected(DownloadError::Cancelled{});
  Sha256 hash;
  std::vector<std::uint8_t> block(work.tuning.block_size);
  std::uint64_t done = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), block.data(), block.size());
    // A read of 0 is end of file, so an empty file leaves here without any progress call.
    if (n == 0) break;
    if (n < 0) {
      // A read interrupted by a signal is retried rather than returned as an OS error.
      if (errno == EINTR) continue;
      return std::unexpected(OsError::from_errno());
    }
    hash.update(ByteSpan(block.data(), static_cast<std::size_t>(n)));
    done += static_cast<std::uint64_t>(n);
    if (work.progress) work.progress(entry, ModelPhase::Verify, done, total);
    if (work.cancel.load()) return std::unexpected(DownloadError::Cancelled{});
  }
  return hash.finish_hex();
}

bool digest_matches(const ModelEntry& entry, std::string_view digest) {
  // Plain string equality, so an upper-case digest of the same value does not match.
  return entry.sha256 == digest;
}

std::expected<void, DownloadError> mark_verified(const std::filesystem::path& models_dir,
                                                 const ModelEntry& entry,
                                                 const std::string& digest) {
  const auto model = models_dir / std::filesystem::path(entry.file);
  struct stat info {};
  if (::stat(model.c_str(), &info) != 0) return std::unexpected(OsError::from_errno());
  // Size and time are taken from the file as it stands when the mark is written, beside the digest
  // computed earlier.
  const VerifiedMark mark{static_cast<std::uint64_t>(info.st_size),
                          platform::unix_ms_from_time(info.st_mtim.tv_sec, info.st_mtim.tv_nsec),
                          digest};
  // The mark is what makes the file ready, so it lasts through a crash as the renamed
  // model file does: its bytes synced by write_file, then its name in the folder.
  const auto mark_path = verified_mark_path(models_dir, entry.file);
  if (auto written = write_file(mark_path, verified_mark_json(mark)); !written) {
    return std::unexpected(written.error());
  }
  if (auto synced = detail::sync_folder(mark_path.parent_path()); !synced) {
    return std::unexpected(synced.error());
  }
  return {};
}

}  // namespace tavro
