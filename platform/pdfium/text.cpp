// The text layer of a page: MuPDF's structured text, cut to a rectangle of the visible
// page and written as UTF-16 with "\r\n" between lines.
//
// What a reader of the text needs beyond MuPDF's lines:
// - MuPDF starts a new line at every wide gap, so a justified line comes as several
//   lines on one baseline; consecutive lines of a block that share their baseline and
//   direction are one line again, with one space where the gap is wider than a space.
// - A hyphen that ends a line inside a word becomes U+0002, which the reader joins
//   across the break, but only when the next line goes on with the same word: it lies
//   in the same block and starts with a lower-case letter. A hyphen before a footer, a
//   heading or the next column stays a hyphen with its line break.
// - Some hyphens belong to the word, which Swedish hyphenation never breaks there: after
//   a digit ("1900-talet"), after a capital letter ("EU-länderna", "IT-avdelningen") and
//   after a word of one letter ("e-post"). Such a hyphen stays, followed by U+0002.
// - A hyphen before "och", "eller", "samt" or "respektive" ends the first part of a
//   shortened compound ("kvalitets- och miljöarbete"): it stays with its line break,
//   which the reader reads as a space.
// - A page gives at most MAX_PAGE_CHARACTERS characters: the rest of its content is not
//   interpreted, so a page that shows millions of strings costs no more than a dense
//   page of small print several times over.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <span>
#include <string_view>

#include "platform/pdfium/detail/engine.hpp"

namespace tavro::pdfium::detail {
namespace {

constexpr char16_t LINE_HYPHEN = 0x0002;
// Far above the 5 000 to 15 000 characters of a dense page; MuPDF keeps some 90 bytes
// for each character while it lays out the page.
constexpr long MAX_PAGE_CHARACTERS = 500'000;
// How far apart (in font sizes) two baselines may lie and still be one.
constexpr float SAME_BASELINE = 0.1F;
// A gap wider than this (in font sizes) holds a space: narrower than the space of
// any common font.
constexpr float SPACE_GAP = 0.15F;

bool is_hyphen(int c) { return c == '-' || c == 0x00AD; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_space(int c) { return c == ' ' || c == 0x00A0 || c == '\t'; }
bool is_lower_case(int c) { return fz_toupper(c) != c; }
bool is_upper_case(int c) { return fz_tolower(c) != c; }

// Whether a character may end a word that a hyphen breaks: anything but white space
// and punctuation of the ASCII range (a dash between spaces is no hyphenation).
bool ends_word(int c) {
  if (c >= 0x80) return c != 0x00A0 && !is_hyphen(c);
  return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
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

float dot(fz_point a, fz_point b) { return a.x * b.x + a.y * b.y; }
fz_point minus(fz_point a, fz_point b) { return {a.x - b.x, a.y - b.y}; }

// One line of kept characters, with where it starts and ends on its baseline.
struct Line {
  const fz_stext_block* block = nullptr;
  int wmode = 0;
  fz_point dir{1, 0};
  std::vector<int> chars;
  fz_point first_origin{};
  fz_point last_origin{};
  float last_end = 0;  // along `dir`, from `last_origin` to the last character's far edge
  float size = 0;
};

// The far edge of a character along the line's direction, from its origin.
float advance_of(const fz_stext_char& ch, fz_point dir) {
  float end = 0;
  for (const fz_point corner : {ch.quad.ul, ch.quad.ur, ch.quad.ll, ch.quad.lr}) {
    end = std::max(end, dot(minus(corner, ch.origin), dir));
  }
  return end;
}

// Whether `next` continues `line` on its baseline, further along it.
bool continues_on_baseline(const Line& line, const Line& next) {
  if (next.block != line.block || next.wmode != line.wmode) return false;
  if (std::fabs(next.dir.x - line.dir.x) > 0.01F || std::fabs(next.dir.y - line.dir.y) > 0.01F) {
    return false;
  }
  const fz_point step = minus(next.first_origin, line.last_origin);
  const float across = line.dir.x * step.y - line.dir.y * step.x;
  const float size = std::max(line.size, next.size);
  return std::fabs(across) <= SAME_BASELINE * size && dot(step, line.dir) > 0;
}

void join(Line& line, Line&& next) {
  const float gap = dot(minus(next.first_origin, line.last_origin), line.dir) - line.last_end;
  const bool spaced = is_space(line.chars.back()) || is_space(next.chars.front());
  if (!spaced && gap > SPACE_GAP * std::max(line.size, next.size)) line.chars.push_back(' ');
  line.chars.insert(line.chars.end(), next.chars.begin(), next.chars.end());
  line.last_origin = next.last_origin;
  line.last_end = next.last_end;
  line.size = std::max(line.size, next.size);
}

// The lines of characters whose centre lies inside `area` (MuPDF's frame), those on
// one baseline joined.
std::vector<Line> lines_inside(const fz_stext_page* text, fz_rect area) {
  std::vector<Line> lines;
  for (const fz_stext_block* block = text->first_block; block != nullptr; block = block->next) {
    if (block->type != FZ_STEXT_BLOCK_TEXT) continue;
    for (const fz_stext_line* source = block->u.t.first_line; source != nullptr;
         source = source->next) {
      Line line;
      line.block = block;
      line.wmode = source->wmode;
      line.dir = source->dir;
      for (const fz_stext_char* ch = source->first_char; ch != nullptr; ch = ch->next) {
        const fz_rect box = fz_rect_from_quad(ch->quad);
        const fz_point centre{(box.x0 + box.x1) / 2, (box.y0 + box.y1) / 2};
        if (centre.x < area.x0 || centre.x > area.x1 || centre.y < area.y0 ||
            centre.y > area.y1) {
          continue;
        }
        if (line.chars.empty()) line.first_origin = ch->origin;
        line.chars.push_back(ch->c);
        line.last_origin = ch->origin;
        line.last_end = advance_of(*ch, source->dir);
        line.size = std::max(line.size, ch->size);
      }
      if (line.chars.empty()) continue;
      if (!lines.empty() && continues_on_baseline(lines.back(), line)) {
        join(lines.back(), std::move(line));
      } else {
        lines.push_back(std::move(line));
      }
    }
  }
  return lines;
}

// The first word of `line`: its characters after any leading spaces, up to the first
// character that cannot end a word.
std::span<const int> first_word(const Line& line) {
  const auto begin = std::find_if_not(line.chars.begin(), line.chars.end(), is_space);
  const auto end = std::find_if_not(begin, line.chars.end(), ends_word);
  return {begin, end};
}

// Whether a line that begins with `word` takes up a compound shortened by the hyphen
// before it ("kvalitets- och miljöarbete"), rather than going on with its word.
bool continues_a_shortened_compound(std::span<const int> word) {
  static constexpr std::u16string_view CONJUNCTIONS[] = {u"och", u"eller", u"samt", u"respektive"};
  return std::ranges::any_of(CONJUNCTIONS, [&](std::u16string_view conjunction) {
    return std::ranges::equal(word, conjunction, {}, {}, [](char16_t c) { return int{c}; });
  });
}

// Whether the word at the end of `line` goes on at the start of `next`.
bool word_goes_on(const Line& line, const Line& next) {
  if (next.block != line.block) return false;
  const auto word = first_word(next);
  return !word.empty() && is_lower_case(word.front()) && !continues_a_shortened_compound(word);
}

// Whether the hyphen at `chars[hyphen]` is part of the word it ends: after a digit, a
// capital letter or a word of one letter.
bool hyphen_of_the_word(const std::vector<int>& chars, std::size_t hyphen) {
  if (chars[hyphen] != '-') return false;  // a soft hyphen marks a break, never a hyphen
  const int before = chars[hyphen - 1];
  const bool one_letter = hyphen == 1 || !ends_word(chars[hyphen - 2]);
  return is_digit(before) || is_upper_case(before) || one_letter;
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
    const auto& chars = lines[i].chars;
    const bool more = i + 1 < lines.size();
    const std::size_t last = chars.size() - 1;
    const bool broken_word = more && last > 0 && is_hyphen(chars[last]) &&
                             ends_word(chars[last - 1]) && word_goes_on(lines[i], lines[i + 1]);
    for (std::size_t j = 0; j < last; ++j) append_utf16(out, chars[j]);
    if (!broken_word) {
      append_utf16(out, chars[last]);
    } else {
      if (hyphen_of_the_word(chars, last)) out.push_back(u'-');
      out.push_back(LINE_HYPHEN);
    }
    if (more) out += u"\r\n";
  }
  return out;
}

// A device in front of the structured-text device that passes on the text of at most
// MAX_PAGE_CHARACTERS characters and then asks the interpreter to stop.
struct CappedTextDevice {
  fz_device super;
  fz_device* target;
  fz_cookie* cookie;
  long left;
};

// Appends the first `count` characters of `text` to `cut`. Throws as MuPDF does.
void append_first_characters(fz_context* ctx, fz_text* cut, const fz_text* text, long count) {
  for (const fz_text_span* span = text->head; span != nullptr && count > 0; span = span->next) {
    for (int i = 0; i < span->len && count > 0; ++i, --count) {
      const fz_text_item& item = span->items[i];
      fz_matrix trm = span->trm;
      trm.e = item.x;
      trm.f = item.y;
      fz_show_glyph(ctx, cut, span->font, trm, item.gid, item.ucs, span->wmode, span->bidi_level,
                    static_cast<fz_bidi_direction>(span->markup_dir),
                    static_cast<fz_text_language>(span->language));
    }
  }
}

long characters_of(const fz_text* text) {
  long count = 0;
  for (const fz_text_span* span = text->head; span != nullptr; span = span->next) {
    count += span->len;
  }
  return count;
}

// Hands `text` (or what fits of it) to `pass`, which forwards it to the target.
template <typename Pass>
void pass_capped(fz_context* ctx, fz_device* dev, const fz_text* text, Pass pass) {
  auto* capped = reinterpret_cast<CappedTextDevice*>(dev);
  if (capped->left <= 0) return;
  const long total = characters_of(text);
  if (total <= capped->left) {
    capped->left -= total;
    pass(capped->target, text);
    return;
  }
  const long count = capped->left;
  capped->left = 0;
  capped->cookie->abort = 1;
  fz_text* cut = fz_new_text(ctx);
  fz_try(ctx) {
    append_first_characters(ctx, cut, text, count);
    pass(capped->target, cut);
  }
  fz_always(ctx) fz_drop_text(ctx, cut);
  fz_catch(ctx) fz_rethrow(ctx);
}

fz_device* new_capped_text_device(fz_context* ctx, fz_device* target, fz_cookie* cookie) {
  auto* dev = fz_new_derived_device(ctx, CappedTextDevice);
  dev->target = target;
  dev->cookie = cookie;
  dev->left = MAX_PAGE_CHARACTERS;
  dev->super.fill_text = [](fz_context* c, fz_device* d, const fz_text* text, fz_matrix ctm,
                            fz_colorspace* cs, const float* color, float alpha,
                            fz_color_params params) {
    pass_capped(c, d, text, [&](fz_device* t, const fz_text* x) {
      fz_fill_text(c, t, x, ctm, cs, color, alpha, params);
    });
  };
  dev->super.stroke_text = [](fz_context* c, fz_device* d, const fz_text* text,
                              const fz_stroke_state* stroke, fz_matrix ctm, fz_colorspace* cs,
                              const float* color, float alpha, fz_color_params params) {
    pass_capped(c, d, text, [&](fz_device* t, const fz_text* x) {
      fz_stroke_text(c, t, x, stroke, ctm, cs, color, alpha, params);
    });
  };
  dev->super.clip_text = [](fz_context* c, fz_device* d, const fz_text* text, fz_matrix ctm,
                            fz_rect scissor) {
    pass_capped(c, d, text,
                [&](fz_device* t, const fz_text* x) { fz_clip_text(c, t, x, ctm, scissor); });
  };
  dev->super.clip_stroke_text = [](fz_context* c, fz_device* d, const fz_text* text,
                                   const fz_stroke_state* stroke, fz_matrix ctm, fz_rect scissor) {
    pass_capped(c, d, text, [&](fz_device* t, const fz_text* x) {
      fz_clip_stroke_text(c, t, x, stroke, ctm, scissor);
    });
  };
  dev->super.ignore_text = [](fz_context* c, fz_device* d, const fz_text* text, fz_matrix ctm) {
    pass_capped(c, d, text, [&](fz_device* t, const fz_text* x) { fz_ignore_text(c, t, x, ctm); });
  };
  return &dev->super;
}

// The page's structured text, at most MAX_PAGE_CHARACTERS characters of it. Throws as
// MuPDF does.
fz_stext_page* capped_text_page(fz_context* ctx, fz_page* page) {
  fz_stext_options options{};
  fz_stext_page* text = fz_new_stext_page(ctx, fz_bound_page(ctx, page));
  fz_device* stext = nullptr;
  fz_device* capped = nullptr;
  fz_cookie cookie{};
  fz_var(stext);
  fz_var(capped);
  fz_try(ctx) {
    stext = fz_new_stext_device(ctx, text, &options);
    capped = new_capped_text_device(ctx, stext, &cookie);
    fz_run_page_contents(ctx, page, capped, fz_identity, &cookie);
    fz_close_device(ctx, stext);
  }
  fz_always(ctx) {
    fz_drop_device(ctx, capped);
    fz_drop_device(ctx, stext);
  }
  fz_catch(ctx) {
    fz_drop_stext_page(ctx, text);
    fz_rethrow(ctx);
  }
  return text;
}

}  // namespace
}  // namespace tavro::pdfium::detail

using namespace tavro::pdfium;

TAVRO_PDFIUM_EXPORT FPDF_TEXTPAGE FPDFText_LoadPage(FPDF_PAGE page) {
  if (page == nullptr) return nullptr;
  fz_context* ctx = detail::context();
  fz_stext_page* text = nullptr;
  bool out_of_memory = false;
  fz_try(ctx) text = detail::capped_text_page(ctx, &page->pdf->super);
  fz_catch(ctx) out_of_memory = fz_caught(ctx) == FZ_ERROR_MEMORY;
  if (text == nullptr) {
    // Memory that ran out is the program's to handle, as any allocation of its own.
    if (out_of_memory) {
      if (const std::new_handler handler = std::get_new_handler()) handler();
    }
    return nullptr;
  }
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
