// The office readers on generated documents, one page and about 10 MB of XML per format,
// each against a reference measured in the same run: `unzip -p` of the main part piped
// into `xmllint --xpath 'string(/)' -` (for PowerPoint, the slides and notes unzipped to
// a folder and given to one xmllint call), and docx2txt / odt2txt as second figures. The
// reader's time covers reading the file and the whole extraction; the references are
// child processes. Best of five runs each; run by hand, prints one table.
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "bench/in_turns.hpp"
#include "core/extract/docx.hpp"
#include "core/extract/odf.hpp"
#include "core/extract/pptx.hpp"
#include "platform/zip/reader.hpp"
#include "platform/zip/writer.hpp"
#include "tests/support/temp_dir.hpp"

// The process environment, passed unchanged to the shell that posix_spawn starts.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The XML size the large documents must reach; generators stop once they pass it, so they
// overshoot by at most one section, slide or page.
constexpr std::size_t LARGE_XML = 10'000'000;
constexpr int RUNS = 5;

// A fixed linear congruential sequence, so every generator builds the same text on every run. Each
// Words instance starts again from 1.
struct Words {
  unsigned next = 1;
  std::string sentence(int count) {
    static constexpr const char* WORDS[] = {
        "avtalet",  "licensen", "kostnaden", "styrelsen", "rapporten", "leverantören",
        "budgeten", "året",     "förslaget", "mötet",     "enligt",    "och",
        "för",      "med",      "som",       "till",      "under",     "efter"};
    std::string out;
    for (int w = 0; w < count; ++w) {
      // The index uses bits from 16 upward because the low bits of this kind of generator repeat
      // with short periods. For example, next = 1 becomes 1103527590, 1103527590 >> 16 = 16838,
      // and 16838 % 18 = 8, which gives "förslaget".
      next = next * 1103515245u + 12345u;
      out += WORDS[(next >> 16) % std::size(WORDS)];
      // Words are joined by spaces and the last one gets a period; a count of 0 yields an empty
      // string.
      out += w + 1 < count ? " " : ".";
    }
    return out;
  }
};

using Parts = std::vector<std::pair<std::string, std::string>>;

std::vector<std::uint8_t> zip(const Parts& parts) {
  std::vector<tavro::platform::ZipEntry> entries;
  for (const auto& [name, bytes] : parts) entries.push_back({name, bytes});
  // value() assumes the archive was written; nothing here handles a failed write.
  return tavro::platform::write_zip(entries).value();
}

// One page is one section: a heading, four paragraphs of three runs, a list, a table.
std::vector<std::uint8_t> docx(std::size_t xml_bytes) {
  Words words;
  std::string body;
  // Each run is bold, with xml:space="preserve" and a trailing space, so the words of adjacent
  // runs stay separated in the text.
  const auto run = [&](int n) {
    return "<w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">" + words.sentence(n) +
           " </w:t></w:r>";
  };
  // section == 1 forces at least one section. With xml_bytes 0 the break at the end stops after
  // it, giving the one-page document; otherwise sections are added until body reaches xml_bytes.
  for (int section = 1; section == 1 || body.size() < xml_bytes; ++section) {
    body += "<w:p><w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr><w:r><w:t>Avsnitt " +
            std::to_string(section) + "</w:t></w:r></w:p>";
    for (int p = 0; p < 4; ++p) body += "<w:p>" + run(12) + run(12) + run(12) + "</w:p>";
    for (int i = 0; i < 3; ++i) {
      body +=
          "<w:p><w:pPr><w:pStyle w:val=\"ListParagraph\"/><w:numPr><w:ilvl w:val=\"0\"/>"
          "</w:numPr></w:pPr>" +
          run(8) + "</w:p>";
    }
    body += "<w:tbl>";
    for (int r = 0; r < 3; ++r) {
      body += "<w:tr>";
      for (int c = 0; c < 3; ++c) body += "<w:tc><w:p>" + run(2) + "</w:p></w:tc>";
      body += "</w:tr>";
    }
    body += "</w:tbl>";
    if (xml_bytes == 0) break;
  }
  // Only document.xml and styles.xml are written; styles.xml defines the Heading1 style that the
  // headings use.
  return zip(
      {{"word/document.xml",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document xmlns:w=\"urn:w\"><w:body>" + body +
            "</w:body></w:document>"},
       {"word/styles.xml",
        "<w:styles xmlns:w=\"urn:w\"><w:style w:styleId=\"Heading1\"><w:name w:val=\"heading 1\"/>"
        "</w:style></w:styles>"}});
}

std::vector<std::uint8_t> pptx(std::size_t xml_bytes) {
  Words words;
  Parts parts;
  std::string list, rels;
  std::size_t total = 0;
  // Slides are added until total reaches xml_bytes, with a limit of 2000 slides; the one-page file
  // holds a single slide.
  for (int n = 1; n == 1 || (total < xml_bytes && n <= 2'000); ++n) {
    const std::string number = std::to_string(n);
    std::string slide =
        "<p:sld xmlns:a=\"urn:a\" xmlns:p=\"urn:p\"><p:cSld><p:spTree><p:sp><p:nvSpPr>"
        "<p:nvPr><p:ph type=\"title\"/></p:nvPr></p:nvSpPr><p:txBody><a:p><a:r><a:t>" +
        words.sentence(4) +
        "</a:t></a:r></a:p></p:txBody></p:sp><p:sp><p:nvSpPr><p:nvPr>"
        "<p:ph idx=\"1\"/></p:nvPr></p:nvSpPr><p:txBody>";
    // Large decks get 30 body paragraphs per slide and the one-page deck gets 6, alternating
    // between list levels 0 and 1.
    for (int i = 0; i < (xml_bytes ? 30 : 6); ++i) {
      slide += "<a:p><a:pPr lvl=\"" + std::to_string(i % 2) +
               "\"/><a:r><a:rPr lang=\"sv-SE\"/><a:t>" + words.sentence(10) + "</a:t></a:r></a:p>";
    }
    slide += "</p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
    const std::string notes =
        "<p:notes xmlns:a=\"urn:a\" xmlns:p=\"urn:p\"><p:cSld><p:spTree><p:sp><p:nvSpPr><p:nvPr>"
        "<p:ph type=\"body\" idx=\"1\"/></p:nvPr></p:nvSpPr><p:txBody><a:p><a:r><a:t>" +
        words.sentence(20) + "</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:notes>";
    // Only slide and notes XML are counted, the same parts xml_size counts for PowerPoint; the
    // rels and presentation parts are left out.
    total += slide.size() + notes.size();
    parts.emplace_back("ppt/slides/slide" + number + ".xml", std::move(slide));
    // Each slide's rels part points to its notes part, so a reader can find the notes through the
    // slide.
    parts.emplace_back("ppt/slides/_rels/slide" + number + ".xml.rels",
                       "<Relationships><Relationship Id=\"n\" Type=\"urn:r/notesSlide\" "
                       "Target=\"../notesSlides/notesSlide" +
                           number + ".xml\"/></Relationships>");
    parts.emplace_back("ppt/notesSlides/notesSlide" + number + ".xml", notes);
    // Slide ids start at 256 (255 + n), and each matches the relationship id rIdn listed in
    // presentation.xml.rels.
    list += "<p:sldId id=\"" + std::to_string(255 + n) + "\" r:id=\"rId" + number + "\"/>";
    rels += "<Relationship Id=\"rId" + number + "\" Type=\"urn:r/slide\" Target=\"slides/slide" +
            number + ".xml\"/>";
    if (xml_bytes == 0) break;
  }
  parts.emplace_back("ppt/presentation.xml",
                     "<p:presentation xmlns:p=\"urn:p\" xmlns:r=\"urn:r\">"
                     "<p:sldIdLst>" +
                         list + "</p:sldIdLst></p:presentation>");
  parts.emplace_back("ppt/_rels/presentation.xml.rels",
                     "<Relationships>" + rels + "</Relationships>");
  return zip(parts);
}

std::vector<std::uint8_t> odf(std::size_t xml_bytes, bool presentation) {
  Words words;
  std::string body;
  // Same stopping rule as docx: at least one page or section, and only one when xml_bytes is 0.
  for (int n = 1; body.size() < xml_bytes || n == 1; ++n) {
    if (presentation) {
      body += "<draw:page draw:name=\"p" + std::to_string(n) +
              "\"><draw:frame presentation:class="
              "\"title\"><draw:text-box><text:p>" +
              words.sentence(4) +
              "</text:p></draw:text-box>"
              "</draw:frame><draw:frame presentation:class=\"outline\"><draw:text-box><text:list>";
      for (int i = 0; i < 6; ++i) {
        body += "<text:list-item><text:p>" + words.sentence(10) + "</text:p></text:list-item>";
      }
      body +=
          "</text:list></draw:text-box></draw:frame><presentation:notes><draw:frame><draw:text-box>"
          "<text:p>" +
          words.sentence(20) +
          "</text:p></draw:text-box></draw:frame>"
          "</presentation:notes></draw:page>";
    } else {
      body += "<text:h text:outline-level=\"1\">Avsnitt " + std::to_string(n) + "</text:h>";
      for (int p = 0; p < 4; ++p) {
        // text:s with text:c="2" stands for two spaces, so the reader has to expand it between the
        // span and the third sentence.
        body += "<text:p text:style-name=\"P1\">" + words.sentence(12) +
                "<text:span text:style-name=\"T1\">" + words.sentence(12) +
                "</text:span><text:s text:c=\"2\"/>" + words.sentence(12) + "</text:p>";
      }
      body += "<text:list>";
      for (int i = 0; i < 3; ++i)
        body += "<text:list-item><text:p>" + words.sentence(8) + "</text:p></text:list-item>";
      body += "</text:list><table:table>";
      for (int r = 0; r < 3; ++r) {
        body += "<table:table-row>";
        for (int c = 0; c < 3; ++c)
          body += "<table:table-cell><text:p>" + words.sentence(2) + "</text:p></table:table-cell>";
        body += "</table:table-row>";
      }
      body += "</table:table>";
    }
    if (xml_bytes == 0) break;
  }
  const std::string kind = presentation ? "presentation" : "text";
  // Only mimetype and content.xml are written. The kind string sets both the mimetype and the
  // office:text or office:presentation body element.
  return zip(
      {{"mimetype", "application/vnd.oasis.opendocument." + kind},
       {"content.xml",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document-content "
        "xmlns:office=\"urn:o\" xmlns:text=\"urn:t\" xmlns:table=\"urn:ta\" xmlns:draw=\"urn:d\" "
        "xmlns:presentation=\"urn:p\"><office:body><office:" +
            kind + ">" + body + "</office:" + kind + "></office:body></office:document-content>"}});
}

// A round slower than this is not repeated: one figure is enough to compare.
constexpr double SLOW_SECONDS = 5;


// A shell line made here from our own temporary paths, output discarded.
bool shell(const std::string& line) {
  // Output goes to /dev/null so that terminal writes are not part of the timing.
  const std::string command = line + " > /dev/null 2>&1";
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                  const_cast<char*>(command.c_str()), nullptr};
  pid_t pid = 0;
  int status = 0;
  // Success requires the spawn to succeed, waitpid to return this child, and a normal exit with
  // status 0; a signal or a nonzero exit counts as failure.
  return posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) == 0 &&
         waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The uncompressed bytes of the parts the references read: the main part, or every
// slide and notes part.
std::size_t xml_size(const std::vector<std::uint8_t>& bytes, const char* part) {
  // declared_size is taken from the archive directory, so the total is computed without
  // decompressing anything.
  const auto archive = tavro::platform::ZipArchive::open(bytes).value();
  std::size_t total = 0;
  for (const auto& name : archive.names()) {
    // A null part selects PowerPoint's slide and notes XML. The "ppt/slides/slide" prefix excludes
    // ppt/slides/_rels/…, and the ".xml" suffix excludes .rels files.
    const bool wanted = part ? name == part
                             : (name.starts_with("ppt/slides/slide") ||
                                name.starts_with("ppt/notesSlides/notesSlide")) &&
                                   name.ends_with(".xml");
    if (wanted) total += archive.find(name)->declared_size;
  }
  return total;
}

// One row of the table: a generator for the given XML size, the reader under test, and the
// reference command lines.
struct Format {
  const char* name;
  const char* extension;
  std::function<std::vector<std::uint8_t>(std::size_t)> make;
  tavro::DocumentReader reader;
  const char* part;    // main part for the unzip | xmllint reference; null: PowerPoint
  const char* second;  // second reference, or null
};

}  // namespace

int main() {
  tavro::testing::TempDir dir;
  const Format formats[] = {
      {"DOCX", "docx", [](std::size_t n) { return docx(n); }, tavro::extract_docx,
       "word/document.xml", "docx2txt {} -"},
      {"PPTX", "pptx", [](std::size_t n) { return pptx(n); }, tavro::extract_pptx, nullptr,
       nullptr},
      {"ODT", "odt", [](std::size_t n) { return odf(n, false); }, tavro::extract_odf, "content.xml",
       "odt2txt {}"},
      {"ODP", "odp", [](std::size_t n) { return odf(n, true); }, tavro::extract_odf, "content.xml",
       "odt2txt {}"},
  };
  std::printf(
      "| file | file size | XML | reader | MB/s (XML) | unzip+xmllint | ratio | second | ratio "
      "|\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  for (const Format& format : formats) {
    // Size 0 builds the one-page document and LARGE_XML the roughly 10 MB one.
    for (const std::size_t size : {std::size_t{0}, LARGE_XML}) {
      const auto bytes = format.make(size);
      // One-page files are named "sida." and large ones "stor.", so both sizes of a format can
      // exist side by side in the folder.
      const fs::path file = dir / (std::string(size ? "stor." : "sida.") + format.extension);
      std::ofstream(file, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()),
                 static_cast<std::streamsize>(bytes.size()));
      const std::size_t xml = xml_size(bytes, format.part);
      std::size_t blocks = 0;
      // Reading the file is inside the timed work, as it is for the child-process references. The
      // lambda returns false if the reader fails and records the block count for the table.
      const auto read_once = [&] {
        std::ifstream in(file, std::ios::binary);
        const std::vector<std::uint8_t> read((std::istreambuf_iterator<char>(in)), {});
        auto document = format.reader(read, "bench");
        if (!document) return false;
        blocks = document->blocks.size();
        return true;
      };
      // Each format and size gets its own unzip folder, so the PowerPoint runs never share
      // extracted files.
      const fs::path unpacked = dir / (std::string("u-") + format.extension + std::to_string(size));
      std::string reference_line;
      if (format.part) {
        reference_line =
            "unzip -p '" + file.string() + "' " + format.part + " | xmllint --xpath 'string(/)' -";
      } else {
        // The folder is removed first, so every round pays for a full unzip.
        reference_line = "rm -rf '" + unpacked.string() + "' && unzip -q -o '" + file.string() +
                         "' 'ppt/slides/*.xml' 'ppt/notesSlides/*.xml' -d '" + unpacked.string() +
                         "' && xmllint --xpath 'string(/)' '" + unpacked.string() +
                         "'/ppt/slides/*.xml '" + unpacked.string() + "'/ppt/notesSlides/*.xml";
      }
      // The order is fixed: the reader at index 0, the unzip and xmllint reference at 1, and the
      // second reference at 2 when there is one.
      std::vector<std::function<bool()>> sides = {read_once,
                                                   [&] { return shell(reference_line); }};
      std::string second_line;
      if (format.second) {
        second_line = format.second;
        // Each second template holds one "{}", which is replaced by the quoted file path.
        second_line.replace(second_line.find("{}"), 2, "'" + file.string() + "'");
        sides.push_back([&] { return shell(second_line); });
      }
      // The reader and its references in turns.
      const auto best = tavro::bench::best_in_turns(RUNS, sides, SLOW_SECONDS);
      const double reader = best[0];
      const double reference = best[1];
      // A value of 0 means the format has no second reference, which selects the dash columns
      // below.
      const double second = best.size() > 2 ? best[2] : 0;
      // The MB/s figure is XML bytes over the reader's seconds; for example, 10,000,000 bytes in
      // 0.05 s prints 200.
      std::printf("| %s %s (%zu blocks) | %.1f KB | %.1f KB | %.2f ms | %.0f | %.2f ms | %.2f |",
                  format.name, size ? "10 MB" : "1 page", blocks,
                  static_cast<double>(bytes.size()) / 1e3, static_cast<double>(xml) / 1e3,
                  reader * 1e3, static_cast<double>(xml) / 1e6 / reader, reference * 1e3,
                  reader / reference);
      if (second > 0) {
        std::printf(" %.2f ms | %.2f |\n", second * 1e3, reader / second);
      } else {
        std::printf(" – | – |\n");
      }
    }
  }
  return 0;
}
