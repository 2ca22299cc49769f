// The Word 97-2003 reader per file against `catdoc -w -d utf-8` run on the same file in
// the same run (a child process per file, output to a pipe that is drained), on
// generated .doc files from a few KB to several MB and on the real fixtures; best of
// five repetitions each, ratios printed at the end. Before timing, the generated files'
// words are compared with catdoc's, which also checks the builders against a reader of
// another hand. For .ppt Debian has no usable reference: the PowerPoint reader is timed
// alone on a generated deck of 3 000 slides (slides/s, MB/s).
//
// catdoc comes from bench/debian-packages.txt.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "bench/in_turns.hpp"
#include "core/extract/legacy_powerpoint.hpp"
#include "core/extract/legacy_word.hpp"
#include "tests/support/legacy_builders.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tavro::Bytes;

struct Sample {
  std::string name;
  fs::path path;
  Bytes bytes;
};

// Paragraphs of generated Swedish prose, about `kilobytes` KB of UTF-16 text.
std::u16string generated_text(std::size_t kilobytes) {
  static constexpr const char16_t* WORDS[] = {
      u"avtalet",      u"licensen", u"kostnaden", u"styrelsen", u"rapporten",
      u"leverantören", u"budgeten", u"året",      u"förslaget", u"mötet",
      u"enligt",       u"och",      u"för",       u"med",       u"som",
      u"till",         u"under",    u"efter",     u"växjö",     u"€"};
  std::u16string text;
  unsigned next = 7;
  int in_paragraph = 0;
  while (text.size() * 2 < kilobytes * 1024) {
    next = next * 1103515245u + 12345u;
    text += WORDS[(next >> 16) % std::size(WORDS)];
    text += ++in_paragraph % 60 == 0 ? u'\r' : u' ';
  }
  text += u'\r';
  return text;
}

tavro::testing::TempDir& folder() {
  static tavro::testing::TempDir dir;
  return dir;
}

std::vector<Sample> make_samples() {
  std::vector<Sample> samples;
  for (const std::size_t kb : {8, 100, 1000, 6000}) {
    Sample sample;
    sample.name = std::to_string(kb) + "KB";
    sample.bytes = tavro::testing::build_word_file(generated_text(kb));
    sample.path = folder() / ("generated-" + sample.name + ".doc");
    std::ofstream(sample.path, std::ios::binary)
        .write(reinterpret_cast<const char*>(sample.bytes.data()),
               static_cast<std::streamsize>(sample.bytes.size()));
    samples.push_back(std::move(sample));
  }
  const fs::path fixture = fs::path(TAVRO_SOURCE_DIR) / "tests/fixtures/office/rapport.doc";
  std::ifstream in(fixture, std::ios::binary);
  samples.push_back({"rapport.doc", fixture, Bytes(std::istreambuf_iterator<char>(in), {})});
  return samples;
}

const std::vector<Sample>& samples() {
  static const std::vector<Sample> SAMPLES = make_samples();
  return SAMPLES;
}

// catdoc's output for `path`, or nothing when it cannot be run.
std::optional<std::string> run_catdoc(const fs::path& path) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  const char* argv[] = {"catdoc", "-w", "-d", "utf-8", path.c_str(), nullptr};
  pid_t pid = 0;
  const int spawned =
      posix_spawnp(&pid, "catdoc", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string out;
  char buffer[65536];
  ssize_t got = 0;
  while ((got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, got);
  ::close(pipe_fds[0]);
  int status = 0;
  if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return out;
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  return {std::istream_iterator<std::string>(in), {}};
}

std::map<std::string, double> reader_seconds, catdoc_seconds;

void keep_best(double mean, double& seconds) {
  if (seconds == 0 || mean < seconds) seconds = mean;
}

// The reader and catdoc on one file, in turns (A B A B …).
void BM_Word97AgainstCatdoc(benchmark::State& state) {
  const Sample& sample = samples()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(sample.name);
  std::optional<std::string> failure;
  std::map<std::string, double> seconds;
  tavro::bench::in_turns(
      state,
      {{"extract_word97",
        [&] {
          auto document = tavro::extract_word97(sample.bytes, "bench");
          if (!document) {
            failure = document.error().text();
            return;
          }
          benchmark::DoNotOptimize(document->blocks.data());
        }},
       {"catdoc",
        [&] {
          if (!run_catdoc(sample.path)) failure = "catdoc failed (is it installed?)";
        }}},
      false, seconds);
  if (failure) {
    state.SkipWithError(failure->c_str());
    return;
  }
  keep_best(seconds["extract_word97"], reader_seconds[sample.name]);
  keep_best(seconds["catdoc"], catdoc_seconds[sample.name]);
}

BENCHMARK(BM_Word97AgainstCatdoc)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->Repetitions(5);

constexpr int SLIDES = 3000;

const Bytes& deck() {
  static const Bytes DECK = [] {
    std::vector<tavro::testing::PptSlide> slides;
    for (int s = 0; s < SLIDES; ++s) {
      slides.push_back({u"Bild om budgeten " + std::u16string(1, char16_t(u'A' + s % 26)),
                        {u"Hyran höjs i april med tre procent", u"Elpriset sjunker under våren",
                         u"Två nya kollegor börjar i maj", u"Nästa möte hålls i Växjö"}});
    }
    return tavro::testing::build_ppt_file(tavro::testing::build_ppt_stream(slides));
  }();
  return DECK;
}

void BM_ExtractPowerPoint97(benchmark::State& state) {
  for (auto _ : state) {
    auto document = tavro::extract_powerpoint97(deck(), "bench");
    if (!document) {
      state.SkipWithError(document.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(document->blocks.data());
  }
  state.counters["slides_per_s"] = benchmark::Counter(
      static_cast<double>(SLIDES), benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * deck().size()));
}
BENCHMARK(BM_ExtractPowerPoint97)->Unit(benchmark::kMillisecond)->Repetitions(5);

// The generated files must give catdoc's words, in order.
bool same_words_as_catdoc() {
  bool same = true;
  for (const auto& sample : samples()) {
    if (sample.name == "rapport.doc") continue;  // catdoc keeps field codes and tabs
    const auto theirs = run_catdoc(sample.path);
    auto ours = tavro::extract_word97(sample.bytes, "x");
    if (!theirs || !ours) {
      std::printf("%s: %s\n", sample.name.c_str(), !theirs ? "catdoc failed" : "reader failed");
      same = false;
      continue;
    }
    std::string text;
    for (const auto& block : ours->blocks) text += block.text + "\n";
    const bool equal = words(text) == words(*theirs);
    std::printf("%s: %zu words, %s catdoc's\n", sample.name.c_str(), words(text).size(),
                equal ? "the same as" : "NOT the same as");
    same = same && equal;
  }
  return same;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const bool same = same_words_as_catdoc();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& sample : samples()) {
    const double ours = reader_seconds[sample.name], theirs = catdoc_seconds[sample.name];
    if (ours > 0 && theirs > 0) {
      std::printf("extract_word97 ÷ catdoc, %s (%zu bytes): %.3f (%.3f of %.3f ms)\n",
                  sample.name.c_str(), sample.bytes.size(), ours / theirs, ours * 1e3,
                  theirs * 1e3);
    }
  }
  return same ? 0 : 1;
}
