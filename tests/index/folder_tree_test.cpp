/*
 * Tests how build_folder_tree and load_folder_tree turn a root folder into a tree of FolderNode
 * values. They cover which entries become nodes and in what order, the state the rules give each
 * folder, the cap of eight levels and the node budget, the page JSON, and which listing failures
 * fail the whole tree instead of leaving folders out. The helpers flatten results for assertions:
 * names lists one level, count_nodes counts a whole tree and shape writes it as one string. tree
 * builds from a root, giving each call its own full budget.
 */
#include "core/index/folder_tree.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "core/service/service.hpp"
#include "tests/support/descriptor_limit.hpp"
#include "tests/support/library.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/shortage.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro {
namespace {

using ::testing::ElementsAre;
using testing::HasErrorText;
using ::testing::IsEmpty;
using testing::Succeeds;

std::vector<std::string> names(const std::vector<FolderNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& node : nodes) out.push_back(node.name);
  return out;
}

// Adds each level's size and then recurses into every child, so every node at every depth is
// counted once; a root with one child that itself has two children gives 3.
std::size_t count_nodes(const std::vector<FolderNode>& nodes) {
  std::size_t n = nodes.size();
  for (const auto& node : nodes) n += count_nodes(node.children);
  return n;
}

// Builds with an empty relative prefix, depth 0 and a fresh budget of FOLDER_TREE_MAX_NODES, so no
// two calls share a spent budget; with the default empty rule list every folder comes back with
// state None.
std::vector<FolderNode> tree(const std::filesystem::path& root,
                             const std::vector<FolderRule>& rules = {}) {
  std::size_t budget = FOLDER_TREE_MAX_NODES;
  return build_folder_tree(root, "", rules, 0, budget).value();
}

// "andra djup(a(b))": each folder's name with its subfolders in brackets.
std::string shape(const std::vector<FolderNode>& nodes) {
  std::string out;
  for (const auto& node : nodes) {
    if (!out.empty()) out += ' ';
    out += node.name;
    if (!node.children.empty()) out += "(" + shape(node.children) + ")";
  }
  return out;
}

TEST(FolderTree, OnlyRealVisibleFoldersInCaseInsensitiveOrder) {
  testing::TempDir root;
  // Besides plain names, the set holds a dotted folder, node_modules and a near miss of it, upper-
  // and lower-case initials and a name with a raw byte; the expected list keeps only A, b, c,
  // node_modules2 and the two UTF-8 names.
  for (const char* name :
       {"b", "A", "c", "Äpple", "ärende", ".git", "node_modules", "node_modules2", "r\xe4kning"}) {
    std::filesystem::create_directory(root / name);
  }
  // A plain file and a directory symlink to the real folder b are added; neither appears among the
  // nodes, while b itself does.
  std::ofstream(root / "a-fil.txt") << "";
  std::filesystem::create_directory_symlink(root / "b", root / "B-länk");

  // Lower-cased UTF-8 bytes: "ä" (C3 A4) sorts after every ASCII letter.
  EXPECT_THAT(names(tree(root.path())),
              ElementsAre("A", "b", "c", "node_modules2", "Äpple", "ärende"));
}

TEST(FolderTree, StatesFollowTheRules) {
  testing::TempDir root;
  std::filesystem::create_directories(root / "A" / "B" / "C");
  std::filesystem::create_directories(root / "A" / "C");
  std::filesystem::create_directories(root / "D");
  // The rule for A gives it Excluded and the rule for A/B gives Included; A/B/C has no rule and
  // takes Inherited from A/B, while A/C under the excluded A and the unruled D both stay None.
  const auto nodes = tree(root.path(), {{"A", false, true}, {"A/B", true, true}});
  ASSERT_THAT(names(nodes), ElementsAre("A", "D"));
  const auto& a = nodes[0];
  EXPECT_EQ(a.state, FolderState::Excluded);
  ASSERT_THAT(names(a.children), ElementsAre("B", "C"));
  EXPECT_EQ(a.children[0].rel, "A/B");
  EXPECT_EQ(a.children[0].state, FolderState::Included);
  EXPECT_EQ(a.children[0].children.at(0).rel, "A/B/C");
  EXPECT_EQ(a.children[0].children.at(0).state, FolderState::Inherited);
  EXPECT_EQ(a.children[1].state, FolderState::None);
  EXPECT_EQ(nodes[1].state, FolderState::None);

  EXPECT_EQ(tree(root.path())[0].state, FolderState::None) << "no rules: every folder none";
}

TEST(FolderTree, EightLevelsAtMost) {
  testing::TempDir root;
  std::filesystem::path deep = root.path();
  // Ten nested folders n1..n10 are made, so two of them lie below the cap.
  for (int level = 1; level <= 10; ++level) deep /= "n" + std::to_string(level);
  std::filesystem::create_directories(deep);

  auto nodes = tree(root.path());
  int levels = 0;
  const FolderNode* last = nullptr;
  // Follows the first child down level by level until a level is empty; the walk stops at n8,
  // whose children list is empty although n9 exists on disk.
  for (const auto* level = &nodes; !level->empty(); level = &level->front().children) {
    ++levels;
    last = &level->front();
  }
  EXPECT_EQ(levels, 8);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->rel, "n1/n2/n3/n4/n5/n6/n7/n8");
  EXPECT_THAT(last->children, IsEmpty());
}

TEST(FolderTree, BudgetIsSpentDepthFirst) {
  testing::TempDir root;
  // "0000" sorts first and has a subtree of 5; then 3999 siblings.
  std::filesystem::create_directories(root / "0000" / "a" / "b");
  std::filesystem::create_directories(root / "0000" / "c" / "d");
  for (int i = 1; i < 4000; ++i) {
    // "%04d" pads to four digits so the names sort as strings in number order; 8 bytes hold four
    // digits and the terminator.
    char name[8];
    std::snprintf(name, sizeof name, "%04d", i);
    std::filesystem::create_directory(root / name);
  }
  // The budget runs out after 3000 nodes and is spent depth first: 0000 takes 5 (itself, a, b, c,
  // d), leaving 2995 for the siblings 0001..2995. The top level then has 1 + 2995 = 2996 entries,
  // ending at "2995", and 2996..3999 are cut.
  const auto nodes = tree(root.path());
  EXPECT_EQ(count_nodes(nodes), 3000u);
  EXPECT_EQ(count_nodes(nodes[0].children), 4u) << "the first subtree is whole";
  EXPECT_EQ(nodes.size(), 2996u);
  EXPECT_EQ(nodes.back().name, "2995");
}

TEST(FolderTree, UnreadableRootGivesNothing) {
  testing::TempDir dir;
  // A root that does not exist gives an empty list, not an error.
  EXPECT_THAT(tree(dir / "saknas"), IsEmpty());
  // With a budget of 0 even an existing subfolder is left out, and the build still succeeds.
  std::size_t budget = 0;
  std::filesystem::create_directory(dir / "x");
  EXPECT_THAT(build_folder_tree(dir.path(), "", {}, 0, budget).value(), IsEmpty())
      << "no budget left";
}

TEST(FolderTree, LoadedForTheCurrentRootAsPageJson) {
  testing::TestLibrary library;
  // Before any root is chosen, loading succeeds with no nodes.
  auto empty = load_folder_tree(library.service);
  ASSERT_THAT(empty, Succeeds());
  EXPECT_THAT(*empty, IsEmpty()) << "no root chosen";

  std::filesystem::create_directories(library.data / "rot" / "Projekt" / "2024");
  ASSERT_THAT(set_root_folder(library.service, library.data / "rot"), Succeeds());
  // Including "Projekt" marks it included and its child 2024 inherited; the JSON writes states in
  // lower case and always has a children array, empty for a leaf.
  ASSERT_THAT(include_folder(library.service, "Projekt", true), Succeeds());
  auto nodes = load_folder_tree(library.service);
  ASSERT_THAT(nodes, Succeeds());
  EXPECT_EQ(folder_tree_json(*nodes).dump(),
            R"([{"name":"Projekt","rel":"Projekt","state":"included","children":[)"
            R"({"name":"2024","rel":"Projekt/2024","state":"inherited","children":[]}]}])");

  // Deleting the chosen root afterwards is handled like an unreadable root: success with no nodes.
  std::filesystem::remove_all(library.data / "rot");
  nodes = load_folder_tree(library.service);
  ASSERT_THAT(nodes, Succeeds());
  EXPECT_THAT(*nodes, IsEmpty()) << "an unreadable root lists nothing";
}

// This process short of descriptors or memory anywhere in the tree fails it with the
// shortage's text, which the folder command hands the page: a tree without the folders
// it could not list would show them as not there. Rights, a failing drive or nothing
// there leave out what could not be listed, as before.
TEST(FolderTree, AShortageFailsTheTreeWhereRightsAndDrivesLeaveFoldersOut) {
  testing::TestLibrary library;
  const auto root = library.data / "rot";
  std::filesystem::create_directories(root / "djup" / "a" / "b" / "c");
  std::filesystem::create_directories(root / "andra");
  ASSERT_THAT(set_root_folder(library.service, root), Succeeds());
  const std::string whole = "andra djup(a(b(c)))";

  // Each place arms one failure on the folders object the fault callback is given; left is the
  // shape expected when that failure is a folder error rather than a shortage.
  struct Place {
    const char* name;
    testing::FolderFault fault;
    std::string left;  // the tree when the error is the folders' own
  } places[] = {
      {"opening the root", [&](auto& f, std::errc e) { f.fail_open(root, e); }, ""},
      {"opening a folder", [&](auto& f, std::errc e) { f.fail_open(root / "djup" / "a", e); },
       "andra djup(a)"},
      {"listing the root", [&](auto& f, std::errc e) { f.fail_listing(root, 0, e); }, ""},
      {"listing a folder",
       [&](auto& f, std::errc e) { f.fail_listing(root / "djup" / "a" / "b", 0, e); },
       "andra djup(a(b))"},
  };
  for (const auto& place : places) {
    // For every shortage error the whole load fails with that shortage's text, wherever in the
    // tree the fault sits.
    testing::for_each_error(place.name, testing::SHORTAGE_ERRORS, place.fault,
                            [&](auto& folders, std::errc error) {
                              EXPECT_THAT(load_folder_tree(library.service, folders),
                                          HasErrorText(testing::shortage_text(error)));
                            });
    // For every folder error the load succeeds and the failing folder stays without its children:
    // failing to open a gives "andra djup(a)", failing to list b gives "andra djup(a(b))", and a
    // failure at the root gives an empty tree.
    testing::for_each_error(place.name, testing::FOLDER_ERRORS, place.fault,
                            [&](auto& folders, std::errc) {
                              const auto nodes = load_folder_tree(library.service, folders);
                              ASSERT_THAT(nodes, Succeeds());
                              EXPECT_EQ(shape(*nodes), place.left);
                            });
  }
  // A FailingFolders with no failure armed yields the whole tree, so the shortened shapes above
  // come only from the armed faults.
  testing::FailingFolders healed;
  const auto nodes = load_folder_tree(library.service, healed);
  ASSERT_THAT(nodes, Succeeds());
  EXPECT_EQ(shape(*nodes), whole);
}

// Descriptors running out for real, in a child with a low limit: the tree that the
// child could list only a few levels of is a failure, never a shallow tree.
TEST(FolderTree, RunningOutOfDescriptorsFailsTheTree) {
  testing::TempDir root;
  std::filesystem::path deep = root.path();
  for (int level = 1; level <= 8; ++level) deep /= "djup";
  std::filesystem::create_directories(deep);
  // Without the child's limit the chain of eight lists whole, so a failure inside the child can
  // only come from the descriptor limit.
  ASSERT_EQ(shape(tree(root.path())), "djup(djup(djup(djup(djup(djup(djup(djup)))))))");

  const int code = testing::exit_code_short_of_descriptors(3, [&] {
    // The build runs inside the child process, and its outcome is reduced to an exit code because
    // only that comes back to the test.
    std::size_t budget = FOLDER_TREE_MAX_NODES;
    const auto nodes = build_folder_tree(root.path(), "", {}, 0, budget);
    if (nodes) return 1;
    return nodes.error().text() == testing::shortage_text(std::errc::too_many_files_open) ? 0 : 2;
  });
  EXPECT_EQ(code, 0) << "1: a tree came back, 2: another error";
}

}  // namespace
}  // namespace tavro
