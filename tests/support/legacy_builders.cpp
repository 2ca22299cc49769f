/*
 * Builds binary Word 97 and PowerPoint files for tests. build_word_streams writes a FIB, then the
 * pieces' text, then the character and paragraph property pages, recording each piece's file
 * offset and each character's offset. It then fills the table stream with the Clx (piece table)
 * and the PlcBte indexes of those pages, writing their offsets back into the FIB. build_word_file
 * puts both streams into a compound file. The ppt_ helpers nest 8-byte record headers into slides,
 * and build_ppt_stream and build_ppt_file put those slides into a document stream and a compound
 * file.
 */
#include "tests/support/legacy_builders.hpp"

#include <algorithm>
#include <span>
#include <stdexcept>

namespace tavro::testing {
namespace {

// Little-endian: only the low 16 bits of `v` are written, so put16(b, 0, 0x1234) gives 34 12; `b`
// must already hold the bytes.
void put16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Grows `b` by four bytes and writes `v` into them little-endian.
void append32(Bytes& b, std::uint32_t v) {
  b.resize(b.size() + 4);
  put32(b, b.size() - 4, v);
}

// The FIB of Word 97: csw 14, cslw 22, then cbRgFcLcb 93 and the blob of 93 pairs.
constexpr std::size_t FIB_SIZE = 1024;
// With csw 14 and cslw 22 these come to 76, 152 and 154.
constexpr std::size_t CCP_TEXT_AT = 48 + 2 * 14;
constexpr std::size_t CB_RG_FC_LCB_AT = 36 + 2 * 14 + 4 * 22;
constexpr std::size_t BLOB_AT = CB_RG_FC_LCB_AT + 2;

// One page (FKP) of `runs`, the first beginning at character `first`, over the file
// offsets `fcs` (one per character, and one past the last); paragraph or character
// runs. Runs with the same properties share them, as Word writes them. Nothing when
// the runs do not fit one page.
std::optional<Bytes> property_page(std::span<const WordRun> runs, std::uint32_t first,
                                   const std::vector<std::uint32_t>& fcs, bool paragraphs) {
  // Page layout: count + 1 file offsets from byte 0, then count entries of `entry` bytes (13 for
  // paragraphs, 1 for characters), properties packed downward from byte 511, and the count in byte
  // 511.
  Bytes page(512, 0);
  const std::size_t count = runs.size();
  const std::size_t entry = paragraphs ? 13 : 1;
  put32(page, 0, fcs.at(first));
  std::size_t free_end = 511;  // properties are placed from the end, word aligned
  std::vector<std::pair<Bytes, std::uint8_t>> placed;
  for (std::size_t i = 0; i < count; ++i) {
    put32(page, 4 * (i + 1), fcs.at(runs[i].end));
    // A run without modifiers keeps its entry at 0.
    if (runs[i].sprms.empty()) continue;
    std::uint8_t word_offset = 0;
    for (const auto& [sprms, offset] : placed) {
      if (sprms == runs[i].sprms) word_offset = offset;
    }
    // 0 also means "not yet placed": a real placement lies past the offset table, so its word
    // offset is at least 4.
    if (word_offset == 0) {
      Bytes properties;
      if (paragraphs) {
        // The style (istd 0), then the modifiers, counted in words.
        Bytes grpprl{0x00, 0x00};
        grpprl.insert(grpprl.end(), runs[i].sprms.begin(), runs[i].sprms.end());
        // The stored size comes out even either way. Example: 3 bytes of sprms give a grpprl of 5,
        // stored as byte 3 plus 5 bytes; 4 bytes give 6, stored as 0, 3 plus 6 bytes.
        if (grpprl.size() % 2 == 1) {
          properties.push_back(static_cast<std::uint8_t>((grpprl.size() + 1) / 2));
        } else {
          properties.push_back(0);
          properties.push_back(static_cast<std::uint8_t>(grpprl.size() / 2));
        }
        properties.insert(properties.end(), grpprl.begin(), grpprl.end());
      } else {
        properties.push_back(static_cast<std::uint8_t>(runs[i].sprms.size()));
        properties.insert(properties.end(), runs[i].sprms.begin(), runs[i].sprms.end());
      }
      if (properties.size() > free_end) return std::nullopt;
      // The position is rounded down to an even byte so that half of it is exact. Example:
      // free_end 511 and 6 bytes give 505, then 504, word offset 252.
      const std::size_t at = (free_end - properties.size()) & ~std::size_t{1};
      // Properties may not reach into the offsets and entries at the page's start.
      if (at < 4 * (count + 1) + entry * count) return std::nullopt;
      std::copy(properties.begin(), properties.end(), page.begin() + static_cast<long>(at));
      word_offset = static_cast<std::uint8_t>(at / 2);
      placed.emplace_back(runs[i].sprms, word_offset);
      free_end = at;
    }
    // Only an entry's first byte is set; the other 12 bytes of a paragraph entry stay zero.
    page[4 * (count + 1) + entry * i] = word_offset;
  }
  page[511] = static_cast<std::uint8_t>(count);
  return page;
}

// The pages of `runs`, as many runs on each as fit, and their PlcBte: the file offset
// where each page's runs begin, the end of the last, and each page's number, the pages
// being appended to `doc` on 512-byte boundaries.
Bytes property_pages(const std::vector<WordRun>& runs, const std::vector<std::uint32_t>& fcs,
                     bool paragraphs, Bytes& doc) {
  std::vector<std::uint32_t> starts, numbers;
  std::size_t next = 0;
  std::uint32_t first = 0;
  // Greedy: each page starts from one run, and a single run that does not fit throws; runs are
  // then added one at a time until property_page refuses the next one.
  while (next < runs.size()) {
    std::size_t take = 1;
    auto page = property_page(std::span(runs).subspan(next, 1), first, fcs, paragraphs);
    if (!page) throw std::length_error("properties too large for a page");
    while (next + take < runs.size()) {
      auto larger = property_page(std::span(runs).subspan(next, take + 1), first, fcs, paragraphs);
      if (!larger) break;
      page = std::move(larger);
      ++take;
    }
    // Padding to a 512-byte boundary makes the page number simply the offset divided by 512.
    doc.resize((doc.size() + 511) / 512 * 512, 0);
    starts.push_back(fcs.at(first));
    numbers.push_back(static_cast<std::uint32_t>(doc.size() / 512));
    doc.insert(doc.end(), page->begin(), page->end());
    // The next page starts where this page's last run ends, so runs are taken as contiguous from
    // character 0.
    first = runs[next + take - 1].end;
    next += take;
  }
  Bytes plc;
  // PlcBte: n + 1 file offsets, then n page numbers; with no runs it holds just the offset of
  // character 0.
  for (const std::uint32_t start : starts) append32(plc, start);
  append32(plc, fcs.at(first));
  for (const std::uint32_t number : numbers) append32(plc, number);
  return plc;
}

}  // namespace

Bytes word_sprm(std::uint16_t sprm, const Bytes& operand) {
  // The 16-bit code goes out little-endian; the operand is appended as given, so its length must
  // suit the code.
  Bytes out{static_cast<std::uint8_t>(sprm), static_cast<std::uint8_t>(sprm >> 8)};
  out.insert(out.end(), operand.begin(), operand.end());
  return out;
}

Bytes word_in_table() { return word_sprm(0x2416, {1}); }

Bytes word_row_end(const std::vector<std::int16_t>& edges) {
  // Example: edges {0, 1000} give a 25-byte definition (1 + 4 + 20) and a cb of 26. An empty
  // `edges` would make size() - 1 wrap.
  Bytes definition{static_cast<std::uint8_t>(edges.size() - 1)};
  for (const std::int16_t edge : edges) {
    definition.push_back(static_cast<std::uint8_t>(edge));
    definition.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(edge) >> 8));
  }
  definition.resize(definition.size() + 20 * (edges.size() - 1), 0);  // the cells' TC80s
  const auto cb = static_cast<std::uint16_t>(definition.size() + 1);
  Bytes operand{static_cast<std::uint8_t>(cb), static_cast<std::uint8_t>(cb >> 8)};
  operand.insert(operand.end(), definition.begin(), definition.end());
  Bytes out = word_in_table();
  for (const Bytes& sprm : {word_sprm(0x2417, {1}), word_sprm(0xD608, operand)}) {
    out.insert(out.end(), sprm.begin(), sprm.end());
  }
  return out;
}

Bytes word_table_depth(std::int32_t depth) {
  Bytes out = word_in_table();
  Bytes operand(4, 0);
  // The depth is a 4-byte little-endian operand, written after the in-table sprm.
  put32(operand, 0, static_cast<std::uint32_t>(depth));
  const Bytes itap = word_sprm(0x6649, operand);
  out.insert(out.end(), itap.begin(), itap.end());
  return out;
}

Bytes word_deleted() { return word_sprm(0x0800, {1}); }

WordStreams build_word_streams(const WordFile& word) {
  WordStreams out;
  Bytes& doc = out.word_document;
  doc.assign(FIB_SIZE, 0);
  put16(doc, 0, 0xA5EC);
  put16(doc, 2, 0x00C1);         // nFib of Word 97
  put16(doc, 6, 0x041D);         // Swedish
  put16(doc, 12, 0x00BF);        // nFibBack
  std::uint16_t flags = 0x1000;  // fExtChar: Word 97 and later
  if (word.encrypted) flags |= 0x0100;
  if (word.table_1) flags |= 0x0200;
  put16(doc, 10, flags);
  put16(doc, 32, 14);
  put16(doc, 34 + 2 * 14, 22);
  put16(doc, CB_RG_FC_LCB_AT, 93);

  // The pieces' bytes after the FIB; character positions count on.
  std::vector<std::uint32_t> cps{0};
  std::vector<std::uint32_t> fcs;
  std::vector<std::uint32_t> char_fcs;  // the file offset of each character, then the end
  std::size_t characters = 0;
  for (const auto& piece : word.pieces) characters += piece.text.size();
  // Files of millions of characters are made too; growing by doubling would copy them.
  doc.reserve(FIB_SIZE + 2 * characters + 4096);
  char_fcs.reserve(characters + 1);
  for (const auto& piece : word.pieces) {
    const std::size_t offset = doc.size();
    // An overlapping piece adds no bytes and no entries to char_fcs, so run ends past the first
    // piece's characters make fcs.at throw.
    if (word.overlapping && !fcs.empty()) {
      // The piece's characters count on, but its bytes are the first piece's.
      fcs.push_back(fcs.front());
      cps.push_back(cps.back() + static_cast<std::uint32_t>(piece.text.size()));
      continue;
    }
    if (piece.compressed) {
      for (const char16_t c : piece.text) {
        char_fcs.push_back(static_cast<std::uint32_t>(doc.size()));
        doc.push_back(static_cast<std::uint8_t>(c));
      }
      // One byte per character (the high byte is dropped); the offset is doubled and flagged.
      // Example: offset 1024 gives 2048 | 0x40000000.
      fcs.push_back(static_cast<std::uint32_t>(offset * 2) | 0x40000000u);
    } else {
      for (const char16_t c : piece.text) {
        char_fcs.push_back(static_cast<std::uint32_t>(doc.size()));
        doc.push_back(static_cast<std::uint8_t>(c));
        doc.push_back(static_cast<std::uint8_t>(c >> 8));
      }
      fcs.push_back(static_cast<std::uint32_t>(offset));
    }
    cps.push_back(cps.back() + static_cast<std::uint32_t>(piece.text.size()));
  }
  // fcMin and fcMac: where the text's bytes begin and end, which older readers use.
  put32(doc, 0x18, static_cast<std::uint32_t>(FIB_SIZE));
  put32(doc, 0x1C, static_cast<std::uint32_t>(doc.size()));
  // Word keeps further structures after the text and never writes a WordDocument stream
  // small enough for the mini stream; some readers (catdoc among them) rely on both.
  char_fcs.push_back(static_cast<std::uint32_t>(doc.size()));
  // Example: 100 text bytes end at 1124 and are padded to 4096; 11024 bytes grow to 11536.
  doc.resize(std::max<std::size_t>(doc.size() + 512, 4096), 0);
  // Character pages come first, then paragraph pages; char_fcs turns each run's end, a character
  // index, into a file offset.
  const Bytes chpx_plc = property_pages(word.character_runs, char_fcs, false, doc);
  const Bytes papx_plc = property_pages(word.paragraph_runs, char_fcs, true, doc);
  // Set after the pages are appended, so cbMac covers them.
  put32(doc, 64, static_cast<std::uint32_t>(doc.size()));  // cbMac
  // An explicit ccp_text lets a test write a count that disagrees with the pieces.
  out.ccp_text = word.ccp_text.value_or(cps.back());
  put32(doc, CCP_TEXT_AT, out.ccp_text);

  Bytes& table = out.table;
  table.assign(16, 0);  // something before the Clx, so fcClx is not 0
  out.fc_clx = static_cast<std::uint32_t>(table.size());
  if (word.prc_before_pcdt) {
    // These six bytes go ahead of the piece table and are counted in lcb_clx, since it is measured
    // from fc_clx.
    table.insert(table.end(), {0x01, 0x03, 0x00, 0xAA, 0xBB, 0xCC});
  }
  Bytes plc;
  // Piece table: n + 1 character positions, then one 8-byte descriptor per piece (2 zero bytes,
  // the fc, 2 zero bytes). Example: one 5-character piece gives 16 bytes.
  for (const std::uint32_t cp : cps) append32(plc, cp);
  for (const std::uint32_t fc : fcs) {
    plc.insert(plc.end(), {0x00, 0x00});
    append32(plc, fc);
    plc.insert(plc.end(), {0x00, 0x00});
  }
  table.push_back(0x02);
  append32(table, static_cast<std::uint32_t>(plc.size()));
  table.insert(table.end(), plc.begin(), plc.end());
  out.lcb_clx = static_cast<std::uint32_t>(table.size() - out.fc_clx);
  // Pair 33 of the blob (264 / 8).
  put32(doc, BLOB_AT + 264, out.fc_clx);
  put32(doc, BLOB_AT + 268, out.lcb_clx);
  // PlcBteChpx and PlcBtePapx, the 12th and 13th pair.
  auto add_bte = [&](const std::vector<WordRun>& runs, const Bytes& bte, std::size_t pair) {
    // With no runs the pair stays zero; otherwise the PlcBte is appended to the table stream after
    // the Clx, at the offset written into the pair.
    if (runs.empty()) return;
    put32(doc, BLOB_AT + 8 * pair, static_cast<std::uint32_t>(table.size()));
    put32(doc, BLOB_AT + 8 * pair + 4, static_cast<std::uint32_t>(bte.size()));
    table.insert(table.end(), bte.begin(), bte.end());
  };
  add_bte(word.character_runs, chpx_plc, 12);
  add_bte(word.paragraph_runs, papx_plc, 13);
  return out;
}

Bytes build_word_file(const WordFile& word) {
  WordStreams streams = build_word_streams(word);
  std::vector<CompoundEntry> entries{{"/WordDocument", std::move(streams.word_document)}};
  if (word.write_table) {
    // An override wins over table_1. Without one, the name agrees with the 0x0200 flag set from
    // table_1.
    const std::string name = !word.table_name_override.empty() ? word.table_name_override
                             : word.table_1                    ? "/1Table"
                                                               : "/0Table";
    entries.push_back({name, std::move(streams.table)});
  }
  for (const auto& extra : word.extra_entries) entries.push_back(extra);
  CompoundOptions options;
  options.version = word.version;
  return write_compound_file(entries, options);
}

Bytes build_word_file(const std::u16string& text) {
  WordFile word;
  // One uncompressed piece; every other field keeps its default.
  word.pieces.push_back({text, false});
  return build_word_file(word);
}

Bytes ppt_atom(std::uint16_t type, const Bytes& body, std::uint16_t instance) {
  Bytes out(8, 0);
  // instance << 4 is cut to 16 bits, so only its low 12 bits survive and the low four stay 0.
  put16(out, 0, static_cast<std::uint32_t>(instance << 4));
  put16(out, 2, type);
  put32(out, 4, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes ppt_container(std::uint16_t type, const std::vector<Bytes>& children,
                    std::uint16_t instance) {
  Bytes body;
  for (const auto& child : children) body.insert(body.end(), child.begin(), child.end());
  Bytes out = ppt_atom(type, body, instance);
  // Sets the low four bits of the first byte, which ppt_atom leaves 0; the length already covers
  // every child.
  out[0] = static_cast<std::uint8_t>(out[0] | 0x0F);
  return out;
}

Bytes ppt_u32(std::uint32_t value) {
  Bytes out;
  append32(out, value);
  return out;
}

Bytes ppt_text_header(std::uint32_t text_type) { return ppt_atom(0x0F9F, ppt_u32(text_type)); }

Bytes ppt_text_chars(const std::u16string& text) {
  Bytes body;
  for (const char16_t c : text) {
    // UTF-16 little-endian, two bytes per character.
    body.push_back(static_cast<std::uint8_t>(c));
    body.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return ppt_atom(0x0FA0, body);
}

Bytes ppt_text_bytes(const std::string& latin1) {
  // The bytes are copied as given, one per character, with no conversion.
  return ppt_atom(0x0FA8, Bytes(latin1.begin(), latin1.end()));
}

Bytes ppt_placeholder_shape(std::uint8_t placeholder, const std::vector<Bytes>& text) {
  Bytes atom(8, 0);
  // The placeholder number goes in byte 4 of an otherwise zero 8-byte atom.
  atom[4] = placeholder;
  std::vector<Bytes> children{ppt_atom(0xF00A, Bytes(8, 0)),  // the shape's own atom
                              ppt_container(0xF011, {ppt_atom(0x0BC3, atom)})};
  // The text container is added only when `text` is not empty.
  if (!text.empty()) children.push_back(ppt_container(0xF00D, text));
  return ppt_container(0xF004, children);
}

Bytes ppt_drawn_slide(const std::vector<Bytes>& shapes) {
  const Bytes drawing = ppt_container(
      0x040C,
      {ppt_container(0xF002, {ppt_atom(0xF008, Bytes(8, 0)), ppt_container(0xF003, shapes)})});
  // The slide atom and the trailing atom are all zero bytes.
  return ppt_container(
      PPT_SLIDE, {ppt_atom(PPT_SLIDE_ATOM, Bytes(24, 0)), drawing, ppt_atom(0x07F0, Bytes(32, 0))});
}

Bytes ppt_slide(const std::optional<std::u16string>& title,
                const std::vector<std::u16string>& lines) {
  // Text boxes sit in the drawing: PPDrawing > DgContainer > SpgrContainer > SpContainer
  // > ClientTextbox, as a real file nests them.
  auto textbox = [](std::uint32_t type, const std::u16string& text) {
    return ppt_container(0xF004,
                         {ppt_container(0xF00D, {ppt_text_header(type), ppt_text_chars(text)})});
  };
  std::vector<Bytes> shapes;
  // The title gets text type 0; the lines are joined with CR into one box of type 1, and no lines
  // means no body box.
  if (title) shapes.push_back(textbox(0, *title));
  if (!lines.empty()) {
    std::u16string body;
    for (std::size_t k = 0; k < lines.size(); ++k) {
      if (k > 0) body += u'\r';
      body += lines[k];
    }
    shapes.push_back(textbox(1, body));
  }
  const Bytes drawing =
      ppt_container(0x040C, {ppt_container(0xF002, {ppt_container(0xF003, shapes)})});
  return ppt_container(0x03EE, {ppt_atom(PPT_SLIDE_ATOM, Bytes(24, 0)), drawing});
}

Bytes build_ppt_file(const Bytes& stream, std::vector<CompoundEntry> extra_entries, int version) {
  // The stream is copied in under "/PowerPoint Document", and the extra entries follow it.
  std::vector<CompoundEntry> entries{{"/PowerPoint Document", stream}};
  for (auto& extra : extra_entries) entries.push_back(std::move(extra));
  CompoundOptions options;
  options.version = version;
  return write_compound_file(entries, options);
}

Bytes build_ppt_stream(const std::vector<PptSlide>& slides) {
  // The document container holds only its one 40-byte atom; the slides follow it as top-level
  // records, in order.
  Bytes stream = ppt_container(PPT_DOCUMENT, {ppt_atom(0x03E9, Bytes(40, 0))});
  for (const auto& slide : slides) {
    const Bytes record = ppt_slide(slide.title, slide.lines);
    stream.insert(stream.end(), record.begin(), record.end());
  }
  return stream;
}

}  // namespace tavro::testing
