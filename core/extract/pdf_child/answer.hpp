// The PDF child's one answer on standard output (docs/formats/pdf-child.md).
//
// The child keeps its standard output for that answer alone: AnswerChannel moves
// descriptor 1 aside when it is made and puts /dev/null in its place, so nothing a
// library prints can reach the parent's pipe, and writes the answer to the saved
// descriptor at the end. The JSON is compact, members in ascending byte order, with
// invalid UTF-8 (file names are bytes) replaced by U+FFFD instead of failing.
//
// Threads: the child's main thread only. The channel owns the saved descriptor.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/extract/pdf_extractor.hpp"

namespace tavro::pdf_child {

// What the PDF mode gathered; written as the PDF form of the answer.
struct PdfAnswer {
  std::vector<std::string> pages;
  std::vector<std::uint32_t> ocr_pages;
  std::vector<PageImage> visuals;
};

// The answer lines, each ending in a line feed.
[[nodiscard]] std::string pdf_answer_line(const PdfAnswer& answer);
[[nodiscard]] std::string image_answer_line(const std::string& text);
// Missing, Password (always with the empty message), Damaged, Other and Unreachable as
// the kinds "missing", "password", "damaged", "other", "unreachable".
[[nodiscard]] std::string failure_answer_line(const PdfError& error);

// The failure answer's message when the child runs out of memory (its address space
// is bounded by the parent).
inline constexpr std::string_view OUT_OF_MEMORY_TEXT =
    "filen kräver mer minne än PDF-hjälpprocessen får använda";

class AnswerChannel {
 public:
  AnswerChannel();
  AnswerChannel(const AnswerChannel&) = delete;
  AnswerChannel& operator=(const AnswerChannel&) = delete;
  ~AnswerChannel();

  // Writes the whole line to the saved standard output; a parent that went away is
  // not an error of the child's.
  void write(const std::string& line);

  // From now on an allocation that fails anywhere in the process (the engine library
  // and text recognition included) ends it at once with the failure answer of kind
  // "other" and OUT_OF_MEMORY_TEXT, exit code 2: the answer is made here, and writing
  // it allocates nothing. Threads that run out at the same time wait for the first to
  // end the process. Call once, before the work; the channel must outlive it.
  void answer_when_memory_runs_out();

 private:
  int fd_ = -1;
};

}  // namespace tavro::pdf_child
