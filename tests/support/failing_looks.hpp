// FailingLooks: while one lives, the looks of platform/fs/path_look.hpp at the paths a
// test names fail with the errors it names; every other path is looked at as the system
// does. Stands in for what a real stat cannot be made to give on demand: this process
// short of memory (ENOMEM), a drive failing (EIO), rights refused to a test that runs as
// root (EACCES).
//
// Threads: the looks may run on any thread; make and change the object on the test's
// thread, one at a time, while none of them runs.
#pragma once

#include <filesystem>

namespace tavro::testing {

class FailingLooks {
 public:
  FailingLooks();
  FailingLooks(const FailingLooks&) = delete;
  FailingLooks& operator=(const FailingLooks&) = delete;
  // Every look is the system's again.
  ~FailingLooks();

  // A look at `path`, spelled as the code under test spells it, fails with errno `code`.
  void fail(const std::filesystem::path& path, int code);
};

}  // namespace tavro::testing
