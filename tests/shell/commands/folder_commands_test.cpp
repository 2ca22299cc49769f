/*
 * Checks the folder rule commands add_folder, exclude_folder, remove_folder and folder_tree
 * through a PageCaller. The stored rules are read back with load_folder_rules, and the seams count
 * how often watching was restarted.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/index/folder_rules.hpp"
#include "tests/shell/commands/page_caller.hpp"

namespace tavro::shell {
namespace {

using testing::err;
using testing::ok;

// Loads the rules stored for source id 1 and dereferences the result, so loading must succeed.
std::vector<FolderRule> rules_of(const testing::TestLibrary& library) {
  Store store = library.open();
  return *load_folder_rules(store, 1);
}

int watch_restarts(testing::PageCaller& page) {
  std::lock_guard lock(page.seams->mutex);
  return page.seams->watch_restarts;
}

// With no root chosen, each rule command fails with the same message and does not restart
// watching, while folder_tree answers an empty list.
TEST(FolderCommands, WithoutARootTheRuleCommandsSaySoAndWatchingStaysAsItWas) {
  testing::PageCaller page;
  const std::string no_root = "ingen rotmapp är vald";
  EXPECT_EQ(page.call("add_folder", R"({"rel":"A","recursive":true})"), err(no_root));
  EXPECT_EQ(page.call("exclude_folder", R"({"rel":"A"})"), err(no_root));
  EXPECT_EQ(page.call("remove_folder", R"({"rel":"A"})"), err(no_root));
  EXPECT_EQ(page.call("folder_tree"), ok("[]"));
  EXPECT_EQ(watch_restarts(page), 0);
}

// Choosing a root restarts watching once, and each successful rule command restarts it again.
// choose_root, two add_folder calls, exclude_folder and two remove_folder calls make six restarts,
// while folder_tree restarts nothing.
TEST(FolderCommands, RootAndRulesChangeThenWatchingFollows) {
  testing::PageCaller page;
  testing::TempDir root;
  std::filesystem::create_directories(root / "A" / "djup");
  std::filesystem::create_directories(root / "B");

  nlohmann::json choose = {{"path", root.path().string()}};
  EXPECT_EQ(page.call("choose_root", choose.dump()), ok("null"));
  EXPECT_EQ(watch_restarts(page), 1);

  // The JSON text decodes to \A\, and leading and trailing separators of either kind are stripped.
  // So \A\, A, B/ and /A all name the bare folder.
  EXPECT_EQ(page.call("add_folder", R"({"rel":"\\A\\","recursive":true})"), ok("null"));
  // Upserted: the second call overwrites both switches of the same rule.
  EXPECT_EQ(page.call("add_folder", R"({"rel":"A","recursive":false})"), ok("null"));
  EXPECT_EQ(page.call("exclude_folder", R"({"rel":"B/"})"), ok("null"));
  EXPECT_THAT(rules_of(page.library),
              ::testing::ElementsAre(FolderRule{"A", true, false}, FolderRule{"B", false, true}));

  // folder_tree lists the real subfolders with their rule state. djup under the included A has
  // state none, since only A itself has a rule.
  EXPECT_EQ(page.call("folder_tree"),
            ok(R"([{"name":"A","rel":"A","state":"included","children":[)"
               R"({"name":"djup","rel":"A/djup","state":"none","children":[]}]},)"
               R"({"name":"B","rel":"B","state":"excluded","children":[]}])"));

  // A rule that does not exist is no error, and watching still restarts.
  EXPECT_EQ(page.call("remove_folder", R"({"rel":"saknas"})"), ok("null"));
  EXPECT_EQ(page.call("remove_folder", R"({"rel":"/A"})"), ok("null"));
  EXPECT_THAT(rules_of(page.library), ::testing::ElementsAre(FolderRule{"B", false, true}));
  EXPECT_EQ(watch_restarts(page), 6);

  // Argument errors run nothing.
  EXPECT_EQ(page.call("add_folder", R"({"rel":"C"})"),
            err("kommandot add_folder saknar argumentet recursive"));
  EXPECT_FALSE(page.call("add_folder", R"({"rel":"C","recursive":"ja"})").ok);
  EXPECT_EQ(watch_restarts(page), 6);
}

}  // namespace
}  // namespace tavro::shell
