/*
 * Helpers that benchmarks use to time a child process and to read numbers that the kernel or
 * callgrind write out. run_seconds starts `argv` with its output silenced and times it on the
 * steady clock until it is reaped. load_average and status_kib read Linux /proc files.
 * callgrind_instructions scans a callgrind output file. When a source is missing, the helper
 * returns a negative number instead of a figure.
 */
#include "bench/process_timing.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>

extern char** environ;

namespace tavro::bench {

double run_seconds(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  // The clock starts before the spawn, so the seconds include creating and loading the process,
  // not just its work.
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

double load_average() {
  double load = -1;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1;
    std::fclose(f);
  }
  return load;
}

double callgrind_instructions(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  double count = -1;
  while (std::getline(in, line)) {
    // If there are several `totals:` lines, the last one wins. A file without one, or one that
    // cannot be opened, gives -1.
    if (line.starts_with("totals: ")) count = std::stod(line.substr(8));
  }
  return count;
}

long status_kib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string word;
  long kib = 0;
  while (status >> word) {
    // Whole words are compared, so `key` must include its colon, as in "VmRSS:". The number after
    // it is the KiB value.
    if (word == key && status >> kib) return kib;
  }
  return -1;
}

}  // namespace tavro::bench
