#include "core/models/download_url.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <string>

#include "core/result.hpp"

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

bool is_this_machine(std::string_view host) {
  std::string name(host);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (name.ends_with('.')) name.pop_back();  // "localhost." is localhost
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  if (name.starts_with("::ffff:")) name.erase(0, 7);  // an IPv4 address mapped into IPv6
  in_addr v4{};
  if (::inet_pton(AF_INET, name.c_str(), &v4) == 1) {
    const auto first = static_cast<unsigned char>(ntohl(v4.s_addr) >> 24);
    return first == 127 || first == 0;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6);
  }
  return false;
}

std::expected<void, DownloadError> check_redirect_url(std::string_view origin,
                                                      std::string_view target) {
  TAVRO_TRY(check_download_url(target));
  const auto from = platform::parse_url(origin);
  if (from && is_this_machine(from->host)) return {};
  const auto to = platform::parse_url(target);
  if (to && to->scheme != "https") {
    return std::unexpected(DownloadError::BadUrl{std::string(target) + " (kräver https)"});
  }
  if (to && is_this_machine(to->host)) {
    return std::unexpected(
        DownloadError::BadUrl{std::string(target) + " (omdirigering till den här datorn)"});
  }
  return {};
}

}  // namespace tavro
