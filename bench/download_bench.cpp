// A model download end to end: a 2 GiB sparse file served by the loopback download
// server (its program, build/testing/download-server/download-server), fetched into the part file,
// checked by SHA-256, renamed and marked (ensure_model_file), against its floor measured in the
// same run: `curl -s -o` of the same address followed by `sha256sum` of what it wrote, each a child
// process. Best of three runs each; the ratio (target at most 1.2) is printed at the end.
//
// TAVRO_BENCH_DIR chooses the folder (default: the system's temporary folder), which
// needs about 4 GiB free; TAVRO_BENCH_MIB the size (default 2048).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/models/download.hpp"
#include "core/models/model_files.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int RUNS = 3;

// Runs argv with stdout to `out` (or /dev/null); the exit code, or -1.
int run(const std::vector<std::string>& argv, const fs::path& out = "/dev/null") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The download server program serving `file`: started with pipes on its standard input
// (closing it stops the server) and output (where it prints its port).
class ServerProcess {
 public:
  explicit ServerProcess(const fs::path& file) {
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    const std::string program = TAVRO_DOWNLOAD_SERVER;
    const std::string argument = file.string();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(argument.c_str()),
                    nullptr};
    const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    stdin_ = input[1];
    if (spawned != 0) throw std::runtime_error("cannot start " + program);
    std::string line;
    char c = 0;
    while (::read(output[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(output[0]);
    port_ = std::stoi(line);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() {
    ::close(stdin_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/file"; }

 private:
  pid_t pid_ = 0;
  int stdin_ = -1;
  int port_ = 0;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::string word;
  in >> word;
  return word;
}

}  // namespace

int main() {
  const char* dir_env = std::getenv("TAVRO_BENCH_DIR");
  const char* mib_env = std::getenv("TAVRO_BENCH_MIB");
  const fs::path base = dir_env != nullptr ? fs::path(dir_env) : fs::temp_directory_path();
  const std::uint64_t size = (mib_env != nullptr ? std::stoull(mib_env) : 2048) << 20;
  const fs::path dir = base / ("tavro-download-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path source = dir / "served.gguf";
  { std::ofstream created(source); }
  fs::resize_file(source, size);  // sparse: the server reads zeros without disk reads

  const ServerProcess server(source);
  const fs::path fetched = dir / "curl.out";
  const fs::path digest_out = dir / "digest.txt";

  double floor_best = 1e9;
  double curl_best = 1e9;
  double sum_best = 1e9;
  double ours_best = 1e9;
  tavro::ModelEntry entry;
  entry.id = "bench";
  entry.file = "bench/model.gguf";
  entry.url = server.url();
  entry.size = size;
  std::atomic<bool> cancel{false};
  // The floor and ours in turns (A B A B …); the first floor run gives the digest ours
  // checks against.
  for (int i = 0; i < RUNS; ++i) {
    fs::remove(fetched);
    const auto start = Clock::now();
    if (run({"curl", "-s", "--noproxy", "*", "-o", fetched.string(), server.url()}) != 0) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    const double curl_time = seconds_since(start);
    const auto hash_start = Clock::now();
    if (run({"sha256sum", fetched.string()}, digest_out) != 0) {
      std::fprintf(stderr, "sha256sum failed\n");
      return 1;
    }
    const double sum_time = seconds_since(hash_start);
    entry.sha256 = read_text(digest_out);
    curl_best = std::min(curl_best, curl_time);
    sum_best = std::min(sum_best, sum_time);
    floor_best = std::min(floor_best, curl_time + sum_time);
    fs::remove(fetched);

    const fs::path models = dir / "models";
    fs::remove_all(models);
    const auto ours_start = Clock::now();
    const auto result = tavro::ensure_model_file(models, entry, tavro::ModelWork{cancel, {}});
    const double time = seconds_since(ours_start);
    if (!result) {
      std::fprintf(stderr, "download failed: %s\n",
                   tavro::fmt_download_error(result.error()).c_str());
      return 1;
    }
    ours_best = std::min(ours_best, time);
  }
  fs::remove_all(dir);

  const double mib = static_cast<double>(size) / 1048576.0;
  std::printf("file: %.0f MiB (sparse), best of %d\n", mib, RUNS);
  std::printf("curl -o:          %6.2f s (%6.0f MiB/s)\n", curl_best, mib / curl_best);
  std::printf("sha256sum:        %6.2f s (%6.0f MiB/s)\n", sum_best, mib / sum_best);
  std::printf("floor (sum):      %6.2f s\n", floor_best);
  std::printf("download+verify:  %6.2f s (%6.0f MiB/s)\n", ours_best, mib / ours_best);
  std::printf("ratio: %.2f (target <= 1.2)\n", ours_best / floor_best);
  return 0;
}
