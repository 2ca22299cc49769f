/*
 * Fetches the release manifest and downloads its package over HTTPS only, through the configured
 * transport or libcurl. fetch_release checks the configuration, fetches the manifest within a size
 * limit and parses it for this platform. download_release checks the key and the signature before
 * any file or request exists. It then creates a temporary file in the program folder and streams
 * each received piece to that file and to the hash pipeline. Last it checks the transfer's outcome
 * and length and finishes the signature check. Every failure return after the file exists removes
 * that file through DownloadedPackage.
 */
#include "platform/updater/updater.hpp"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "platform/errors/error_text.hpp"
#include "platform/updater/detail/hash_pipeline.hpp"
#include "platform/updater/minisign.hpp"

namespace tavro::platform::updater {
namespace {

std::unexpected<UpdateError> failure(UpdateError::Kind kind, std::string detail) {
  return std::unexpected(UpdateError{kind, std::move(detail)});
}

bool is_https(std::string_view url) {
  const auto parsed = parse_url(url);
  return parsed && parsed->scheme == "https";
}

HttpRequest https_request(const UpdateConfig& config, std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  request.https_only = true;
  request.ca_file = config.ca_file;
  request.max_redirects = config.max_redirects;
  // Each redirect target must itself parse as https, so a redirect to plain http ends the request.
  request.allow_redirect = [](std::string_view target) { return is_https(target); };
  return request;
}

HttpTransport& transport_of(const UpdateConfig& config) {
  return config.transport ? *config.transport : *curl_transport();
}

std::optional<std::uint64_t> parse_length(std::string_view value) {
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
  // Trailing bytes, a sign, or a value beyond uint64 give none. For example, "1048576" gives
  // 1048576, while "1048576 " gives none.
  if (error != std::errc() || end != value.data() + value.size() || value.empty())
    return std::nullopt;
  return length;
}

}  // namespace

bool updates_configured(const UpdateConfig& config) {
  // A manifest address with a key that does not parse still counts as not configured.
  return !config.manifest_url.empty() && parse_public_key(config.public_key).has_value();
}

std::expected<std::optional<Release>, UpdateError> fetch_release(const UpdateConfig& config) {
  if (!updates_configured(config)) return failure(UpdateError::Kind::NotConfigured, {});
  if (!is_https(config.manifest_url)) {
    return failure(UpdateError::Kind::Manifest, "adressen är inte https");
  }
  HttpRequest request = https_request(config, config.manifest_url);
  request.total_timeout = config.check_timeout;
  const auto response = fetch(transport_of(config), request, config.max_manifest_bytes);
  if (!response) return failure(UpdateError::Kind::Manifest, response.error().message);
  // Status 204 is tested before the 2xx range because it means no release, not a manifest to read.
  if (response->status == 204) return std::nullopt;
  if (response->status < 200 || response->status > 299) {
    return failure(UpdateError::Kind::Manifest, "status " + std::to_string(response->status));
  }
  if (response->truncated) return failure(UpdateError::Kind::Manifest, "för stort svar");
  auto release = parse_manifest(response->body, config.platform);
  // The manifest parser's own error passes through unchanged.
  if (!release) return std::unexpected(release.error());
  return std::optional<Release>(std::move(*release));
}

DownloadedPackage::~DownloadedPackage() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::expected<DownloadedPackage, UpdateError> download_release(
    const UpdateConfig& config, const Release& release, const std::filesystem::path& program_dir,
    const DownloadProgress& progress) {
  const auto key = parse_public_key(config.public_key);
  if (!key) return failure(UpdateError::Kind::NotConfigured, {});
  const auto signature = parse_signature(release.signature);
  if (!signature) return std::unexpected(signature.error());
  // A mismatched key id or a bad global signature fails here, before the network is used.
  auto verifier = FileVerifier::start(*key, *signature);
  if (!verifier) return std::unexpected(verifier.error());
  if (!is_https(release.url)) {
    return failure(UpdateError::Kind::Download, "paketets adress är inte https");
  }

  std::string name = (program_dir / ".tavro-update-XXXXXX").string();
  // The XXXXXX is replaced in place, which is why name must be writable. O_CLOEXEC keeps the
  // descriptor out of a later execv.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  // Whatever the reason (refused, read-only, gone), the program cannot replace itself here.
  if (fd < 0) return failure(UpdateError::Kind::NotWritable, program_dir.string());
  // Made right after the file exists, so each later failure return unlinks the file. The
  // successful return moves the path out.
  DownloadedPackage package(name);
  // Declared after package, so it is destroyed first: the descriptor is closed before the file is
  // unlinked.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  HttpRequest request = https_request(config, release.url);
  request.idle_timeout = config.idle_limit;
  std::optional<std::uint64_t> total;
  request.on_header = [&](std::string_view header, std::string_view value) {
    // The length test comes first, so a longer header that merely begins with "Content-Length"
    // does not match. The name is compared case-insensitively.
    if (header.size() == 14 && strncasecmp(header.data(), "Content-Length", 14) == 0) {
      // A later header replaces an earlier one. A value that does not parse leaves the length
      // unknown.
      total = parse_length(value);
    }
  };
  std::uint64_t downloaded = 0;
  int write_error = 0;
  auto started = detail::HashPipeline::start(*verifier);
  if (!started) {
    return failure(UpdateError::Kind::Download, start_error_text(started.error().value()));
  }
  detail::HashPipeline& hashing = **started;
  const auto outcome =
      transport_of(config).send(request,
                                [&](long status, std::string_view piece) {
                                  // A body that comes with a non-2xx status is neither written nor
                                  // hashed. Returning false stops the transfer.
                                  if (status < 200 || status > 299) return false;
                                  for (std::string_view rest = piece; !rest.empty();) {
                                    const ssize_t n = ::write(fd, rest.data(), rest.size());
                                    // An interrupted write is retried, and a short write loops on
                                    // the remainder.
                                    if (n < 0 && errno == EINTR) continue;
                                    if (n <= 0) {
                                      write_error = errno;
                                      return false;
                                    }
                                    rest.remove_prefix(static_cast<std::size_t>(n));
                                  }
                                  // The piece is hashed only after all of it is on disk, so the
                                  // file and the hash cover the same bytes.
                                  hashing.add(piece);
                                  downloaded += piece.size();
                                  if (progress) progress(downloaded, total);
                                  return true;
                                },
                                {});
  // The pipeline is finished on every path, before any early return and before the verifier is
  // finished.
  hashing.finish();
  if (!outcome) return failure(UpdateError::Kind::Download, outcome.error().message);
  // A transport failure is reported ahead of a local write error.
  if (write_error != 0) return failure(UpdateError::Kind::Download, error_text(write_error));
  if (outcome->status < 200 || outcome->status > 299) {
    return failure(UpdateError::Kind::Download, "status " + std::to_string(outcome->status));
  }
  if (outcome->stopped) return failure(UpdateError::Kind::Download, "avbruten");
  // This is checked only when a length was announced. For example, a total of 5000 with 4096 bytes
  // received fails. Without a length, only the signature catches a short file.
  if (total && downloaded != *total)
    return failure(UpdateError::Kind::Download, "ofullständigt paket");
  if (auto verified = verifier->finish(package.path()); !verified) {
    return std::unexpected(verified.error());
  }
  // Returning the local moves the package out, so its file outlives this call.
  return package;
}

}  // namespace tavro::platform::updater
