// The page and the program name the same update server. Both take it from the one cache
// setting TAVRO_UPDATE_HOST: the program through the updater's built-in configuration,
// the page through its build's environment, where a missing link silently falls back to
// the default host. The page shows the host in the update switch's hint, so a build
// whose two sides drifted apart would tell the user of one server and ask another.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/updater/updater.hpp"

namespace tavro::platform::updater {
namespace {

namespace fs = std::filesystem;

const std::string CONFIGURED = TAVRO_CONFIGURED_UPDATE_HOST;

// The hosts the built page's script names in the update switch's hint, in order.
std::vector<std::string> page_hosts() {
  std::vector<fs::path> scripts;
  for (const auto& entry : fs::directory_iterator(TAVRO_UI_DIST_DIR)) {
    if (entry.path().extension() == ".js") scripts.push_back(entry.path());
  }
  EXPECT_EQ(scripts.size(), 1u) << "the built page has one script";
  if (scripts.empty()) return {};
  std::ifstream in(scripts.front(), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string script = text.str();
  static constexpr std::string_view BEFORE = "Tavro frågar ";
  static constexpr std::string_view AFTER = " vid varje start";
  std::vector<std::string> hosts;
  for (auto at = script.find(BEFORE); at != std::string::npos; at = script.find(BEFORE, at + 1)) {
    const auto start = at + BEFORE.size();
    const auto end = script.find(AFTER, start);
    if (end == std::string::npos) break;
    hosts.push_back(script.substr(start, end - start));
  }
  return hosts;
}

TEST(UpdateHost, PageAndProgramNameTheConfiguredHost) {
  EXPECT_EQ(built_in_update_host(), CONFIGURED);
  EXPECT_EQ(built_in_update_config().manifest_url,
            "https://" + CONFIGURED + "/downloads/tavro/update.json");
  EXPECT_EQ(page_hosts(), std::vector<std::string>{CONFIGURED});
}

}  // namespace
}  // namespace tavro::platform::updater
