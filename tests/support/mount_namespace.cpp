/*
 * Enters a private mount namespace, adding a user namespace only when the plain unshare is
 * refused, then makes every mount in it private.
 */
#include "tests/support/mount_namespace.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace tavro::testing {
namespace {

bool write_file(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out.flush());
}

}  // namespace

std::optional<std::string> enter_private_mount_namespace() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  // Unsharing mounts alone needs privilege; failing that, a user namespace comes with it, in which
  // the caller may mount.
  if (::unshare(CLONE_NEWNS) != 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      return std::string("no mount namespace: ") + std::strerror(errno);
    }
    // setgroups is denied before gid_map is written; each map sends id 0 inside to the caller's
    // effective id, so uid 1000 writes "0 1000 1".
    if (!write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return "the user namespace's ids could not be mapped";
    }
  }
  // Nothing mounted here may reach the machine's own namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("mounts could not be made private: ") + std::strerror(errno);
  }
  return std::nullopt;
}

}  // namespace tavro::testing
