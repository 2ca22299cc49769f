// The page's files, stored Brotli-compressed inside the executable.
//
// A build-time tool (tools/embed_assets.cpp) compresses a folder into a generated
// table of `Asset`s; `embedded_page()` is the table of the program's own page (the
// built page, or a placeholder when the build had no Node.js). `serve_asset` turns a
// request under the `tavro:` scheme into the response the web view gets, with the
// page's Content-Security-Policy. Plain functions over constant data: any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavro::platform::webview {

struct Asset {
  std::string_view path;                  // "/index.html", "/assets/index-3f2a.js"
  std::string_view mime;                  // "text/html; charset=utf-8", "font/woff2"
  std::span<const unsigned char> brotli;  // the file, compressed
  std::size_t size = 0;                   // the file's length before compression
};

using AssetTable = std::span<const Asset>;

// The program's page (generated at build time).
AssetTable embedded_page();

// The scheme and origin the page is served from; the start page is PAGE_URL.
inline constexpr std::string_view SCHEME = "tavro";
inline constexpr std::string_view ORIGIN = "tavro://app";
inline constexpr std::string_view PAGE_URL = "tavro://app/index.html";

// Sent with every asset: only the page's own files, its own and inline styles, and no
// network connections (the bridge is a script message handler, not a connection). The
// text comes from ui/content-security-policy.txt, which the page's tests use too.
extern const std::string_view CONTENT_SECURITY_POLICY;

// The asset at `path` ("/" means "/index.html"), or nullptr.
const Asset* find_asset(AssetTable table, std::string_view path);

// The asset's bytes, decompressed; empty when the stored bytes do not decompress to
// exactly `size` bytes (a table the tool did not write).
std::string decompress(const Asset& asset);

struct AssetResponse {
  int status = 200;  // 200, or 404 for anything that is not a file of the page
  std::string mime;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The response to a request for `uri`; only URIs under ORIGIN name assets, their
// query and fragment ignored.
AssetResponse serve_asset(AssetTable table, std::string_view uri);

}  // namespace tavro::platform::webview
