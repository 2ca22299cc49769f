// The direct properties of a Word 97-2003 document that its text reader needs: of the
// paragraph a mark ends, whether it stands in a table, how deep, whether it ends a table
// row and where that row's cells begin; of a character, whether it is a tracked
// deletion. Both come from the property runs of the file: the PlcBtePapx and PlcBteChpx
// in the table stream point at 512-byte pages (FKPs) of the WordDocument stream, each
// mapping ranges of file offsets to a group of property modifiers (sprms).
//
// Threads: plain values owned by one reader call. Ownership: borrows the two streams,
// which must outlive it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/bytes.hpp"

namespace tavro {

// Where the two PlcBte structures lie in the table stream (FIB fcPlcfBteChpx,
// lcbPlcfBteChpx, fcPlcfBtePapx, lcbPlcfBtePapx).
struct WordPropertyTables {
  std::uint32_t fc_chpx = 0;
  std::uint32_t lcb_chpx = 0;
  std::uint32_t fc_papx = 0;
  std::uint32_t lcb_papx = 0;
};

// The properties of the paragraph that one mark ends.
struct WordParagraph {
  std::uint32_t depth = 0;  // table depth: 0 outside tables, 1 in a table, more when nested
  bool row_end = false;     // the mark ends a table row (sprmPFTtp)
  // Where each cell of the row begins, in twips (sprmTDefTable), for a row end.
  std::vector<std::int16_t> cell_starts;
};

class WordProperties {
 public:
  // Property runs that cannot be read leave the text without them: every lookup then
  // gives nothing.
  WordProperties(ByteSpan word_document, ByteSpan table, const WordPropertyTables& where);

  // The paragraph properties in force at file offset `fc` of the WordDocument stream;
  // nothing when the file has no paragraph runs there.
  [[nodiscard]] std::optional<WordParagraph> paragraph_at(std::uint64_t fc) const;

  // True when the character at file offset `fc` is marked deleted (sprmCFRMarkDel).
  // Characters are asked in rising order within a piece; the last run is kept.
  [[nodiscard]] bool deleted_at(std::uint64_t fc);

  // True when the file has paragraph runs at all.
  [[nodiscard]] bool has_paragraphs() const { return papx_.count > 0; }

 private:
  struct Bte {
    std::uint64_t offset = 0;  // of the PlcBte in the table stream
    std::uint64_t count = 0;   // pages it names
  };
  struct Run {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    ByteSpan sprms;  // the run's property modifiers (a paragraph's without its style)
  };
  enum class Kind { Character, Paragraph };

  [[nodiscard]] std::optional<Run> run_at(const Bte& bte, Kind kind, std::uint64_t fc) const;

  ByteSpan word_document_;
  ByteSpan table_;
  Bte chpx_;
  Bte papx_;
  // The character run asked last and whether it is deleted.
  std::optional<Run> last_character_run_;
  bool last_deleted_ = false;
};

// Calls `on_sprm(sprm, operand)` for each property modifier of `grpprl` in order; stops
// at one whose operand runs past the end.
template <class OnSprm>
void for_each_sprm(ByteSpan grpprl, OnSprm&& on_sprm);

// The operand length of the modifier `sprm` whose operand begins `operand` (which holds
// the rest of its group); nothing when the group ends too soon to tell.
[[nodiscard]] std::optional<std::uint64_t> sprm_operand_length(std::uint16_t sprm,
                                                               ByteSpan operand);

template <class OnSprm>
void for_each_sprm(ByteSpan grpprl, OnSprm&& on_sprm) {
  std::uint64_t pos = 0;
  while (pos + 2 <= grpprl.size()) {
    const auto sprm = static_cast<std::uint16_t>(grpprl[pos] | (grpprl[pos + 1] << 8));
    pos += 2;
    const ByteSpan rest = grpprl.subspan(pos);
    const auto length = sprm_operand_length(sprm, rest);
    if (!length || *length > rest.size()) return;
    on_sprm(sprm, rest.first(*length));
    pos += *length;
  }
}

}  // namespace tavro
