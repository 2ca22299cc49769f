/*
 * Runs the child's one job and writes exactly one answer line: after checking the arguments it
 * either recognises one image file, or loads and initialises the PDF engine and reads the PDF.
 * Exit code 0 goes with an answer and 2 with a failure answer. An exception from the work becomes
 * an Other failure answer; one raised before the channel exists ends with 2 and no answer.
 */
#include "core/extract/pdf_child/run_pdf_helper.hpp"

#include "core/extract/pdf_child/answer.hpp"
#include "core/extract/pdf_child/child_args.hpp"
#include "core/extract/pdf_child/image_mode.hpp"
#include "core/extract/pdf_child/page_recognizer.hpp"
#include "core/extract/pdf_child/pdf_mode.hpp"
#include "platform/process/process.hpp"

namespace tavro::pdf_child {
namespace {

constexpr int EXIT_ANSWER = 0;
constexpr int EXIT_FAILURE_ANSWER = 2;

int fail(AnswerChannel& channel, PdfError error) {
  channel.write(failure_answer_line(error));
  return EXIT_FAILURE_ANSWER;
}

int run(AnswerChannel& channel, std::span<const std::string> args) {
  const ChildArgs parsed = parse_child_args(args);
  // Arguments that parse but do not form a usable request are answered with the usage text as
  // Other.
  if (!is_usable(args, parsed)) {
    return fail(channel, PdfError{PdfError::Other{std::string(USAGE_TEXT)}});
  }
  // An image path wins: the PDF engine is then never loaded.
  if (parsed.image_path) {
    auto text = recognize_image_file(*parsed.image_path);
    if (!text) return fail(channel, std::move(text).error());
    channel.write(image_answer_line(*text));
    return EXIT_ANSWER;
  }
  auto library = PdfiumLibrary::load(*parsed.pdfium_dir);
  if (!library) return fail(channel, PdfError{PdfError::Missing{std::move(library).error()}});
  // The engine is initialised once, before read_pdf makes any document call.
  library->fn().init_library();
  // The recognition gets one thread for each available core.
  const PdfRequest request{*parsed.pdf_path, parsed.do_ocr, parsed.do_visuals,
                           platform::available_cores()};
  auto answer = read_pdf(library->fn(), request);
  if (!answer) return fail(channel, std::move(answer).error());
  channel.write(pdf_answer_line(*answer));
  return EXIT_ANSWER;
}

}  // namespace

int run_pdf_helper(std::span<const std::string> args) noexcept {
  try {
    AnswerChannel channel;
    channel.answer_when_memory_runs_out();
    try {
      return run(channel, args);
    } catch (...) {
      // This answer still goes through the channel, which was built before the inner try.
      return fail(channel, PdfError{PdfError::Other{"oväntat fel i PDF-hjälpprocessen"}});
    }
  } catch (...) {
    // Reached only when the channel itself could not be set up, so no answer is written.
    return EXIT_FAILURE_ANSWER;
  }
}

}  // namespace tavro::pdf_child
