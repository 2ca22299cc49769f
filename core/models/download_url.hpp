// Which addresses a model file may be fetched from: https to any host, or http only to
// this machine (host exactly 127.0.0.1 or localhost), judged on the parsed address, so
// "http://localhost.example.net/" is refused. The download checks the entry's address,
// every redirect target with check_redirect_url and, when the entry's address is not on
// this machine, the numeric address of every connection with check_connection_address.
//
// Thread-safe: pure functions.
#pragma once

#include <expected>
#include <string_view>

#include "core/models/download_error.hpp"

namespace tavro {

// Success, or BadUrl with "{address} (kräver https)" (the address alone when it is
// exactly "https://").
[[nodiscard]] std::expected<void, DownloadError> check_download_url(std::string_view address);

// Where a host leads, as far as its spelling tells.
enum class AddressReach {
  Elsewhere,
  // localhost and names under .localhost, 127.0.0.0/8, 0.0.0.0/8, ::1 and ::.
  ThisMachine,
  // 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, fe80::/10, fc00::/7.
  LocalNetwork,
};

// The reach of a host as written in an address or as a connection reports it: a name
// (any case, trailing dots ignored), an IPv4 address in any form the system's own
// parser takes (127.1, 0x7f.1, 2130706433, 0177.0.0.1), or an IPv6 address with or
// without brackets and zone ("%25lo", "%lo"). IPv4-mapped (::ffff:a.b.c.d) and
// IPv4-compatible (::a.b.c.d) addresses reach where their IPv4 address does.
[[nodiscard]] AddressReach address_reach(std::string_view host);

// Whether a host names this machine as written (address_reach gives ThisMachine).
[[nodiscard]] bool is_this_machine(std::string_view host);

// A redirect target of a download that began at `origin` (the manifest's address). As
// check_download_url, and when the origin is not on this machine, the target must be
// https to a host that reaches neither this machine nor the local network: a remote
// server must not lead the program into requests to services on the user's own
// computer or network. Refused: BadUrl with "{target} (kräver https)",
// "{target} (omdirigering till den här datorn)" or
// "{target} (omdirigering till det lokala nätverket)".
[[nodiscard]] std::expected<void, DownloadError> check_redirect_url(std::string_view origin,
                                                                    std::string_view target);

// Whether the connections of a download that began at `origin` are checked with
// check_connection_address: when the origin is not on this machine.
[[nodiscard]] bool checks_connections(std::string_view origin);

// One connection made while fetching `url`, to the numeric `address` its name led to.
// Refused by the rule of check_redirect_url: BadUrl with
// "{url} (adressen leder till den här datorn: {address})" or
// "{url} (adressen leder till det lokala nätverket: {address})".
[[nodiscard]] std::expected<void, DownloadError> check_connection_address(
    std::string_view url, std::string_view address);

}  // namespace tavro
