/*
 * Installs failing_stat as the platform's stat call. It looks the path up in a process-wide map
 * guarded by a mutex; on a match it returns -1 with the named errno, and otherwise it calls the
 * real ::stat.
 */
#include "tests/support/failing_looks.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>

#include "platform/fs/path_look.hpp"

namespace tavro::testing {
namespace {

std::mutex faults_mutex;
std::map<std::string, int> faults;  // guarded by faults_mutex

int failing_stat(const char* path, struct stat* info) {
  {
    std::lock_guard lock(faults_mutex);
    // The match is on the exact string, so any other spelling of the same path is stat'ed
    // normally.
    if (const auto found = faults.find(path); found != faults.end()) {
      errno = found->second;
      return -1;
    }
  }
  return ::stat(path, info);
}

}  // namespace

FailingLooks::FailingLooks() { platform::set_stat_call(failing_stat); }

FailingLooks::~FailingLooks() {
  platform::set_stat_call(nullptr);
  std::lock_guard lock(faults_mutex);
  faults.clear();
}

void FailingLooks::fail(const std::filesystem::path& path, int code) {
  std::lock_guard lock(faults_mutex);
  faults[path.native()] = code;
}

}  // namespace tavro::testing
