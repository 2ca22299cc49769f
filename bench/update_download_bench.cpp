// An update package download through the updater: 200 MB over HTTPS from the loopback
// download server (in this process), streamed into the program folder, hashed for its
// ED signature and verified, with a progress event per piece as install_update sends
// them; against its floor in the same run: a bare libcurl download of the same address
// with the same trust anchor into a file. Best of three each; target at most 1.5 times.
//
// TAVRO_BENCH_MB sets the size (default 200).
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/events.hpp"
#include "platform/updater/updater.hpp"
#include "testing/download-server/download_server.hpp"
#include "tests/support/recording_app.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/update_packages.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace updater = tavro::platform::updater;

constexpr int RUNS = 3;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::size_t write_piece(char* data, std::size_t size, std::size_t count, void* file) {
  return std::fwrite(data, size, count, static_cast<std::FILE*>(file)) * size;
}

double bare_download(const std::string& url, const std::string& anchor, const std::string& out) {
  const auto start = Clock::now();
  std::FILE* file = std::fopen(out.c_str(), "wb");
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, anchor.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_piece);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, file);
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  std::fclose(file);
  if (code != CURLE_OK) {
    std::fprintf(stderr, "bare download failed: %s\n", curl_easy_strerror(code));
    std::exit(1);
  }
  return seconds_since(start);
}

}  // namespace

int main() {
  const char* mb_text = std::getenv("TAVRO_BENCH_MB");
  const std::size_t mb = mb_text ? std::strtoul(mb_text, nullptr, 10) : 200;
  const std::string package = tavro::testing::patterned_bytes(mb * 1'000'000);
  const tavro::testing::MinisignSigner signer;
  const std::string signature = signer.sign(package);
  tavro::testing::DownloadServer server(
      tavro::testing::DownloadContent::bytes(package),
      [](const tavro::testing::DownloadRequest&) { return tavro::testing::DownloadReply{}; },
      {.tls = true});
  tavro::testing::TempDir dir;
  const std::string anchor = (dir / "anchor.pem").string();
  std::ofstream(anchor) << server.certificate_pem();

  updater::UpdateConfig config;
  config.public_key = signer.public_key_text();
  config.ca_file = anchor;
  const updater::Release release{"0.4.0", std::nullopt, server.url("/file"), signature};
  tavro::testing::RecordingApp app;

  double best_updater = 1e9;
  double best_bare = 1e9;
  std::size_t events = 0;
  for (int run = 0; run < RUNS; ++run) {
    best_bare = std::min(best_bare, bare_download(server.url("/file"), anchor, (dir / "bare").string()));
    const auto start = Clock::now();
    events = 0;
    auto downloaded = updater::download_release(
        config, release, dir.path(),
        [&](std::uint64_t done, std::optional<std::uint64_t> total) {
          const std::string payload = "{\"downloaded\":" + std::to_string(done) + ",\"total\":" +
                                      (total ? std::to_string(*total) : "null") + "}";
          static_cast<void>(tavro::emit_event(&app, "tavro-update-progress", payload));
          ++events;
        });
    best_updater = std::min(best_updater, seconds_since(start));
    if (!downloaded) {
      std::fprintf(stderr, "updater download failed: %s\n", downloaded.error().text().c_str());
      return 1;
    }
  }
  std::printf("package %zu MB, %zu progress events\n", mb, events);
  std::printf("bare libcurl:  %.3f s (%.0f MB/s)\n", best_bare, static_cast<double>(mb) / best_bare);
  std::printf("updater:       %.3f s (%.0f MB/s)\n", best_updater,
              static_cast<double>(mb) / best_updater);
  std::printf("ratio: %.2f (target at most 1.5)\n", best_updater / best_bare);
  return 0;
}
