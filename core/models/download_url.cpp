/*
 * Sorts a host or address into this machine, the local network or elsewhere, and applies that to
 * three checks of a model download: the manifest URL (https, or http only to a loopback host),
 * each redirect target, and each peer address a connection reaches. When the origin itself is on
 * this machine, redirect targets only need to pass the URL check and peer addresses are not
 * checked.
 */
#include "core/models/download_url.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cstdint>
#include <string>

#include "core/result.hpp"

#include "platform/http/http.hpp"

namespace tavro {
namespace {

AddressReach ipv4_reach(std::uint32_t address) {
  // `address` is in host order, so a is the first octet and b the second.
  const auto a = static_cast<std::uint8_t>(address >> 24);
  const auto b = static_cast<std::uint8_t>(address >> 16);
  if (a == 127 || a == 0) return AddressReach::ThisMachine;
  // (b & 0xf0) == 16 keeps 172.16 to 172.31: for 172.31 it gives 16, for 172.32 it gives 32.
  if (a == 10 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168) ||
      (a == 169 && b == 254)) {
    return AddressReach::LocalNetwork;
  }
  return AddressReach::Elsewhere;
}

AddressReach ipv6_reach(const in6_addr& address) {
  const std::uint8_t* bytes = address.s6_addr;
  if (IN6_IS_ADDR_LOOPBACK(&address) || IN6_IS_ADDR_UNSPECIFIED(&address)) {
    return AddressReach::ThisMachine;
  }
  // ::ffff:a.b.c.d and ::a.b.c.d carry an IPv4 address in their last four bytes.
  if (IN6_IS_ADDR_V4MAPPED(&address) || IN6_IS_ADDR_V4COMPAT(&address)) {
    return ipv4_reach(static_cast<std::uint32_t>(bytes[12]) << 24 |
                      static_cast<std::uint32_t>(bytes[13]) << 16 |
                      static_cast<std::uint32_t>(bytes[14]) << 8 | bytes[15]);
  }
  const bool link_local = bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;  // fe80::/10
  const bool unique_local = (bytes[0] & 0xfe) == 0xfc;                     // fc00::/7
  if (link_local || unique_local) return AddressReach::LocalNetwork;
  return AddressReach::Elsewhere;
}

}  // namespace

std::expected<void, DownloadError> check_download_url(std::string_view address) {
  // Parsed by the same parser the transport uses, so the host checked is the host asked.
  if (const auto url = platform::parse_url(address); url && !url->host.empty()) {
    if (url->scheme == "https") return {};
    if (url->scheme == "http" && platform::is_loopback_host(url->host)) return {};
  }
  // An https URL without a host gets no suffix, as its scheme is already https.
  if (address == "https://") return std::unexpected(DownloadError::BadUrl{std::string(address)});
  return std::unexpected(DownloadError::BadUrl{std::string(address) + " (kräver https)"});
}

AddressReach address_reach(std::string_view host) {
  std::string name(host);
  // Example: "[FE80::1%eth0]" becomes "fe80::1" before parsing.
  if (name.starts_with('[') && name.ends_with(']')) name = name.substr(1, name.size() - 2);
  if (const auto zone = name.find('%'); zone != std::string::npos) name.erase(zone);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (name.ends_with('.')) name.pop_back();  // "localhost." is localhost
  if (name.empty()) return AddressReach::Elsewhere;
  if (name == "localhost" || name.ends_with(".localhost")) return AddressReach::ThisMachine;
  // inet_aton reads the shorthand forms (a, a.b, a.b.c; octal and hex parts) that name
  // lookup and the transport's parser read as well; inet_pton would miss them.
  in_addr v4{};
  if (::inet_aton(name.c_str(), &v4) != 0) return ipv4_reach(ntohl(v4.s_addr));
  in6_addr v6{};
  if (::inet_pton(AF_INET6, name.c_str(), &v6) == 1) return ipv6_reach(v6);
  // Any other name is Elsewhere here, and where it leads is left to the per-connection address
  // check.
  return AddressReach::Elsewhere;
}

bool is_this_machine(std::string_view host) {
  return address_reach(host) == AddressReach::ThisMachine;
}

bool checks_connections(std::string_view origin) {
  const auto from = platform::parse_url(origin);
  // An origin that does not parse is treated as remote, so the checks stay on.
  return !(from && is_this_machine(from->host));
}

std::expected<void, DownloadError> check_redirect_url(std::string_view origin,
                                                      std::string_view target) {
  TAVRO_TRY(check_download_url(target));
  if (!checks_connections(origin)) return {};
  const auto to = platform::parse_url(target);
  // check_download_url admits http to a loopback host, and from a remote origin such a target is
  // refused here with the https text.
  if (to && to->scheme != "https") {
    return std::unexpected(DownloadError::BadUrl{std::string(target) + " (kräver https)"});
  }
  // After check_download_url has passed, `target` parsed with a host, so the Elsewhere fallback
  // only completes the expression.
  switch (to ? address_reach(to->host) : AddressReach::Elsewhere) {
    case AddressReach::ThisMachine:
      return std::unexpected(
          DownloadError::BadUrl{std::string(target) + " (omdirigering till den här datorn)"});
    case AddressReach::LocalNetwork:
      return std::unexpected(
          DownloadError::BadUrl{std::string(target) + " (omdirigering till det lokala nätverket)"});
    case AddressReach::Elsewhere: break;
  }
  return {};
}

std::expected<void, DownloadError> check_connection_address(std::string_view url,
                                                            std::string_view address) {
  const char* where = nullptr;
  switch (address_reach(address)) {
    case AddressReach::ThisMachine: where = "den här datorn"; break;
    case AddressReach::LocalNetwork: where = "det lokala nätverket"; break;
    case AddressReach::Elsewhere: return {};
  }
  // The message names both the URL that was asked for and the address it reached.
  return std::unexpected(DownloadError::BadUrl{std::string(url) + " (adressen leder till " + where +
                                               ": " + std::string(address) + ")"});
}

}  // namespace tavro
