/*
 * Serves the app's embedded, Brotli-compressed files to the webview. serve_asset accepts only URIs
 * under ORIGIN, cuts off the query and fragment, percent-decodes the path, finds it with
 * find_asset and unpacks it with decompress. Every response, including a 404, carries the same
 * security and no-cache headers.
 */
#include "platform/webview/assets.hpp"

#include <brotli/decode.h>

#include "platform/webview/policy.hpp"  // generated from ui/content-security-policy.txt

namespace tavro::platform::webview {

const std::string_view CONTENT_SECURITY_POLICY = TAVRO_CONTENT_SECURITY_POLICY;

namespace {

// Returns the value of one hex digit in either case, or -1 so the caller can tell a broken escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%20" and its kind decoded; a broken escape stays as it is and so matches nothing.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two characters must follow the '%': "a%2" is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        // For example, "%20" gives 2*16+0 = 32, a space.
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

const Asset* find_asset(AssetTable table, std::string_view path) {
  // An empty path or "/" serves the start page.
  if (path.empty() || path == "/") path = "/index.html";
  for (const Asset& asset : table) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

std::string decompress(const Asset& asset) {
  std::string out(asset.size, '\0');
  std::size_t written = out.size();
  const auto result = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &written,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  // Any decoder failure or a length other than the recorded size yields an empty string.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || written != asset.size) return {};
  return out;
}

AssetResponse serve_asset(AssetTable table, std::string_view uri) {
  AssetResponse response;
  response.headers = {{"Content-Security-Policy", std::string(CONTENT_SECURITY_POLICY)},
                      {"X-Content-Type-Options", "nosniff"},
                      {"Cache-Control", "no-store"}};
  const Asset* asset = nullptr;
  // The origin must end the URI or be followed by '/', so a longer host that begins with the same
  // text is refused.
  if (uri.starts_with(ORIGIN) && (uri.size() == ORIGIN.size() || uri[ORIGIN.size()] == '/')) {
    std::string_view path = uri.substr(ORIGIN.size());
    path = path.substr(0, path.find_first_of("?#"));
    asset = find_asset(table, percent_decoded(path));
  }
  std::string body = asset ? decompress(*asset) : std::string();
  // An empty body with a nonzero recorded size means decompress failed, so the asset is treated as
  // missing.
  if (asset == nullptr || (body.empty() && asset->size != 0)) {
    response.status = 404;
    response.mime = "text/plain; charset=utf-8";
    response.body = "hittades inte";
    return response;
  }
  response.mime = std::string(asset->mime);
  response.body = std::move(body);
  return response;
}

}  // namespace tavro::platform::webview
