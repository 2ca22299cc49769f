// How each reader's cost grows with each structure it walks: every shape is a file made
// at n and at 4n with one dimension grown and the rest small (tests/support/
// growth_documents and hostile_documents), read through the reader dispatch that
// indexing uses. Printed are the processor time (user + sys) of one reading at each
// size and their ratio: near 4 the walk is linear, near 16 it is quadratic. Each size is
// read in three children of their own, the fastest counted, each capped at 4 GiB and
// 60 s of processor time; each reads the file once untimed, then over and over until a
// tenth of a second has passed, so a ratio is made neither of a clock's grain nor of
// fresh pages that only the larger file needs. The peak column is the resident memory
// the 4n reading added over the file.
//
//   reader_growth_bench [part of a shape's name]  the sweep, or the shapes named so
//   reader_growth_bench --write DIR [part [n]]    the files at 4n (or n), for other builds
//   reader_growth_bench --read FILE...            one reading of each file in a child:
//                                                 processor time and peak
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "bench/process_timing.hpp"
#include "core/index/media_types.hpp"
#include "core/index/reader_dispatch.hpp"
#include "tests/support/growth_documents.hpp"
#include "tests/support/hostile_documents.hpp"

namespace {

using namespace tavro;
using tavro::bench::status_kib;
namespace fs = std::filesystem;

struct Shape {
  const char* reader;
  const char* name;
  const char* extension;
  std::size_t n;
  std::function<Bytes(std::size_t)> make;
};

std::vector<Shape> shapes() {
  using namespace tavro::testing;
  return {
      {"text", "paragraphs (bytes)", "txt", 500'000, text_of_tiny_paragraphs},
      {"text", "words of one line", "txt", 1'000'000, text_of_one_line},
      {"text", "empty lines (CR)", "txt", 4'000'000, text_of_carriage_returns},
      {"markdown", "paragraphs (bytes)", "md", 500'000, text_of_tiny_paragraphs},
      {"markdown", "headings", "md", 30'000, markdown_of_headings},
      {"markdown", "list nesting (file grows as its square)", "md", 500, markdown_of_nested_list},
      {"markdown", "table rows", "md", 50'000, markdown_of_table_rows},
      {"markdown", "header row cells (bytes)", "md", 500'000, markdown_of_wide_table},
      {"markdown", "header cell spaces and rows", "md", 4'000,
       [](std::size_t n) { return markdown_of_header_cell_and_rows(n, n, false); }},
      {"markdown", "header cell letters and rows", "md", 2'000,
       [](std::size_t n) { return markdown_of_header_cell_and_rows(n, n, true); }},
      {"html", "table rows (bytes)", "html", 2'000'000, html_of_table_rows},
      {"html", "row cells (bytes)", "html", 200'000, html_of_row_cells},
      {"html", "rows without end tags", "html", 50'000, html_of_rows_without_end_tags},
      {"html", "header cell text and rows", "html", 2'000,
       [](std::size_t n) { return html_of_header_cell_and_rows(n, n); }},
      {"html", "nested tables", "html", 500, html_of_nested_tables},
      {"html", "nested div", "html", 20'000,
       [](std::size_t n) { return html_of_nested(n, "div"); }},
      {"html", "nested lists", "html", 10'000,
       [](std::size_t n) { return html_of_nested(n, "ul><li"); }},
      {"e-mail", "header lines", "eml", 10'000, email_of_header_lines},
      {"e-mail", "tiny parts (bytes)", "eml", 80'000, email_of_tiny_parts},
      {"e-mail", "plain paragraphs", "eml", 100'000, email_of_paragraphs},
      {"e-mail", "HTML table rows", "eml", 50'000, email_of_html_table},
      {"e-mail", "folded Subject words", "eml", 200'000, email_of_folded_subject},
      {"e-mail", "To addresses", "eml", 50'000, email_of_addresses},
      {"e-mail", "Subject words, encoding hidden", "eml", 3'000'000, email_of_hidden_encoding},
      {"e-mail", "To addresses, CR in boundary", "eml", 600'000, email_of_boundary_with_cr},
      {"e-mail", "Subject words, boundary in line", "eml", 3'000'000,
       email_of_boundary_inside_long_line},
      {"e-mail", "text line, type hidden (bytes)", "eml", 2'000'000, email_of_hidden_type},
      {"e-mail", "parameters before boundary", "eml", 1'000'000,
       email_of_boundary_after_parameters},
      {"e-mail", "dashes inside a line, deep parts", "eml", 5'000'000,
       email_of_dashes_in_deep_parts},
      {"e-mail", "Subject words, ids led by blanks", "eml", 3'000'000,
       [](std::size_t n) { return email_of_ids_before_encoding(n, ' '); }},
      {"e-mail", "Subject words, second type in digest", "eml", 3'000'000,
       [](std::size_t n) { return email_of_second_type_in_digest(n, "text"); }},
      {"docx", "paragraphs", "docx", 50'000, docx_of_paragraphs},
      {"docx", "table rows", "docx", 50'000, docx_of_table_rows},
      {"docx", "empty cells of a row", "docx", 200'000, docx_of_empty_cells},
      {"docx", "gridBefore to the last column", "docx", 2'000,
       [](std::size_t n) { return docx_of_grid_before(n, n); }},
      {"docx", "header cell text and rows", "docx", 2'000,
       [](std::size_t n) { return docx_of_header_cell_and_rows(n, n); }},
      {"docx", "nested tables", "docx", 200, docx_of_nested_tables},
      {"docx", "list paragraphs", "docx", 30'000, docx_of_list_paragraphs},
      {"docx", "styles and relationships", "docx", 30'000, docx_of_styles_and_pictures},
      {"pptx", "slides", "pptx", 250, pptx_of_slides},
      {"pptx", "paragraphs of a shape", "pptx", 50'000, pptx_of_shape_paragraphs},
      {"pptx", "table rows", "pptx", 30'000, pptx_of_table_rows},
      {"pptx", "listed slides, none there", "pptx", 400, pptx_of_listed_slides},
      {"odt", "paragraphs", "odt", 50'000, odt_of_paragraphs},
      {"odt", "table rows", "odt", 30'000, odt_of_table_rows},
      {"odt", "empty cells of a row", "odt", 200'000, odt_of_empty_cells},
      {"odt", "header cell text and rows", "odt", 2'000,
       [](std::size_t n) { return odt_of_header_cell_and_rows(n, n); }},
      {"odt", "nested lists", "odt", 500, odt_of_nested_lists},
      {"odt", "nested tables", "odt", 300, odt_of_nested_tables},
      {"odp", "pages", "odp", 10'000, odp_of_pages},
      {"rtf", "paragraphs", "rtf", 100'000, rtf_of_paragraphs},
      {"rtf", "table rows (bytes)", "rtf", 300'000, rtf_of_table_rows},
      {"rtf", "row cells (bytes)", "rtf", 200'000, rtf_of_row_cells},
      {"rtf", "styles (bytes)", "rtf", 1'000'000, rtf_of_styles},
      {"rtf", "group nesting", "rtf", 45, rtf_of_nested_groups},
      {"rtf", "header cell text and rows", "rtf", 2'000,
       [](std::size_t n) { return rtf_of_header_cell_and_rows(n, n); }},
      {"xlsx", "rows of eight numbers", "xlsx", 4'000, xlsx_of_number_rows},
      {"xlsx", "cells of one row", "xlsx", 4'000, xlsx_of_wide_row},
      {"xlsx", "empty shared strings", "xlsx", 500'000, xlsx_of_empty_shared_strings},
      {"xlsx", "shared strings in rows", "xlsx", 4'000, xlsx_of_shared_string_rows},
      {"xlsx", "header cells and far cells below", "xlsx", 2'000, xlsx_of_header_and_far_cells},
      {"xlsx", "cell formats", "xlsx", 50'000, xlsx_of_cell_formats},
      {"xls", "rows of two numbers", "xls", 4'000, xls_of_number_rows},
      {"xls", "shared strings in rows", "xls", 4'000, xls_of_shared_strings},
      {"ods", "rows of two cells", "ods", 4'000, ods_of_rows},
      {"ods", "cells of one row", "ods", 4'000, ods_of_wide_row},
      {"doc", "one-letter paragraphs (bytes)", "doc", 500'000, word_of_tiny_paragraphs},
      {"doc", "one-cell rows (bytes)", "doc", 40'000, word_of_table_rows},
      {"doc", "cells of one row (bytes)", "doc", 200'000, word_of_row_cells},
      {"doc", "one paragraph (bytes)", "doc", 2'000'000, word_of_one_paragraph},
      {"ppt", "slides as PowerPoint saves them", "ppt", 1'000, ppt_as_saved},
      {"ppt", "atoms of a slide, doubled", "ppt", 20'000, ppt_of_doubled_atoms},
      {"ppt", "empty slides (bytes)", "ppt", 1'000'000, ppt_of_empty_slides},
      {"ppt", "one-letter slides (bytes)", "ppt", 1'000'000, ppt_of_one_letter_slides},
      {"ppt", "slide-list groups (bytes)", "ppt", 2'000'000,
       [](std::size_t n) { return ppt_of_long_slide_list(n, false); }},
      {"ppt", "persist directory (bytes)", "ppt", 4'000'000, ppt_of_long_persist_directory},
      {"ppt", "letters of one slide (bytes)", "ppt", 1'000'000,
       [](std::size_t n) { return ppt_of_one_slide_of_letters(n, false); }},
      {"ppt", "one text atom (bytes)", "ppt", 2'000'000,
       [](std::size_t n) { return ppt_of_one_text_atom(n, 0); }},
  };
}

double processor_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Reading {
  double seconds = 0;  // one reading, processor time
  long peak_mib = 0;   // over what the file itself held
  std::string result;
};

// `warm`: read once untimed first, then time readings until a tenth of a second has
// passed; else the time of the one reading.
Reading read_through_dispatch(const Bytes& bytes, const char* extension, bool warm) {
  const auto media = media_type_for_extension(extension);
  const std::string name = std::string("bench.") + extension;
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  const long before = status_kib("VmRSS:");
  Reading reading;
  const auto read_once = [&] {
    return dispatch_to_reader(ReaderContext{}, media ? media->media_type : "", name, name, bytes,
                              "b");
  };
  // The first reading, untimed, gives the peak and the result and leaves the heap as
  // large as a reading needs: the timed ones after it then cost the same at every size,
  // where fresh pages (dear on a virtual machine) would weigh on the larger file only.
  {
    const double cold = processor_seconds();
    const auto document = read_once();
    reading.seconds = processor_seconds() - cold;
    reading.peak_mib = (status_kib("VmHWM:") - before) / 1024;
    reading.result = document ? "blocks " + std::to_string(document->blocks.size()) : "failed";
    if (document && !document->notes.empty()) reading.result += ", " + document->notes.back();
  }
  if (!warm) return reading;
  int readings = 0;
  const double start = processor_seconds();
  do {
    (void)read_once();
    ++readings;
  } while (processor_seconds() - start < 0.1);
  reading.seconds = (processor_seconds() - start) / readings;
  return reading;
}

// Runs `work` in a capped child and hands back what it wrote, or nothing when the child
// was stopped by a limit.
std::optional<Reading> in_child(const std::function<Reading()>& work) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return std::nullopt;
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_ends[0]);
    const rlimit memory{4ul << 30, 4ul << 30};
    const rlimit cpu{60, 60};
    setrlimit(RLIMIT_AS, &memory);
    setrlimit(RLIMIT_CPU, &cpu);
    const Reading reading = work();
    const std::string line = std::to_string(reading.seconds) + " " +
                             std::to_string(reading.peak_mib) + " " + reading.result;
    (void)!write(pipe_ends[1], line.data(), line.size());
    _exit(0);
  }
  close(pipe_ends[1]);
  std::string line;
  char buffer[512];
  for (ssize_t got; (got = read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
    line.append(buffer, got);
  close(pipe_ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || line.empty()) return std::nullopt;
  Reading reading;
  std::size_t used = 0;
  reading.seconds = std::stod(line, &used);
  const std::string rest = line.substr(used + 1);
  reading.peak_mib = std::stol(rest, &used);
  reading.result = rest.substr(std::min(rest.size(), used + 1));
  return reading;
}

void sweep(const char* filter) {
  std::printf("%-8s %-32s %10s %10s %10s %6s %8s  %s\n", "reader", "shape", "n", "ms at n",
              "ms at 4n", "ratio", "peak MiB", "result at 4n");
  for (const Shape& shape : shapes()) {
    const std::string label = std::string(shape.reader) + " " + shape.name;
    if (filter && label.find(filter) == std::string::npos) continue;
    // The fastest of three children: the machine's other work only ever adds time.
    const auto at = [&](std::size_t n) {
      std::optional<Reading> best;
      for (int run = 0; run < 3; ++run) {
        const auto reading =
            in_child([&] { return read_through_dispatch(shape.make(n), shape.extension, true); });
        if (!reading) return reading;
        if (!best || reading->seconds < best->seconds) best = reading;
      }
      return best;
    };
    const auto small = at(shape.n);
    const auto large = at(4 * shape.n);
    if (!small || !large) {
      std::printf("%-8s %-32s %10zu  limit\n", shape.reader, shape.name, shape.n);
      continue;
    }
    std::printf("%-8s %-32s %10zu %10.2f %10.2f %6.1f %8ld  %s\n", shape.reader, shape.name,
                shape.n, small->seconds * 1e3, large->seconds * 1e3,
                large->seconds / small->seconds, large->peak_mib, large->result.c_str());
  }
}

void write_files(const fs::path& folder, const char* filter, std::size_t n) {
  fs::create_directories(folder);
  for (const Shape& shape : shapes()) {
    std::string label = std::string(shape.reader) + " " + shape.name;
    if (filter && label.find(filter) == std::string::npos) continue;
    for (char& c : label) {
      if (c == ' ' || c == '(' || c == ')' || c == ',') c = '_';
    }
    const std::size_t size = n > 0 ? n : 4 * shape.n;
    const Bytes bytes = shape.make(size);
    const std::string file = label + "_" + std::to_string(size) + "." + shape.extension;
    std::ofstream(folder / file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
}

void read_files(int count, char** paths) {
  for (int k = 0; k < count; ++k) {
    const fs::path path = paths[k];
    std::ifstream in(path, std::ios::binary);
    const Bytes bytes{std::istreambuf_iterator<char>(in), {}};
    const std::string extension = path.extension().string().substr(1);
    const auto reading =
        in_child([&] { return read_through_dispatch(bytes, extension.c_str(), false); });
    if (!reading) {
      std::printf("%-48s limit\n", path.filename().c_str());
      continue;
    }
    std::printf("%-48s %10zu bytes %10.3f s %8ld MiB  %s\n", path.filename().c_str(), bytes.size(),
                reading->seconds, reading->peak_mib, reading->result.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--write") == 0) {
    write_files(argv[2], argc >= 4 ? argv[3] : nullptr, argc >= 5 ? std::stoul(argv[4]) : 0);
  } else if (argc >= 2 && std::strcmp(argv[1], "--read") == 0) {
    read_files(argc - 2, argv + 2);
  } else {
    sweep(argc >= 2 ? argv[1] : nullptr);
  }
  return 0;
}
