// The text layer of a page: MuPDF's structured text, cut to a rectangle of the visible
// page and written as UTF-16 with "\r\n" between lines and a word-breaking hyphen at
// a line's end as U+0002, which the reader of the text joins across the break.
#include <algorithm>
#include <cstring>

#include "platform/pdfium/detail/engine.hpp"

namespace tavro::pdfium::detail {
namespace {

constexpr char16_t LINE_HYPHEN = 0x0002;

bool is_hyphen(int c) { return c == '-' || c == 0x00AD; }

// Whether a character may end a word that a hyphen breaks: anything but white space
// and punctuation of the ASCII range (a dash between spaces is no hyphenation).
bool ends_word(int c) {
  if (c >= 0x80) return c != 0x00A0 && !is_hyphen(c);
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

void append_utf16(std::u16string& out, int c) {
  if (c < 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
    return;
  }
  c -= 0x10000;
  out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
  out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
}

// The characters of each line whose centre lies inside `area` (MuPDF's frame).
std::vector<std::vector<int>> lines_inside(const fz_stext_page* text, fz_rect area) {
  std::vector<std::vector<int>> lines;
  for (const fz_stext_block* block = text->first_block; block != nullptr; block = block->next) {
    if (block->type != FZ_STEXT_BLOCK_TEXT) continue;
    for (const fz_stext_line* line = block->u.t.first_line; line != nullptr; line = line->next) {
      std::vector<int> chars;
      for (const fz_stext_char* ch = line->first_char; ch != nullptr; ch = ch->next) {
        const fz_rect box = fz_rect_from_quad(ch->quad);
        const fz_point centre{(box.x0 + box.x1) / 2, (box.y0 + box.y1) / 2};
        if (centre.x >= area.x0 && centre.x <= area.x1 && centre.y >= area.y0 &&
            centre.y <= area.y1) {
          chars.push_back(ch->c);
        }
      }
      if (!chars.empty()) lines.push_back(std::move(chars));
    }
  }
  return lines;
}

std::u16string bounded_text(const fpdf_textpage_t__& page, double left, double top, double right,
                            double bottom) {
  // The caller measures from the visible page's bottom-left corner, y up.
  const fz_rect& visible = page.page_bounds;
  const fz_rect area{visible.x0 + static_cast<float>(std::min(left, right)),
                     visible.y1 - static_cast<float>(std::max(top, bottom)),
                     visible.x0 + static_cast<float>(std::max(left, right)),
                     visible.y1 - static_cast<float>(std::min(top, bottom))};
  const auto lines = lines_inside(page.text, area);
  std::u16string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& chars = lines[i];
    const bool more = i + 1 < lines.size();
    for (std::size_t j = 0; j < chars.size(); ++j) {
      const bool last = j + 1 == chars.size();
      if (last && more && j > 0 && is_hyphen(chars[j]) && ends_word(chars[j - 1])) {
        out.push_back(LINE_HYPHEN);
      } else {
        append_utf16(out, chars[j]);
      }
    }
    if (more) out += u"\r\n";
  }
  return out;
}

}  // namespace
}  // namespace tavro::pdfium::detail

using namespace tavro::pdfium;

TAVRO_PDFIUM_EXPORT FPDF_TEXTPAGE FPDFText_LoadPage(FPDF_PAGE page) {
  if (page == nullptr) return nullptr;
  fz_context* ctx = detail::context();
  fz_stext_page* text = nullptr;
  fz_stext_options options{};
  fz_try(ctx) text = fz_new_stext_page_from_page(ctx, &page->pdf->super, &options);
  fz_catch(ctx) return nullptr;
  auto* result = new fpdf_textpage_t__;
  result->text = text;
  result->page_bounds = page->bounds;
  return result;
}

TAVRO_PDFIUM_EXPORT void FPDFText_ClosePage(FPDF_TEXTPAGE text) {
  if (text == nullptr) return;
  fz_drop_stext_page(detail::context(), text->text);
  delete text;
}

TAVRO_PDFIUM_EXPORT int FPDFText_GetBoundedText(FPDF_TEXTPAGE text, double left, double top,
                                                double right, double bottom, FPDF_WCHAR* buffer,
                                                int length) try {
  if (text == nullptr) return 0;
  if (!text->cached || text->left != left || text->top != top || text->right != right ||
      text->bottom != bottom) {
    text->units = detail::bounded_text(*text, left, top, right, bottom);
    text->left = left;
    text->top = top;
    text->right = right;
    text->bottom = bottom;
    text->cached = true;
  }
  const auto total = static_cast<int>(std::min<std::size_t>(text->units.size(), INT32_MAX));
  if (buffer == nullptr || length <= 0) return total;
  const int copied = std::min(total, length);
  std::memcpy(buffer, text->units.data(), static_cast<std::size_t>(copied) * sizeof(FPDF_WCHAR));
  return copied;
} catch (...) {
  return 0;
}
