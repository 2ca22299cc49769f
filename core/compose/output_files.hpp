// The file of a composed document: its bytes in the chosen format, a safe file name,
// and writing it into the output folder without ever replacing a file that exists.
//
// Threads: any thread (the ask worker calls it); nothing is shared. Returned bytes,
// names and paths belong to the caller.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/errors.hpp"

namespace tavro {

enum class OutputFormat { Markdown, Text, Docx };

// "md", "txt" or "docx".
[[nodiscard]] std::string_view output_extension(OutputFormat format);

// The bytes of the file: the DOCX package for Docx, the Markdown text unchanged for
// Markdown and Text. Never fails.
[[nodiscard]] Bytes render_output(OutputFormat format, std::string_view markdown);

// A file name stem from free text: characters Windows forbids in names and control
// characters become spaces, white space collapses, full stops and spaces go from both
// ends, at most 80 characters and 200 bytes are kept (cut at a character boundary, so
// " (99).docx" still fits the 255-byte name limit), and a reserved device name or an
// empty result is prefixed with "Dokument".
[[nodiscard]] std::string sanitize_file_name(std::string_view text);

// The text of the error after every numbered name was taken.
inline constexpr std::string_view TOO_MANY_FILES = "för många filer med samma namn";

// Writes `bytes` as "{stem}.{extension}" in `folder` (created with its parents), or as
// "{stem} (2).{extension}" ... "(99)" when that exists; the stem is sanitised first.
// Each name is created exclusively (mode 0644 under the umask), so a file that exists,
// even one created by another program a moment ago, is never overwritten. Fails with
// the system's error of creating the folder, opening or writing (a file whose writing
// failed stays), or with EEXIST and TOO_MANY_FILES when all 99 names exist.
[[nodiscard]] std::expected<std::filesystem::path, OsError> save_unique_file(
    const std::filesystem::path& folder, std::string_view stem, std::string_view extension,
    ByteSpan bytes);

}  // namespace tavro
