// A yardstick for the office readers: how much of the text LibreOffice reads from a
// document our reader also finds, per format, and how long each side takes.
//
// The benchmark writes three sources in LibreOffice's flat formats (a report with
// headings, prose, bulleted and numbered lists, plain and merged-cell tables, a cell of
// two paragraphs, an empty cell and footnotes; a workbook with merged cells, a cell
// note, a sheet of one row and a header above an empty column; a deck of title,
// bullet, table and text-box slides with speaker notes) and has LibreOffice convert
// them to Word 97 (.doc), DOCX, ODT, XLS, XLSX, ODS, PowerPoint 97 (.ppt), PPTX and ODP.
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
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/index/media_types.hpp"
#include "core/index/reader_dispatch.hpp"
#include "core/unicode.hpp"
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
  std::string extension;  // also the file's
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

  std::vector<Format> formats = {
      {"doc", Kind::Writer},  {"docx", Kind::Writer},  {"odt", Kind::Writer},
      {"xls", Kind::Calc},    {"xlsx", Kind::Calc},    {"ods", Kind::Calc},
      {"ppt", Kind::Impress}, {"pptx", Kind::Impress}, {"odp", Kind::Impress}};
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

  // Rounds: each format's LibreOffice text, then our reader's, one after the other.
  for (int round = 0; round < rounds; ++round) {
    for (auto& format : formats) {
      auto start = Clock::now();
      const auto theirs = office_text(office, format, folder.path() / "text" / format.extension);
      format.office_ms.push_back(ms_since(start));
      start = Clock::now();
      const auto ours = reader_text(format);
      format.reader_ms.push_back(ms_since(start));
      if (!theirs || !ours) {
        std::fprintf(stderr, ".%s: %s failed\n", format.extension.c_str(),
                     !theirs ? "LibreOffice" : "our reader");
        return 1;
      }
      if (round > 0) continue;
      format.share = share_of(*theirs, *ours);
      if (const char* dump = std::getenv("TAVRO_BENCH_DUMP")) {
        tavro::testing::write_bytes(fs::path(dump) / (format.extension + ".libreoffice.txt"),
                                    *theirs);
        tavro::testing::write_bytes(fs::path(dump) / (format.extension + ".reader.txt"), *ours);
        fs::copy_file(format.file, fs::path(dump) / format.file.filename(),
                      fs::copy_options::overwrite_existing);
      }
    }
  }

  std::printf("%-6s %8s %8s %7s %14s %12s %9s  %s\n", "format", "words", "found", "share",
              "LibreOffice ms", "reader ms", "ratio", "missed (first 8)");
  for (const auto& format : formats) {
    std::string missed;
    for (std::size_t k = 0; k < format.share.missing.size() && k < 8; ++k) {
      missed += (k ? ", " : "") + format.share.missing[k];
    }
    const double theirs = median(format.office_ms), ours = median(format.reader_ms);
    std::printf("%-6s %8zu %8zu %7.3f %14.1f %12.2f %9.4f  %s\n", format.extension.c_str(),
                format.share.reference, format.share.found, format.share.ratio(), theirs, ours,
                ours / theirs, missed.c_str());
  }
  return 0;
}
