// PDFs made at test time for the PDF child's tests and benchmark: pages of real text
// drawn with cairo, pages that hold their text only as a picture (as a scanner makes
// them), and raw files written object by object for what cairo cannot make (a rotated
// or cropped page, a page that fails to load, objects counted exactly), encrypted
// copies through mutool.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/bytes.hpp"

namespace tavro::testing {

// A4 in page units.
inline constexpr double A4_WIDTH = 595;
inline constexpr double A4_HEIGHT = 842;

// One page per text, drawn in DejaVu Sans 12 pt, "\n" starting a new line.
Bytes text_pdf(std::span<const std::string> pages, double width = A4_WIDTH,
               double height = A4_HEIGHT);

// One page per text, each page a single picture of the text (no text layer) covering
// the page, the text drawn large enough to be recognised.
Bytes scanned_pdf(std::span<const std::string> pages);

// One page holding only a picture of two columns of text side by side.
Bytes scanned_columns_pdf(std::span<const std::string> left, std::span<const std::string> right);

// A PNG picture of the lines in large type, for the child's image mode.
Bytes text_png(std::span<const std::string> lines);

// A page written by hand. `content` is the content stream; the font /F1 is
// Helvetica, and /Im1 a 16 × 16 grey image when `with_image` is set.
struct RawPage {
  double width = A4_WIDTH;
  double height = A4_HEIGHT;
  std::optional<std::array<double, 4>> crop_box;
  int rotate = 0;
  std::string content;
  // The content stream stored compressed (FlateDecode), for contents of many megabytes.
  bool compressed = false;
  bool with_image = false;
  // A form field (a push button) at 100..300 × 100..300 whose appearance is black.
  bool form_field = false;
  // In the page tree's place of this page stands a node that counts one page and holds
  // none, so the page cannot be loaded.
  bool broken = false;
};

// `claimed_count`, when given, is the page tree's /Count in place of the true one.
Bytes raw_pdf(std::span<const RawPage> pages, std::optional<std::uint64_t> claimed_count = {});

// "BT /F1 12 Tf x y Td (text) Tj ET" for each line, 14 units apart downwards.
std::string text_content(double x, double y, std::span<const std::string> lines);

// A copy encrypted with AES-256 by mutool: `user` may be empty (then only the owner's
// password is set and anyone may open the file).
Bytes encrypted_pdf(const Bytes& pdf, const std::string& user, const std::string& owner,
                    const std::filesystem::path& work_dir);

void write_file(const std::filesystem::path& path, const Bytes& bytes);

}  // namespace tavro::testing
