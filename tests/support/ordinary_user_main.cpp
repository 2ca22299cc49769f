// The main of a test program whose tests take rights away from their own folders: it
// becomes an ordinary user before GoogleTest or any test starts a thread (setuid in a
// process of one thread), and checks that a folder without rights then refuses it.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "tests/support/ordinary_user.hpp"

namespace tavro::testing {
namespace {

constexpr uid_t NOBODY = 65534;

std::optional<std::string> refused = "the user was not changed";

std::string failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Gives up root for nobody; none when the folder rights then hold for this process.
std::optional<std::string> become_ordinary_user() {
  if (::geteuid() == 0) {
    if (::setgroups(0, nullptr) != 0) return failed("setgroups");
    if (::setgid(NOBODY) != 0) return failed("setgid");
    if (::setuid(NOBODY) != 0) return failed("setuid");
  }
  std::string folder = (std::filesystem::temp_directory_path() / "tavro-rights-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return failed("mkdtemp");
  ::chmod(folder.c_str(), 0);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool held = fd < 0 && errno == EACCES;
  if (fd >= 0) ::close(fd);
  ::chmod(folder.c_str(), 0700);
  ::rmdir(folder.c_str());
  if (!held) return "a folder without rights is read all the same by this user";
  return std::nullopt;
}

}  // namespace

const std::optional<std::string>& ordinary_user_refused() { return refused; }

}  // namespace tavro::testing

int main(int argc, char** argv) {
  tavro::testing::refused = tavro::testing::become_ordinary_user();
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
