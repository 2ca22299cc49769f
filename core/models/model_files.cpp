/*
 * Judges model files on disk from their metadata and the `.verified` mark alone. look_at and
 * read_mark sort each failure into "nothing usable" (none) or a shortage of this process (error),
 * and model_file_state builds on them. A missing model file lets the part file's size decide
 * between missing and partial. A present one is compared with the manifest size, then with the
 * mark's size, mtime and digest. free_disk_space walks up to an ancestor that can be looked at
 * before asking statvfs.
 */
#include "core/models/model_files.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <set>

#include "core/models/detail/model_file_io.hpp"
#include "core/result.hpp"
#include "core/unicode.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/path_look.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;

using Status = std::optional<platform::PathStatus>;

// The status of `path`, none when nothing is there or it cannot be looked at for its
// own reasons; the error only when this process ran short while looking.
std::expected<Status, OsError> look_at(const fs::path& path) {
  const auto status = platform::path_status(path);
  if (status) return *status;
  // Only a shortage is passed on; a missing path, a refused permission or a bad name all read as
  // nothing there.
  if (platform::is_shortage_error(status.error())) {
    return std::unexpected(OsError::from_code(status.error().value()));
  }
  return std::nullopt;
}

fs::path with_suffix(const fs::path& models_dir, std::string_view file, std::string_view suffix) {
  fs::path path = models_dir / fs::path(file);
  // Appends to the whole last component rather than replacing the extension: "a/m.gguf" becomes
  // "a/m.gguf.part".
  path += suffix;
  return path;
}

// The mark's text; none when there is no mark or it cannot be read for its own reasons.
std::expected<std::optional<std::string>, OsError> read_mark(const fs::path& path) {
  auto text = platform::read_whole_file(path);
  if (text) return *std::move(text);
  if (platform::is_shortage_error(text.error())) {
    return std::unexpected(OsError::from_code(text.error().value()));
  }
  return std::nullopt;
}

}  // namespace

std::string_view model_state_text(ModelState state) {
  switch (state) {
    case ModelState::Missing: return "missing";
    case ModelState::Partial: return "partial";
    case ModelState::Ready: return "ready";
    case ModelState::Unverified: return "unverified";
    case ModelState::Corrupt: return "corrupt";
  }
  // Reached only for a value outside the five enumerators, such as one cast from an integer.
  return "missing";
}

fs::path part_file_path(const fs::path& models_dir, std::string_view file) {
  return with_suffix(models_dir, file, ".part");
}

fs::path verified_mark_path(const fs::path& models_dir, std::string_view file) {
  return with_suffix(models_dir, file, ".verified");
}

std::optional<std::int64_t> file_mtime_ms(const fs::path& path) {
  const auto status = platform::path_status(path);
  // A failed look and a path that is not there both give none.
  if (!status || !*status) return std::nullopt;
  return (*status)->mtime_ms;
}

std::string verified_mark_json(const VerifiedMark& mark) {
  // ordered_json keeps insertion order, giving for example {"size":5,"mtime_ms":1,"sha256":"ab"}.
  nlohmann::ordered_json j;
  j["size"] = mark.size;
  j["mtime_ms"] = mark.mtime_ms;
  j["sha256"] = mark.sha256;
  return j.dump();
}

std::optional<VerifiedMark> parse_verified_mark(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  // The parser keeps the last of a repeated key; a mark with two sizes is not trusted.
  std::set<std::string> top_keys;
  bool repeated = false;
  const auto note_keys = [&](int depth, nlohmann::json::parse_event_t event,
                             nlohmann::json& parsed) {
    // Depth 1 counts only the keys of the outer object, so a repeat inside a nested value is not
    // flagged. insert reports false for a name it already holds.
    if (event == nlohmann::json::parse_event_t::key && depth == 1 &&
        !top_keys.insert(parsed.get<std::string>()).second) {
      repeated = true;
    }
    return true;
  };
  // With exceptions off, malformed text or trailing garbage yields a discarded value. That value
  // is not an object, so the next line refuses it.
  const auto j = nlohmann::json::parse(text, note_keys, /*allow_exceptions=*/false);
  if (repeated || !j.is_object()) return std::nullopt;
  const auto size = j.find("size");
  const auto mtime = j.find("mtime_ms");
  const auto digest = j.find("sha256");
  if (size == j.end() || mtime == j.end() || digest == j.end()) return std::nullopt;
  // A negative or fractional size is refused, and so is a digest that is not a string.
  if (!size->is_number_unsigned() || !digest->is_string()) return std::nullopt;
  VerifiedMark mark{
      .size = size->get<std::uint64_t>(), .mtime_ms = 0, .sha256 = digest->get<std::string>()};
  if (mtime->is_number_unsigned()) {
    const auto value = mtime->get<std::uint64_t>();
    // An unsigned value above INT64_MAX, for example 9223372036854775808, is refused instead of
    // wrapping to a negative time.
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    mark.mtime_ms = static_cast<std::int64_t>(value);
  } else if (mtime->is_number_integer()) {
    mark.mtime_ms = mtime->get<std::int64_t>();
  } else {
    return std::nullopt;
  }
  return mark;
}

std::expected<ModelFileState, OsError> model_file_state(const fs::path& models_dir,
                                                        const ModelEntry& entry) {
  const Status info = TAVRO_TRY(look_at(models_dir / fs::path(entry.file)));
  if (!info) {
    const Status part = TAVRO_TRY(look_at(part_file_path(models_dir, entry.file)));
    // An empty part file counts as missing, so a download that wrote nothing does not show as
    // partial with 0 bytes.
    if (!part || part->size == 0) return ModelFileState{};
    return ModelFileState{ModelState::Partial, part->size};
  }
  // A wrong size is corrupt without reading the mark, and any part file beside it is ignored.
  if (info->size != entry.size) return ModelFileState{ModelState::Corrupt, 0};
  const auto text = TAVRO_TRY(read_mark(verified_mark_path(models_dir, entry.file)));
  // An unreadable or unparsable mark becomes none, which reads as unverified below.
  const auto mark = text ? parse_verified_mark(*text) : std::nullopt;
  // The digest is compared as stored: a mark in another case was not written by our check.
  const bool matches = mark && mark->size == info->size && mark->mtime_ms == info->mtime_ms &&
                       mark->sha256 == entry.sha256;
  // The mark must match the file's current mtime exactly, so a file replaced or touched after its
  // check goes back to unverified even at the same size.
  return ModelFileState{matches ? ModelState::Ready : ModelState::Unverified, 0};
}

std::expected<std::uint64_t, OsError> free_disk_space(const fs::path& path) {
  // An empty path is probed as the current directory.
  fs::path probe = path.empty() ? fs::path(".") : path;
  // Walks upward until a path exists: "/a/b/c" tries "/a/b", then "/a", then "/". A relative "x"
  // tries "."; ".", whose parent is empty, stops with 0. A shortage while looking ends the walk
  // through TAVRO_TRY.
  while (!TAVRO_TRY(look_at(probe))) {
    fs::path parent = probe.parent_path();
    if (parent.empty() && probe.is_relative()) parent = ".";
    if (parent == probe || parent.empty()) return 0;
    probe = std::move(parent);
  }
  struct statvfs volume {};
  // Any statvfs failure other than a shortage means unknown, reported as 0.
  if (::statvfs(probe.c_str(), &volume) != 0) {
    if (platform::is_shortage_error(errno)) return std::unexpected(OsError::from_errno());
    return 0;
  }
  // Blocks free to unprivileged users times the fragment size: 1000 blocks of 4096 bytes give
  // 4096000.
  return static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
}

std::expected<void, OsError> write_file(const fs::path& path, std::string_view bytes) {
  // Existing content is truncated away; mode 0644 applies only when the file is created. O_CLOEXEC
  // keeps the descriptor out of child processes.
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(OsError::from_errno());
  if (auto written = detail::write_all(fd.get(), bytes); !written) return written;
  // Success is reported only after detail::sync_and_close has taken the descriptor and its result
  // is returned.
  return detail::sync_and_close(std::move(fd));
}

}  // namespace tavro
