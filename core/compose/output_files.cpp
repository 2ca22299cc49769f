/*
 * Turns a composed text into the bytes of its output format and writes them under a name derived
 * from free text. sanitize_file_name runs collapse, trim_dots_and_spaces, cut and reserved in that
 * order, so the character and byte limits apply to text that is already cleaned. save_unique_file
 * sanitises the stem and then tries numbered names, opening each one exclusively. The first name
 * that opens receives the whole buffer through write_all, which also closes the descriptor so that
 * a late write error is still reported.
 */
#include "core/compose/output_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "core/compose/docx.hpp"
#include "core/unicode.hpp"

namespace tavro {
namespace {

constexpr std::size_t MAX_NAME_CHARACTERS = 80;
constexpr std::size_t MAX_NAME_BYTES = 200;
constexpr int MAX_NUMBER = 99;

// Besides the listed punctuation, C0 controls, DEL and the C1 range U+0080..U+009F are also
// replaced.
bool replaced_by_space(char32_t c) {
  switch (c) {
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|': return true;
    default: return c < 0x20 || (c >= 0x7F && c <= 0x9F);
  }
}

// `text` with each replaced character a space and every run of white space one space.
std::string collapse(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t c = next_code_point(text, pos);
    if (replaced_by_space(c) || is_white_space(c)) {
      pending_space = true;
      continue;
    }
    // A space is written only in front of a kept character and never first, so runs at the start
    // and end vanish: "a:/b \t c" becomes "a b c".
    if (pending_space && !out.empty()) out += ' ';
    pending_space = false;
    out.append(text.substr(start, pos - start));
  }
  return out;
}

std::string_view trim_dots_and_spaces(std::string_view text) {
  const std::size_t first = text.find_first_not_of(". ");
  if (first == std::string_view::npos) return {};
  // A text made only of dots and spaces yields empty, which reserved() then treats as needing the
  // prefix; "..Rapport. " becomes "Rapport".
  return text.substr(first, text.find_last_not_of(". ") - first + 1);
}

// The longest start of `text` within both limits, ending at a character boundary.
std::string_view cut(std::string_view text) {
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < text.size() && count < MAX_NAME_CHARACTERS; ++count) {
    std::size_t next = pos;
    (void)next_code_point(text, next);
    // The byte limit is checked against the end of the next character, so a multibyte character is
    // never split: with 3-byte characters, 66 fit in 198 bytes, and the 67th, which would end at
    // 201, is left out.
    if (next > MAX_NAME_BYTES) break;
    pos = next;
  }
  return text.substr(0, pos);
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool reserved(std::string_view name) {
  if (name.empty()) return true;
  std::string upper;
  for (const char c : name) upper += ascii_upper(c);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  // Only the whole name is compared, after ASCII upper-casing, so "con" and "Lpt7" are reserved
  // while "Console" is not.
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
         upper[3] >= '0' && upper[3] <= '9';
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, so that a failure the file system reports only at closing is seen.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

std::expected<void, OsError> write_all(Descriptor& file, ByteSpan bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(file.get(), bytes.data(), bytes.size());
    if (written < 0) {
      // A write interrupted by a signal before anything was written is retried; a short write only
      // advances the span and loops again.
      if (errno == EINTR) continue;
      return std::unexpected(OsError::from_errno());
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  if (file.close() != 0 && errno != EINTR) return std::unexpected(OsError::from_errno());
  return {};
}

}  // namespace

std::string_view output_extension(OutputFormat format) {
  switch (format) {
    case OutputFormat::Markdown: return "md";
    case OutputFormat::Text: return "txt";
    case OutputFormat::Docx: return "docx";
  }
  // Reached only for a value outside the enumerators, such as one produced by a cast.
  return "md";
}

Bytes render_output(OutputFormat format, std::string_view markdown) {
  if (format == OutputFormat::Docx) return write_docx(markdown);
  return Bytes(markdown.begin(), markdown.end());
}

std::string sanitize_file_name(std::string_view text) {
  const std::string words = collapse(text);
  // The second trim removes a space that cut may leave at the end.
  const std::string_view name = trim_white_space(cut(trim_dots_and_spaces(words)));
  // An empty name becomes "Dokument" and "nul" becomes "Dokument nul".
  if (reserved(name)) return std::string(trim_white_space("Dokument " + std::string(name)));
  return std::string(name);
}

std::expected<std::filesystem::path, OsError> save_unique_file(const std::filesystem::path& folder,
                                                               std::string_view stem,
                                                               std::string_view extension,
                                                               ByteSpan bytes) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  // create_directories reports no error when the folder already exists.
  if (error) return std::unexpected(OsError::from_code(error.value()));
  const std::string name = sanitize_file_name(stem);
  for (int i = 1; i <= MAX_NUMBER; ++i) {
    std::string file_name = name;
    if (i > 1) file_name += " (" + std::to_string(i) + ")";
    file_name += ".";
    file_name += extension;
    std::filesystem::path path = folder / file_name;
    Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (file.get() < 0) {
      // Only a taken name moves on to the next number; with "Rapport.md" and "Rapport (2).md"
      // present, the third try writes "Rapport (3).md".
      if (errno == EEXIST) continue;
      return std::unexpected(OsError::from_errno());
    }
    if (auto written = write_all(file, bytes); !written) return std::unexpected(written.error());
    return path;
  }
  return std::unexpected(OsError{EEXIST, std::string(TOO_MANY_FILES)});
}

}  // namespace tavro
