/*
 * Runs the PDF child from the parent side. PdfHelper checks the file's size, starts the program
 * with its base arguments plus the child's own, reads the child's standard output through a
 * PipeReader capped at a byte limit under a deadline, and maps the exit and output to a text or a
 * PdfError. The output is then parsed as one JSON value: an object with a "pages" array becomes a
 * PdfExtraction, one with a "text" string becomes an image's text, and any other value is read as
 * a failure answer whose "kind" and "error" strings choose the PdfError.
 */
#include "core/extract/pdf_client.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "core/base64.hpp"
#include "core/errors.hpp"
#include "core/result.hpp"
#include "core/unicode.hpp"
#include "platform/fs/file.hpp"
#include "platform/process/start_thread.hpp"

namespace tavro {
namespace {

constexpr std::string_view NO_VALID_ANSWER = "hjälpprocessen gav inget giltigt svar";
constexpr std::string_view UNKNOWN_ERROR = "okänt fel";
// Each wait on the child's output lasts at most this long before exit and deadline are checked
// again.
constexpr std::chrono::milliseconds POLL_INTERVAL{20};
constexpr std::chrono::milliseconds EXIT_POLL_INTERVAL{1};

// The answer as exactly one JSON value, or Other "no valid answer".
std::expected<nlohmann::json, PdfError> parse_answer(std::string_view output) {
  // Parsing without exceptions gives a discarded value, not a throw, for broken JSON or for text
  // after the first value.
  const std::string_view trimmed = trim_white_space(output);
  auto value = nlohmann::json::parse(trimmed, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    return std::unexpected(PdfError{PdfError::Other{std::string(NO_VALID_ANSWER)}});
  }
  return value;
}

// A non-negative JSON integer, taken as its low 32 bits.
std::optional<std::uint32_t> low_u32(const nlohmann::json& value) {
  // Only the low 32 bits are kept: 4294967297 becomes 1. Negative integers, floats and non-numbers
  // give none.
  if (value.is_number_unsigned()) return static_cast<std::uint32_t>(value.get<std::uint64_t>());
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint32_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace

std::string answer_too_large_text(std::uint64_t max_answer_bytes) {
  // The shift floors to whole MiB: a cap of 3 MiB plus one byte reads as 3.
  return fmt::format("hjälpprocessens svar är större än {} MB", max_answer_bytes >> 20);
}

std::uint64_t pdf_child_address_space(std::size_t cores) {
  // 2 GiB plus 256 MiB per core, with zero cores counted as one: one core gives 2.25 GiB, eight
  // give 4 GiB.
  constexpr std::uint64_t BASE = std::uint64_t{2} << 30;
  constexpr std::uint64_t PER_CORE = std::uint64_t{256} << 20;
  return BASE + PER_CORE * std::max<std::size_t>(cores, 1);
}

std::optional<PdfError> check_pdf_size(std::uint64_t max_bytes, const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // errno is read at once, before the calls below can change it.
    const int code = errno;
    if (platform::is_device_error(code)) {
      return PdfError{PdfError::Unreachable{platform::file_error_from_errno(code).text()}};
    }
    if (platform::is_shortage_error(code)) return PdfError{PdfError::Shortage{code}};
    return PdfError{PdfError::Other{OsError::from_code(code).message}};
  }
  // Only a file strictly larger than max_bytes is refused; one of exactly max_bytes passes.
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) return PdfError{PdfError::TooLarge{}};
  return std::nullopt;
}

// Missing or non-string fields fall back to the fixed text and an empty kind, which maps to Other;
// Password keeps no message.
PdfError helper_error_from_json(const nlohmann::json& value) {
  std::string message(UNKNOWN_ERROR);
  std::string kind;
  if (value.is_object()) {
    if (const auto it = value.find("error"); it != value.end() && it->is_string()) {
      message = it->get<std::string>();
    }
    if (const auto it = value.find("kind"); it != value.end() && it->is_string()) {
      kind = it->get<std::string>();
    }
  }
  if (kind == "missing") return PdfError{PdfError::Missing{std::move(message)}};
  if (kind == "password") return PdfError{PdfError::Password{}};
  if (kind == "damaged") return PdfError{PdfError::Damaged{std::move(message)}};
  if (kind == "unreachable") return PdfError{PdfError::Unreachable{std::move(message)}};
  return PdfError{PdfError::Other{std::move(message)}};
}

std::optional<PageImage> page_image_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto page = value.find("page");
  const auto png = value.find("png");
  // The element is dropped unless "page" is a non-negative integer and "png" a string that decodes
  // as base64.
  if (page == value.end() || png == value.end() || !png->is_string()) return std::nullopt;
  const auto number = low_u32(*page);
  if (!number) return std::nullopt;
  auto bytes = decode_base64(png->get_ref<const std::string&>());
  if (!bytes) return std::nullopt;
  return PageImage{*number, std::move(*bytes)};
}

std::expected<PdfExtraction, PdfError> read_pdf_answer(std::string_view output) {
  const auto value = TAVRO_TRY(parse_answer(output));
  // A value without a "pages" array is taken as a failure answer.
  if (!value.is_object() || !value.contains("pages") || !value["pages"].is_array()) {
    return std::unexpected(helper_error_from_json(value));
  }
  PdfExtraction extraction;
  for (const auto& page : value["pages"]) {
    // A non-string page becomes empty text, so each page keeps its position in the list.
    extraction.pages.push_back(page.is_string() ? page.get<std::string>() : std::string());
  }
  if (const auto ocr = value.find("ocr"); ocr != value.end() && ocr->is_array()) {
    for (const auto& number : *ocr) {
      // Entries that are not non-negative integers are skipped, not failed.
      if (const auto page = low_u32(number)) extraction.ocr_pages.push_back(*page);
    }
  }
  if (const auto visuals = value.find("visuals"); visuals != value.end() && visuals->is_array()) {
    for (const auto& element : *visuals) {
      if (auto image = page_image_from_json(element))
        extraction.visuals.push_back(std::move(*image));
    }
  }
  return extraction;
}

std::expected<std::string, PdfError> read_image_answer(std::string_view output) {
  const auto value = TAVRO_TRY(parse_answer(output));
  if (value.is_object()) {
    if (const auto text = value.find("text"); text != value.end() && text->is_string()) {
      return text->get<std::string>();
    }
  }
  return std::unexpected(helper_error_from_json(value));
}

std::string describe_helper_exit(const platform::ExitStatus& status) {
  if (status.kind == platform::ExitStatus::Kind::Signaled) {
    return fmt::format("signal: {}", status.value);
  }
  const auto code = static_cast<std::uint32_t>(status.value);
  // Values whose top bit is set are shown in hex: a status whose unsigned form is 0x80000003 gives
  // "exit code: 0x80000003", while 1 gives "exit code: 1".
  if ((code & 0x8000'0000u) != 0) return fmt::format("exit code: {:#x}", code);
  return fmt::format("exit code: {}", status.value);
}

PdfHelper::PdfHelper(std::filesystem::path program, std::vector<std::string> base_args,
                     std::filesystem::path pdfium_dir, std::chrono::milliseconds timeout,
                     std::uint64_t max_bytes, platform::Spawner& spawner,
                     PdfChildBounds bounds)
    : program_(std::move(program)),
      base_args_(std::move(base_args)),
      pdfium_dir_(std::move(pdfium_dir)),
      timeout_(timeout),
      max_bytes_(max_bytes),
      spawner_(spawner),
      bounds_(bounds) {}

std::expected<std::string, PdfError> PdfHelper::run_helper_process(
    const std::vector<std::string>& args, std::chrono::milliseconds deadline) const {
  platform::SpawnRequest request;
  request.program = program_;
  request.args = base_args_;
  request.args.insert(request.args.end(), args.begin(), args.end());
  request.output = platform::ChildOutput::StdoutPipe;
  request.address_space_limit = bounds_.address_space;
  // The limit is added only when the parent's environment has no OMP_THREAD_LIMIT.
  if (std::getenv("OMP_THREAD_LIMIT") == nullptr) {
    request.environment.emplace_back("OMP_THREAD_LIMIT", "1");
  }
  auto spawned = spawner_.spawn(request);
  if (!spawned) {
    if (platform::is_start_shortage(spawned.error())) {
      return std::unexpected(PdfError{PdfError::Shortage{spawned.error().value()}});
    }
    return std::unexpected(PdfError{
        PdfError::Other{fmt::format("kunde inte starta PDF-hjälpprocessen: {}",
                                    OsError::from_code(spawned.error().value()).message)}});
  }
  platform::Child& child = **spawned;
  // Without its reader the child is killed as it is dropped: no answer could be read.
  auto started = platform::PipeReader::start(
      child.take_stdout(),
      static_cast<std::size_t>(std::min<std::uint64_t>(bounds_.answer_bytes, SIZE_MAX)));
  if (!started) return std::unexpected(PdfError{PdfError::Shortage{started.error().value()}});
  platform::PipeReader& reader = *started;
  // The deadline counts from here, after the reader has started, not from the spawn.
  const auto start = std::chrono::steady_clock::now();

  // Each round checks for an exit, then the deadline, then waits up to 20 ms for the output to
  // end; an ended output means the exit follows shortly, so the next round comes after 1 ms
  // instead.
  for (;;) {
    const auto ended = child.try_wait();
    if (!ended) {
      return std::unexpected(
          PdfError{PdfError::Other{OsError::from_code(ended.error().value()).message}});
    }
    if (*ended) {
      // A pipe that stays open after the child ended (a descendant holding it) is given
      // no more than the rest of the deadline.
      auto output = reader.wait_until(start + deadline);
      // No output by the deadline is a Timeout; the child has already exited here, so nothing is
      // killed.
      if (!output) return std::unexpected(PdfError{PdfError::Timeout{}});
      if (output->over_limit) {
        return std::unexpected(PdfError{PdfError::Other{answer_too_large_text(bounds_.answer_bytes)}});
      }
      // Output that is not valid UTF-8 is dropped, so it later reads as no valid answer, or as
      // Damaged when the exit failed.
      std::string text = is_valid_utf8(output->bytes) ? std::move(output->bytes) : std::string();
      const auto& status = **ended;
      const bool failed = status.kind != platform::ExitStatus::Kind::Exited || status.value != 0;
      // A failed exit that still wrote an answer returns it, since a child failure answer comes
      // with exit code 2; only a failed exit with blank output becomes Damaged.
      if (failed && trim_white_space(text).empty()) {
        return std::unexpected(PdfError{PdfError::Damaged{fmt::format(
            "hjälpprocessen avslutades med {} utan svar", describe_helper_exit(status))}});
      }
      return text;
    }
    if (std::chrono::steady_clock::now() - start > deadline) {
      child.kill_and_wait();
      return std::unexpected(PdfError{PdfError::Timeout{}});
    }
    // The child's exit closes its output: a child that ends is seen at once, not at the
    // next check. Once the output has ended the exit follows in a moment.
    if (reader.wait_for_end(std::chrono::steady_clock::now() + POLL_INTERVAL)) {
      std::this_thread::sleep_for(EXIT_POLL_INTERVAL);
    }
  }
}

std::expected<std::vector<std::string>, PdfError> PdfHelper::read_pdf(
    const std::filesystem::path& path) const {
  auto extraction = TAVRO_TRY(read_pdf_with(path, false, false));
  return std::move(extraction.pages);
}

std::expected<PdfExtraction, PdfError> PdfHelper::read_pdf_with(const std::filesystem::path& path,
                                                                bool with_ocr,
                                                                bool with_visuals) const {
  if (auto error = check_pdf_size(max_bytes_, path)) return std::unexpected(std::move(*error));
  std::vector<std::string> args = {path.string(), "--pdfium-dir", pdfium_dir_.string()};
  if (with_ocr) args.emplace_back("--ocr");
  if (with_visuals) args.emplace_back("--visuals");
  // Recognition or page images give ten times the base timeout: 30 s becomes 300 s.
  const auto deadline = with_ocr || with_visuals ? timeout_ * 10 : timeout_;
  const auto output = TAVRO_TRY(run_helper_process(args, deadline));
  return read_pdf_answer(output);
}

std::expected<std::string, PdfError> PdfHelper::ocr_image(const std::filesystem::path& path) const {
  if (auto error = check_pdf_size(max_bytes_, path)) return std::unexpected(std::move(*error));
  // An image gets the same size check and the base timeout.
  const auto output = TAVRO_TRY(run_helper_process({"--ocr-image", path.string()}, timeout_));
  return read_image_answer(output);
}

}  // namespace tavro
