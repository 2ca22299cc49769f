#include "platform/webview/assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tavro::platform::webview {

AssetTable test_page();  // generated from tests/platform/webview/page

namespace {

// Reads the whole file in binary, into a string sized from file_size, so its bytes compare exactly
// with what decompress returns.
std::string read_file(const std::filesystem::path& path) {
  std::string bytes(std::filesystem::file_size(path), '\0');
  std::ifstream(path, std::ios::binary)
      .read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

const std::filesystem::path PAGE_DIR = TAVRO_TEST_PAGE_DIR;

TEST(AssetTable, HoldsEveryFileOfTheFolderCompressed) {
  const AssetTable table = test_page();
  // Four is the number of names below, so the table holds no entry beyond them.
  ASSERT_EQ(table.size(), 4u);
  for (const char* name : {"index.html", "main.js", "style.css", "sub dir.txt"}) {
    SCOPED_TRACE(name);
    const Asset* asset = find_asset(table, std::string("/") + name);
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(decompress(*asset), read_file(PAGE_DIR / name));
  }
  // Compares pointers: "/" resolves to the very same entry as "/index.html", not to a copy.
  EXPECT_EQ(find_asset(table, "/"), find_asset(table, "/index.html"));
  EXPECT_EQ(find_asset(table, "/missing.js"), nullptr);
}

TEST(AssetTable, TheProgramsPageHasAnIndex) {
  const Asset* index = find_asset(embedded_page(), "/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->mime, "text/html; charset=utf-8");
  EXPECT_FALSE(decompress(*index).empty());
}

TEST(AssetTable, DamagedBytesDoNotDecompress) {
  const Asset* real = find_asset(test_page(), "/main.js");
  ASSERT_NE(real, nullptr);
  Asset shorter = *real;
  // Keeps the first half of the compressed stream. A cut stream and a size that disagrees with the
  // decoded length must both give an empty string rather than partial text.
  shorter.brotli = real->brotli.first(real->brotli.size() / 2);
  EXPECT_EQ(decompress(shorter), "");
  Asset wrong_size = *real;
  wrong_size.size = real->size - 1;
  EXPECT_EQ(decompress(wrong_size), "");
}

TEST(ServeAsset, AnswersWithTypeAndPolicy) {
  struct Case {
    const char* uri;
    int status;
    const char* mime;
    const char* file;  // expected body, or null for the 404 text
  };
  // The host must equal "app" exactly, so "apple" fails. Query and fragment are dropped, %20
  // decodes to a space, and the malformed %zz gives 404.
  const Case cases[] = {
      {"tavro://app/index.html", 200, "text/html; charset=utf-8", "index.html"},
      {"tavro://app/", 200, "text/html; charset=utf-8", "index.html"},
      {"tavro://app", 200, "text/html; charset=utf-8", "index.html"},
      {"tavro://app/main.js?v=2#top", 200, "text/javascript; charset=utf-8", "main.js"},
      {"tavro://app/style.css", 200, "text/css; charset=utf-8", "style.css"},
      {"tavro://app/sub%20dir.txt", 200, "text/plain; charset=utf-8", "sub dir.txt"},
      {"tavro://app/missing.js", 404, "text/plain; charset=utf-8", nullptr},
      {"tavro://app/%zz", 404, "text/plain; charset=utf-8", nullptr},
      {"tavro://other/index.html", 404, "text/plain; charset=utf-8", nullptr},
      {"tavro://apple/index.html", 404, "text/plain; charset=utf-8", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    const AssetResponse response = serve_asset(test_page(), c.uri);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.mime, c.mime);
    if (c.file) {
      EXPECT_EQ(response.body, read_file(PAGE_DIR / c.file));
    }
    // Every response, a 404 included, carries the policy as its first header.
    ASSERT_FALSE(response.headers.empty());
    EXPECT_EQ(response.headers[0].first, "Content-Security-Policy");
    EXPECT_EQ(response.headers[0].second, CONTENT_SECURITY_POLICY);
  }
}

}  // namespace
}  // namespace tavro::platform::webview
