#include "core/extract/markdown.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/extract/text.hpp"
#include "core/unicode.hpp"

namespace tavro {
namespace {

struct PendingListItem {
  std::string text;
  std::uint32_t first_line = 0;
  std::uint32_t last_line = 0;
};

struct CodeBlock {
  std::uint32_t opening_line = 0;
  std::string text;  // the right-trimmed lines joined with LF
  std::uint32_t line_count = 0;
};

// The paragraph being collected: its trimmed lines joined with one space.
struct PendingParagraph {
  std::string text;
  std::uint32_t first_line = 0;
  std::uint32_t last_line = 0;
};

// What the reader keeps while walking one file. The builder holds the blocks, the open
// ATX headings and the title (the first level-1 heading), and keeps the bounds of every
// document.
struct MarkdownState {
  DocumentBuilder builder;
  std::optional<PendingParagraph> paragraph;
  std::optional<PendingListItem> list_item;
  std::optional<std::string_view> table_header;  // the header row's line
  bool table_separator_seen = false;
  // The header's cells, split once the separator row makes them the labels of the rows
  // below. A row of a wider table finds no label past the first MAX_TABLE_ROW_CELLS
  // columns: no real table is that wide, and a header re-split for every row would cost
  // its whole line per row.
  std::vector<std::string_view> table_labels;
  std::optional<CodeBlock> code_block;
};

void md_push_block(MarkdownState& state, BlockKind kind, std::string text, std::uint32_t first,
                   std::uint32_t last) {
  if (kind == BlockKind::Code) {
    state.builder.push_code_block(std::move(text), first, last);
  } else {
    state.builder.push_block(kind, std::move(text), first, last, false);
  }
}

void md_flush_paragraph(MarkdownState& state) {
  if (!state.paragraph) return;
  PendingParagraph paragraph = std::move(*state.paragraph);
  state.paragraph.reset();
  md_push_block(state, BlockKind::Paragraph, std::move(paragraph.text), paragraph.first_line,
                paragraph.last_line);
}

void md_flush_list_item(MarkdownState& state) {
  if (!state.list_item) return;
  PendingListItem item = std::move(*state.list_item);
  state.list_item.reset();
  md_push_block(state, BlockKind::ListItem, std::move(item.text), item.first_line, item.last_line);
}

void end_table(MarkdownState& state) {
  state.table_header.reset();
  state.table_separator_seen = false;
  state.table_labels.clear();
}

void flush_all(MarkdownState& state) {
  md_flush_paragraph(state);
  md_flush_list_item(state);
  end_table(state);
}

bool starts_with_fence(std::string_view trimmed) {
  return trimmed.starts_with("```") || trimmed.starts_with("~~~");
}

// The level and text of an ATX heading line, or none when the line is ordinary text.
std::optional<std::pair<std::uint8_t, std::string_view>> atx_heading(std::string_view trimmed) {
  std::size_t hashes = 0;
  while (hashes < trimmed.size() && trimmed[hashes] == '#') ++hashes;
  if (hashes == 0 || hashes > 6 || hashes >= trimmed.size() || trimmed[hashes] != ' ') {
    return std::nullopt;
  }
  std::string_view text = trim_white_space(trimmed.substr(hashes));
  while (!text.empty() && text.back() == '#') text.remove_suffix(1);
  text = trim_white_space(text);
  if (text.empty()) return std::nullopt;
  return std::pair{static_cast<std::uint8_t>(hashes), text};
}

// The cells of a pipe-table row, one at a time, trimmed, the bars at its ends dropped:
// a row of millions of cells is walked, never held.
class TableCells {
 public:
  explicit TableCells(std::string_view trimmed) : rest_(trimmed) {
    while (!rest_.empty() && rest_.front() == '|') rest_.remove_prefix(1);
    while (!rest_.empty() && rest_.back() == '|') rest_.remove_suffix(1);
  }

  std::optional<std::string_view> next() {
    if (done_) return std::nullopt;
    const std::size_t bar = rest_.find('|');
    const std::string_view cell = trim_white_space(rest_.substr(0, bar));
    if (bar == std::string_view::npos) {
      done_ = true;
    } else {
      rest_.remove_prefix(bar + 1);
    }
    return cell;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

bool is_separator_row(std::string_view trimmed) {
  TableCells cells(trimmed);
  while (const auto cell = cells.next()) {
    if (cell->empty() || cell->find_first_not_of(":-") != std::string_view::npos) return false;
  }
  return true;
}

void table_row(MarkdownState& state, std::string_view trimmed, std::uint32_t number) {
  if (!state.table_header) {
    state.table_header = trimmed;
    return;
  }
  if (!state.table_separator_seen && is_separator_row(trimmed)) {
    state.table_separator_seen = true;
    TableCells header(*state.table_header);
    while (state.table_labels.size() < MAX_TABLE_ROW_CELLS) {
      const auto label = header.next();
      if (!label) break;
      state.table_labels.push_back(*label);
    }
    return;
  }
  std::string text;
  TableCells cells(trimmed);
  const auto& labels = state.table_labels;
  for (std::size_t column = 0;; ++column) {
    const auto cell = cells.next();
    if (!cell) break;
    if (column > 0) text += state.table_separator_seen ? "; " : " | ";
    if (!cell->empty() && column < labels.size() && !labels[column].empty()) {
      text += labels[column];
      text += ": ";
    }
    text += *cell;
  }
  // A row of nothing but bars ("||") would be a block without text, which no block may be.
  if (text.empty()) return;
  md_push_block(state, BlockKind::TableRow, std::move(text), number, number);
}

// The text after a list marker ("- ", "* ", "+ ", or digits and ". "), or none.
std::optional<std::string_view> list_item_text(std::string_view trimmed) {
  if (trimmed.starts_with("- ") || trimmed.starts_with("* ") || trimmed.starts_with("+ ")) {
    return trim_white_space(trimmed.substr(2));
  }
  std::size_t digits = 0;
  while (digits < trimmed.size() && trimmed[digits] >= '0' && trimmed[digits] <= '9') ++digits;
  if (digits > 0 && trimmed.substr(digits).starts_with(". ")) {
    return trim_white_space(trimmed.substr(digits + 2));
  }
  return std::nullopt;
}

void other_line(MarkdownState& state, std::string_view line, std::string_view trimmed,
                std::uint32_t number) {
  end_table(state);
  if (auto item = list_item_text(trimmed)) {
    md_flush_paragraph(state);
    md_flush_list_item(state);
    state.list_item = PendingListItem{std::string(*item), number, number};
    return;
  }
  if (state.list_item && (line.starts_with(' ') || line.starts_with('\t'))) {
    state.list_item->text += ' ';
    state.list_item->text += trimmed;
    state.list_item->last_line = number;
    return;
  }
  md_flush_list_item(state);
  if (!state.paragraph) {
    state.paragraph = PendingParagraph{std::string(trimmed), number, number};
  } else {
    state.paragraph->text += ' ';
    state.paragraph->text += trimmed;
    state.paragraph->last_line = number;
  }
}

void markdown_line(MarkdownState& state, std::string_view line, std::uint32_t number) {
  const std::string_view trimmed = trim_white_space(line);

  if (state.code_block) {
    if (starts_with_fence(trimmed)) {
      md_push_block(state, BlockKind::Code, std::move(state.code_block->text),
                    state.code_block->opening_line, number);
      state.code_block.reset();
    } else {
      CodeBlock& code = *state.code_block;
      if (code.line_count++ > 0) code.text += '\n';
      code.text += trim_white_space_end(line);
    }
    return;
  }
  if (starts_with_fence(trimmed)) {
    flush_all(state);
    state.code_block = CodeBlock{number, {}, 0};
    return;
  }
  if (trimmed.empty()) {
    flush_all(state);
    return;
  }
  if (auto heading = atx_heading(trimmed)) {
    flush_all(state);
    const auto [level, text] = *heading;
    state.builder.push_heading_entry(level, std::string(text));
    if (level == 1) state.builder.set_title_if_unset(text);
    md_push_block(state, BlockKind::Heading(level), std::string(text), number, number);
    return;
  }
  if (trimmed.starts_with('|')) {
    md_flush_paragraph(state);
    md_flush_list_item(state);
    table_row(state, trimmed, number);
    return;
  }
  other_line(state, line, trimmed, number);
}

}  // namespace

ExtractResult extract_markdown(ByteSpan bytes, std::string_view fallback_title) {
  const auto text = decode_text_file(bytes);
  if (!text) return std::unexpected(text.error());

  // The state holds views into `text`, which outlives it.
  MarkdownState state;
  std::uint32_t number = 0;
  // Once the builder is full, nothing more of the file would be kept.
  const bool read_all = for_each_line(*text, [&](std::string_view line) {
    markdown_line(state, line, ++number);
    return !state.builder.full();
  });

  std::vector<std::string> notes;
  // A fence still open where the walk stopped early may well be closed further on.
  if (state.code_block && read_all) {
    CodeBlock& code = *state.code_block;
    notes.push_back(
        fmt::format("kodblock som börjar på rad {} avslutas aldrig", code.opening_line));
    md_push_block(state, BlockKind::Code, std::move(code.text), code.opening_line,
                  code.opening_line + code.line_count);
  }
  md_flush_paragraph(state);
  md_flush_list_item(state);
  return std::move(state.builder).finish_document(fallback_title, std::move(notes));
}

}  // namespace tavro
