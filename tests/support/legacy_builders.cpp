#include "tests/support/legacy_builders.hpp"

#include <algorithm>

namespace tavro::testing {
namespace {

void put16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void append32(Bytes& b, std::uint32_t v) {
  b.resize(b.size() + 4);
  put32(b, b.size() - 4, v);
}

// The FIB of Word 97: csw 14, cslw 22, then cbRgFcLcb 93 and the blob of 93 pairs.
constexpr std::size_t FIB_SIZE = 1024;
constexpr std::size_t CCP_TEXT_AT = 48 + 2 * 14;
constexpr std::size_t CB_RG_FC_LCB_AT = 36 + 2 * 14 + 4 * 22;
constexpr std::size_t BLOB_AT = CB_RG_FC_LCB_AT + 2;

}  // namespace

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
  for (const auto& piece : word.pieces) {
    const std::size_t offset = doc.size();
    if (word.overlapping && !fcs.empty()) {
      // The piece's characters count on, but its bytes are the first piece's.
      fcs.push_back(fcs.front());
      cps.push_back(cps.back() + static_cast<std::uint32_t>(piece.text.size()));
      continue;
    }
    if (piece.compressed) {
      for (const char16_t c : piece.text) doc.push_back(static_cast<std::uint8_t>(c));
      fcs.push_back(static_cast<std::uint32_t>(offset * 2) | 0x40000000u);
    } else {
      for (const char16_t c : piece.text) {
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
  doc.resize(std::max<std::size_t>(doc.size() + 512, 4096), 0);
  put32(doc, 64, static_cast<std::uint32_t>(doc.size()));  // cbMac
  out.ccp_text = word.ccp_text.value_or(cps.back());
  put32(doc, CCP_TEXT_AT, out.ccp_text);

  Bytes& table = out.table;
  table.assign(16, 0);  // something before the Clx, so fcClx is not 0
  out.fc_clx = static_cast<std::uint32_t>(table.size());
  if (word.prc_before_pcdt) {
    table.insert(table.end(), {0x01, 0x03, 0x00, 0xAA, 0xBB, 0xCC});
  }
  Bytes plc;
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
  put32(doc, BLOB_AT + 264, out.fc_clx);
  put32(doc, BLOB_AT + 268, out.lcb_clx);
  return out;
}

Bytes build_word_file(const WordFile& word) {
  WordStreams streams = build_word_streams(word);
  std::vector<CompoundEntry> entries{{"/WordDocument", std::move(streams.word_document)}};
  if (word.write_table) {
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
  word.pieces.push_back({text, false});
  return build_word_file(word);
}

Bytes ppt_atom(std::uint16_t type, const Bytes& body, std::uint16_t instance) {
  Bytes out(8, 0);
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
    body.push_back(static_cast<std::uint8_t>(c));
    body.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return ppt_atom(0x0FA0, body);
}

Bytes ppt_text_bytes(const std::string& latin1) {
  return ppt_atom(0x0FA8, Bytes(latin1.begin(), latin1.end()));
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
  std::vector<CompoundEntry> entries{{"/PowerPoint Document", stream}};
  for (auto& extra : extra_entries) entries.push_back(std::move(extra));
  CompoundOptions options;
  options.version = version;
  return write_compound_file(entries, options);
}

Bytes build_ppt_stream(const std::vector<PptSlide>& slides) {
  Bytes stream = ppt_container(PPT_DOCUMENT, {ppt_atom(0x03E9, Bytes(40, 0))});
  for (const auto& slide : slides) {
    const Bytes record = ppt_slide(slide.title, slide.lines);
    stream.insert(stream.end(), record.begin(), record.end());
  }
  return stream;
}

}  // namespace tavro::testing
