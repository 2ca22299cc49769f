// PdfHelper, the PdfExtractor that runs the program itself in its PDF child mode:
// one child process per call, one JSON line back on its standard output. The protocol
// (command lines, answer forms, exit codes) is written down in docs/formats/pdf-child.md.
//
// A PdfHelper is immutable; several calls may run at once, each with its own child.
// Each call blocks its thread until the child has ended or was killed at its deadline,
// and uses one more thread of its own, which drains the child's standard output while
// the caller polls (an answer with page images runs to megabytes). After a timeout that
// reader is left to end by itself once the killed child's pipe closes. A child or a
// reader that cannot be started for this process's shortage is PdfError::Shortage.
//
// Each child runs within an address space of pdf_child_address_space (a few GB: the
// program, and a recognition engine with its page for every core), so a hostile PDF
// fails by itself instead of bringing the machine's memory to an end; a child that
// runs out says so in its failure answer (core/extract/pdf_child/answer.hpp). The
// parent reads at most PDF_MAX_ANSWER_BYTES of the answer.
//
// The child inherits the environment, with OMP_THREAD_LIMIT=1 added when it is unset:
// text recognition gains nothing from OpenMP threads and reads the limit only at
// process start, so it cannot be set from inside the child.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/extract/pdf_extractor.hpp"
#include "platform/process/process.hpp"

namespace tavro {

inline constexpr std::uint64_t PDF_MAX_BYTES = 209'715'200;  // 200 MiB
inline constexpr std::chrono::milliseconds PDF_TIMEOUT{60'000};
// The largest answer the parent reads: 40 page images of 1400 × 2000 pixels that do
// not compress at all come to about 600 MB in Base64; the text beside them is capped
// per page by the engine library.
inline constexpr std::uint64_t PDF_MAX_ANSWER_BYTES = std::uint64_t{640} << 20;
// "hjälpprocessens svar är större än 640 MB"
std::string answer_too_large_text(std::uint64_t max_answer_bytes);

// The child's address space: 2 GiB for the program and one large image recognised
// (a picture of 10 000 × 10 000 pixels needs some 1.6 GB), and 256 MiB for each
// further core's recognition engine and page.
[[nodiscard]] std::uint64_t pdf_child_address_space(std::size_t cores);

// What one child may take.
struct PdfChildBounds {
  std::uint64_t address_space = pdf_child_address_space(platform::available_cores());
  std::uint64_t answer_bytes = PDF_MAX_ANSWER_BYTES;
};

class PdfHelper final : public PdfExtractor {
 public:
  // `spawner` must outlive the helper.
  PdfHelper(std::filesystem::path program, std::vector<std::string> base_args,
            std::filesystem::path pdfium_dir, std::chrono::milliseconds timeout = PDF_TIMEOUT,
            std::uint64_t max_bytes = PDF_MAX_BYTES,
            platform::Spawner& spawner = platform::system_spawner(), PdfChildBounds bounds = {});

  std::expected<std::vector<std::string>, PdfError> read_pdf(
      const std::filesystem::path& path) const override;
  // The deadline is ten times the timeout when either switch is on.
  std::expected<PdfExtraction, PdfError> read_pdf_with(const std::filesystem::path& path,
                                                       bool with_ocr,
                                                       bool with_visuals) const override;
  std::expected<std::string, PdfError> ocr_image(const std::filesystem::path& path) const override;

 private:
  // Runs program, base_args, `args`; the child's standard output as text (empty when
  // it is not UTF-8), or Other (not started, not waitable), Damaged (a failing exit with
  // nothing but white space written), Timeout (killed once `deadline` passed) or Other
  // (an answer over the bound).
  std::expected<std::string, PdfError> run_helper_process(const std::vector<std::string>& args,
                                                          std::chrono::milliseconds deadline) const;

  const std::filesystem::path program_;
  const std::vector<std::string> base_args_;
  const std::filesystem::path pdfium_dir_;
  const std::chrono::milliseconds timeout_;
  const std::uint64_t max_bytes_;
  platform::Spawner& spawner_;
  const PdfChildBounds bounds_;
};

// How a child ended, as the Damaged text shows it: "exit code: 3" (a code with its
// highest bit set in hexadecimal, "exit code: 0xc0000005"), or "signal: 9".
std::string describe_helper_exit(const platform::ExitStatus& status);

// Nothing when the file may be handed to the child: a file of exactly `max_bytes`
// passes; a larger one is TooLarge; unreadable metadata is Other with the system text,
// or Unreachable when the drive failed (platform::is_device_error).
std::optional<PdfError> check_pdf_size(std::uint64_t max_bytes, const std::filesystem::path& path);

// The child's answer to a PDF read or an image recognition, read by the rules of the
// protocol: a usable "pages" (or "text") member is a success whatever the exit code.
std::expected<PdfExtraction, PdfError> read_pdf_answer(std::string_view output);
std::expected<std::string, PdfError> read_image_answer(std::string_view output);

PdfError helper_error_from_json(const nlohmann::json& value);
std::optional<PageImage> page_image_from_json(const nlohmann::json& value);

}  // namespace tavro
