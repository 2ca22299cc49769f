// The readers on files made to cost memory (tests/support/hostile_documents): each case
// runs in a child of its own, which makes its file, then reads it; printed are the
// reading's time and the peak resident memory it added over the file itself. The child
// may map at most 4 GiB and spend 120 s of processor time, so a reader without bounds
// shows as "limit" instead of taking the machine down. Run by hand.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/process_timing.hpp"
#include "core/extract/docx.hpp"
#include "core/extract/email.hpp"
#include "core/extract/html.hpp"
#include "core/extract/legacy_powerpoint.hpp"
#include "core/extract/legacy_word.hpp"
#include "core/extract/markdown.hpp"
#include "core/extract/odf.hpp"
#include "core/extract/pptx.hpp"
#include "core/extract/rtf.hpp"
#include "core/extract/sheet.hpp"
#include "core/extract/text.hpp"
#include "tests/support/hostile_documents.hpp"

namespace {

using namespace tavro;
using tavro::bench::status_kib;
using Clock = std::chrono::steady_clock;

// One measured file: `make` builds its bytes inside the child, and `read` is the reader they go
// through, given the name "bench".
struct Case {
  const char* name;
  std::function<Bytes()> make;
  DocumentReader read;
};

// Each case runs in a forked child, so a reader that exhausts memory or time ends only that child,
// and the following cases still run. The child prints its own row and leaves with _exit, which
// keeps the parent's exit handlers and streams from running again in the child.
void run(const Case& c) {
  // The buffer is flushed before fork so that text still waiting in the parent's buffer is not
  // printed a second time by the child.
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    // 4ul << 30 is 4 GiB of address space. Past that, allocations fail. Past 120 s of processor
    // time, the kernel signals the child.
    const rlimit memory{4ul << 30, 4ul << 30};
    const rlimit cpu{120, 120};
    setrlimit(RLIMIT_AS, &memory);
    setrlimit(RLIMIT_CPU, &cpu);
    // The file is made before the peak is reset and before `before` is read, so the memory the
    // file itself holds is not counted as the reader's.
    const Bytes bytes = c.make();
    // On Linux, writing 5 to clear_refs resets VmHWM to the current resident size. That way the
    // peak read later belongs to this reading alone.
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    const long before = status_kib("VmRSS:");
    const auto start = Clock::now();
    const auto document = c.read(bytes, "bench");
    // This is elapsed steady-clock time of the reading alone, in milliseconds, and excludes making
    // the file.
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const long peak = status_kib("VmHWM:");
    // When the reader refused the file, the result shows its error text. Otherwise it shows the
    // block count, plus the last note if there is one.
    std::string result = document ? "blocks " + std::to_string(document->blocks.size())
                                  : document.error().text();
    if (document && !document->notes.empty()) result += ", " + document->notes.back();
    // Dividing by 1024 turns KiB into whole MiB, rounding down. For example, before 120000 and
    // peak 220000 give 100000 KiB, printed as 97.
    std::printf("%-34s %10zu %10.0f %12ld  %s\n", c.name, bytes.size(), ms, (peak - before) / 1024,
                result.c_str());
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A child stopped by a limit printed nothing. The parent fills its row with dashes and gives
  // either the signal number or the nonzero exit code.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::printf("%-34s %10s %10s %12s  limit (%s %d)\n", c.name, "-", "-", "-",
                WIFSIGNALED(status) ? "signal" : "exit",
                WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
  }
}

// The structures a .ppt reader gathers before its blocks: the slide list, the persist
// directory and the text atoms of one slide, each near the 100 MiB cap.
std::vector<Case> powerpoint_structure_cases() {
  using namespace tavro::testing;
  // Each case here goes through extract_powerpoint97, with inputs between 95 and 100 million
  // bytes.
  return {
      {"ppt, 4.5 M listed slides, 1 slide", [] { return ppt_of_long_slide_list(95'000'000, false); },
       extract_powerpoint97},
      {"ppt, 4.5 M listed slides, directory",
       [] { return ppt_of_long_slide_list(95'000'000, true); }, extract_powerpoint97},
      {"ppt, 24 M persist directory entries",
       [] { return ppt_of_long_persist_directory(96'000'000); }, extract_powerpoint97},
      {"ppt, one slide of 10 M letters",
       [] { return ppt_of_one_slide_of_letters(95'000'000, false); }, extract_powerpoint97},
      {"ppt, one slide, letters doubled", [] { return ppt_of_one_slide_of_letters(95'000'000, true); },
       extract_powerpoint97},
      {"ppt, one atom of 95 M euro signs", [] { return ppt_of_one_text_atom(95'000'000, 0); },
       extract_powerpoint97},
      {"ppt, one atom, lines of 1000 euros",
       [] { return ppt_of_one_text_atom(95'000'000, 1000); }, extract_powerpoint97},
      {"ppt, 800 K compound-file entries",
       [] { return compound_of_directory_entries(100'000'000); }, extract_powerpoint97},
  };
}

// Tables, rows and other structures a reader gathers whole before its builder bounds
// them, each at its reader's cap.
std::vector<Case> gathered_structure_cases() {
  using namespace tavro::testing;
  // Only the HTML and RTF cases take their size from the readers' constants. The others use counts
  // written here, so they do not follow a changed cap on their own.
  return {
      {"html, 32 MiB table of rows", [] { return html_of_table_rows(MAX_HTML_BYTES); },
       extract_html},
      {"html, 32 MiB row of cells", [] { return html_of_row_cells(MAX_HTML_BYTES); }, extract_html},
      {"docx, 1.35 M table rows", [] { return docx_of_table_rows(1'350'000); }, extract_docx},
      {"docx, 1.3 M empty rows", [] { return docx_of_empty_rows(1'300'000); }, extract_docx},
      {"docx, 7.3 M empty cells", [] { return docx_of_empty_cells(7'300'000); }, extract_docx},
      {"odt, 740 000 table rows", [] { return odt_of_table_rows(740'000); }, extract_odf},
      {"odt, 5.1 M empty cells", [] { return odt_of_empty_cells(5'100'000); }, extract_odf},
      {"rtf, 64 MiB table of rows", [] { return rtf_of_table_rows(MAX_RTF_BYTES); }, extract_rtf},
      {"rtf, 64 MiB row of cells", [] { return rtf_of_row_cells(MAX_RTF_BYTES); }, extract_rtf},
      {"rtf, 64 MiB style sheet", [] { return rtf_of_styles(MAX_RTF_BYTES); }, extract_rtf},
      {"doc, 24 M cells in one row", [] { return word_of_row_cells(96'800'000); }, extract_word97},
      {"doc, 16 M one-cell rows", [] { return word_of_table_rows(96'800'000); }, extract_word97},
      {"doc, one paragraph of 48 M euro signs",
       [] { return word_of_one_paragraph(96'800'000); }, extract_word97},
      {"md, 25 MiB wide table", [] { return markdown_of_wide_table(25 << 20); }, extract_markdown},
      {"pptx, 1.9 M paragraphs in a shape", [] { return pptx_of_shape_paragraphs(1'900'000); },
       extract_pptx},
      {"pptx, 1 M listed slides", [] { return pptx_of_listed_slides(1'000'000); }, extract_pptx},
      {"docx, 900 000 styles and pictures", [] { return docx_of_styles_and_pictures(900'000); },
       extract_docx},
      {"pptx, 800 000 table rows", [] { return pptx_of_table_rows(800'000); }, extract_pptx},
  };
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavro::testing;
  // These cases run first, then the gathered structures, then the PowerPoint structures. Each
  // lambda is called only inside its child, so no file is built in the parent.
  const Case cases[] = {
      {"e-mail, 67 MB of tiny parts", [] { return email_of_tiny_parts(67'000'000); },
       extract_email},
      {"e-mail, 10 MB of tiny parts", [] { return email_of_tiny_parts(10'000'000); },
       extract_email},
      {"e-mail, 3 M header lines", [] { return email_of_header_lines(3'000'000); }, extract_email},
      {"e-mail, Subject folded 15 M times", [] { return email_of_folded_subject(15'000'000); },
       extract_email},
      {"e-mail, To of 2.4 M addresses", [] { return email_of_addresses(2'400'000); },
       extract_email},
      {"e-mail, HTML body cut inside a letter",
       [] { return email_of_html_body_ending(MAX_HTML_BYTES - 5, "<p>L\u00e4</p>"); },
       extract_email},
      {"xlsx, 1 MiB shared string x 12000",
       [] { return xlsx_of_one_shared_string(1 << 20, 12'000); }, extract_spreadsheet},
      {"xlsx, 300 000 rows x 8", [] { return xlsx_of_number_rows(300'000); }, extract_spreadsheet},
      {"docx, 64 MiB nested paragraphs", [] { return docx_of_nested_paragraphs(64 << 20); },
       extract_docx},
      {"odt, 64 MiB nested paragraphs", [] { return odt_of_nested_paragraphs(64 << 20); },
       extract_odf},
      {"txt, 25 MiB of tiny paragraphs", [] { return text_of_tiny_paragraphs(25 << 20); },
       extract_plain_text},
      {"md, 25 MiB of tiny paragraphs", [] { return text_of_tiny_paragraphs(25 << 20); },
       extract_markdown},
      {"txt, 20 MB of CR", [] { return text_of_carriage_returns(20'000'000); }, extract_plain_text},
      {"doc, 24 M one-letter paragraphs", [] { return word_of_tiny_paragraphs(96'800'000); },
       extract_word97},
      {"ppt, 12 M empty slides", [] { return ppt_of_empty_slides(96'000'000); },
       extract_powerpoint97},
      {"ppt, slides of one letter", [] { return ppt_of_one_letter_slides(95'000'000); },
       extract_powerpoint97},
      {"odt, 3.5 M paragraphs", [] { return odt_of_paragraphs(3'500'000); }, extract_odf},
      {"docx, 1.85 M paragraphs", [] { return docx_of_paragraphs(1'850'000); }, extract_docx},
  };
  // The column widths match the rows that run prints, both for a finished child and for a limit.
  std::printf("%-34s %10s %10s %12s  %s\n", "case", "bytes", "ms", "peak MiB", "result");
  // Cases whose name holds an argument, or all.
  const auto selected = [&](const Case& c) {
    // The argument matches anywhere in the name. For example, "docx" selects every docx case in
    // all three lists. With no argument, every case runs.
    return argc < 2 || std::string(c.name).find(argv[1]) != std::string::npos;
  };
  for (const Case& c : cases) {
    if (selected(c)) run(c);
  }
  for (const Case& c : gathered_structure_cases()) {
    if (selected(c)) run(c);
  }
  for (const Case& c : powerpoint_structure_cases()) {
    // This is the same test as `selected`, written out.
    if (argc < 2 || std::string(c.name).find(argv[1]) != std::string::npos) run(c);
  }
  return 0;
}
