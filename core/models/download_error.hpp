// DownloadError: how bringing a model file to ready can fail (download, check, import),
// with the Swedish text the page finally shows, and the byte counts of its disk message.
// The texts are tabled in docs/formats/model-files.md.
//
// Thread-safe: plain values and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/errors.hpp"

namespace tavro {

// The Network payload when the model host's name could not be looked up or no connection
// could be made: most often a computer without a network, for whom importing a model file
// it already has is the other way.
inline constexpr std::string_view NO_INTERNET_TEXT =
    "datorn verkar inte vara ansluten till internet. Anslut den och försök igen, eller "
    "importera en modellfil som du redan har";

struct DownloadError {
  struct Io {
    OsError os;
    bool operator==(const Io&) const = default;
  };
  struct Network {
    std::string message;
    bool operator==(const Network&) const = default;
  };
  struct Cancelled {
    bool operator==(const Cancelled&) const = default;
  };
  struct ChecksumMismatch {
    std::string expected;
    std::string actual;  // the computed digest, or "fel storlek (N byte)"
    bool operator==(const ChecksumMismatch&) const = default;
  };
  struct DiskFull {
    std::uint64_t needed = 0;
    std::uint64_t available = 0;
    bool operator==(const DiskFull&) const = default;
  };
  struct BadUrl {
    std::string message;
    bool operator==(const BadUrl&) const = default;
  };
  struct UnknownModel {
    std::string id;
    bool operator==(const UnknownModel&) const = default;
  };
  std::variant<Io, Network, Cancelled, ChecksumMismatch, DiskFull, BadUrl, UnknownModel> value;

  DownloadError(Io e) : value(std::move(e)) {}
  DownloadError(OsError e) : value(Io{std::move(e)}) {}
  DownloadError(Network e) : value(std::move(e)) {}
  DownloadError(Cancelled e) : value(e) {}
  DownloadError(ChecksumMismatch e) : value(std::move(e)) {}
  DownloadError(DiskFull e) : value(e) {}
  DownloadError(BadUrl e) : value(std::move(e)) {}
  DownloadError(UnknownModel e) : value(std::move(e)) {}
  bool operator==(const DownloadError&) const = default;
};

// The text the page shows.
[[nodiscard]] std::string fmt_download_error(const DownloadError& error);

// Bytes in binary units as the disk message writes them: "4,8 GB" from 1 GiB up (one
// decimal, comma), else whole "MB" (1073741823 gives "1024 MB", 0 gives "0 MB").
[[nodiscard]] std::string format_gb_mb(std::uint64_t bytes);

}  // namespace tavro
