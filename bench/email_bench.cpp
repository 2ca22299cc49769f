// What the e-mail reader costs on ordinary mail: the instructions executed inside
// extract_email (callgrind, inclusive), message by message for one message of each
// common shape (tests/support/email_fixtures), for a mailbox of 209 messages as one
// figure, for the messages at the header bounds, and for newsletters whose HTML is one
// long line full of "--" (CSS custom properties, conditional comments), each against
// its twin with "__" in their place (the ratio printed last). Each figure comes from a
// child run of its own under callgrind, instrumented only while extract_email runs
// (GMime made ready before). With `--reference PATH` the same runs are made, in turns, by another
// build of this benchmark (the tree before a change), and each reader's output (title,
// blocks, notes) is compared: the ratio counts only where both read the message alike.
//
//   build/bench/email_bench [--reference OTHER/build/bench/email_bench] [--only TEXT]
//   build/bench/email_bench --side GROUP INDEX OUT   (one child run, under callgrind)
#include <stdlib.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/process_timing.hpp"
#include "core/extract/email.hpp"
#include "tests/support/block_summary.hpp"
#include "tests/support/email_fixtures.hpp"

namespace tavro {
namespace {

using testing::NamedEmail;

constexpr std::size_t MAILBOX = 209;

// The newsletters of long HTML lines: each full of "--", then its twin with "__".
constexpr std::size_t NEWSLETTER_LINES[] = {400'000, 100'000};

// The messages of a group; "mailbox" is read whole as one figure.
std::vector<NamedEmail> group(std::string_view name) {
  if (name == "ordinary") return testing::ordinary_emails();
  if (name == "bounds") return testing::bound_shaped_emails();
  if (name == "newsletter") {
    std::vector<NamedEmail> out;
    for (const std::size_t line : NEWSLETTER_LINES) {
      out.push_back(testing::newsletter_email(line, true));
      out.push_back(testing::newsletter_email(line, false));
    }
    return out;
  }
  return testing::ordinary_mailbox(MAILBOX);
}

// What the reader made: an FNV-1a fingerprint of the title and the blocks (or of the
// error), then the notes as they stand.
std::string fingerprint(const ExtractResult& read) {
  std::uint64_t hash = 14695981039346656037ull;
  const auto mix = [&](std::string_view text) {
    for (const char c : text) {
      hash ^= static_cast<unsigned char>(c);
      hash *= 1099511628211ull;
    }
    hash ^= 0xFF;
    hash *= 1099511628211ull;
  };
  if (!read) {
    mix(read.error().text());
    return std::to_string(hash) + " error";
  }
  mix(read->title);
  for (const std::string& block : testing::block_summaries(*read)) mix(block);
  std::string out = std::to_string(hash) + " notes:";
  for (const std::string& note : read->notes) out += " " + note;
  return out;
}

// One child run: reads message `index` of `group_name` (or all of them for the mailbox)
// with callgrind counting, and writes the fingerprints to `out`.
int run_side(std::string_view group_name, std::size_t index, const std::string& out) {
  const std::vector<NamedEmail> messages = group(group_name);
  // GMime made ready, and every library function the reader calls found, before counting.
  static_cast<void>(extract_email(
      testing::bytes_of("Subject: S\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
                        "--b\r\nContent-Type: text/plain\r\n\r\nx\r\n--b--\r\n"),
      ""));
  std::ofstream file(out);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (group_name != "mailbox" && i != index) continue;
    CALLGRIND_START_INSTRUMENTATION;
    const ExtractResult read = extract_email(testing::bytes_of(messages[i].text), "reserv");
    CALLGRIND_STOP_INSTRUMENTATION;
    file << fingerprint(read) << '\n';
  }
  return 0;
}

struct Run {
  double instructions = -1;
  std::string output;
};

Run run_child(const std::string& program, const std::string& group_name, std::size_t index,
              const std::filesystem::path& dir) {
  const std::string counts = (dir / "callgrind.out").string();
  const std::string out = (dir / "fingerprints").string();
  std::filesystem::remove(out);
  if (bench::run_seconds({"valgrind", "--tool=callgrind", "--instr-atstart=no",
                          "--callgrind-out-file=" + counts, program, "--side", group_name,
                          std::to_string(index), out}) < 0) {
    return {};
  }
  std::ifstream in(out);
  Run run{bench::callgrind_instructions(counts), {}};
  for (std::string line; std::getline(in, line);) run.output += line + '\n';
  return run;
}

int compare(const std::string& reference, std::string_view only) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The children's files, in a folder of this run's own.
  char name[] = "/tmp/email_bench.XXXXXX";
  if (::mkdtemp(name) == nullptr) return 1;
  const std::filesystem::path dir = name;
  struct Remove {
    std::filesystem::path path;
    ~Remove() { std::filesystem::remove_all(path); }
  } remove{dir};
  struct Row {
    std::string group, name, kind;
    std::size_t index;
  };
  std::vector<Row> rows;
  for (const std::string group_name : {"ordinary", "bounds", "newsletter"}) {
    const auto messages = group(group_name);
    for (std::size_t i = 0; i < messages.size(); ++i) {
      rows.push_back({group_name, messages[i].name, messages[i].kind, i});
    }
  }
  rows.push_back({"mailbox", "209 ordinary messages", "mailbox", 0});
  std::printf("%-62s %14s %14s %9s  %s\n", "message", "instructions", "reference", "change",
              "output");
  struct Sum {
    double self = 0, reference = 0;
  };
  std::vector<std::pair<std::string, Sum>> sums;
  // Each newsletter full of "--" against its twin, in this build.
  std::vector<std::pair<std::string, double>> newsletters;
  for (const Row& row : rows) {
    if (!only.empty() && row.name.find(only) == std::string::npos) continue;
    const Run mine = run_child(self, row.group, row.index, dir);
    if (mine.instructions < 0) {
      std::fprintf(stderr, "callgrind did not run (is valgrind installed?)\n");
      return 1;
    }
    if (row.group == "newsletter") newsletters.emplace_back(row.name, mine.instructions);
    if (reference.empty()) {
      std::printf("%-62s %14.0f\n", row.name.c_str(), mine.instructions);
      continue;
    }
    const Run theirs = run_child(reference, row.group, row.index, dir);
    const bool same = mine.output == theirs.output;
    // Where only the notes differ, the first word of each line (the blocks) is the same.
    const auto blocks = [](const std::string& output) {
      std::string out;
      for (std::size_t at = 0; at < output.size(); at = output.find('\n', at) + 1) {
        out += output.substr(at, output.find(' ', at) - at) + '\n';
      }
      return out;
    };
    const char* verdict = same                                       ? "same"
                          : blocks(mine.output) == blocks(theirs.output) ? "same blocks, notes differ"
                                                                       : "differs";
    std::printf("%-62s %14.0f %14.0f %+8.2f%%  %s\n", row.name.c_str(), mine.instructions,
                theirs.instructions, (mine.instructions / theirs.instructions - 1) * 100,
                verdict);
    if (!same || (row.group != "ordinary" && row.group != "mailbox")) continue;
    auto found = std::find_if(sums.begin(), sums.end(),
                              [&](const auto& sum) { return sum.first == row.kind; });
    if (found == sums.end()) found = sums.insert(sums.end(), {row.kind, {}});
    found->second.self += mine.instructions;
    found->second.reference += theirs.instructions;
  }
  for (const auto& [kind, sum] : sums) {
    std::printf("%-62s %14.0f %14.0f %+8.2f%%\n", ("all " + kind).c_str(), sum.self,
                sum.reference, (sum.self / sum.reference - 1) * 100);
  }
  for (std::size_t i = 0; i + 1 < newsletters.size(); i += 2) {
    std::printf("%-62s %14.2f\n", (newsletters[i].first + ", against its twin").c_str(),
                newsletters[i].second / newsletters[i + 1].second);
  }
  std::printf("load %.1f\n", bench::load_average());
  return 0;
}

}  // namespace
}  // namespace tavro

int main(int argc, char** argv) {
  std::string reference;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--side" && i + 3 < argc) {
      return tavro::run_side(argv[i + 1], std::strtoul(argv[i + 2], nullptr, 10), argv[i + 3]);
    }
    if (arg == "--reference" && i + 1 < argc) {
      reference = argv[++i];
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--reference OTHER_EMAIL_BENCH] [--only TEXT]\n", argv[0]);
      return 2;
    }
  }
  return tavro::compare(reference, only);
}
