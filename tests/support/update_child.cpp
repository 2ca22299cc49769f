// A stand-in program for the update's exit path: copied into a test's program folder
// under the name `tavro` and started from there, it remembers its arguments and path,
// installs the package TAVRO_TEST_PACKAGE names, writes its process id to
// TAVRO_TEST_RECORD ".before", and execs the remembered program, which is by then the
// package's own `tavro`. Exit code 3 when the installation failed, 0 when the exec did
// (as the exit path ends).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>

#include "platform/updater/install.hpp"
#include "platform/updater/relaunch.hpp"

int main(int argc, char** argv) {
  namespace updater = tavro::platform::updater;
  updater::remember_program(std::span<char* const>(argv, static_cast<std::size_t>(argc)));
  const char* package = std::getenv("TAVRO_TEST_PACKAGE");
  const char* record = std::getenv("TAVRO_TEST_RECORD");
  if (package == nullptr || record == nullptr) return 2;
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  auto staged = updater::stage_package(package, program.parent_path());
  if (!staged || !staged->commit()) return 3;
  std::ofstream(std::string(record) + ".before") << ::getpid() << "\n";
  updater::exec_remembered_program();
  return 0;
}
