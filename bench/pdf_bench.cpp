// The PDF child as a whole program, against references measured in the same run:
//
//   text: the child reading every page of a long generated PDF (text per page, no
//         recognition) ÷ `mutool draw -F txt` writing the same pages' text; target ≤ 1.3;
//   recognition: a 12-page scanned PDF read with --ocr on one core (taskset -c 0) ÷ on
//         every core of the process; target ≥ 0.7 × the number of cores.
//
// Each child is a process of its own, best of a few runs (the short runs on every
// core five times, as a shared machine's load comes and goes). The load average is
// printed beside each figure. Page count from TAVRO_BENCH_PDF_PAGES (default 400).
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/in_turns.hpp"
#include "bench/process_timing.hpp"
#include "tests/support/pdf_fixtures.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tavro::bench::load_average;
using tavro::bench::run_seconds;

const fs::path PROGRAM = TAVRO_PROGRAM_PATH;
const fs::path PDFIUM_DIR = TAVRO_PDFIUM_DIR;

// The best seconds of each command over `runs` rounds taken in turns; -1 for one that
// failed.
std::vector<double> best_in_turns(int runs, const std::vector<std::vector<std::string>>& argvs) {
  std::vector<std::function<bool()>> sides;
  for (std::size_t i = 0; i < argvs.size(); ++i) {
    sides.push_back([&, i] { return run_seconds(argvs[i]) >= 0; });
  }
  return tavro::bench::best_in_turns(runs, sides);
}

// Lines of `words` words each, drawn from a few Swedish words by a fixed sequence.
std::string page_text(int page, int lines = 45, int words = 11) {
  static constexpr const char* WORDS[] = {"avtalet",   "licensen", "kostnaden", "styrelsen",
                                          "rapporten", "budgeten", "förslaget", "mötet",
                                          "enligt",    "och",      "för",       "med"};
  std::string text;
  unsigned next = static_cast<unsigned>(page) * 7 + 1;
  for (int line = 0; line < lines; ++line) {
    for (int w = 0; w < words; ++w) {
      next = next * 1103515245 + 12345;
      text += WORDS[(next >> 16) % std::size(WORDS)];
      text += ' ';
    }
    text += '\n';
  }
  return text;
}

std::size_t cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<std::size_t>(CPU_COUNT(&set))
                                                     : 1;
}

}  // namespace

int main() {
  tavro::testing::TempDir dir;
  const char* env_pages = std::getenv("TAVRO_BENCH_PDF_PAGES");
  const int pages = env_pages != nullptr ? std::max(1, std::atoi(env_pages)) : 400;

  std::vector<std::string> texts;
  for (int p = 0; p < pages; ++p) texts.push_back(page_text(p));
  const fs::path text_pdf = dir / "long.pdf";
  tavro::testing::write_file(text_pdf, tavro::testing::text_pdf(texts));

  const double text_load = load_average();
  // Each pair of sides in turns (A B A B …).
  const auto text_best = best_in_turns(
      5, {{PROGRAM, "--extract-pdf", text_pdf, "--pdfium-dir", PDFIUM_DIR},
          {"mutool", "draw", "-q", "-F", "txt", "-o", "/dev/null", text_pdf}});
  const double child = text_best[0];
  const double mutool = text_best[1];
  std::printf(
      "text, %d pages: child %.1f ms (%.3f ms/page), mutool draw -F txt %.1f ms: ratio %.2f "
      "(target <= 1.3; load %.2f to %.2f)\n",
      pages, child * 1e3, child * 1e3 / pages, mutool * 1e3, child / mutool, text_load,
      load_average());

  std::vector<std::string> scanned;
  // A full page each, as far as the fixture's large type allows: 26 lines of 5 words.
  for (int p = 0; p < 12; ++p) scanned.push_back(page_text(p, 26, 5));
  const fs::path scanned_pdf = dir / "scanned.pdf";
  tavro::testing::write_file(scanned_pdf, tavro::testing::scanned_pdf(scanned));
  const std::vector<std::string> ocr = {PROGRAM,        "--extract-pdf", scanned_pdf,
                                        "--pdfium-dir", PDFIUM_DIR,      "--ocr"};
  std::vector<std::string> one_core = {"taskset", "-c", "0"};
  one_core.insert(one_core.end(), ocr.begin(), ocr.end());
  const double ocr_load = load_average();
  const auto ocr_best = best_in_turns(3, {one_core, ocr});
  const double serial = ocr_best[0];
  const double parallel = ocr_best[1];
  const std::size_t n = cores();
  std::printf(
      "recognition, 12 scanned pages: one core %.2f s, %zu cores %.2f s: speed-up %.2f "
      "(target >= %.2f; load %.2f to %.2f)\n",
      serial, n, parallel, serial / parallel, 0.7 * static_cast<double>(n), ocr_load,
      load_average());
  return child > 0 && mutool > 0 && serial > 0 && parallel > 0 ? 0 : 1;
}
