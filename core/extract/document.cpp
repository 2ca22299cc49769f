#include "core/extract/document.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "core/unicode.hpp"

namespace tavro {
namespace {

void append_number(std::string& out, std::uint32_t value) {
  char buffer[16];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void append_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

std::string join(const std::vector<std::string>& pieces, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += separator;
    out += pieces[i];
  }
  return out;
}

}  // namespace

std::string locator_json(const Locator& locator) {
  std::string out = "{\"line_end\":";
  append_number(out, locator.line_end);
  out += ",\"line_start\":";
  append_number(out, locator.line_start);
  out += ",\"ocr\":";
  append_bool(out, locator.ocr);
  out += ",\"page\":";
  if (locator.page) {
    append_number(out, *locator.page);
  } else {
    out += "null";
  }
  out += ",\"paragraphs\":";
  append_bool(out, locator.paragraphs);
  out += ",\"vision\":";
  append_bool(out, locator.vision);
  out += '}';
  return out;
}

std::string fallback_title_for_path(const std::filesystem::path& path) {
  return decode_utf8_lossy(std::string_view(path.filename().stem().native()));
}

std::string normalize_whitespace(std::string_view text) {
  // No-break and narrow no-break spaces have the White_Space property, so splitting at
  // White_Space turns them into plain spaces as well.
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto b = static_cast<unsigned char>(text[pos]);
    bool space = false;
    if (b < 0x80) {
      ++pos;
      space = is_white_space(b);
    } else {
      space = is_white_space(next_code_point(text, pos));
    }
    if (space) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out += ' ';
      pending_space = false;
    }
    out.append(text.substr(start, pos - start));
  }
  return out;
}

void DocumentBuilder::push_heading(std::uint8_t level, std::string_view text) {
  std::string clean = normalize_whitespace(text);
  if (clean.empty()) return;
  const std::uint8_t clamped = std::clamp<std::uint8_t>(level, 1, 6);
  open_heading(clamped, clean);
  if (!title_) title_ = clean;
  push_numbered(BlockKind::Heading(clamped), std::move(clean));
}

void DocumentBuilder::push_paragraph(std::string_view text) {
  std::string clean = normalize_whitespace(text);
  if (clean.empty()) return;
  push_numbered(BlockKind::Paragraph, std::move(clean));
}

void DocumentBuilder::push_block(BlockKind kind, std::string text, std::uint32_t line_start,
                                 std::uint32_t line_end, bool paragraphs) {
  if (trim_white_space(text).empty()) return;
  Block block;
  block.text = std::move(text);
  block.heading_path.reserve(heading_stack_.size());
  for (const auto& entry : heading_stack_) block.heading_path.push_back(entry.text);
  block.locator.line_start = line_start;
  block.locator.line_end = line_end;
  block.locator.paragraphs = paragraphs;
  block.kind = kind;
  blocks_.push_back(std::move(block));
}

void DocumentBuilder::push_page_block(std::uint32_t page, std::string text, bool ocr) {
  const std::size_t before = blocks_.size();
  push_block(BlockKind::Paragraph, std::move(text), 0, 0, false);
  if (blocks_.size() == before) return;
  blocks_.back().locator.page = page;
  blocks_.back().locator.ocr = ocr;
}

std::string labelled_table_row(const TableGridRow& header, const TableGridRow& row) {
  std::string text;
  auto label = header.begin();
  for (const auto& cell : row) {
    if (cell.text.empty()) continue;
    if (!text.empty()) text += "; ";
    // Both rows' columns rise, so the header is walked once along the row.
    while (label != header.end() && label->column < cell.column) ++label;
    if (label != header.end() && label->column == cell.column && !label->text.empty()) {
      text += label->text;
      text += ": ";
    }
    text += cell.text;
  }
  return text;
}

void DocumentBuilder::push_table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<TableGridRow> grid;
  grid.reserve(rows.size());
  for (const auto& row : rows) {
    TableGridRow cells;
    cells.reserve(row.size());
    for (std::size_t column = 0; column < row.size(); ++column) {
      cells.push_back(TableCell{row[column], column});
    }
    grid.push_back(std::move(cells));
  }
  push_grid_table(grid);
}

void DocumentBuilder::push_grid_table(const std::vector<TableGridRow>& rows) {
  std::vector<TableGridRow> kept;
  for (const auto& row : rows) {
    TableGridRow cells;
    cells.reserve(row.size());
    bool any = false;
    for (const auto& cell : row) {
      cells.push_back(TableCell{normalize_whitespace(cell.text), cell.column});
      any = any || !cells.back().text.empty();
    }
    if (any) kept.push_back(std::move(cells));
  }
  if (kept.empty()) return;

  if (kept.size() == 1) {
    std::vector<std::string> pieces;
    for (auto& cell : kept.front()) {
      if (!cell.text.empty()) pieces.push_back(std::move(cell.text));
    }
    push_numbered(BlockKind::TableRow, join(pieces, " | "));
    return;
  }

  for (std::size_t r = 1; r < kept.size(); ++r) {
    push_numbered(BlockKind::TableRow, labelled_table_row(kept.front(), kept[r]));
  }
}

void DocumentBuilder::set_section_heading(std::string_view text) {
  open_heading(2, normalize_whitespace(text));
}

ExtractedDocument DocumentBuilder::finish_document(std::string_view fallback_title,
                                                   std::vector<std::string> notes) && {
  ExtractedDocument document;
  document.title = title_ ? std::move(*title_) : std::string(fallback_title);
  document.blocks = std::move(blocks_);
  document.notes = std::move(notes);
  return document;
}

void DocumentBuilder::set_title_if_unset(std::string_view text) {
  if (!title_) title_ = std::string(text);
}

void DocumentBuilder::replace_title(std::string_view text) { title_ = std::string(text); }

void DocumentBuilder::push_heading_entry(std::uint8_t level, std::string text) {
  open_heading(level, std::move(text));
}

void DocumentBuilder::set_page_from(std::size_t first_block, std::uint32_t page) {
  for (std::size_t i = first_block; i < blocks_.size(); ++i) blocks_[i].locator.page = page;
}

void DocumentBuilder::push_numbered(BlockKind kind, std::string text) {
  ++paragraph_counter_;
  push_block(kind, std::move(text), paragraph_counter_, paragraph_counter_, true);
}

void DocumentBuilder::open_heading(std::uint8_t level, std::string text) {
  while (!heading_stack_.empty() && heading_stack_.back().level >= level) heading_stack_.pop_back();
  heading_stack_.push_back(HeadingEntry{level, std::move(text)});
}

}  // namespace tavro
