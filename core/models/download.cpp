// The download of one entry: the state check, the attempts (each a request that writes
// the body into the part file), the waits between them, then the check, the replacing
// rename and the mark, in that order.
#include "core/models/download.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <string>
#include <thread>

#include "core/models/detail/model_file_io.hpp"
#include "core/models/download_url.hpp"
#include "core/models/model_files.hpp"
#include "core/models/verify.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;

using Result = std::expected<void, DownloadError>;

// The start of "bytes S-E/T"; none when the value has another form.
std::optional<std::uint64_t> content_range_start(std::string_view value) {
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  std::uint64_t start = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), start);
  if (error != std::errc() || end == value.data() + value.size() || *end != '-')
    return std::nullopt;
  return start;
}

// One attempt's writing of the body into the part file, one block at a time.
class BodyWriter {
 public:
  BodyWriter(const fs::path& part, const ModelEntry& entry, const ModelWork& work)
      : part_(part), entry_(entry), work_(work) {
    block_.reserve(work.tuning.block_size);
  }

  // Opens the part file at `start` (cut or extended to it).
  Result begin(std::uint64_t start) {
    auto fd = detail::open_part_file(part_);
    if (!fd) return std::unexpected(fd.error());
    if (auto placed = detail::truncate_and_seek(fd->get(), start); !placed) {
      return std::unexpected(placed.error());
    }
    fd_ = std::move(*fd);
    written_ = start;
    return {};
  }
  bool begun() const { return static_cast<bool>(fd_); }

  // Takes one piece of the body. False once the file has passed the entry's size: the
  // rest is not written (it could fill the disk), and the check will refuse the file.
  bool take(std::string_view piece) {
    while (!piece.empty()) {
      const std::size_t room = work_.tuning.block_size - block_.size();
      const auto part = piece.substr(0, room);
      block_.append(part);
      piece.remove_prefix(part.size());
      if (block_.size() == work_.tuning.block_size || written_ + block_.size() > entry_.size) {
        if (!flush()) return false;
        if (written_ > entry_.size) return false;
      }
    }
    return true;
  }

  // Writes what is buffered; false (with the error kept) when the write fails.
  bool flush() {
    if (block_.empty() || error_) return !error_;
    if (auto done = detail::write_all(fd_.get(), block_); !done) {
      error_ = done.error();
      return false;
    }
    written_ += block_.size();
    block_.clear();
    if (work_.progress) work_.progress(entry_, ModelPhase::Download, written_, entry_.size);
    return true;
  }

  // Flushes and closes; the write error, if any, is the result.
  Result finish() {
    flush();
    if (error_) return std::unexpected(*error_);
    if (fd_ && ::close(fd_.release()) != 0) return std::unexpected(OsError::from_errno());
    return {};
  }

  std::uint64_t written() const { return written_; }
  bool failed() const { return error_.has_value(); }

 private:
  const fs::path& part_;
  const ModelEntry& entry_;
  const ModelWork& work_;
  detail::UniqueFd fd_;
  std::string block_;
  std::uint64_t written_ = 0;
  std::optional<OsError> error_;
};

// What an attempt ended with: the body is complete (or over-long) and goes to the check,
// or an error; only Network errors are retried.
Result attempt(const fs::path& part, const ModelEntry& entry, const ModelWork& work,
               platform::HttpTransport& transport) {
  auto size_now = detail::part_file_size(part);
  if (!size_now) return std::unexpected(size_now.error());
  std::uint64_t n = *size_now;
  if (n > entry.size) {
    if (auto removed = detail::remove_file(part); !removed) return std::unexpected(removed.error());
    n = 0;
  }
  if (n == entry.size) return {};

  platform::HttpRequest request;
  request.url = entry.url;
  if (n > 0) request.headers.emplace_back("Range", "bytes=" + std::to_string(n) + "-");
  request.connect_timeout = work.tuning.connect_timeout;
  request.idle_timeout = work.tuning.idle_timeout;
  request.max_redirects = work.tuning.max_redirects;
  request.no_proxy_for_loopback = true;
  std::optional<DownloadError> refused_redirect;
  request.allow_redirect = [&](std::string_view url) {
    auto allowed = check_redirect_url(entry.url, url);
    if (!allowed) refused_redirect = allowed.error();
    return allowed.has_value();
  };
  // A name may lead where its spelling does not show: each connection's address too.
  std::optional<DownloadError> refused_connection;
  if (checks_connections(entry.url)) {
    request.allow_peer = [&](std::string_view url, std::string_view address) {
      auto allowed = check_connection_address(url, address);
      if (!allowed && !refused_connection) refused_connection = allowed.error();
      return allowed.has_value();
    };
  }
  std::optional<std::uint64_t> range_start;
  request.on_header = [&](std::string_view name, std::string_view value) {
    if (name.size() == 13 &&
        std::equal(name.begin(), name.end(), "content-range", [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      range_start = content_range_start(value);
      if (!range_start) range_start = entry.size + 1;  // a form not understood: refused
    }
  };

  BodyWriter writer(part, entry, work);
  std::optional<DownloadError> failure;  // decided inside the transfer
  bool overlong = false;
  bool sink_ended = false;  // the body's handling, not the cancel flag, ended the transfer
  const auto start_body = [&](long status) -> bool {
    std::uint64_t start = n;
    if (status == 200) {
      start = 0;
    } else if (range_start && *range_start != n) {
      // A server that resumes elsewhere than asked: from an earlier point the bytes are
      // still the file's, so the part file is cut back to it; past the asked point there
      // would be a gap.
      if (*range_start > n) {
        failure = DownloadError::Network{"servern skickade fel del av filen"};
        return false;
      }
      start = *range_start;
    }
    if (auto begun = writer.begin(start); !begun) {
      failure = begun.error();
      return false;
    }
    return true;
  };

  const auto outcome = transport.send(
      request,
      [&](long status, std::string_view piece) {
        const bool go_on = (status == 200 || status == 206) &&
                           (writer.begun() || start_body(status)) && writer.take(piece);
        if (!go_on) {
          sink_ended = true;
          overlong = writer.written() > entry.size && !writer.failed();
        }
        return go_on;
      },
      [&] { return work.cancel.load(); });

  if (refused_redirect) {
    writer.finish();
    return std::unexpected(*refused_redirect);
  }
  if (!outcome && refused_connection) {
    writer.finish();
    return std::unexpected(*refused_connection);
  }
  if (!outcome) {
    // What arrived before the break stays in the part file for the next attempt.
    if (auto kept = writer.finish(); !kept) return kept;
    return std::unexpected(DownloadError::Network{
        outcome.error().unreachable ? std::string(NO_INTERNET_TEXT) : outcome.error().message});
  }
  if (outcome->stopped && !sink_ended) {
    if (auto kept = writer.finish(); !kept) return kept;
    return std::unexpected(DownloadError::Cancelled{});
  }
  const long status = outcome->status;
  if (status == 416) {
    if (auto removed = detail::remove_file(part); !removed) return std::unexpected(removed.error());
    return std::unexpected(DownloadError::Network{"ogiltig delfil, börjar om"});
  }
  if (status != 200 && status != 206) {
    return std::unexpected(DownloadError::Network{"servern svarade " + std::to_string(status)});
  }
  if (failure) {
    writer.finish();
    return std::unexpected(*failure);
  }
  if (!writer.begun() && !start_body(status)) return std::unexpected(*failure);
  if (auto kept = writer.finish(); !kept) return kept;
  if (overlong) return {};
  if (writer.written() < entry.size) {
    return std::unexpected(DownloadError::Network{"anslutningen bröts i förtid"});
  }
  return {};
}

// Waits `units` wait units in steps, polling the cancel flag at the start of each.
Result wait_before_retry(const ModelWork& work, int units) {
  auto left = work.tuning.wait_unit * units;
  while (left.count() > 0) {
    if (work.cancel.load()) return std::unexpected(DownloadError::Cancelled{});
    const auto step = std::min(left, work.tuning.wait_step);
    std::this_thread::sleep_for(step);
    left -= step;
  }
  return {};
}

// The part file, complete: checked, synced, renamed over the model file, then marked.
Result finish_download(const fs::path& models_dir, const ModelEntry& entry, const ModelWork& work,
                       const fs::path& part, const fs::path& model) {
  auto digest = sha256_file(part, work, entry, entry.size);
  if (!digest) return std::unexpected(digest.error());
  if (!digest_matches(entry, *digest)) {
    (void)detail::remove_file(part);
    return std::unexpected(DownloadError::ChecksumMismatch{entry.sha256, *digest});
  }
  if (auto synced = detail::sync_file(part); !synced) return std::unexpected(synced.error());
  if (auto renamed = detail::replace_file(part, model); !renamed) {
    return std::unexpected(renamed.error());
  }
  return mark_verified(models_dir, entry, *digest);
}

}  // namespace

Result download_model_file(const fs::path& models_dir, const ModelEntry& entry,
                           const ModelWork& work) {
  if (auto allowed = check_download_url(entry.url); !allowed) return allowed;
  const fs::path model = models_dir / fs::path(entry.file);
  const fs::path part = part_file_path(models_dir, entry.file);
  if (auto made = detail::create_folders(model.parent_path()); !made) {
    return std::unexpected(made.error());
  }
  if (detail::file_size(model)) {
    if (auto removed = detail::remove_file(model); !removed)
      return std::unexpected(removed.error());
  }
  (void)detail::remove_file(verified_mark_path(models_dir, entry.file));

  const auto present = detail::part_file_size(part);
  if (!present) return std::unexpected(present.error());
  const std::uint64_t needed =
      entry.size - std::min(*present, entry.size) + work.tuning.free_space_reserve;
  const auto available = available_space(work, models_dir);
  if (!available) return std::unexpected(available.error());
  if (*available < needed) return std::unexpected(DownloadError::DiskFull{needed, *available});

  const auto transport = download_transport(work);
  for (int failed = 0;; ++failed) {
    auto attempted = attempt(part, entry, work, *transport);
    if (attempted) break;
    if (!std::holds_alternative<DownloadError::Network>(attempted.error().value) ||
        failed + 1 >= work.tuning.attempts) {
      return attempted;
    }
    if (auto waited = wait_before_retry(work, failed + 1); !waited) return waited;
  }
  return finish_download(models_dir, entry, work, part, model);
}

Result ensure_model_file(const fs::path& models_dir, const ModelEntry& entry,
                         const ModelWork& work) {
  const auto file = model_file_state(models_dir, entry);
  if (!file) return std::unexpected(file.error());
  const ModelState state = file->state;
  if (state == ModelState::Ready) return {};
  if (state == ModelState::Unverified) {
    const fs::path model = models_dir / fs::path(entry.file);
    auto digest = sha256_file(model, work, entry, entry.size);
    if (!digest) return std::unexpected(digest.error());
    if (digest_matches(entry, *digest)) return mark_verified(models_dir, entry, *digest);
    (void)detail::remove_file(model);
    (void)detail::remove_file(verified_mark_path(models_dir, entry.file));
  }
  return download_model_file(models_dir, entry, work);
}

}  // namespace tavro
