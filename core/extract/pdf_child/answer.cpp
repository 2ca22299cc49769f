/*
 * Builds the child's single JSON answer line (a PDF result, an image's text, or a failure with a
 * kind) and writes it to a saved copy of standard output. AnswerChannel saves descriptor 1 and
 * puts /dev/null in its place. It can also install a new-handler that writes a failure line
 * prepared in advance and exits, so running out of memory still yields an answer.
 */
#include "core/extract/pdf_child/answer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "core/overloaded.hpp"

namespace tavro::pdf_child {
namespace {

// The exit code of a failure answer.
constexpr int EXIT_OUT_OF_MEMORY = 2;

// nlohmann::json keeps object members in a std::map: ascending byte order.
std::string line_of(const nlohmann::json& value) {
  // Indent -1 gives one compact line, and the replace handler turns invalid UTF-8 into U+FFFD
  // rather than throwing.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + '\n';
}

nlohmann::json failure(std::string_view kind, const std::string& message) {
  return nlohmann::json{{"error", message}, {"kind", kind}};
}

// What the new-handler writes, made before any allocation can fail.
struct OutOfMemoryAnswer {
  int fd = -1;
  std::string line;
  // Set by the first thread whose allocation fails; later ones find it taken and wait.
  std::atomic_flag taken;
};
OutOfMemoryAnswer out_of_memory;

void write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  // Loops over partial writes and retries on EINTR. An error or a zero-byte write ends it quietly,
  // and a negative descriptor writes nothing.
  while (fd >= 0 && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

[[noreturn]] void answer_out_of_memory() {
  // Only the first caller writes and exits with code 2. _exit skips destructors and atexit
  // handlers, which might allocate.
  if (!out_of_memory.taken.test_and_set()) {
    write_all(out_of_memory.fd, out_of_memory.line);
    ::_exit(EXIT_OUT_OF_MEMORY);
  }
  // Other threads block until the process ends: returning from a new-handler would make operator
  // new try the allocation again.
  for (;;) ::pause();
}

}  // namespace

std::string pdf_answer_line(const PdfAnswer& answer) {
  nlohmann::json visuals = nlohmann::json::array();
  for (const auto& image : answer.visuals) {
    visuals.push_back({{"page", image.page}, {"png", encode_base64(image.png)}});
  }
  return line_of({{"ocr", answer.ocr_pages}, {"pages", answer.pages}, {"visuals", visuals}});
}

std::string image_answer_line(const std::string& text) { return line_of({{"text", text}}); }

std::string failure_answer_line(const PdfError& error) {
  return line_of(
      std::visit(Overloaded{
                     [](const PdfError::Missing& e) { return failure("missing", e.message); },
                     [](const PdfError::Password&) { return failure("password", ""); },
                     [](const PdfError::Damaged& e) { return failure("damaged", e.message); },
                     [](const PdfError::Other& e) { return failure("other", e.message); },
                     [](const PdfError::Unreachable& e) {
                       return failure("unreachable", e.message);
                     },
                     // Not made in the child; written as "other" should they ever be.
                     [](const PdfError::TooLarge&) { return failure("other", ""); },
                     [](const PdfError::Timeout&) { return failure("other", ""); },
                     [](const PdfError::Shortage&) { return failure("other", ""); },
                 },
                 error.value));
}

AnswerChannel::AnswerChannel() {
  // A minimum of 3 keeps the copy clear of the standard streams, and close-on-exec keeps it out of
  // any program the child starts.
  fd_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  // With descriptor 1 closed the open below takes it, which is just as well.
  const int null = ::open("/dev/null", O_WRONLY);
  // When open returned 1 itself, /dev/null already stands in its place. When open failed,
  // descriptor 1 is left as it was.
  if (null > STDOUT_FILENO) {
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
}

AnswerChannel::~AnswerChannel() {
  if (fd_ >= 0) ::close(fd_);
}

void AnswerChannel::write(const std::string& line) { write_all(fd_, line); }

void AnswerChannel::answer_when_memory_runs_out() {
  // Formatting here, while memory is still available, leaves the handler nothing to do but write
  // finished bytes.
  out_of_memory.line = failure_answer_line(PdfError{PdfError::Other{std::string(OUT_OF_MEMORY_TEXT)}});
  out_of_memory.fd = fd_;
  std::set_new_handler(answer_out_of_memory);
}

}  // namespace tavro::pdf_child
