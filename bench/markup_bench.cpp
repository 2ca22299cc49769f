// The HTML, e-mail and RTF readers on generated files, a small one (tens of KB) and a
// large one (several MB) per format, each against a Debian tool doing the same job on
// the same file in the same run: `w3m -dump` for pages, `unrtf --text` for RTF, and
// `ripmime` unpacking the message into a temporary folder. The reader's time includes
// reading the file; the tool's is its whole process. Best of seven runs each.
//
//   build/bench/markup_bench
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "bench/in_turns.hpp"
#include "core/extract/email.hpp"
#include "core/extract/html.hpp"
#include "core/extract/rtf.hpp"
#include "tests/support/temp_dir.hpp"

// Declared so that posix_spawnp below can hand the tool this process's own environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Both the reader and the tool are run this many times, in turns, and the best time of each is
// kept.
constexpr int RUNS = 7;

// Deterministic word source: a linear congruential generator seeded with 1. Each generator starts
// a fresh Words, so every run builds byte-identical files.
struct Words {
  unsigned next = 1;
  const char* operator()() {
    static constexpr const char* WORDS[] = {
        "avtalet", "licensen",  "kostnaden", "styrelsen", "rapporten",  "leverantören", "budgeten",
        "året",    "förslaget", "mötet",     "enligt",    "och",        "för",          "med",
        "som",     "till",      "under",     "efter",     "räksmörgås", "växthus"};
    // Steps the generator, then picks a word from the bits above bit 16.
    next = next * 1103515245u + 12345u;
    return WORDS[(next >> 16) % std::size(WORDS)];
  }
  // Joins `count` words with spaces and ends them with a full stop. With a count of 3 the result
  // looks like "a b c.".
  std::string sentence(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
      out += (*this)();
      out += i + 1 < count ? " " : ".";
    }
    return out;
  }
};

// Each section adds a heading, three 40-word paragraphs, a four-item list and a five-row,
// three-column table. The size therefore grows linearly with `sections`: 8 for the small file and
// 4000 for the large one.
std::string generated_html(int sections) {
  Words words;
  std::string out =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Rapport</title>"
      "<style>td { padding: 2px }</style></head><body>";
  for (int s = 1; s <= sections; ++s) {
    out += "<h2>Avsnitt " + std::to_string(s) + "</h2>";
    for (int p = 0; p < 3; ++p) {
      // The named and numeric character references make the reader decode entities, not just strip
      // tags.
      out += "<p class=\"text\">" + words.sentence(40) + " &amp; <b>" + words() + "</b> &#x41;</p>";
    }
    out += "<ul>";
    for (int i = 0; i < 4; ++i) out += "<li>" + words.sentence(8) + "</li>";
    out += "</ul><table><tr><th>Post</th><th>Belopp</th><th>Not</th></tr>";
    for (int r = 0; r < 5; ++r) {
      out += "<tr><td>" + std::string(words()) + "</td><td>" + std::to_string(r * 1250) +
             " kr</td><td>" + words.sentence(4) + "</td></tr>";
    }
    out += "</table>";
  }
  return out + "</body></html>";
}

// Each section exercises several RTF features: a code-page escape (\'e4), a Unicode escape with a
// '?' fallback character, a bold group, four table rows ended with \cell and \row, and a list
// paragraph.
std::string generated_rtf(int sections) {
  Words words;
  std::string out =
      "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss Arial;}}"
      "{\\colortbl;\\red0\\green0\\blue0;}{\\stylesheet{\\s0 Normal;}{\\s1 heading 1;}}"
      "{\\info{\\title Rapport}}";
  for (int s = 1; s <= sections; ++s) {
    out += "\\pard\\s1 Avsnitt " + std::to_string(s) + "\\par\\pard\\s0 ";
    for (int p = 0; p < 3; ++p) {
      out += words.sentence(30) + " R\\'e4kna med \\u8364? 500 och {\\b " + words() + "}\\par\n";
    }
    for (int r = 0; r < 4; ++r) {
      out += "\\trowd\\cellx2000\\cellx4000\\intbl " + std::string(words()) + "\\cell " +
             std::to_string(r * 100) + " kr\\cell\\row\n";
    }
    out += "\\pard\\ls1 " + words.sentence(6) + "\\par\\pard\n";
  }
  return out + "}";
}

// Produces bytes/3*4 characters drawn from the base64 alphabet, with no padding. For example,
// 16384 bytes give 5461*4 = 21844 characters.
std::string base64_lines(std::size_t bytes, unsigned seed) {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned next = seed;
  const std::size_t chars = bytes / 3 * 4;
  for (std::size_t i = 0; i < chars; ++i) {
    next = next * 1103515245u + 12345u;
    out += ALPHABET[(next >> 16) % 64];
    // CRLF after every 76th character. The last line may be shorter and is closed by the final
    // CRLF.
    if (i % 76 == 75) out += "\r\n";
  }
  return out + "\r\n";
}

// A multipart/mixed message: one 8-bit text part of `paragraphs` sentences, then `attachments`
// base64 parts, then the closing boundary with its trailing "--".
std::string generated_message(int paragraphs, std::size_t attachment_bytes, int attachments) {
  Words words;
  std::string out =
      "From: Eva Ek <eva@example.se>\r\nTo: Per Pers <per@example.se>\r\n"
      "Subject: Kvartalsrapport\r\nDate: Tue, 5 Mar 2024 09:07:00 +0100\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"gräns\"\r\n\r\n"
      "--gräns\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Transfer-Encoding: 8bit\r\n\r\n";
  for (int p = 0; p < paragraphs; ++p) out += words.sentence(30) + "\r\n\r\n";
  for (int a = 0; a < attachments; ++a) {
    out += "--gräns\r\nContent-Type: application/pdf; name=\"bilaga" + std::to_string(a) +
           ".pdf\"\r\nContent-Disposition: attachment; filename=\"bilaga" + std::to_string(a) +
           ".pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           base64_lines(attachment_bytes, static_cast<unsigned>(a + 7));
  }
  return out + "--gräns--\r\n";
}

// Sizes the buffer from the file's size, then reads the file whole. This call runs inside the
// timed reader step.
std::string read_file(const fs::path& path) {
  std::string bytes(fs::file_size(path), '\0');
  std::ifstream(path, std::ios::binary)
      .read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}


// Runs `argv` with standard output and error on /dev/null; true when it exits with 0.
bool run_tool(std::vector<std::string> args, const fs::path& cwd) {
  // The pointers point into `args`, which is held by value and so lives until the spawn returns.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // A glibc extension: the child starts in `cwd`, the temporary folder.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = 0;
  int status = 0;
  // Short-circuits, so waitpid runs only after a successful spawn. A tool ended by a signal, or
  // exiting non-zero, counts as failed.
  const bool ok = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0 &&
                  waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // The actions are released whether or not the spawn succeeded.
  posix_spawn_file_actions_destroy(&actions);
  return ok;
}

using Reader = tavro::ExtractResult (*)(tavro::ByteSpan, std::string_view);

// One row of the table: labels for printing, the file name inside the temporary folder, the
// generated bytes, the reader under test, and a builder of the tool's argument list from the file
// and an output folder.
struct Input {
  const char* format;
  const char* size;
  std::string name;
  std::string bytes;
  Reader reader;
  std::function<std::vector<std::string>(const fs::path& file, const fs::path& out)> tool;
};

}  // namespace

int main() {
  tavro::testing::TempDir dir;
  // The content type and input charset are forced rather than guessed from the file name.
  const auto w3m = [](const fs::path& file, const fs::path&) {
    return std::vector<std::string>{"w3m", "-dump", "-T", "text/html", "-I", "UTF-8", file};
  };
  const auto unrtf = [](const fs::path& file, const fs::path&) {
    return std::vector<std::string>{"unrtf", "--text", file};
  };
  const auto ripmime = [](const fs::path& file, const fs::path& out) {
    return std::vector<std::string>{"ripmime", "-i", file, "-d", out};
  };
  std::vector<Input> inputs = {
      {"HTML", "small", "small.html", generated_html(8), tavro::extract_html, w3m},
      {"HTML", "large", "large.html", generated_html(4000), tavro::extract_html, w3m},
      {"RTF", "small", "small.rtf", generated_rtf(10), tavro::extract_rtf, unrtf},
      {"RTF", "large", "large.rtf", generated_rtf(5000), tavro::extract_rtf, unrtf},
      {"e-mail", "small", "small.eml", generated_message(10, 16 * 1024, 1), tavro::extract_email,
       ripmime},
      {"e-mail", "large", "large.eml", generated_message(200, 2 * 1024 * 1024, 3),
       tavro::extract_email, ripmime},
  };

  std::printf("%-7s %-6s %9s %12s %9s %12s %7s\n", "format", "size", "MB", "reader ms", "MB/s",
              "tool ms", "ratio");
  for (const auto& input : inputs) {
    const fs::path file = dir / input.name;
    // Every file is written before any timing, so the write is never measured.
    std::ofstream(file, std::ios::binary) << input.bytes;
    const double mb = static_cast<double>(input.bytes.size()) / 1e6;

    // Set by the last successful reader run and shown beside the timing.
    std::size_t blocks = 0;
    // Only ripmime uses this folder; the other two builders ignore it.
    const fs::path out = dir / (input.name + ".ut");
    // The reader and the tool in turns.
    const auto best = tavro::bench::best_in_turns(
        RUNS, {[&] {
                 const std::string bytes = read_file(file);
                 const auto document = input.reader(
                     {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, "fil");
                 // A run that returns false is a failure. The checks below treat a negative best
                 // time as a failed step.
                 if (!document) return false;
                 blocks = document->blocks.size();
                 return true;
               },
               [&] {
                 // Emptied before each tool run, so every ripmime run unpacks into an empty
                 // folder.
                 fs::remove_all(out);
                 fs::create_directories(out);
                 return run_tool(input.tool(file, out), dir.path());
               }});
    // The best times are in seconds. For example, 5 MB read in 0.05 s prints as 50 ms and 100
    // MB/s.
    const double reader = best[0];
    const double tool = best[1];
    if (reader < 0) {
      std::printf("%-7s %-6s the reader failed\n", input.format, input.size);
      continue;
    }
    std::printf("%-7s %-6s %9.2f %12.2f %9.1f %12.2f %7.2f   (%zu blocks)\n", input.format,
                input.size, mb, reader * 1e3, mb / reader, tool * 1e3,
                tool > 0 ? reader / tool : 0.0, blocks);
    // The row has already been printed, with the tool's time as reported, before this note.
    if (tool < 0) std::printf("        the reference tool failed (is it installed?)\n");
  }
  return 0;
}
