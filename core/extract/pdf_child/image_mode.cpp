/*
 * Reads one image file into memory and hands its bytes to text recognition. Read failures become
 * PdfError kinds: a failure of the drive becomes Unreachable, and any other becomes Other with the
 * system's text.
 */
#include "core/extract/pdf_child/image_mode.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/errors/error_text.hpp"
#include "platform/fs/file.hpp"
#include "platform/ocr/ocr.hpp"

namespace tavro::pdf_child {
namespace {

// The system's text, or Unreachable when the drive failed rather than the file.
PdfError read_failure(int code) {
  if (platform::is_device_error(code)) {
    return PdfError{PdfError::Unreachable{platform::file_error_from_errno(code).text()}};
  }
  return PdfError{PdfError::Other{platform::error_text(code)}};
}

std::expected<std::vector<std::uint8_t>, PdfError> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(read_failure(errno));
  std::vector<std::uint8_t> bytes;
  // Reads in 64 KiB chunks through a stack buffer, appending each chunk to the vector until read
  // returns 0.
  std::uint8_t buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which may overwrite it.
      const int error = errno;
      ::close(fd);
      return std::unexpected(read_failure(error));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  ::close(fd);
  return bytes;
}

}  // namespace

std::expected<std::string, PdfError> recognize_image_file(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  auto text = platform::recognize_image(*bytes);
  // Recognition's failure text is passed on unchanged as Other.
  if (!text) return std::unexpected(PdfError{PdfError::Other{std::move(text).error()}});
  return std::move(*text);
}

}  // namespace tavro::pdf_child
