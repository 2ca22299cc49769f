// The spreadsheet reader on generated workbooks of 20 000 rows of ten columns (text,
// numbers and dates), each against a Debian reference in the same run: XLS against
// `xls2csv -d utf-8`, XLSX against `xlsx2csv -a`, ODS against gnumeric's `ssconvert` to
// CSV; XLSB (no reference) in rows per second. Then the two hostile shapes (cells at A1
// and XFD1048576; an ODS ending in a million repeated empty rows of 1 024 cells): time
// and peak memory of a child process that reads only that file. Best of three runs; run by hand,
// prints one table. The references are listed in bench/debian-packages.txt.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/in_turns.hpp"
#include "core/extract/sheet.hpp"
#include "tests/support/compound_writer.hpp"
#include "tests/support/sheet_builders.hpp"
#include "tests/support/temp_dir.hpp"

// Declared by hand for posix_spawn in shell, which passes this process's environment on to the
// reference tools.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tavro::Bytes;
using tavro::testing::operator+;

// Every generated workbook has this many data rows, ten cells each, so 20 000 × 10 = 200 000 cells
// per format.
constexpr int ROWS = 20'000;
constexpr int RUNS = 3;
// Each reference command is killed after five minutes, and shell then reports failure.
constexpr auto REFERENCE_TIMEOUT = std::chrono::seconds(300);

const char* WORDS[] = {"avtalet",      "licensen", "kostnaden", "styrelsen", "rapporten",
                       "leverantören", "budgeten", "förslaget", "mötet",     "hyran"};

// Chooses a word by (row × 7 + column × 3) mod 10; row 1, column 4 gives 19 mod 10 = 9, "hyran".
std::string word(int row, int column) { return WORDS[(row * 7 + column * 3) % 10]; }

// Yields one letter only, which is enough for columns 0 to 9 (A to J).
std::string column_name(int column) { return std::string(1, static_cast<char>('A' + column)); }

// Columns: text, number, date, then text and numbers by turns.
Bytes xlsx() {
  tavro::testing::XlsxBook book;
  // The shared strings hold the ten words in WORDS order, so a cell value of n refers to WORDS[n].
  for (const char* w : WORDS) book.shared_strings.push_back(std::string("<t>") + w + "</t>");
  // Two cell formats; cells with s="1" use the second one, which carries a date number format.
  book.styles =
      "<styleSheet "
      "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><cellXfs><xf "
      "numFmtId=\"0\"/><xf numFmtId=\"14\"/></cellXfs></styleSheet>";
  std::string data;
  for (int r = 1; r <= ROWS; ++r) {
    data += "<row r=\"" + std::to_string(r) + "\">";
    for (int c = 0; c < 10; ++c) {
      const std::string ref = column_name(c) + std::to_string(r);
      if (c == 2) {
        // Column C holds a serial day number between 44000 and 44999, shown as a date through
        // style 1.
        data += "<c r=\"" + ref + "\" s=\"1\"><v>" + std::to_string(44000 + r % 1000) + "</v></c>";
      } else if (c % 2 == 0) {
        // Even columns other than C are shared-string cells with index (r + c) mod 10; row 1,
        // column 0 refers to string 1.
        data += "<c r=\"" + ref + "\" t=\"s\"><v>" + std::to_string((r + c) % 10) + "</v></c>";
      } else {
        // Odd columns are decimals written as r × c followed by ".25"; row 3, column 5 gives
        // 15.25.
        data += "<c r=\"" + ref + "\"><v>" + std::to_string(r * c) + ".25</v></c>";
      }
    }
    data += "</row>";
  }
  book.sheets = {{"Data", data}};
  return tavro::testing::build_xlsx(book);
}

Bytes ods() {
  std::string rows;
  for (int r = 1; r <= ROWS; ++r) {
    rows += "<table:table-row>";
    for (int c = 0; c < 10; ++c) {
      if (c == 2) {
        // The day of the month runs from 10 to 27, from 10 + r mod 18.
        rows += "<table:table-cell office:value-type=\"date\" office:date-value=\"2023-03-" +
                std::to_string(10 + r % 18) + "\"/>";
      } else if (c % 2 == 0) {
        rows += "<table:table-cell><text:p>" + word(r, c) + "</text:p></table:table-cell>";
      } else {
        rows += "<table:table-cell office:value-type=\"float\" office:value=\"" +
                std::to_string(r * c) + ".25\"/>";
      }
    }
    rows += "</table:table-row>";
  }
  return tavro::testing::build_ods("<table:table table:name=\"Data\">" + rows + "</table:table>");
}

Bytes xlsb() {
  using tavro::testing::le32;
  using tavro::testing::xlsb_record;
  Bytes sheet;
  for (int r = 0; r < ROWS; ++r) {
    // Record 0 opens each row with its zero-based index, and the cell records that follow belong
    // to it.
    sheet = std::move(sheet) + xlsb_record(0, le32(static_cast<std::uint32_t>(r)));
    for (std::uint32_t c = 0; c < 10; ++c) {
      // Every cell starts with its column and a style index; style 1 is used only for column 2.
      const Bytes head = le32(c) + le32(c == 2 ? 1 : 0);
      // Even columns other than 2 refer to shared string (r + c) mod 10 through record 7.
      if (c % 2 == 0 && c != 2) {
        sheet = std::move(sheet) + xlsb_record(7, head + le32((r + c) % 10));
      } else {
        // Column 2 and the odd columns all get the integer 44000 + r in RK form: shifted left two
        // bits, with flag bit 2 set to mark an integer.
        sheet =
            sheet + xlsb_record(2, head + le32((static_cast<std::uint32_t>(44000 + r) << 2) | 2));
      }
    }
  }
  std::vector<std::u16string> strings;
  // Widens the UTF-8 bytes one by one, so the non-ASCII letters in WORDS become separate byte
  // units, not single characters.
  for (const char* w : WORDS) strings.emplace_back(w, w + std::char_traits<char>::length(w));
  return tavro::testing::build_xlsb({{"Data", 0, sheet}}, strings);
}

Bytes xls() {
  using tavro::testing::biff_cell;
  using tavro::testing::biff_record;
  using tavro::testing::le16;
  using tavro::testing::le32;
  tavro::testing::XlsBook book;
  Bytes sst;
  for (const char* w : WORDS) {
    const std::string text(w);  // UTF-8; the SST holds them wide
    std::u16string wide;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c < 0x80) {
        wide += static_cast<char16_t>(c);
      } else {
        // Joins a two-byte UTF-8 sequence into one UTF-16 unit, which covers å, ä and ö in WORDS;
        // the index skips the continuation byte.
        wide += static_cast<char16_t>(((c & 0x1F) << 6) | (text[++i] & 0x3F));
      }
    }
    // Each SST entry is a 16-bit character count followed by a flag byte of 1, which marks the
    // characters as 16-bit units.
    sst = std::move(sst) + le16(static_cast<std::uint16_t>(wide.size())) + Bytes{1};
    for (const char16_t unit : wide) sst = std::move(sst) + le16(unit);
  }
  book.sst = {sst};
  // Ten entries, one for each word, matching the order used by the string indices in the cells.
  book.sst_count = std::size(WORDS);
  Bytes cells;
  // Reserves about 20 bytes per cell, 20 000 × 10 × 20 = 4 000 000 bytes, to avoid repeated
  // regrowth while appending.
  cells.reserve(ROWS * 10 * 20);
  for (int r = 0; r < ROWS; ++r) {
    const auto row = static_cast<std::uint16_t>(r);
    for (std::uint16_t c = 0; c < 10; ++c) {
      if (c == 2) {
        cells =
            std::move(cells) +
            biff_record(0x027E, biff_cell(row, c, 1) +
                                    le32((static_cast<std::uint32_t>(44000 + r % 1000) << 2) | 2));
      } else if (c % 2 == 0) {
        cells = std::move(cells) + biff_record(0x00FD, biff_cell(row, c, 0) + le32((r + c) % 10));
      } else {
        const double value = r * c + 0.25;
        // The raw 8 bytes of the double in host byte order.
        Bytes number(8);
        std::memcpy(number.data(), &value, 8);
        cells = std::move(cells) + biff_record(0x0203, biff_cell(row, c, 0) + number);
      }
    }
  }
  book.sheets = {{"Data", 0, std::move(cells)}};
  // The workbook stream is stored in a compound file under "/Workbook".
  return tavro::testing::write_compound_file(
      {{"/Workbook", tavro::testing::build_xls_stream(book)}});
}

// A sheet with only two cells, at the first and the last cell address, and nothing between them.
Bytes sparse_corners() {
  return tavro::testing::build_xlsx(
      {{{"Hörn",
         "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row><row r=\"1048576\">"
         "<c r=\"XFD1048576\"><v>2</v></c></row>"}}});
}

// One row holding "a", followed by a single row element repeated 1 048 575 times with 1 024 empty
// cells, for 1 048 576 rows in all.
Bytes ods_empty_tail() {
  return tavro::testing::build_ods(
      "<table:table table:name=\"Blad\"><table:table-row><table:table-cell><text:p>a</text:p>"
      "</table:table-cell></table:table-row><table:table-row "
      "table:number-rows-repeated=\"1048575\"><table:table-cell "
      "table:number-columns-repeated=\"1024\"/></table:table-row></table:table>");
}

void write(const fs::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// Returns the fastest of RUNS runs in milliseconds, or −1 as soon as any run reports failure.
double best_of(const std::function<bool()>& run) {
  double best = 1e300;
  for (int i = 0; i < RUNS; ++i) {
    const auto start = Clock::now();
    if (!run()) return -1;
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

// A shell line in its own process group, killed whole when it outlives the time-out.
bool shell(const std::string& line) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // With group 0 the child leads a new process group whose id is its own pid, so kill(-pid) below
  // reaches the shell and every tool it started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  const char* argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
  pid_t pid = 0;
  const bool spawned =
      posix_spawn(&pid, "/bin/sh", nullptr, &attr, const_cast<char**>(argv), environ) == 0;
  posix_spawnattr_destroy(&attr);
  if (!spawned) return false;
  const auto deadline = Clock::now() + REFERENCE_TIMEOUT;
  int status = 0;
  for (;;) {
    // Polls without blocking every 2 ms so that the deadline can be checked between polls.
    const pid_t done = waitpid(pid, &status, WNOHANG);
    // Only a normal exit with status 0 counts as success.
    if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (Clock::now() > deadline) {
      kill(-pid, SIGKILL);
      // Reaps the killed shell so that it is not left as a zombie.
      waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const Bytes bytes((std::istreambuf_iterator<char>(in)), {});
  const auto document = tavro::extract_spreadsheet(bytes, "bench");
  // A read counts as successful only when extraction returns a document with at least one block.
  return document.has_value() && !document->blocks.empty();
}

// Time and peak resident memory (KiB) of a child that reads only `path` (none: a child
// that reads nothing, whose peak is what the fork inherits).
std::pair<double, long> in_child(const fs::path* path) {
  // Timing starts before fork, so the result includes fork, the read and reaping.
  const auto start = Clock::now();
  const pid_t pid = fork();
  // _exit ends the child without unwinding, so the child's copy of the TempDir does not delete the
  // folder.
  if (pid == 0) _exit(!path || read_file(*path) ? 0 : 1);
  int status = 0;
  rusage usage{};
  // wait4 returns the child's own rusage; on Linux ru_maxrss is given in KiB.
  wait4(pid, &status, 0, &usage);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1, usage.ru_maxrss};
}

}  // namespace

int main() {
  tavro::testing::TempDir dir;
  const fs::path folder = dir.path();
  write(folder / "data.xlsx", xlsx());
  write(folder / "data.ods", ods());
  write(folder / "data.xls", xls());
  write(folder / "data.xlsb", xlsb());
  write(folder / "corners.xlsx", sparse_corners());
  write(folder / "tail.ods", ods_empty_tail());

  std::printf("%-34s %12s %12s %8s\n", "file (20 000 rows x 10)", "reader ms", "reference ms",
              "ratio");
  const auto compare = [&](const char* name, const std::string& reference) {
    const auto best = tavro::bench::best_in_turns(
        RUNS, {[&] { return read_file(folder / name); }, [&] { return shell(reference); }});
    // The best values are multiplied by 1e3 so that they print as milliseconds.
    const double reader = best[0] * 1e3;
    const double ref = best[1] * 1e3;
    // The ratio prints as 0 when the reference time is not positive.
    std::printf("%-34s %12.1f %12.1f %8.2f\n", name, reader, ref, ref > 0 ? reader / ref : 0.0);
  };
  // Opens a single quote before the folder path; each command closes it right after the file name,
  // for example '/tmp/x/data.xls'.
  const std::string q = "'" + folder.string() + "/";
  compare("data.xls", "xls2csv -d utf-8 " + q + "data.xls' > /dev/null");
  compare("data.xlsx", "xlsx2csv -a " + q + "data.xlsx' > /dev/null");
  compare("data.ods", "ssconvert -S --export-type=Gnumeric_stf:stf_csv " + q + "data.ods' " + q +
                          "out-%n.csv' > /dev/null 2>&1");
  const double xlsb_ms = best_of([&] { return read_file(folder / "data.xlsb"); });
  std::printf("%-34s %12.1f %12s %8s  (%.0f rows/s)\n", "data.xlsb", xlsb_ms, "-", "-",
              ROWS / (xlsb_ms / 1000));
  // The peak of a child that reads nothing, subtracted below so that each hostile file shows only
  // what its read added.
  const long inherited = in_child(nullptr).second;
  std::printf("\n%-34s %12s %16s\n", "hostile shape (own process)", "ms", "peak KiB gained");
  for (const char* name : {"corners.xlsx", "tail.ods"}) {
    const fs::path path = folder / name;
    const auto [ms, kib] = in_child(&path);
    std::printf("%-34s %12.1f %16ld\n", name, ms, kib - inherited);
  }
  return 0;
}
