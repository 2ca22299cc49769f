// Build-time tool: compresses every file of a folder with Brotli into a generated C++
// source that defines one asset table (see platform/webview/assets.hpp).
//
//   embed_assets <folder> <output.cpp> <function>
//
// The output starts with a fingerprint of the folder's paths and contents; when it is
// unchanged the output is left untouched, so the build can run this on every build and
// recompile only after the page changed. Hidden files and folders are skipped.
#include <brotli/encode.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct File {
  std::string path;  // "/assets/index.js"
  std::string mime;
  std::string bytes;
};

std::string mime_for(const fs::path& file) {
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static const std::pair<std::string_view, std::string_view> table[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
  };
  for (const auto& [suffix, mime] : table) {
    if (ext == suffix) return std::string(mime);
  }
  return "application/octet-stream";
}

bool hidden(const fs::path& relative) {
  for (const auto& part : relative) {
    if (part.string().starts_with('.')) return true;
  }
  return false;
}

// Paths become C++ string literals: printable ASCII only, quote and backslash refused.
bool plain_path(std::string_view path) {
  return std::all_of(path.begin(), path.end(),
                     [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
}

std::uint64_t fingerprint(const std::vector<File>& files) {
  std::uint64_t hash = 1469598103934665603ull;
  auto mix = [&hash](std::string_view bytes) {
    for (unsigned char c : bytes) {
      hash ^= c;
      hash *= 1099511628211ull;
    }
    hash ^= 0xff;
    hash *= 1099511628211ull;
  };
  for (const File& file : files) {
    mix(file.path);
    mix(file.mime);
    mix(file.bytes);
  }
  return hash;
}

bool compress(const File& file, std::string& out) {
  BrotliEncoderMode mode = BROTLI_MODE_GENERIC;
  if (file.mime.starts_with("text/") || file.mime == "application/json" ||
      file.mime == "image/svg+xml")
    mode = BROTLI_MODE_TEXT;
  else if (file.mime.starts_with("font/"))
    mode = BROTLI_MODE_FONT;
  std::size_t size = BrotliEncoderMaxCompressedSize(file.bytes.size());
  if (size == 0) size = file.bytes.size() + 1024;
  out.resize(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode, file.bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(file.bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    return false;
  out.resize(size);
  return true;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "embed_assets: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return fail("usage: embed_assets <folder> <output.cpp> <function>");
  const fs::path folder = argv[1];
  const fs::path output = argv[2];
  const std::string function = argv[3];
  if (function.empty() || !std::all_of(function.begin(), function.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
      }))
    return fail("not a C++ name: " + function);

  std::vector<File> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, ec), end;
  if (ec) return fail("cannot read " + folder.string() + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return fail("cannot read " + folder.string() + ": " + ec.message());
    const fs::path relative = it->path().lexically_relative(folder);
    if (hidden(relative)) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    File file;
    file.path = "/" + relative.generic_string();
    if (!plain_path(file.path)) return fail("file name not plain ASCII: " + file.path);
    file.mime = mime_for(relative);
    std::ifstream in(it->path(), std::ios::binary);
    file.bytes.resize(static_cast<std::size_t>(it->file_size()));
    if (!in.read(file.bytes.data(), static_cast<std::streamsize>(file.bytes.size())))
      return fail("cannot read " + it->path().string());
    files.push_back(std::move(file));
  }
  std::sort(files.begin(), files.end(),
            [](const File& a, const File& b) { return a.path < b.path; });
  if (std::none_of(files.begin(), files.end(),
                   [](const File& f) { return f.path == "/index.html"; }))
    return fail(folder.string() + " has no index.html");

  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "// fingerprint %016llx",
                static_cast<unsigned long long>(fingerprint(files)));
  {
    std::ifstream existing(output);
    std::string first;
    if (existing && std::getline(existing, first) && first == stamp) return 0;
  }

  std::ostringstream src;
  src << stamp << "\n// Generated by embed_assets from " << folder.generic_string()
      << "; do not edit.\n#include \"platform/webview/assets.hpp\"\n\nnamespace {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string packed;
    if (!compress(files[i], packed)) return fail("cannot compress " + files[i].path);
    src << "// " << files[i].path << "\nconstexpr unsigned char data" << i << "[] = {";
    for (std::size_t j = 0; j < packed.size(); ++j) {
      if (j % 24 == 0) src << "\n";
      src << static_cast<unsigned>(static_cast<unsigned char>(packed[j])) << ',';
    }
    src << "\n};\n";
  }
  src << "\nconstexpr tavro::platform::webview::Asset entries[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    src << "    {\"" << files[i].path << "\", \"" << files[i].mime << "\", data" << i << ", "
        << files[i].bytes.size() << "u},\n";
  }
  src << "};\n\n}  // namespace\n\nnamespace tavro::platform::webview {\n\nAssetTable " << function
      << "() { return entries; }\n\n}  // namespace tavro::platform::webview\n";

  const fs::path temporary = output.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << src.str();
    if (!out.flush()) return fail("cannot write " + temporary.string());
  }
  fs::rename(temporary, output, ec);
  if (ec) return fail("cannot write " + output.string() + ": " + ec.message());
  return 0;
}
