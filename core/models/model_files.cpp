#include "core/models/model_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "core/models/detail/model_file_io.hpp"
#include "core/unicode.hpp"
#include "platform/fs/file.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;

std::optional<struct stat> stat_following(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return info;
}

std::int64_t mtime_of(const struct stat& info) {
  return platform::unix_ms_from_time(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
}

fs::path with_suffix(const fs::path& models_dir, std::string_view file, std::string_view suffix) {
  fs::path path = models_dir / fs::path(file);
  path += suffix;
  return path;
}

std::optional<std::string> read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  // An empty file sets failbit on the copy; only a read error (badbit) means unreadable.
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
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
  return "missing";
}

fs::path part_file_path(const fs::path& models_dir, std::string_view file) {
  return with_suffix(models_dir, file, ".part");
}

fs::path verified_mark_path(const fs::path& models_dir, std::string_view file) {
  return with_suffix(models_dir, file, ".verified");
}

std::optional<std::int64_t> file_mtime_ms(const fs::path& path) {
  const auto info = stat_following(path);
  if (!info) return std::nullopt;
  return mtime_of(*info);
}

std::string verified_mark_json(const VerifiedMark& mark) {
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
    if (event == nlohmann::json::parse_event_t::key && depth == 1 &&
        !top_keys.insert(parsed.get<std::string>()).second) {
      repeated = true;
    }
    return true;
  };
  const auto j = nlohmann::json::parse(text, note_keys, /*allow_exceptions=*/false);
  if (repeated || !j.is_object()) return std::nullopt;
  const auto size = j.find("size");
  const auto mtime = j.find("mtime_ms");
  const auto digest = j.find("sha256");
  if (size == j.end() || mtime == j.end() || digest == j.end()) return std::nullopt;
  if (!size->is_number_unsigned() || !digest->is_string()) return std::nullopt;
  VerifiedMark mark{
      .size = size->get<std::uint64_t>(), .mtime_ms = 0, .sha256 = digest->get<std::string>()};
  if (mtime->is_number_unsigned()) {
    const auto value = mtime->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    mark.mtime_ms = static_cast<std::int64_t>(value);
  } else if (mtime->is_number_integer()) {
    mark.mtime_ms = mtime->get<std::int64_t>();
  } else {
    return std::nullopt;
  }
  return mark;
}

ModelFileState model_file_state(const fs::path& models_dir, const ModelEntry& entry) {
  const auto info = stat_following(models_dir / fs::path(entry.file));
  if (!info) {
    const auto part = stat_following(part_file_path(models_dir, entry.file));
    if (!part || part->st_size <= 0) return {};
    return {ModelState::Partial, static_cast<std::uint64_t>(part->st_size)};
  }
  const auto size = static_cast<std::uint64_t>(info->st_size);
  if (size != entry.size) return {ModelState::Corrupt, 0};
  const auto text = read_text_file(verified_mark_path(models_dir, entry.file));
  const auto mark = text ? parse_verified_mark(*text) : std::nullopt;
  // The digest is compared as stored: a mark in another case was not written by our check.
  const bool matches = mark && mark->size == size && mark->mtime_ms == mtime_of(*info) &&
                       mark->sha256 == entry.sha256;
  return {matches ? ModelState::Ready : ModelState::Unverified, 0};
}

std::uint64_t free_disk_space(const fs::path& path) {
  fs::path probe = path.empty() ? fs::path(".") : path;
  while (!stat_following(probe)) {
    fs::path parent = probe.parent_path();
    if (parent.empty() && probe.is_relative()) parent = ".";
    if (parent == probe || parent.empty()) return 0;
    probe = std::move(parent);
  }
  struct statvfs volume {};
  if (::statvfs(probe.c_str(), &volume) != 0) return 0;
  return static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
}

std::expected<void, OsError> write_file(const fs::path& path, std::string_view bytes) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(OsError::from_errno());
  if (auto written = detail::write_all(fd.get(), bytes); !written) return written;
  return detail::sync_and_close(std::move(fd));
}

}  // namespace tavro
