// The library opened by a process short of descriptors, on each way an operation opens
// it: the state snapshot, the status report, the folder tree and the scan job end with
// the shortage and change nothing, and the pass cut short is owed and runs once the
// descriptors are there again.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/index/folder_rules.hpp"
#include "core/index/folder_tree.hpp"
#include "core/index/scan.hpp"
#include "core/status/state_snapshot.hpp"
#include "core/status/status.hpp"
#include "tests/support/descriptor_limit.hpp"
#include "tests/support/library.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/shortage.hpp"

namespace tavro {
namespace {

using testing::Succeeds;

// "ran" or the failure's text, and whether the Service owes a pass afterwards.
template <class T>
std::string outcome_of(const ServiceResult<T>& outcome, const Service& service) {
  return (outcome ? std::string("ran") : outcome.error().text()) +
         (service.pass_owed.load() ? "; a pass owed" : "; no pass owed");
}

// Takes every free descriptor but `free` (the limit being low), for as long as it lives.
class HeldDescriptors {
 public:
  explicit HeldDescriptors(int free) {
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
    for (int i = 0; i < free && !held_.empty(); ++i) release_one();
  }
  HeldDescriptors(const HeldDescriptors&) = delete;
  HeldDescriptors& operator=(const HeldDescriptors&) = delete;
  ~HeldDescriptors() {
    while (!held_.empty()) release_one();
  }

 private:
  void release_one() {
    ::close(held_.back());
    held_.pop_back();
  }
  std::vector<int> held_;
};

class LibraryShortage : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(root_);
    ASSERT_THAT(set_root_folder(library_.service, root_), Succeeds());
  }

  std::int64_t scanned_sources() {
    Store store = library_.open();
    return *store.db().query_int64("SELECT COUNT(*) FROM sources WHERE last_scan IS NOT NULL");
  }

  testing::TestLibrary library_{std::chrono::milliseconds(0)};
  const std::filesystem::path root_ = library_.data / "rot";
};

// One descriptor free: the library file opens, its write-ahead log does not.
TEST_F(LibraryShortage, EveryWayInEndsWithTheShortageAndOnlyTheScanOwesAPass) {
  const struct {
    const char* name;
    std::function<std::string(Service&)> run;
    bool owes_pass;
  } entries[] = {
      {"get_state", [](Service& s) { return outcome_of(get_state(s), s); }, false},
      {"the status report", [](Service& s) { return outcome_of(build_status_report(s), s); },
       false},
      {"the folder tree", [](Service& s) { return outcome_of(load_folder_tree(s), s); }, false},
      {"a rescan", [](Service& s) { return outcome_of(scan_and_index(s, EventSink{}), s); }, true},
  };
  for (const auto& entry : entries) {
    SCOPED_TRACE(entry.name);
    const std::string report =
        testing::report_from_child(1, [&] { return entry.run(library_.service); });
    EXPECT_EQ(report, testing::shortage_text(std::errc::too_many_files_open) +
                          (entry.owes_pass ? "; a pass owed" : "; no pass owed"));
  }
  EXPECT_EQ(scanned_sources(), 0);
}

// Descriptors taken up, then given back, in one process: the pass cut short is owed, and
// the next pass runs and owes none.
TEST_F(LibraryShortage, APassCutShortIsOwedAndTheNextOneRunsOnceDescriptorsAreBack) {
  const std::string report = testing::report_from_child(64, [&] {
    Service& service = library_.service;
    std::string passes;
    {
      const HeldDescriptors held(1);
      passes = outcome_of(scan_and_index(service, EventSink{}), service);
    }
    return passes + " | " + outcome_of(scan_and_index(service, EventSink{}), service);
  });
  EXPECT_EQ(report, testing::shortage_text(std::errc::too_many_files_open) +
                        "; a pass owed | ran; no pass owed");
  EXPECT_EQ(scanned_sources(), 1);
}

}  // namespace
}  // namespace tavro
