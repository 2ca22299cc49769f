#include "core/models/import.hpp"

#include <string>

#include "core/models/detail/model_file_io.hpp"
#include "core/models/model_files.hpp"
#include "core/models/verify.hpp"
#include "platform/fs/file.hpp"

namespace tavro {

std::expected<void, DownloadError> import_model_file(const std::filesystem::path& models_dir,
                                                     const ModelEntry& entry,
                                                     const std::filesystem::path& source,
                                                     const ModelWork& work) {
  const auto source_size = detail::file_size(source);
  if (!source_size) return std::unexpected(source_size.error());
  if (*source_size != entry.size) {
    return std::unexpected(DownloadError::ChecksumMismatch{
        entry.sha256, "fel storlek (" + std::to_string(*source_size) + " byte)"});
  }
  auto digest = sha256_file(source, work, entry, *source_size);
  if (!digest) return std::unexpected(digest.error());
  if (!digest_matches(entry, *digest)) {
    return std::unexpected(DownloadError::ChecksumMismatch{entry.sha256, *digest});
  }

  const auto model = models_dir / std::filesystem::path(entry.file);
  const auto part = part_file_path(models_dir, entry.file);
  if (auto made = detail::create_folders(model.parent_path()); !made) {
    return std::unexpected(made.error());
  }
  // The chosen file may already be the model file or the part file under another name;
  // deleting the model file first would then delete the only copy.
  // Ready by the import: a part file left by an earlier download is of no more use, and
  // would stay hidden beside the model for ever (up to the model's size).
  const auto ready = [&]() -> std::expected<void, DownloadError> {
    auto marked = mark_verified(models_dir, entry, *digest);
    if (marked) (void)detail::remove_file(part);
    return marked;
  };
  // A look that fails leaves it unknown whether they are one file, so nothing is deleted.
  const auto source_id = detail::file_id(source);
  if (!source_id) return std::unexpected(source_id.error());
  const auto model_id = detail::file_id(model);
  if (!model_id) return std::unexpected(model_id.error());
  const auto part_id = detail::file_id(part);
  if (!part_id) return std::unexpected(part_id.error());
  if (*source_id && *model_id == *source_id) return ready();
  if (*source_id && *part_id == *source_id) {
    if (auto synced = detail::sync_file(part); !synced) return std::unexpected(synced.error());
    if (auto moved = detail::replace_file(part, model); !moved) {
      return std::unexpected(moved.error());
    }
    return ready();
  }

  (void)detail::remove_file(model);
  if (auto linked = detail::hard_link(source, model); !linked) {
    // A link this process lacked the descriptors or memory for is not a file system
    // without links: copying gigabytes would not mend it.
    if (platform::is_shortage_error(linked.error().code)) return std::unexpected(linked.error());
    const std::uint64_t needed = entry.size + work.tuning.free_space_reserve;
    const auto available = available_space(work, models_dir);
    if (!available) return std::unexpected(available.error());
    if (*available < needed) return std::unexpected(DownloadError::DiskFull{needed, *available});
    if (auto copied = detail::copy_into(source, part); !copied) {
      return std::unexpected(copied.error());
    }
    if (auto moved = detail::replace_file(part, model); !moved) {
      return std::unexpected(moved.error());
    }
  }
  return ready();
}

}  // namespace tavro
