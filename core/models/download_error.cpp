/*
 * Turns each DownloadError alternative into the Swedish text the page shows, with one visitor
 * branch per alternative, and formats the byte counts of the disk message.
 */
#include "core/models/download_error.hpp"

#include <fmt/format.h>

#include <cmath>

#include "core/overloaded.hpp"

namespace tavro {

std::string format_gb_mb(std::uint64_t bytes) {
  const double gb = static_cast<double>(bytes) / 1073741824.0;
  if (gb >= 1.0) {
    std::string text = fmt::format("{:.1f} GB", gb);
    // fmt writes a point whatever the locale; that single point is swapped for the comma Swedish
    // text uses.
    if (const auto point = text.find('.'); point != std::string::npos) text[point] = ',';
    return text;
  }
  // Example: 1572864 bytes is below 1 GiB, and 1.5 MiB rounds half away from zero to 2, giving "2
  // MB".
  return fmt::format("{:.0f} MB", std::round(static_cast<double>(bytes) / 1048576.0));
}

std::string fmt_download_error(const DownloadError& error) {
  return std::visit(
      Overloaded{
          [](const DownloadError::Io& e) { return fmt::format("filfel: {}", e.os.message); },
          [](const DownloadError::Network& e) { return fmt::format("nätverksfel: {}", e.message); },
          [](const DownloadError::Cancelled&) { return std::string("hämtningen avbröts"); },
          [](const DownloadError::ChecksumMismatch&) {
            // The digests carried in the error are not part of this text.
            return std::string(
                "filen har fel kontrollsumma (SHA-256) och används inte; hämta den igen");
          },
          [](const DownloadError::DiskFull& e) {
            return fmt::format("för lite ledigt diskutrymme: {} behövs men bara {} finns",
                               format_gb_mb(e.needed), format_gb_mb(e.available));
          },
          [](const DownloadError::BadUrl& e) {
            return fmt::format("otillåten nedladdningsadress: {}", e.message);
          },
          [](const DownloadError::UnknownModel& e) {
            return fmt::format("okänd modell: {}", e.id);
          },
      },
      error.value);
}

}  // namespace tavro
