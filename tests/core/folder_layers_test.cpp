// The folders of core/ are its layers: a folder's includes point only at folders below
// it, never back up, directly or through a third. The linker checks the libraries; this
// checks the folders a reader sees.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace tavro {
namespace {

namespace fs = std::filesystem;

// The folder of a path under core/: its first component, "(root)" for the core's root.
std::string folder_of(const fs::path& relative) {
  const auto first = *relative.begin();
  return std::next(relative.begin()) == relative.end() ? "(root)" : first.string();
}

struct FolderGraph {
  // folder -> folder it includes -> one include that shows it
  std::map<std::string, std::map<std::string, std::string>> edges;
};

FolderGraph read_core_includes(const fs::path& core) {
  static const std::regex include(R"re(^\s*#\s*include\s+"core/([^"]+)")re");
  FolderGraph graph;
  for (const auto& entry : fs::recursive_directory_iterator(core)) {
    const auto extension = entry.path().extension();
    if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".hpp")) continue;
    const auto relative = fs::relative(entry.path(), core);
    const auto from = folder_of(relative);
    std::ifstream in(entry.path());
    std::string line;
    std::smatch match;
    while (std::getline(in, line)) {
      if (!std::regex_search(line, match, include)) continue;
      const auto to = folder_of(fs::path(match[1].str()));
      if (to != from)
        graph.edges[from].try_emplace(to, relative.string() + " -> core/" + match[1].str());
    }
  }
  return graph;
}

// The first circle of folders found, each step with the include that makes it; empty if
// there is none.
std::vector<std::string> find_circle(const FolderGraph& graph) {
  enum class Mark { Unseen, Open, Done };
  std::map<std::string, Mark> marks;
  std::vector<std::string> path;
  std::vector<std::string> circle;
  auto visit = [&](auto& self, const std::string& folder) -> bool {
    marks[folder] = Mark::Open;
    path.push_back(folder);
    if (const auto out = graph.edges.find(folder); out != graph.edges.end()) {
      for (const auto& [to, shown_by] : out->second) {
        if (marks[to] == Mark::Open) {
          auto start = std::find(path.begin(), path.end(), to);
          for (auto step = start; step != path.end(); ++step) {
            const auto next = std::next(step) == path.end() ? to : *std::next(step);
            circle.push_back(graph.edges.at(*step).at(next));
          }
          return true;
        }
        if (marks[to] == Mark::Unseen && self(self, to)) return true;
      }
    }
    path.pop_back();
    marks[folder] = Mark::Done;
    return false;
  };
  for (const auto& [folder, out] : graph.edges) {
    if (marks[folder] == Mark::Unseen && visit(visit, folder)) break;
  }
  return circle;
}

TEST(FolderLayers, NoFolderOfTheCoreIncludesItselfThroughOthers) {
  const auto graph = read_core_includes(fs::path(TAVRO_CORE_DIR));
  ASSERT_FALSE(graph.edges.empty());
  std::string shown;
  for (const auto& step : find_circle(graph)) shown += "\n  " + step;
  EXPECT_EQ(shown, "") << "core/'s folders include each other in a circle:" << shown;
}

TEST(FolderLayers, ACircleIsFoundAndShown) {
  FolderGraph graph;
  graph.edges["a"]["b"] = "a/x.cpp -> core/b/y.hpp";
  graph.edges["b"]["c"] = "b/y.cpp -> core/c/z.hpp";
  graph.edges["c"]["a"] = "c/z.cpp -> core/a/x.hpp";
  graph.edges["c"]["(root)"] = "c/z.cpp -> core/errors.hpp";
  EXPECT_EQ(find_circle(graph).size(), 3u);
  graph.edges["c"].erase("a");
  EXPECT_TRUE(find_circle(graph).empty());
}

}  // namespace
}  // namespace tavro
