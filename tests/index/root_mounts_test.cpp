// The remembered mount points under the root against given mount tables: when the root
// or a folder below it counts as a drive that is gone, what is remembered for the next
// scan, and that a new root forgets it all.
#include "core/index/root_mounts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/index/folder_rules.hpp"
#include "core/store/settings.hpp"
#include "tests/support/library.hpp"
#include "tests/support/matchers.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using testing::Succeeds;

class RootMounts : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_);
    top_ = fs::canonical(root_);
  }
  void remember(const char* record) {
    ASSERT_THAT(set_setting(store_, ROOT_MOUNTS_KEY, record), Succeeds());
  }
  RootPresence presence(std::vector<fs::path> table, const fs::path& root) {
    auto found = find_root_presence(store_, root, [table] { return table; });
    EXPECT_TRUE(found) << found.error().text();
    return found.value_or(RootPresence{});
  }
  std::optional<std::string> record() { return get_setting(store_, ROOT_MOUNTS_KEY).value(); }

  testing::TestLibrary library_;
  Store store_ = library_.open();
  fs::path root_ = library_.data / "rot";
  fs::path top_;
};

TEST_F(RootMounts, WhatCountsAsGoneAndWhatIsRememberedNext) {
  struct Case {
    const char* name;
    const char* record;               // nullptr: none
    std::vector<const char*> folders;  // made under the root
    std::vector<const char*> mounted;  // under the root now, "" the root itself
    bool available;
    std::vector<std::string> unmounted;
    std::vector<std::string> to_remember;
  };
  const Case cases[] = {
      {"first scan: the mount points are learnt", nullptr, {"A", "B/C"}, {"", "A", "B/C"}, true,
       {}, {"", "A", "B/C"}},
      {"the root's drive is gone", R"(["","A"])", {"A"}, {}, false, {}, {}},
      {"a folder's drive is gone", R"(["","A"])", {"A"}, {""}, true, {"A"}, {"", "A"}},
      {"a drive back", R"(["A"])", {"A"}, {"A"}, true, {}, {"A"}},
      {"a drive inside a drive that is gone stays remembered", R"(["A","A/B"])", {"A"}, {}, true,
       {"A"}, {"A", "A/B"}},
      {"a folder that is gone altogether is forgotten", R"(["A","D"])", {"A"}, {"A"}, true, {},
       {"A"}},
      {"a record that does not read is none", R"({"A":1})", {"A"}, {}, true, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    for (const char* folder : c.folders) fs::create_directories(root_ / folder);
    ASSERT_THAT(delete_setting(store_, ROOT_MOUNTS_KEY), Succeeds());
    if (c.record != nullptr) remember(c.record);
    std::vector<fs::path> table{"/", "/proc", top_.parent_path() / "rot-granne"};
    for (const char* rel : c.mounted) table.push_back(*rel == 0 ? top_ : top_ / rel);

    const RootPresence found = presence(table, root_);
    EXPECT_EQ(found.available, c.available);
    EXPECT_THAT(found.unmounted, ElementsAreArray(c.unmounted));
    EXPECT_THAT(found.to_remember, ElementsAreArray(c.to_remember));
  }
}

TEST_F(RootMounts, ARootReachedThroughALinkIsKnownByTheFolderItNames) {
  const fs::path link = library_.data / "länk";
  fs::create_directory_symlink(root_, link);
  EXPECT_THAT(presence({top_}, link).to_remember, ElementsAreArray({""}));
  EXPECT_FALSE(presence({}, library_.data / "saknas").available);
}

TEST_F(RootMounts, RememberedUntilANewRootIsChosen) {
  RootPresence found = presence({top_, top_ / "A"}, root_);
  ASSERT_THAT(remember_root_mounts(store_, found), Succeeds());
  EXPECT_EQ(record(), R"(["","A"])");
  found = presence({top_}, root_);  // A is gone altogether
  ASSERT_THAT(remember_root_mounts(store_, found), Succeeds());
  EXPECT_EQ(record(), R"([""])");
  found = presence({}, root_);
  ASSERT_FALSE(found.available);

  // A root chosen starts without a record: the first root, and another one. The same
  // folder chosen again keeps its own.
  const fs::path other = library_.data / "annan";
  fs::create_directories(other);
  const struct {
    const char* name;
    fs::path folder;
    std::optional<std::string> record;
  } choices[] = {{"the first root", root_, std::nullopt},
                 {"the same folder again", root_ / "", R"([""])"},
                 {"another folder", other, std::nullopt}};
  for (const auto& choice : choices) {
    SCOPED_TRACE(choice.name);
    ASSERT_THAT(remember_root_mounts(store_, presence({top_}, root_)), Succeeds());
    ASSERT_THAT(set_root_folder(library_.service, choice.folder, [this] {
                  return std::vector{top_};
                }),
                Succeeds());
    EXPECT_EQ(record(), choice.record);
  }
}

// A root whose listing a scan found failing for its drive stays away until a scan lists
// it whole: its first entries reading again says nothing, to every look but the scan's.
TEST_F(RootMounts, ARootRecordedUnreadableIsAwayUntilAScanListsItWhole) {
  const auto unreadable = [this] { return get_setting(store_, ROOT_UNREADABLE_KEY).value(); };
  RootPresence found = presence({}, root_);
  ASSERT_TRUE(found.available);
  EXPECT_FALSE(found.failure_unrecorded());

  EXPECT_THAT(remember_unreadable(store_, found, {"", "A"}), ::testing::Optional(true));
  EXPECT_EQ(unreadable(), R"(["","A"])");
  found = presence({}, root_);
  EXPECT_FALSE(found.available);
  EXPECT_TRUE(found.root_unreadable());
  EXPECT_FALSE(
      find_root_presence(store_, root_, [] { return std::vector<fs::path>{}; })->available);
  const RootPresence scans =
      look_at_root(store_, root_, [] { return std::vector<fs::path>{}; }).value();
  EXPECT_TRUE(scans.available);
  EXPECT_THAT(scans.unreadable, ElementsAreArray({"", "A"}));

  // The same record again writes nothing; the walk's own failures replace it.
  EXPECT_THAT(remember_unreadable(store_, scans, {"A", ""}), ::testing::Optional(false));
  EXPECT_THAT(remember_unreadable(store_, scans, {"A"}), ::testing::Optional(true));
  EXPECT_TRUE(presence({}, root_).available);
  EXPECT_THAT(remember_unreadable(store_, presence({}, root_), {}), ::testing::Optional(true));
  EXPECT_EQ(unreadable(), std::nullopt);

  // A new root starts without it.
  ASSERT_THAT(remember_unreadable(store_, presence({}, root_), {""}), Succeeds());
  const fs::path other = library_.data / "annan";
  fs::create_directories(other);
  ASSERT_THAT(set_root_folder(library_.service, other), Succeeds());
  EXPECT_EQ(unreadable(), std::nullopt);
}

}  // namespace
}  // namespace tavro
