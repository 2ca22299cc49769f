#include "core/models/download_url.hpp"

#include <string>

#include "platform/http/http.hpp"

namespace tavro {

std::expected<void, DownloadError> check_download_url(std::string_view address) {
  // Parsed by the same parser the transport uses, so the host checked is the host asked.
  if (const auto url = platform::parse_url(address); url && !url->host.empty()) {
    if (url->scheme == "https") return {};
    if (url->scheme == "http" && platform::is_loopback_host(url->host)) return {};
  }
  if (address == "https://") return std::unexpected(DownloadError::BadUrl{std::string(address)});
  return std::unexpected(DownloadError::BadUrl{std::string(address) + " (kräver https)"});
}

}  // namespace tavro
