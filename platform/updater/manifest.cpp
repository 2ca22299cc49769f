/*
 * Turns a manifest body into a Release. The JSON must be an object with a string version, optional
 * notes that are null or a string, and a platforms object whose member for the given platform
 * holds a string url and signature; other members are ignored. Each failure is a Manifest error
 * with a short reason.
 */
#include "platform/updater/manifest.hpp"

#include <nlohmann/json.hpp>

namespace tavro::platform::updater {
namespace {

std::unexpected<UpdateError> bad(std::string reason) {
  return std::unexpected(UpdateError{UpdateError::Kind::Manifest, std::move(reason)});
}

}  // namespace

std::expected<Release, UpdateError> parse_manifest(std::string_view body,
                                                   std::string_view platform) {
  // Malformed input yields a discarded value instead of an exception.
  const auto json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) return bad("ingen giltig JSON");
  Release release;
  const auto version = json.find("version");
  if (version == json.end() || !version->is_string()) return bad("versionen saknas");
  release.version = version->get<std::string>();
  // A null is treated like an absent member, leaving notes empty.
  if (const auto notes = json.find("notes"); notes != json.end() && !notes->is_null()) {
    if (!notes->is_string()) return bad("nyheterna är inte text");
    release.notes = notes->get<std::string>();
  }
  const auto platforms = json.find("platforms");
  if (platforms == json.end() || !platforms->is_object()) return bad("plattformarna saknas");
  const auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end() || !entry->is_object()) {
    return bad("plattformen " + std::string(platform) + " saknas");
  }
  const auto url = entry->find("url");
  const auto signature = entry->find("signature");
  if (url == entry->end() || !url->is_string() || signature == entry->end() ||
      !signature->is_string()) {
    return bad("paketets adress eller signatur saknas");
  }
  release.url = url->get<std::string>();
  release.signature = signature->get<std::string>();
  return release;
}

}  // namespace tavro::platform::updater
