// What starting the PDF child costs, against `pdftotext` (poppler-utils) in the same run,
// the two sides taking turns (A B A B) so the machine's load falls on both alike:
//
//   start: the child reading a one-page text PDF, the whole process, against
//          `pdftotext` on the same file; medians of many runs; target <= 2;
//   scan:  300 one-page text PDFs through the real scan-and-index job (the program as
//          the PDF child, with recognition switched on as the library's default has it,
//          embedded by the stand-in model server) against a loop of `pdftotext` over
//          the same files; target <= 2.
//
//   build/bench/pdf_start_bench   (TAVRO_BENCH_PROGRAM: another build of the program to
//                                  time, with its libraries beside it; TAVRO_BENCH_FILES:
//                                  the number of PDFs, default 300)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/process_timing.hpp"
#include "core/extract/pdf_client.hpp"
#include "core/index/scan.hpp"
#include "core/service/local_engine.hpp"
#include "core/store/store.hpp"
#include "tests/support/pdf_fixtures.hpp"
#include "tests/support/standin.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tavro::bench::load_average;

fs::path program() {
  const char* other = std::getenv("TAVRO_BENCH_PROGRAM");
  return other != nullptr && *other != '\0' ? fs::path(other) : fs::path(TAVRO_PROGRAM_PATH);
}

int file_count() {
  const char* value = std::getenv("TAVRO_BENCH_FILES");
  return value != nullptr ? std::max(1, std::atoi(value)) : 300;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds of one run of `argv`; a failed run ends the benchmark.
double run_or_stop(const std::vector<std::string>& argv) {
  const double seconds = tavro::bench::run_seconds(argv);
  if (seconds < 0) {
    std::fprintf(stderr, "failed: %s\n", argv.front().c_str());
    std::exit(1);
  }
  return seconds;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double best(const std::vector<double>& values) {
  return *std::min_element(values.begin(), values.end());
}

// One line: each side's median and best (in `unit`, seconds times `scale`) and the ratio
// of the medians against the target of 2, with the load average then and before.
void report(const char* what, const std::vector<double>& ours, const char* reference,
            const std::vector<double>& theirs, double scale, const char* unit,
            double load_before) {
  std::printf(
      "%s %.2f %s (best %.2f), %s %.2f %s (best %.2f), medians of %zu: ratio %.2f (target "
      "<= 2; load %.2f to %.2f)\n",
      what, median(ours) * scale, unit, best(ours) * scale, reference, median(theirs) * scale,
      unit, best(theirs) * scale, ours.size(), median(ours) / median(theirs), load_before,
      load_average());
  std::fflush(stdout);
}

// A page of `lines` lines of Swedish words, different for each `seed`.
std::string page_text(unsigned seed, int lines = 40, int words = 10) {
  static constexpr const char* WORDS[] = {"avtalet",   "licensen", "kostnaden", "styrelsen",
                                          "rapporten", "budgeten", "förslaget", "mötet",
                                          "enligt",    "och",      "för",       "med"};
  std::string text;
  unsigned next = seed * 7 + 1;
  for (int line = 0; line < lines; ++line) {
    for (int w = 0; w < words; ++w) {
      next = next * 1103515245 + 12345;
      if (w > 0) text += ' ';
      text += WORDS[(next >> 16) % std::size(WORDS)];
    }
    text += '\n';
  }
  return text;
}

void write_one_page(const fs::path& path, unsigned seed) {
  const std::vector<std::string> pages{page_text(seed)};
  tavro::testing::write_file(path, tavro::testing::text_pdf(pages));
}

// The real engine, embedding through the stand-in (started by the warm-up scan), with
// the program as its PDF extractor; one fresh library per scan.
class Scanner {
 public:
  Scanner() {
    tavro::EngineLimits limits;
    limits.embedding_start = 20s;
    engine_ = std::make_shared<tavro::LocalEngine>(standin_.temp_dir(), standin_.logs_dir(),
                                                   limits);
    engine_->configure(tavro::Settings{standin_.program().parent_path().string(),
                                       standin_.models_dir().string(), std::nullopt, false});
    engine_->set_pdf_extractor(std::make_shared<tavro::PdfHelper>(
        program(), std::vector<std::string>{"--extract-pdf"}, program().parent_path()));
  }
  ~Scanner() { engine_->shutdown(); }

  // Seconds of one first scan of `root`, every document indexed.
  double scan(const fs::path& root) {
    tavro::testing::TempDir data;
    tavro::Service service(data / "library.sqlite", engine_, 0ms);
    if (!tavro::set_root_folder(service, root)) std::abort();
    const auto start = Clock::now();
    if (!tavro::scan_and_index(service, tavro::EventSink(), {})) std::abort();
    const double seconds = seconds_since(start);
    auto store = tavro::open_store(service);
    if (!store) std::abort();
    const auto indexed =
        store->db().query_int64("SELECT COUNT(*) FROM documents WHERE status = 'indexed'");
    const auto all = store->db().query_int64("SELECT COUNT(*) FROM documents");
    if (!indexed || !all || *indexed != *all) {
      std::fprintf(stderr, "not every PDF was indexed\n");
      std::exit(1);
    }
    return seconds;
  }

 private:
  tavro::testing::StandinServer standin_;
  std::shared_ptr<tavro::LocalEngine> engine_;
};

}  // namespace

int main() {
  const fs::path child = program();
  const std::string pdfium_dir = child.parent_path().string();
  std::printf("program: %s\n", child.c_str());
  tavro::testing::TempDir dir;

  // The child's start: one page, the two programs taking turns.
  const fs::path one = dir / "en-sida.pdf";
  write_one_page(one, 1);
  const std::vector<std::string> child_argv = {child, "--extract-pdf", one, "--pdfium-dir",
                                               pdfium_dir};
  const std::vector<std::string> reference_argv = {"pdftotext", one, "/dev/null"};
  for (int i = 0; i < 3; ++i) {  // warm the page cache and the loader's
    run_or_stop(child_argv);
    run_or_stop(reference_argv);
  }
  std::vector<double> child_runs;
  std::vector<double> reference_runs;
  const double start_load = load_average();
  for (int i = 0; i < 41; ++i) {
    child_runs.push_back(run_or_stop(child_argv));
    reference_runs.push_back(run_or_stop(reference_argv));
  }
  report("start, one-page PDF: child", child_runs, "pdftotext", reference_runs, 1e3, "ms",
         start_load);

  // 300 PDFs through the scan against a pdftotext loop, taking turns.
  const int files = file_count();
  tavro::testing::TempDir root;
  std::vector<fs::path> pdfs;
  for (int i = 0; i < files; ++i) {
    pdfs.push_back(root / ("dok" + std::to_string(i) + ".pdf"));
    write_one_page(pdfs.back(), static_cast<unsigned>(i) + 2);
  }
  tavro::testing::TempDir warm_root;
  write_one_page(warm_root / "uppvärmning.pdf", 0);
  Scanner scanner;
  scanner.scan(warm_root.path());  // starts the stand-in

  std::vector<double> scan_runs;
  std::vector<double> loop_runs;
  const double scan_load = load_average();
  for (int round = 0; round < 3; ++round) {
    scan_runs.push_back(scanner.scan(root.path()));
    const auto start = Clock::now();
    for (const auto& pdf : pdfs) run_or_stop({"pdftotext", pdf, "/dev/null"});
    loop_runs.push_back(seconds_since(start));
  }
  report(("scan, " + std::to_string(files) + " one-page PDFs: scan").c_str(), scan_runs,
         "pdftotext loop", loop_runs, 1, "s", scan_load);
  return 0;
}
