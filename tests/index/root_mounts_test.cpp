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

// A root a scan found away, whether its listing failed (its drive, its rights) or its
// path named no folder, stays away until a scan lists it whole: its first entries reading
// again says nothing, to every look but the scan's.
TEST_F(RootMounts, ARootRecordedAwayIsAwayUntilAScanListsItWhole) {
  const auto unreadable = [this] { return get_setting(store_, ROOT_UNREADABLE_KEY).value(); };
  const auto missing = [this] { return get_setting(store_, ROOT_MISSING_KEY).value(); };
  const struct {
    const char* name;
    std::vector<std::string> folders;
    bool root_missing;
    std::optional<std::string> unreadable_record;
    std::optional<std::string> missing_record;
  } cases[] = {
      {"its listing failed", {"", "A"}, false, R"(["","A"])", std::nullopt},
      {"its path named no folder", {"A"}, true, R"(["A"])", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RootPresence found = presence({}, root_);
    ASSERT_TRUE(found.available);
    EXPECT_FALSE(found.away_unrecorded());

    EXPECT_THAT(remember_root_away(store_, found, c.folders, c.root_missing),
                ::testing::Optional(true));
    EXPECT_EQ(unreadable(), c.unreadable_record);
    EXPECT_EQ(missing(), c.missing_record);
    found = presence({}, root_);
    EXPECT_FALSE(found.available);
    EXPECT_TRUE(found.looked_available);
    EXPECT_TRUE(found.recorded_away());
    EXPECT_FALSE(found.away_unrecorded());
    const RootPresence scans =
        look_at_root(store_, root_, [] { return std::vector<fs::path>{}; }).value();
    EXPECT_TRUE(scans.available);

    // The same records again write nothing; a scan that reads the root replaces them.
    EXPECT_THAT(remember_root_away(store_, scans, c.folders, c.root_missing),
                ::testing::Optional(false));
    EXPECT_THAT(remember_root_away(store_, scans, {"A"}, false), ::testing::Optional(true));
    EXPECT_TRUE(presence({}, root_).available);
    EXPECT_THAT(remember_root_away(store_, presence({}, root_), {}, false),
                ::testing::Optional(true));
    EXPECT_EQ(unreadable(), std::nullopt);
    EXPECT_EQ(missing(), std::nullopt);
  }

  // A root whose path names nothing, before any scan said so, is away unrecorded: the
  // look that finds it rings watching.
  const fs::path gone = library_.data / "borta";
  const RootPresence away = presence({}, gone);
  EXPECT_FALSE(away.available);
  EXPECT_TRUE(away.away_unrecorded());

  // A new root starts without them.
  ASSERT_THAT(remember_root_away(store_, presence({}, root_), {""}, true), Succeeds());
  const fs::path other = library_.data / "annan";
  fs::create_directories(other);
  ASSERT_THAT(set_root_folder(library_.service, other), Succeeds());
  EXPECT_EQ(unreadable(), std::nullopt);
  EXPECT_EQ(missing(), std::nullopt);
}

// A mount table that cannot be read is a look that could not be made, whatever kept it
// from being read: no drive counts as gone for it, and no record changes. Every look at
// the root, the scan's second look and indexing's question on a file say so.
TEST_F(RootMounts, AMountTableThatCannotBeReadSaysNothingOfTheRoot) {
  remember(R"(["","A"])");
  fs::create_directories(root_ / "A");
  for (const int code : {EMFILE, ENFILE, ENOMEM, EACCES, EIO}) {
    SCOPED_TRACE(code);
    const MountPoints failing = [code]()
        -> std::expected<std::vector<fs::path>, std::error_code> {
      return std::unexpected(std::error_code(code, std::system_category()));
    };
    const RootPresence found = find_root_presence(store_, root_, failing).value();
    EXPECT_EQ(found.shortage.value(), code);
    EXPECT_FALSE(found.available);
    EXPECT_FALSE(found.away_unrecorded()) << "no look was made";
    const RootPresence first = presence({top_, top_ / "A"}, root_);
    ASSERT_TRUE(first.available);
    EXPECT_EQ(look_again(root_, first, failing).shortage.value(), code);
    const auto check = DriveCheck::load(store_, root_, failing);
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error(), LibraryError(LibraryError::Shortage{code}));
    EXPECT_EQ(record(), R"(["","A"])");
  }
}

}  // namespace
}  // namespace tavro
