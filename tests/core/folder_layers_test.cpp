// The folders of core/ are its layers: a folder's includes point only at folders below
// it, never back up, directly or through a third. The linker checks the libraries; this
// checks the folders a reader sees. The page's folders under ui/src/ are held to the
// same, read from their relative imports, and its plain modules import no component.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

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

// The page's imports: each folder of ui/src/ is one room, and so is each file at its root,
// which holds both the entry and the shell's root component (above everything) and the
// shared modules (below everything). Tests may reach anywhere and are not read; imports
// of packages and of files outside ui/src/ are left out.
struct PageImports {
  FolderGraph graph;
  // "from -> import" for each plain module (.ts) that imports a component (.tsx).
  std::vector<std::string> views_imported;
};

std::string page_room(const fs::path& relative) {
  return std::next(relative.begin()) == relative.end() ? relative.stem().string() : relative.begin()->string();
}

PageImports read_page_imports(const fs::path& src) {
  // `import … from '…'`, `export … from '…'`, `import '…'` and `import('…')`, over
  // several lines too.
  static const std::regex import(R"re((?:\bfrom|\bimport)\s*\(?\s*['"](\.\.?/[^'"]*)['"])re");
  PageImports page;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const auto name = entry.path().filename().string();
    const auto extension = entry.path().extension();
    if (!entry.is_regular_file() || (extension != ".ts" && extension != ".tsx")) continue;
    if (name.ends_with(".test.ts") || name.ends_with(".test.tsx")) continue;
    const auto relative = fs::relative(entry.path(), src);
    const auto from = page_room(relative);
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const auto content = text.str();
    for (std::sregex_iterator match(content.begin(), content.end(), import), end; match != end; ++match) {
      const auto written = (*match)[1].str();
      const auto target = (relative.parent_path() / written).lexically_normal();
      if (target.empty() || *target.begin() == "..") continue;
      const auto shown = relative.string() + " -> " + written;
      if (extension == ".ts" &&
          (target.extension() == ".tsx" || fs::exists(src / target.parent_path() / (target.filename().string() + ".tsx"))))
        page.views_imported.push_back(shown);
      const auto to = page_room(target);
      if (to != from) page.graph.edges[from].try_emplace(to, shown);
    }
  }
  return page;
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

TEST(FolderLayers, NoFolderOfThePageImportsItselfThroughOthers) {
  const auto page = read_page_imports(fs::path(TAVRO_UI_SRC_DIR));
  ASSERT_TRUE(page.graph.edges.contains("shell"));
  std::string shown;
  for (const auto& step : find_circle(page.graph)) shown += "\n  " + step;
  EXPECT_EQ(shown, "") << "ui/src/'s folders import each other in a circle:" << shown;
}

// The components lie above what they show: the store, the rules and the shared modules
// never import one.
TEST(FolderLayers, NoPlainModuleOfThePageImportsAComponent) {
  const auto page = read_page_imports(fs::path(TAVRO_UI_SRC_DIR));
  EXPECT_EQ(page.views_imported, std::vector<std::string>{});
}

TEST(FolderLayers, ThePagesImportsAreReadAsWritten) {
  const testing::TempDir src;
  const auto write = [&](const fs::path& name, const std::string& text) {
    fs::create_directories((src / name).parent_path());
    std::ofstream(src / name) << text;
  };
  write("main.tsx", "import { Shell } from './Shell';\nimport './styles/index.css';\n");
  write("Shell.tsx", "import { store } from './state/store';\n");
  write("text.ts", "export const text = {};\n");
  write("rules/rules.ts", "import { text } from '../text';\nimport { Box } from '../views/Box';\n");
  write("views/Box.tsx", "export function Box() {}\n");
  write("views/Box.test.ts", "import { store } from '../state/store';\n");
  write("state/store.ts",
        "import {\n  rules,\n} from '../rules/rules';\nimport type { Fixture } from '../../outside/fixture';\n"
        "import { marked } from 'marked';\nexport { text } from '../text';\n");

  auto page = read_page_imports(src.path());
  // Files at the root are rooms of their own, so main.tsx above and text.ts below make no
  // circle through the root; the test file and the imports leaving the folder count for nothing.
  EXPECT_EQ(page.graph.edges["main"].size(), 2u);
  EXPECT_EQ(page.graph.edges["state"].size(), 2u);
  EXPECT_FALSE(page.graph.edges["views"].contains("state"));
  EXPECT_TRUE(find_circle(page.graph).empty());
  EXPECT_EQ(page.views_imported, std::vector<std::string>{"rules/rules.ts -> ../views/Box"});

  write("rules/rules.ts", "import { store } from '../state/store';\n");
  page = read_page_imports(src.path());
  auto circle = find_circle(page.graph);
  std::ranges::sort(circle);
  EXPECT_EQ(circle, (std::vector<std::string>{"rules/rules.ts -> ../state/store", "state/store.ts -> ../rules/rules"}));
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
