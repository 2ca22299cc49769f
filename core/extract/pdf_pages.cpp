/*
 * Turns the PDF child's page texts into one document: each page is cleaned and split into lines,
 * line keys are counted across all pages, and lines whose key reaches the threshold are skipped
 * while the rest of each page are joined into its block. All counting finishes before any page is
 * assembled, because next_body_line reads the completed counts. Page images are attached
 * afterwards, placed by counting the blocks that carry page numbers.
 */
#include "core/extract/pdf_pages.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <utility>

#include "core/unicode.hpp"

namespace tavro {
namespace {

constexpr char HYPHEN_MARK = '\x02';

// Every occurrence of `from` replaced, scanning left to right without looking again at
// what a replacement left behind: the clean-up's steps run one after another, each over
// the whole text.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // Returns early when nothing matches, so the text is neither copied nor rebuilt.
  if (text.find(from) == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  // The search resumes past each match, so overlapping matches are not found: replacing "aa" in
  // "aaa" touches only the first two characters.
  for (std::size_t hit; (hit = text.find(from, pos)) != std::string::npos;
       pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out.append(to);
  }
  out.append(text, pos);
  text = std::move(out);
}

// Always yields at least one line: an empty text gives one empty line, and "a\nb\n" gives "a", "b"
// and a final empty line.
std::vector<std::string> split_at_line_feeds(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.emplace_back(text, start, end - start);
  }
  lines.emplace_back(text, start);
  return lines;
}

bool may_repeat(std::string_view line) {
  return count_code_points(line) <= PDF_REPEAT_LINE_MAX_CHARS;
}

RepeatCounts count_repeats(std::span<const std::vector<std::string>> page_lines) {
  RepeatCounts counts;
  // Below the minimum page count the counts stay empty; next_body_line checks the same condition
  // and then never consults them.
  if (page_lines.size() < PDF_MIN_PAGES_FOR_REPEATS) return counts;
  for (const auto& lines : page_lines) {
    // The set is per page, so a key counts at most once per page even when a header line occurs
    // twice on the same page.
    std::unordered_set<std::string> seen;
    for (const auto& line : lines) {
      if (!may_repeat(line)) continue;
      std::string key = normalize_repeated_line(line);
      if (seen.insert(key).second) ++counts[std::move(key)];
    }
  }
  return counts;
}

// Page numbers joined as "2, 5" for the note about pages without text.
std::string page_list(std::span<const std::uint32_t> pages) {
  std::string out;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(pages[i]);
  }
  return out;
}

}  // namespace

std::string clean_page_text(std::string_view text) {
  std::string out(text);
  // Both joined forms must be removed before the marker itself is erased below; erasing first
  // would leave the word's halves separated by a line end.
  replace_all(out, "\x02\r\n", "");
  replace_all(out, "\x02\n", "");
  std::erase(out, HYPHEN_MARK);
  // CR LF is folded before lone CR; in the other order each CR LF would become two line feeds and
  // add an empty line.
  replace_all(out, "\r\n", "\n");
  std::replace(out.begin(), out.end(), '\r', '\n');
  return out;
}

std::string normalize_repeated_line(std::string_view line) {
  std::string key = to_lower(trim_white_space(line));
  std::replace_if(
      key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; }, '#');
  return normalize_whitespace(key);
}

std::uint64_t repeat_threshold(std::size_t page_count) {
  // In 32-bit floats on purpose: the product rounds up for some counts (7 × 0.6F is
  // 4.2000003, so 7 pages need 5), and a PDF's headers must be judged the same way on
  // every build.
  const float product = static_cast<float>(page_count) * PDF_REPEAT_SHARE;
  const float ceiling = std::ceil(product);
  // 2^64 is exact as a float; a ceiling at or above it would overflow the cast, so it is clamped
  // to the largest uint64.
  constexpr float U64_LIMIT = 18446744073709551616.0F;  // 2^64
  const std::uint64_t threshold = ceiling >= U64_LIMIT ? std::numeric_limits<std::uint64_t>::max()
                                                       : static_cast<std::uint64_t>(ceiling);
  // The floor only changes page counts 0 and 1 (ceilings 0 and 1), where next_body_line keeps
  // every line anyway.
  return std::max(threshold, PDF_MIN_REPEAT_THRESHOLD);
}

std::optional<std::string_view> next_body_line(std::span<const std::string>& remaining,
                                               const RepeatCounts& counts, std::size_t page_count,
                                               std::uint64_t threshold) {
  while (!remaining.empty()) {
    const std::string& line = remaining.front();
    // The line is taken off the front before it is judged, so a returned line is already consumed;
    // the returned view refers to the caller's string, not to the span.
    remaining = remaining.subspan(1);
    if (page_count < PDF_MIN_PAGES_FOR_REPEATS || !may_repeat(line)) return line;
    const auto found = counts.find(normalize_repeated_line(line));
    // A key absent from the counts counts as zero and keeps its line.
    const std::uint64_t count = found == counts.end() ? 0 : found->second;
    if (count < threshold) return line;
  }
  return std::nullopt;
}

ExtractResult pdf_pages_to_document(std::span<const std::string> pages,
                                    std::span<const std::uint32_t> ocr_pages,
                                    std::string_view fallback_title) {
  std::vector<std::vector<std::string>> page_lines;
  page_lines.reserve(pages.size());
  // Every page is split before counting, because repeats are judged across the whole PDF.
  for (const auto& text : pages) page_lines.push_back(split_at_line_feeds(clean_page_text(text)));

  const RepeatCounts counts = count_repeats(page_lines);
  // With 3 pages the threshold is 2, so a short line found on two pages is dropped from both.
  const std::uint64_t threshold = repeat_threshold(pages.size());

  DocumentBuilder builder;
  std::vector<std::uint32_t> without_text;
  for (std::size_t index = 0; index < page_lines.size(); ++index) {
    const auto number = static_cast<std::uint32_t>(index + 1);
    std::span<const std::string> remaining = page_lines[index];
    std::string text;
    bool first = true;
    while (const auto line = next_body_line(remaining, counts, pages.size(), threshold)) {
      if (!first) text += ' ';
      text += *line;
      first = false;
    }
    // Short pages are recorded for the note rather than dropped silently; a page whose lines were
    // all removed as repeats lands here too.
    if (count_letters_and_digits(text) < PDF_MIN_LETTERS_AND_DIGITS) {
      without_text.push_back(number);
      continue;
    }
    const bool ocr = std::find(ocr_pages.begin(), ocr_pages.end(), number) != ocr_pages.end();
    builder.push_page_block(number, std::move(text), ocr);
  }
  // When every page fell short, ScannedPdf is returned and the note is never built.
  if (builder.blocks().empty()) return std::unexpected(ExtractError(ExtractError::ScannedPdf{}));

  std::vector<std::string> notes;
  if (!without_text.empty()) {
    notes.push_back("sida " + page_list(without_text) + " saknar text (skannad?) och läses inte");
  }
  return std::move(builder).finish_document(fallback_title, std::move(notes));
}

ExtractResult attach_pdf_visuals(ExtractResult result, std::vector<PageImage> page_images) {
  if (!result) return result;
  ExtractedDocument& document = *result;
  for (PageImage& image : page_images) {
    // Counts the blocks whose page is at most the image's page: for blocks of pages 1, 1 and 3, an
    // image of page 2 gets after_block 2. Blocks without a page are not counted.
    const auto after = static_cast<std::size_t>(
        std::count_if(document.blocks.begin(), document.blocks.end(), [&](const Block& block) {
          return block.locator.page && *block.locator.page <= image.page;
        }));
    document.images.push_back(DocumentImage{.bytes = std::move(image.png),
                                            .media_type = "image/png",
                                            .page = image.page,
                                            .after_block = after});
  }
  return result;
}

}  // namespace tavro
