// The Word writer on a 200-page document of generated Markdown, against its floor in the
// same run: `zip -q` (level 6) packing the same six XML parts from files into a new
// archive, a child process per run; the two in turns, best of five repetitions each. The
// ratio is printed after the benchmarks.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/in_turns.hpp"
#include "core/compose/docx.hpp"
#include "tests/platform/read_zip.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int PAGES = 200;

// About one A4 page each: a heading, prose with bold, italic and code, a quote, bullets
// at two levels and numbered items (some 3 000 characters).
std::string generated_markdown() {
  static constexpr const char* WORDS[] = {
      "avtalet",  "licensen", "kostnaden", "styrelsen", "rapporten", "leverantören",
      "budgeten", "året",     "förslaget", "mötet",     "enligt",    "och",
      "för",      "med",      "som",       "till",      "under",     "efter"};
  std::string text;
  unsigned next = 1;
  const auto sentence = [&](int words) {
    for (int w = 0; w < words; ++w) {
      next = next * 1103515245u + 12345u;
      const char* word = WORDS[(next >> 16) % std::size(WORDS)];
      if (w % 11 == 3) {
        text += "**" + std::string(word) + "**";
      } else if (w % 13 == 5) {
        text += "*" + std::string(word) + "*";
      } else if (w % 29 == 7) {
        text += "`" + std::string(word) + "`";
      } else {
        text += word;
      }
      text += w + 1 < words ? " " : ". ";
    }
  };
  for (int page = 1; page <= PAGES; ++page) {
    text += "## Avsnitt " + std::to_string(page) + "\n\n";
    for (int p = 0; p < 4; ++p) {
      for (int s = 0; s < 6; ++s) sentence(14);
      text += "[S" + std::to_string(p + 1) + "] & <källa>\n\n";
    }
    text += "> Källa: ";
    sentence(12);
    text += "\n\n";
    for (int item = 0; item < 4; ++item) {
      text += item % 2 == 0 ? "- " : "  - ";
      sentence(10);
      text += "\n";
    }
    for (int item = 1; item <= 3; ++item) {
      text += std::to_string(item) + ". ";
      sentence(10);
      text += "\n";
    }
    text += "\n";
  }
  return text;
}

const std::string& markdown() {
  static const std::string TEXT = generated_markdown();
  return TEXT;
}

double write_docx_seconds = 0;
double zip_seconds = 0;

// The best of the repetitions: the machine runs other work beside the benchmark, and
// noise only ever adds time.
void keep_best(double mean, double& seconds) {
  if (seconds == 0 || mean < seconds) seconds = mean;
}

// The same parts as files, for zip(1) to pack into a fresh archive each run.
struct ZipFloor {
  tavro::testing::TempDir dir;
  fs::path archive = dir / "out.zip";
  std::vector<std::string> names;
  std::vector<char*> argv;
  posix_spawn_file_actions_t actions{};

  bool prepare() {
    const auto package = tavro::testing::read_zip(tavro::write_docx(markdown()));
    if (!package) return false;
    for (const auto& member : package->members) {
      fs::create_directories((dir / member.name).parent_path());
      std::ofstream(dir / member.name, std::ios::binary) << member.bytes;
      names.push_back(member.name);
    }
    argv = {const_cast<char*>("zip"), const_cast<char*>("-q"), const_cast<char*>("-X"),
            const_cast<char*>("-6"), const_cast<char*>(archive.c_str())};
    for (auto& name : names) argv.push_back(name.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
    return true;
  }
  ~ZipFloor() { posix_spawn_file_actions_destroy(&actions); }

  bool run() {
    fs::remove(archive);
    pid_t pid = 0;
    int status = 0;
    return posix_spawnp(&pid, "zip", &actions, nullptr, argv.data(), environ) == 0 &&
           waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
};

// write_docx and its floor in turns (A B A B …); best of five repetitions each.
void BM_WriteDocxAgainstZip(benchmark::State& state) {
  ZipFloor zip;
  if (!zip.prepare()) {
    state.SkipWithError("the written package does not read back");
    return;
  }
  std::size_t bytes = 0;
  bool zipped = true;
  std::map<std::string, double> seconds;
  tavro::bench::in_turns(
      state,
      {{"write_docx",
        [&] {
          const auto package = tavro::write_docx(markdown());
          bytes = package.size();
          benchmark::DoNotOptimize(package.data());
        }},
       {"zip", [&] { zipped = zipped && zip.run(); }}},
      false, seconds);
  if (!zipped) {
    state.SkipWithError("zip failed (is it installed?)");
    return;
  }
  keep_best(seconds["write_docx"], write_docx_seconds);
  keep_best(seconds["zip"], zip_seconds);
  state.counters["markdown_kb"] = static_cast<double>(markdown().size()) / 1024;
  state.counters["docx_kb"] = static_cast<double>(bytes) / 1024;
}
BENCHMARK(BM_WriteDocxAgainstZip)->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (write_docx_seconds > 0 && zip_seconds > 0) {
    std::printf("write_docx ÷ zip -q: %.2f (%.2f of %.2f ms, %d pages)\n",
                write_docx_seconds / zip_seconds, write_docx_seconds * 1e3, zip_seconds * 1e3,
                PAGES);
  }
  return 0;
}
