// Which addresses a model file may be fetched from: https to any host, or http only to
// this machine (host exactly 127.0.0.1 or localhost), judged on the parsed address, so
// "http://localhost.example.net/" is refused. The download checks the entry's address,
// and every redirect target with check_redirect_url.
//
// Thread-safe: a pure function.
#pragma once

#include <expected>
#include <string_view>

#include "core/models/download_error.hpp"

namespace tavro {

// Success, or BadUrl with "{address} (kräver https)" (the address alone when it is
// exactly "https://").
[[nodiscard]] std::expected<void, DownloadError> check_download_url(std::string_view address);

// Whether a host names this machine as written: localhost (and names under .localhost),
// 127.0.0.0/8, 0.0.0.0/8, ::1, :: and IPv4-mapped forms of these.
[[nodiscard]] bool is_this_machine(std::string_view host);

// A redirect target of a download that began at `origin` (the manifest's address). As
// check_download_url, and when the origin is not on this machine, the target must be
// https to a host that is not this machine either: a remote server must not lead the
// program into requests to services on the user's own computer. Refused: BadUrl with
// "{target} (kräver https)", or "{target} (omdirigering till den här datorn)".
[[nodiscard]] std::expected<void, DownloadError> check_redirect_url(std::string_view origin,
                                                                    std::string_view target);

}  // namespace tavro
