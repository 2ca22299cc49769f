// Which addresses a model file may be fetched from: https to any host, or http only to
// this machine (host exactly 127.0.0.1 or localhost), judged on the parsed address, so
// "http://localhost.example.net/" is refused. The download checks the entry's address
// and again every redirect target.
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

}  // namespace tavro
