#include "core/extract/legacy_word_properties.hpp"

#include <algorithm>

#include "platform/cfb/byte_cursor.hpp"

namespace tavro {
namespace {

using platform::ByteCursor;

constexpr std::uint64_t FKP_SIZE = 512;
constexpr std::uint32_t PN_MASK = 0x3FFFFF;
constexpr std::uint8_t BX_SIZE = 13;  // a paragraph page's BxPap: offset and 12 bytes

constexpr std::uint16_t SPRM_C_F_RMARK_DEL = 0x0800;
constexpr std::uint16_t SPRM_P_F_IN_TABLE = 0x2416;
constexpr std::uint16_t SPRM_P_F_TTP = 0x2417;
constexpr std::uint16_t SPRM_P_ITAP = 0x6649;
constexpr std::uint16_t SPRM_P_DTAP = 0x664A;
constexpr std::uint16_t SPRM_P_CHG_TABS = 0xC615;
constexpr std::uint16_t SPRM_T_DEF_TABLE = 0xD608;
constexpr std::uint16_t SPRM_T_DEF_TABLE_10 = 0xD606;

std::int32_t signed32(ByteSpan operand) {
  return static_cast<std::int32_t>(*ByteCursor(operand).u32_at(0));
}

// The start of each cell of a sprmTDefTable operand: its cb, itcMac, then itcMac + 1
// boundaries of which the first itcMac are the cells' left edges.
std::vector<std::int16_t> cell_starts(ByteSpan operand) {
  const ByteCursor in(operand);
  std::vector<std::int16_t> starts;
  const auto cells = in.u8_at(2);
  if (!cells) return starts;
  for (std::uint64_t i = 0; i < *cells; ++i) {
    const auto edge = in.u16_at(3 + 2 * i);
    if (!edge) return {};
    starts.push_back(static_cast<std::int16_t>(*edge));
  }
  return starts;
}

}  // namespace

std::optional<std::uint64_t> sprm_operand_length(std::uint16_t sprm, ByteSpan operand) {
  const ByteCursor in(operand);
  switch (sprm >> 13) {  // spra
    case 0:
    case 1: return 1;
    case 2:
    case 4:
    case 5: return 2;
    case 3: return 4;
    case 7: return 3;
    default: break;
  }
  if (sprm == SPRM_T_DEF_TABLE || sprm == SPRM_T_DEF_TABLE_10) {
    // A 16-bit count of the bytes after it, plus one.
    const auto cb = in.u16_at(0);
    if (!cb) return std::nullopt;
    return 2 + std::uint64_t{*cb > 0 ? *cb - 1u : 0u};
  }
  const auto cb = in.u8_at(0);
  if (!cb) return std::nullopt;
  if (sprm == SPRM_P_CHG_TABS && *cb == 255) {
    // Too long for its count byte: the deleted tab stops (4 bytes each) and the added
    // ones (3 bytes each) give the length.
    const auto deleted = in.u8_at(1);
    if (!deleted) return std::nullopt;
    const auto added = in.u8_at(2 + 4 * std::uint64_t{*deleted});
    if (!added) return std::nullopt;
    return 3 + 4 * std::uint64_t{*deleted} + 3 * std::uint64_t{*added};
  }
  return 1 + std::uint64_t{*cb};
}

WordProperties::WordProperties(ByteSpan word_document, ByteSpan table,
                               const WordPropertyTables& where)
    : word_document_(word_document), table_(table) {
  const ByteCursor in(table);
  auto bte = [&](std::uint32_t fc, std::uint32_t lcb) {
    // n + 1 file offsets, then n 32-bit page numbers.
    if (lcb < 12 || !in.holds(fc, lcb)) return Bte{};
    return Bte{fc, (std::uint64_t{lcb} - 4) / 8};
  };
  chpx_ = bte(where.fc_chpx, where.lcb_chpx);
  papx_ = bte(where.fc_papx, where.lcb_papx);
}

std::optional<WordProperties::Run> WordProperties::run_at(const Bte& bte, Kind kind,
                                                          std::uint64_t fc) const {
  const ByteCursor tbl(table_);
  // The page whose range holds fc: offsets rise, so search for the last start <= fc.
  std::uint64_t low = 0, high = bte.count;
  while (low < high) {
    const std::uint64_t mid = low + (high - low) / 2;
    if (*tbl.u32_at(bte.offset + 4 * mid) <= fc) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  if (low == 0 || fc >= *tbl.u32_at(bte.offset + 4 * bte.count)) return std::nullopt;
  const std::uint64_t page_number =
      *tbl.u32_at(bte.offset + 4 * (bte.count + 1) + 4 * (low - 1)) & PN_MASK;
  const auto page = ByteCursor(word_document_).bytes_at(page_number * FKP_SIZE, FKP_SIZE);
  if (!page) return std::nullopt;
  const ByteCursor fkp(*page);
  const std::uint64_t runs = (*page)[FKP_SIZE - 1];
  const std::uint64_t entry_size = kind == Kind::Paragraph ? BX_SIZE : 1;
  if (runs == 0 || 4 * (runs + 1) + entry_size * runs > FKP_SIZE - 1) return std::nullopt;
  // The run whose range holds fc: the first whose end lies past it.
  std::uint64_t run = 0, last = runs;
  while (run < last) {
    const std::uint64_t mid = run + (last - run) / 2;
    if (*fkp.u32_at(4 * (mid + 1)) <= fc) {
      run = mid + 1;
    } else {
      last = mid;
    }
  }
  if (run == runs) return std::nullopt;
  const std::uint32_t start = *fkp.u32_at(4 * run);
  const std::uint32_t end = *fkp.u32_at(4 * (run + 1));
  if (fc < start) return std::nullopt;
  const std::uint64_t word_offset = 2 * std::uint64_t{*fkp.u8_at(4 * (runs + 1) + entry_size * run)};
  if (word_offset == 0) return Run{start, end, {}};  // no properties of its own
  std::uint64_t from = 0, length = 0;
  if (kind == Kind::Character) {
    from = word_offset + 1;
    length = *fkp.u8_at(word_offset);
  } else {
    // A paragraph's count is in words: 2cb - 1 bytes, or when cb is 0 the next byte
    // counts 2 bytes each. The first two bytes are the style, which tables and
    // deletions never come from.
    const std::uint8_t cb = *fkp.u8_at(word_offset);
    const auto words = cb != 0 ? std::optional<std::uint8_t>(cb) : fkp.u8_at(word_offset + 1);
    if (!words) return std::nullopt;
    from = word_offset + (cb != 0 ? 1 : 2);
    length = cb != 0 ? 2 * std::uint64_t{cb} - 1 : 2 * std::uint64_t{*words};
    if (length < 2) return Run{start, end, {}};
    from += 2;
    length -= 2;
  }
  const auto sprms = fkp.bytes_at(from, length);
  if (!sprms) return std::nullopt;
  return Run{start, end, *sprms};
}

std::optional<WordParagraph> WordProperties::paragraph_at(std::uint64_t fc) const {
  const auto run = run_at(papx_, Kind::Paragraph, fc);
  if (!run) return std::nullopt;
  bool in_table = false;
  std::optional<std::int64_t> itap;
  std::int64_t dtap = 0;
  WordParagraph paragraph;
  for_each_sprm(run->sprms, [&](std::uint16_t sprm, ByteSpan operand) {
    switch (sprm) {
      case SPRM_P_F_IN_TABLE: in_table = operand[0] != 0; break;
      case SPRM_P_F_TTP: paragraph.row_end = operand[0] != 0; break;
      case SPRM_P_ITAP: itap = signed32(operand); break;
      case SPRM_P_DTAP: dtap += signed32(operand); break;
      case SPRM_T_DEF_TABLE: paragraph.cell_starts = cell_starts(operand); break;
      default: break;
    }
  });
  const std::int64_t depth = itap.value_or(in_table ? 1 : 0) + dtap;
  paragraph.depth = static_cast<std::uint32_t>(std::clamp<std::int64_t>(depth, in_table ? 1 : 0, 64));
  return paragraph;
}

bool WordProperties::deleted_at(std::uint64_t fc) {
  if (chpx_.count == 0) return false;
  if (last_character_run_ && fc >= last_character_run_->start && fc < last_character_run_->end) {
    return last_deleted_;
  }
  last_character_run_ = run_at(chpx_, Kind::Character, fc);
  last_deleted_ = false;
  if (!last_character_run_) return false;
  for_each_sprm(last_character_run_->sprms, [&](std::uint16_t sprm, ByteSpan operand) {
    if (sprm == SPRM_C_F_RMARK_DEL) last_deleted_ = operand[0] != 0;
  });
  return last_deleted_;
}

}  // namespace tavro
