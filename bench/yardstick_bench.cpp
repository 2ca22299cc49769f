// A yardstick for the office readers: how much of the text LibreOffice reads from a
// document our reader also finds, per format, and how long each side takes.
//
// The benchmark writes three sources in LibreOffice's flat formats (a report with
// headings, prose, bulleted and numbered lists, plain and merged-cell tables, a cell of
// two paragraphs, an empty cell and footnotes; a workbook with merged cells, a cell
// note, a sheet of one row and a header above an empty column; a deck of title,
// bullet, table and text-box slides with speaker notes) and has LibreOffice convert
// them to Word 97 (.doc), DOCX, ODT, XLS, XLSX, ODS, PowerPoint 97 (.ppt), PPTX and ODP;
// the .ppt is also rewritten into PowerPoint's own layout of slide texts ("ppt-list").
// Each of those files is then read, in rounds, by both sides in turn: LibreOffice
// converts it to text (Writer: "Text (encoded)", Calc: CSV of every sheet, Impress:
// flat ODF whose slide paragraphs are taken, speaker notes left out) as a child
// process, then our reader of its media type turns its bytes into blocks, as indexing
// would. The share is, over the words of LibreOffice's text (runs of letters, runs of
// digits), how many our blocks also hold, each word counted as often as LibreOffice
// has it. Footnotes, tracked changes and the notes of a .ppt are out of the readers'
// scope and out of the sources' measure: LibreOffice's text export leaves footnotes
// out by itself, glues deleted text to its neighbours (so the sources hold none) and
// the speaker notes of slides are skipped by the scrape.
//
// Needs LibreOffice (bench/debian-packages.txt); it runs with a profile of its own in
// the benchmark's temporary folder, so it does not meet a LibreOffice already running.
// TAVRO_BENCH_ROUNDS sets the rounds (default 3); times are medians of the rounds.
// TAVRO_BENCH_DUMP names a folder to keep each made file and both sides' texts in.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/index/media_types.hpp"
#include "core/index/reader_dispatch.hpp"
#include "core/unicode.hpp"
#include "platform/cfb/compound_file.hpp"
#include "tests/support/compound_writer.hpp"
#include "tests/support/file_bytes.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tavro::Bytes;

constexpr auto CONVERSION_TIMEOUT = std::chrono::seconds(180);

// ---- Words ----

// A small deterministic vocabulary walk, so the sources' words vary without a file of
// their own.
class Words {
 public:
  std::string next() {
    static constexpr const char* VOCABULARY[] = {
        "avtalet",     "licensen",  "kostnaden", "styrelsen", "rapporten",  "leverantören",
        "budgeten",    "förslaget", "mötet",     "hyran",     "kunden",     "projektet",
        "underhållet", "fakturan",  "elpriset",  "kontoret",  "personalen", "försäljningen",
        "åtgärden",    "planen",    "ökade",     "minskade",  "godkände",   "granskade",
        "under",       "efter",     "inför",     "enligt",    "våren",      "hösten",
        "Umeå",        "Luleå",     "Växjö",     "Kiruna",    "Ystad",      "Gävle"};
    state_ = state_ * 1103515245u + 12345u;
    return VOCABULARY[(state_ >> 16) % std::size(VOCABULARY)];
  }
  std::string sentence(int count) {
    std::string out;
    for (int k = 0; k < count; ++k) out += (k ? " " : "") + next();
    return out + ".";
  }

 private:
  unsigned state_ = 17;
};

// The words of `text`: maximal runs of letters and maximal runs of digits.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  int kind = 0;  // 0 none, 1 letters, 2 digits
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t c = tavro::next_code_point(text, pos);
    const int now = !tavro::is_letter_or_digit(c) ? 0 : (c >= U'0' && c <= U'9') ? 2 : 1;
    if (now != kind && !word.empty()) out.push_back(std::move(word)), word.clear();
    if (now != 0) word.append(text.substr(at, pos - at));
    kind = now;
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

struct Share {
  std::size_t reference = 0;  // words of LibreOffice's text
  std::size_t found = 0;      // of those, in our blocks (counted as often as theirs)
  std::vector<std::string> missing;
  double ratio() const { return reference ? static_cast<double>(found) / reference : 0; }
};

Share share_of(std::string_view reference, std::string_view ours) {
  std::map<std::string, std::size_t> theirs_count, ours_count;
  for (auto& w : words_of(reference)) ++theirs_count[w];
  for (auto& w : words_of(ours)) ++ours_count[w];
  Share share;
  for (const auto& [word, count] : theirs_count) {
    const std::size_t found = std::min(count, ours_count[word]);
    share.reference += count;
    share.found += found;
    if (found < count) share.missing.push_back(word);
  }
  return share;
}

// ---- Sources ----

std::string escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

constexpr const char* NAMESPACES =
    " xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\""
    " xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\""
    " xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\""
    " xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\""
    " xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\""
    " xmlns:presentation=\"urn:oasis:names:tc:opendocument:xmlns:presentation:1.0\""
    " xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\""
    " xmlns:fo=\"urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0\""
    " xmlns:dc=\"http://purl.org/dc/elements/1.1/\" office:version=\"1.2\"";

std::string document(const char* mimetype, const std::string& inside) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document") + NAMESPACES +
         " office:mimetype=\"application/vnd.oasis.opendocument." + mimetype + "\">\n" + inside +
         "</office:document>\n";
}

std::string p(const std::string& text) { return "<text:p>" + escape(text) + "</text:p>"; }

std::string cell(const std::string& inside, const std::string& attributes = "") {
  return "<table:table-cell office:value-type=\"string\"" + attributes + ">" + inside +
         "</table:table-cell>";
}

std::string row(const std::vector<std::string>& cells) {
  std::string out = "<table:table-row>";
  for (const auto& c : cells) out += c;
  return out + "</table:table-row>\n";
}

std::string list(const std::vector<std::string>& items, bool nested) {
  std::string out = "<text:list>";
  for (std::size_t k = 0; k < items.size(); ++k) {
    out += "<text:list-item>" + p(items[k]);
    if (nested && k == 0)
      out += "<text:list><text:list-item>" + p(items[k] + " i detalj") +
             "</text:list-item></text:list>";
    out += "</text:list-item>";
  }
  return out + "</text:list>\n";
}

std::string report_fodt() {
  Words words;
  std::string body;
  for (int section = 1; section <= 8; ++section) {
    body += "<text:h text:outline-level=\"1\">Avsnitt " + std::to_string(section) + " " +
            words.next() + "</text:h>\n";
    body += "<text:p>" + escape(words.sentence(14)) +
            "<text:note text:note-class=\"footnote\"><text:note-citation>" +
            std::to_string(section) + "</text:note-citation><text:note-body>" +
            p("Fotnoten " + words.sentence(5)) + "</text:note-body></text:note> " +
            escape(words.sentence(9)) + "</text:p>\n";
    body += "<text:h text:outline-level=\"2\">Punkter " + words.next() + "</text:h>\n";
    body += list({words.sentence(4), words.sentence(5), words.sentence(3)}, true);
    body += p(words.sentence(12)) + "\n";
    // A plain table: an empty cell mid-row and a cell of two paragraphs.
    body += "<table:table><table:table-column table:number-columns-repeated=\"3\"/>\n" +
            row({cell(p("Namn")), cell(p("Ålder")), cell(p("Stad"))}) +
            row({cell(p("Eva " + words.next())), cell(""), cell(p(words.next()))}) +
            row({cell(p("Nils " + words.next())), cell(p(std::to_string(40 + section))),
                 cell(p("Rad ett " + words.next()) + p("Rad två " + words.next()))}) +
            row({cell(p("Lisa " + words.next())), cell(p(std::to_string(30 + section))),
                 cell(p(words.next()))}) +
            "</table:table>\n";
    // Merged cells: two columns in one, and one cell over two rows.
    body += "<table:table><table:table-column table:number-columns-repeated=\"3\"/>\n" +
            row({cell(p("Post")), cell(p("Kvartal")), cell(p("Kommentar"))}) +
            row({cell(p("Sammanslagen " + words.next()), " table:number-columns-spanned=\"2\""),
                 "<table:covered-table-cell/>", cell(p(words.next()))}) +
            row({cell(p("Hög " + words.next()), " table:number-rows-spanned=\"2\""),
                 cell(p("Q" + std::to_string(section % 4 + 1))), cell(p(words.next()))}) +
            row({"<table:covered-table-cell/>", cell(p("Q4")), cell(p(words.next()))}) +
            "</table:table>\n";
    body += "<text:list>";
    for (int k = 1; k <= 3; ++k) {
      body += "<text:list-item>" + p("Steg " + std::to_string(k) + " " + words.sentence(3)) +
              "</text:list-item>";
    }
    body += "</text:list>\n";
  }
  return document("text", "<office:body><office:text>\n" + body + "</office:text></office:body>\n");
}

std::string budget_fods() {
  Words words;
  std::string budget =
      "<table:table table:name=\"Budget\">\n" +
      row({cell(p("Post")), cell(p("Enhet")), cell(p("Belopp")), cell(p("Kommentar"))});
  for (int r = 1; r <= 40; ++r) {
    const std::string amount = std::to_string(100 + r * 7);
    const std::string number = "<table:table-cell office:value-type=\"float\" office:value=\"" +
                               amount + "\">" + p(amount) + "</table:table-cell>";
    if (r % 10 == 5) {
      budget += row({cell(p("Sammanslaget " + words.next()), " table:number-columns-spanned=\"2\""),
                     "<table:covered-table-cell/>", number, cell(p(words.next()))});
    } else if (r == 7) {
      budget += row({cell("<office:annotation><dc:creator>Eva</dc:creator>" +
                          p("Notering " + words.next()) + "</office:annotation>" + p(words.next())),
                     cell(p(words.next())), number, cell(p(words.sentence(3)))});
    } else {
      budget +=
          row({cell(p(words.next())), cell(p(words.next())), number, cell(p(words.sentence(2)))});
    }
  }
  budget += "</table:table>\n";
  std::string contacts = "<table:table table:name=\"Kontakter\">\n" +
                         row({cell(p("Namn")), cell(p("Ort")), cell(p("Anmärkning"))});
  for (int r = 1; r <= 12; ++r) {
    contacts += row({cell(p("Person " + words.next())), cell(p(words.next()))});
  }
  contacts += "</table:table>\n";
  const std::string single =
      "<table:table table:name=\"Rubrik\">\n" +
      row({cell(p("Årsbudget " + words.next())), cell(p("Fastställd " + words.next()))}) +
      "</table:table>\n";
  return document("spreadsheet", "<office:body><office:spreadsheet>\n" + budget + contacts +
                                     single + "</office:spreadsheet></office:body>\n");
}

// Title and outline frames are placeholders of a master and a layout, as Impress makes
// them, so the exports write them as title and body placeholders.
std::string deck_fodp() {
  Words words;
  const auto frame = [](const std::string& cls, const std::string& y, const std::string& inside) {
    std::string style = cls == "outline" ? "Default-outline1" : "Default-" + cls;
    return "<draw:frame draw:layer=\"layout\" presentation:style-name=\"" + style +
           "\" presentation:class=\"" + cls + "\" svg:x=\"2cm\" svg:y=\"" + y +
           "\" svg:width=\"24cm\" svg:height=\"4cm\"><draw:text-box>" + inside +
           "</draw:text-box></draw:frame>\n";
  };
  const auto notes = [&](const std::string& text) {
    return "<presentation:notes><draw:frame draw:layer=\"layout\" presentation:style-name=\""
           "Default-notes\" presentation:class=\"notes\" svg:x=\"2cm\" svg:y=\"14cm\" "
           "svg:width=\"17cm\" svg:height=\"10cm\"><draw:text-box>" +
           p(text) + "</draw:text-box></draw:frame></presentation:notes>\n";
  };
  const auto page = [](const std::string& layout, const std::string& inside) {
    return "<draw:page draw:master-page-name=\"Default\" "
           "presentation:presentation-page-layout-name=\"" +
           layout + "\">\n" + inside + "</draw:page>\n";
  };
  std::string pages = page("AL1T0", frame("title", "1cm", p("Årsrapport " + words.next())) +
                                        frame("subtitle", "6cm", p(words.sentence(5))) +
                                        notes("Tala om " + words.sentence(6)));
  for (int s = 1; s <= 8; ++s) {
    std::string inside = frame("title", "1cm", p("Bild om " + words.next() + " " + words.next()));
    inside += frame("outline", "5cm",
                    list({words.sentence(5), words.sentence(4), words.sentence(6)}, s % 2 == 1));
    if (s % 3 == 0) {
      inside +=
          "<draw:frame draw:layer=\"layout\" svg:x=\"2cm\" svg:y=\"17cm\" "
          "svg:width=\"12cm\" svg:height=\"1cm\"><draw:text-box>" +
          p("Textruta " + words.sentence(4)) + "</draw:text-box></draw:frame>\n";
    }
    if (s % 4 == 0) {
      inside +=
          "<draw:frame draw:layer=\"layout\" svg:x=\"2cm\" svg:y=\"11cm\" "
          "svg:width=\"20cm\" svg:height=\"5cm\"><table:table>"
          "<table:table-column table:number-columns-repeated=\"3\"/>" +
          row({cell(p("Post")), cell(p("Kvartal")), cell(p("Belopp"))}) +
          row({cell(p(words.next())), cell(p("Q" + std::to_string(s / 4))),
               cell(p(std::to_string(200 + s)))}) +
          row({cell(p(words.next())), cell(p(words.next())), cell(p(words.next()))}) +
          "</table:table></draw:frame>\n";
    }
    inside += notes("Anteckning " + words.sentence(7));
    pages += page("AL1T1", inside);
  }
  const std::string styles =
      "<office:styles>"
      "<style:style style:name=\"Default-title\" style:family=\"presentation\"/>"
      "<style:style style:name=\"Default-subtitle\" style:family=\"presentation\"/>"
      "<style:style style:name=\"Default-outline1\" style:family=\"presentation\"/>"
      "<style:style style:name=\"Default-notes\" style:family=\"presentation\"/>"
      "<style:presentation-page-layout style:name=\"AL1T0\">"
      "<presentation:placeholder presentation:object=\"title\" svg:x=\"2cm\" svg:y=\"1cm\" "
      "svg:width=\"24cm\" svg:height=\"4cm\"/>"
      "<presentation:placeholder presentation:object=\"subtitle\" svg:x=\"2cm\" svg:y=\"6cm\" "
      "svg:width=\"24cm\" svg:height=\"4cm\"/></style:presentation-page-layout>"
      "<style:presentation-page-layout style:name=\"AL1T1\">"
      "<presentation:placeholder presentation:object=\"title\" svg:x=\"2cm\" svg:y=\"1cm\" "
      "svg:width=\"24cm\" svg:height=\"4cm\"/>"
      "<presentation:placeholder presentation:object=\"outline\" svg:x=\"2cm\" svg:y=\"5cm\" "
      "svg:width=\"24cm\" svg:height=\"4cm\"/></style:presentation-page-layout>"
      "</office:styles>\n"
      "<office:master-styles><draw:layer-set><draw:layer draw:name=\"layout\"/>"
      "<draw:layer draw:name=\"background\"/><draw:layer draw:name=\"backgroundobjects\"/>"
      "<draw:layer draw:name=\"controls\"/><draw:layer draw:name=\"measurelines\"/>"
      "</draw:layer-set><style:master-page style:name=\"Default\">"
      "<draw:frame presentation:style-name=\"Default-title\" presentation:class=\"title\" "
      "presentation:placeholder=\"true\" svg:x=\"2cm\" svg:y=\"1cm\" svg:width=\"24cm\" "
      "svg:height=\"4cm\"><draw:text-box/></draw:frame>"
      "<draw:frame presentation:style-name=\"Default-outline1\" presentation:class=\"outline\" "
      "presentation:placeholder=\"true\" svg:x=\"2cm\" svg:y=\"5cm\" svg:width=\"24cm\" "
      "svg:height=\"13cm\"><draw:text-box/></draw:frame>"
      "</style:master-page></office:master-styles>\n";
  return document("presentation", styles + "<office:body><office:presentation>\n" + pages +
                                      "</office:presentation></office:body>\n");
}

// ---- PowerPoint's layout ----

// LibreOffice writes a slide's title and body texts into the slide's own text boxes;
// PowerPoint keeps them in the slide list of the document container and leaves the
// slide's text box of each placeholder only a reference to its text there. This moves
// the texts of a LibreOffice-made .ppt that way (title, body, centred title and
// subtitle placeholders), so the reader is also measured on that layout; LibreOffice
// follows the references when it reads the file.

struct Rec {
  std::uint16_t ver_instance = 0;
  std::uint16_t type = 0;
  std::size_t offset = 0;  // of the header in the stream read
  Bytes body{};            // an atom's
  std::vector<Rec> kids{};
  bool container() const { return (ver_instance & 0x0F) == 0x0F; }
};

std::uint32_t u32(const Bytes& bytes, std::size_t at) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

void put_u32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  std::memcpy(bytes.data() + at, &value, 4);
}

std::vector<Rec> parse_records(const Bytes& stream, std::size_t start, std::size_t end) {
  std::vector<Rec> records;
  for (std::size_t p = start; p + 8 <= end;) {
    Rec record;
    std::memcpy(&record.ver_instance, stream.data() + p, 2);
    std::memcpy(&record.type, stream.data() + p + 2, 2);
    record.offset = p;
    const std::size_t body_end = std::min<std::size_t>(p + 8 + u32(stream, p + 4), end);
    // The drawing's property table is an atom although its version says container.
    if (record.container() && record.type != 0xF00B) {
      record.kids = parse_records(stream, p + 8, body_end);
    } else {
      record.body.assign(stream.begin() + static_cast<std::ptrdiff_t>(p + 8),
                         stream.begin() + static_cast<std::ptrdiff_t>(body_end));
    }
    records.push_back(std::move(record));
    p = body_end;
  }
  return records;
}

void serialize(const Rec& record, Bytes& out) {
  const std::size_t at = out.size();
  out.resize(at + 8);
  std::memcpy(out.data() + at, &record.ver_instance, 2);
  std::memcpy(out.data() + at + 2, &record.type, 2);
  if (record.kids.empty()) {
    out.insert(out.end(), record.body.begin(), record.body.end());
  } else {
    for (const auto& kid : record.kids) serialize(kid, out);
  }
  put_u32(out, at + 4, static_cast<std::uint32_t>(out.size() - at - 8));
}

Rec* first_kid(Rec& record, std::uint16_t type) {
  for (auto& kid : record.kids) {
    if (kid.type == type) return &kid;
  }
  return nullptr;
}

void collect_shapes(Rec& record, std::vector<Rec*>& shapes) {
  for (auto& kid : record.kids) {
    if (kid.type == 0xF004) shapes.push_back(&kid);
    collect_shapes(kid, shapes);
  }
}

// `ppt` in PowerPoint's layout, or nothing when its records are not as expected.
std::optional<Bytes> in_powerpoint_layout(const fs::path& ppt) {
  const std::string file = tavro::testing::read_bytes(ppt);
  const auto compound = tavro::platform::CompoundFile::open(
      {reinterpret_cast<const std::uint8_t*>(file.data()), file.size()});
  if (!compound) return std::nullopt;
  const auto read = [&](const std::string& path) -> std::optional<Bytes> {
    auto stream = compound->open_stream(path);
    if (!stream) return std::nullopt;
    Bytes bytes(stream->size());
    for (std::size_t done = 0; done < bytes.size();) {
      const auto got = stream->read(std::span(bytes).subspan(done));
      if (!got || *got == 0) return std::nullopt;
      done += *got;
    }
    return bytes;
  };
  auto document = read("/PowerPoint Document");
  auto current_user = read("/Current User");
  if (!document || !current_user || current_user->size() < 20) return std::nullopt;
  std::vector<Rec> top = parse_records(*document, 0, document->size());

  std::map<std::size_t, std::uint32_t> persist_id_at;  // slide offset to persist id
  for (const auto& record : top) {
    if (record.type != 0x1772) continue;
    for (std::size_t q = 0; q + 4 <= record.body.size();) {
      const std::uint32_t word = u32(record.body, q);
      q += 4;
      for (std::uint32_t k = 0; k < (word >> 20) && q + 4 <= record.body.size(); ++k, q += 4) {
        persist_id_at[u32(record.body, q)] = (word & 0xFFFFF) + k;
      }
    }
  }
  Rec* list = nullptr;
  for (auto& record : top) {
    if (record.type != 1000) continue;
    for (auto& kid : record.kids) {
      if (kid.type == 0x0FF0 && (kid.ver_instance >> 4) == 0) list = &kid;
    }
  }
  if (!list) return std::nullopt;
  for (auto& slide : top) {
    if (slide.type != 1006 || !persist_id_at.contains(slide.offset)) continue;
    std::vector<Rec*> shapes;
    collect_shapes(slide, shapes);
    std::vector<Rec> texts;
    std::uint32_t index = 0;
    for (Rec* shape : shapes) {
      Rec* data = first_kid(*shape, 0xF011);
      Rec* box = first_kid(*shape, 0xF00D);
      Rec* placeholder = data ? first_kid(*data, 0x0BC3) : nullptr;
      if (!box || !placeholder || placeholder->body.size() < 8) continue;
      const std::uint8_t kind = placeholder->body[4];
      if (kind < 13 || kind > 16) continue;  // title, body, centred title, subtitle
      for (auto& kid : box->kids) texts.push_back(std::move(kid));
      Rec reference{0, 0x0F9E};
      reference.body.resize(4);
      put_u32(reference.body, 0, index++);
      box->kids = {reference};
    }
    const std::uint32_t id = persist_id_at[slide.offset];
    auto at = std::find_if(list->kids.begin(), list->kids.end(), [&](const Rec& kid) {
      return kid.type == 0x03F3 && kid.body.size() >= 4 && u32(kid.body, 0) == id;
    });
    if (at == list->kids.end()) return std::nullopt;
    list->kids.insert(at + 1, std::make_move_iterator(texts.begin()),
                      std::make_move_iterator(texts.end()));
  }

  // The top-level records move: the persist directory, the edit atom and the current
  // user's pointer to it follow them.
  std::map<std::uint32_t, std::uint32_t> moved;
  std::size_t position = 0;
  for (const auto& record : top) {
    Bytes bytes;
    serialize(record, bytes);
    moved[static_cast<std::uint32_t>(record.offset)] = static_cast<std::uint32_t>(position);
    position += bytes.size();
  }
  for (auto& record : top) {
    if (record.type == 0x1772) {
      for (std::size_t q = 0; q + 4 <= record.body.size();) {
        const std::uint32_t count = u32(record.body, q) >> 20;
        q += 4;
        for (std::uint32_t k = 0; k < count && q + 4 <= record.body.size(); ++k, q += 4) {
          put_u32(record.body, q, moved[u32(record.body, q)]);
        }
      }
    } else if (record.type == 0x0FF5 && record.body.size() >= 16) {
      for (const std::size_t at : {8, 12}) {
        if (u32(record.body, at) != 0) put_u32(record.body, at, moved[u32(record.body, at)]);
      }
    }
  }
  put_u32(*current_user, 16, moved[u32(*current_user, 16)]);
  Bytes stream;
  for (const auto& record : top) serialize(record, stream);

  std::vector<tavro::testing::CompoundEntry> entries{{"/PowerPoint Document", stream},
                                                     {"/Current User", *current_user}};
  for (const char* other :
       {"/Pictures", "/\x05SummaryInformation", "/\x05DocumentSummaryInformation"}) {
    if (auto bytes = read(other)) entries.push_back({other, std::move(*bytes)});
  }
  return tavro::testing::write_compound_file(entries);
}

// ---- LibreOffice ----

struct Office {
  fs::path profile;  // a user installation of our own
};

// Runs soffice with `arguments` in its own process group, killed whole past the
// time-out; true when it ended well.
bool soffice(const Office& office, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv_text{"soffice",
                                     "-env:UserInstallation=file://" + office.profile.string(),
                                     "--headless", "--norestore"};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  const bool spawned = posix_spawnp(&pid, "soffice", &actions, &attr, argv.data(), environ) == 0;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (!spawned) return false;
  const auto deadline = Clock::now() + CONVERSION_TIMEOUT;
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (Clock::now() > deadline) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool convert(const Office& office, const fs::path& file, const std::string& filter,
             const fs::path& out_dir) {
  fs::create_directories(out_dir);
  return soffice(office, {"--convert-to", filter, "--outdir", out_dir.string(), file.string()});
}

// The text of the slides of a flat ODF presentation: the character data inside each
// draw:page, speaker notes and embedded pictures (a table's stand-in image) left out;
// paragraphs, cells, tabs and breaks part words.
std::string slide_text(const std::string& xml) {
  std::string out;
  int page_depth = 0, skip_depth = 0;
  std::size_t pos = 0;
  while (pos < xml.size()) {
    if (xml[pos] != '<') {
      const std::size_t end = std::min(xml.find('<', pos), xml.size());
      if (page_depth > 0 && skip_depth == 0) {
        std::string_view text(xml.data() + pos, end - pos);
        for (std::size_t k = 0; k < text.size(); ++k) {
          if (text[k] != '&') {
            out += text[k];
            continue;
          }
          const std::size_t semi = text.find(';', k);
          const std::string_view entity = text.substr(k + 1, semi - k - 1);
          out += entity == "amp" ? "&" : entity == "lt" ? "<" : entity == "gt" ? ">" : " ";
          k = semi;
        }
      }
      pos = end;
      continue;
    }
    const std::size_t end = xml.find('>', pos);
    if (end == std::string::npos) break;
    const std::string_view tag(xml.data() + pos + 1, end - pos - 1);
    const bool closing = tag.starts_with('/');
    const bool empty = tag.ends_with('/');
    const std::string_view name = tag.substr(closing, tag.find_first_of(" />", closing) - closing);
    const int step = closing ? -1 : empty ? 0 : 1;
    if (name == "draw:page") page_depth += step;
    if (name == "presentation:notes" || name == "office:binary-data") skip_depth += step;
    if (name == "text:p" || name == "text:h" || name == "text:s" || name == "text:tab" ||
        name == "text:line-break" || name == "table:table-cell") {
      out += ' ';
    }
    pos = end + 1;
  }
  return out;
}

// ---- Formats ----

enum class Kind { Writer, Calc, Impress };

struct Format {
  std::string label;
  std::string extension;  // the file's
  Kind kind;
  fs::path file{};
  Share share{};
  std::vector<double> office_ms{}, reader_ms{};
};

// LibreOffice's text of `format`, converted into `out_dir`; nothing when it failed.
std::optional<std::string> office_text(const Office& office, const Format& format,
                                       const fs::path& out_dir) {
  fs::remove_all(out_dir);
  const std::string filter =
      format.kind == Kind::Writer ? "txt:Text (encoded):UTF8"
      : format.kind == Kind::Calc
          ? "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,false,-1"
          : "fodp";
  if (!convert(office, format.file, filter, out_dir)) return std::nullopt;
  std::string text;
  for (const auto& entry : fs::directory_iterator(out_dir)) {
    text += format.kind == Kind::Impress ? slide_text(tavro::testing::read_bytes(entry.path()))
                                         : tavro::testing::read_bytes(entry.path());
    text += '\n';
  }
  if (text.empty()) return std::nullopt;
  return text;
}

// Our reader's blocks of `format`, read from the file as indexing reads it.
std::optional<std::string> reader_text(const Format& format) {
  const std::string file = tavro::testing::read_bytes(format.file);
  const Bytes bytes(file.begin(), file.end());
  const auto type = tavro::media_type_for_extension(format.extension);
  if (!type) return std::nullopt;
  auto document = tavro::dispatch_to_reader(tavro::ReaderContext{}, type->media_type, format.file,
                                            format.file.filename().string(), bytes, "yardstick");
  if (!document) return std::nullopt;
  std::string text;
  for (const auto& block : document->blocks) text += block.text + '\n';
  return text;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
  const int rounds = [] {
    const char* value = std::getenv("TAVRO_BENCH_ROUNDS");
    return value && std::atoi(value) > 0 ? std::atoi(value) : 3;
  }();
  tavro::testing::TempDir folder;
  const Office office{folder.path() / "profile"};

  const std::vector<std::pair<std::string, std::string>> sources = {{"rapport.fodt", report_fodt()},
                                                                    {"budget.fods", budget_fods()},
                                                                    {"bilder.fodp", deck_fodp()}};
  for (const auto& [name, text] : sources) tavro::testing::write_bytes(folder / name, text);

  std::vector<Format> formats;
  for (const char* extension : {"doc", "docx", "odt"}) {
    formats.push_back({extension, extension, Kind::Writer});
  }
  for (const char* extension : {"xls", "xlsx", "ods"}) {
    formats.push_back({extension, extension, Kind::Calc});
  }
  for (const char* extension : {"ppt", "pptx", "odp"}) {
    formats.push_back({extension, extension, Kind::Impress});
  }
  const fs::path made = folder.path() / "made";
  for (auto& format : formats) {
    const std::string source = format.kind == Kind::Writer ? "rapport.fodt"
                               : format.kind == Kind::Calc ? "budget.fods"
                                                           : "bilder.fodp";
    if (!convert(office, folder.path() / source, format.extension, made)) {
      std::fprintf(stderr, "LibreOffice could not make the .%s file (is soffice installed?)\n",
                   format.extension.c_str());
      return 1;
    }
    format.file = made / (fs::path(source).stem().string() + "." + format.extension);
  }
  const auto relaid = in_powerpoint_layout(made / "bilder.ppt");
  if (!relaid) {
    std::fprintf(stderr, "the .ppt LibreOffice made has records this benchmark does not know\n");
    return 1;
  }
  tavro::testing::write_bytes(made / "bilder-lista.ppt",
                              {reinterpret_cast<const char*>(relaid->data()), relaid->size()});
  formats.push_back({"ppt-list", "ppt", Kind::Impress, made / "bilder-lista.ppt"});

  // Rounds: each format's LibreOffice text, then our reader's, one after the other.
  for (int round = 0; round < rounds; ++round) {
    for (auto& format : formats) {
      auto start = Clock::now();
      const auto theirs = office_text(office, format, folder.path() / "text" / format.label);
      format.office_ms.push_back(ms_since(start));
      start = Clock::now();
      const auto ours = reader_text(format);
      format.reader_ms.push_back(ms_since(start));
      if (!theirs || !ours) {
        std::fprintf(stderr, "%s: %s failed\n", format.label.c_str(),
                     !theirs ? "LibreOffice" : "our reader");
        return 1;
      }
      if (round > 0) continue;
      format.share = share_of(*theirs, *ours);
      if (const char* dump = std::getenv("TAVRO_BENCH_DUMP")) {
        tavro::testing::write_bytes(fs::path(dump) / (format.label + ".libreoffice.txt"), *theirs);
        tavro::testing::write_bytes(fs::path(dump) / (format.label + ".reader.txt"), *ours);
        fs::copy_file(format.file, fs::path(dump) / format.file.filename(),
                      fs::copy_options::overwrite_existing);
      }
    }
  }

  std::printf("%-8s %8s %8s %7s %14s %12s %9s  %s\n", "format", "words", "found", "share",
              "LibreOffice ms", "reader ms", "ratio", "missed (first 8)");
  for (const auto& format : formats) {
    std::string missed;
    for (std::size_t k = 0; k < format.share.missing.size() && k < 8; ++k) {
      missed += (k ? ", " : "") + format.share.missing[k];
    }
    const double theirs = median(format.office_ms), ours = median(format.reader_ms);
    std::printf("%-8s %8zu %8zu %7.3f %14.1f %12.2f %9.4f  %s\n", format.label.c_str(),
                format.share.reference, format.share.found, format.share.ratio(), theirs, ours,
                ours / theirs, missed.c_str());
  }
  return 0;
}
