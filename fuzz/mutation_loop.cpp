// A seeded random-mutation loop for builds without libFuzzer (g++, under AddressSanitizer
// and UBSan in `make fuzz`, plain in the tests): it feeds the target every seed, then
// mutated copies of them (bit flips, bytes set to edge values, little-endian words
// overwritten, cuts, duplicated runs) until the time is up. A sanitizer report, an abort
// or a crash ends the process; the input that caused it is written to `last-input` in
// the working folder on the way out.
//
// Usage: <target> <seconds> <seed file or folder>...
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "fuzz/fuzz_target.hpp"

// The sanitizers' runtime defines it; weak, so that a build without one links and
// catches the crash with a signal handler instead.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

const Bytes* volatile current = nullptr;  // the input being run, for the way out

// Called on the way out of a dying process: only calls safe in a signal handler.
void save_current() {
  const Bytes* input = current;
  if (!input) return;
  const int fd = ::open("last-input", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::size_t written = 0;
  while (written < input->size()) {
    const ssize_t n = ::write(fd, input->data() + written, input->size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  static constexpr char NOTE[] = "mutation loop: the failing input is in last-input\n";
  (void)!::write(STDERR_FILENO, NOTE, sizeof NOTE - 1);
}

void on_fatal_signal(int number) {
  save_current();
  std::signal(number, SIG_DFL);
  std::raise(number);
}

// The input is saved whichever way the process dies. A sanitizer reports faults itself
// (its death callback saves the input); an abort it leaves to the default action.
void save_input_on_death() {
  std::vector<int> signals{SIGABRT};
  if (__sanitizer_set_death_callback) {
    __sanitizer_set_death_callback(save_current);
  } else {
    signals.insert(signals.end(), {SIGSEGV, SIGBUS, SIGFPE, SIGILL});
  }
  for (const int number : signals) std::signal(number, on_fatal_signal);
}

void run(const Bytes& input) {
  current = &input;
  LLVMFuzzerTestOneInput(input.data(), input.size());
  current = nullptr;
}

void mutate(Bytes& b, std::mt19937_64& random) {
  if (b.empty()) {
    b.push_back(static_cast<std::uint8_t>(random()));
    return;
  }
  auto at = [&] { return static_cast<std::size_t>(random() % b.size()); };
  constexpr std::uint32_t EDGES[] = {0,          1,          0x7F,       0x80,       0xFF,   0xFFFF,
                                     0x7FFFFFFF, 0xFFFFFFFE, 0xFFFFFFFF, 0x40000000, 0x1000, 0x200};
  switch (random() % 6) {
    case 0: b[at()] ^= static_cast<std::uint8_t>(1u << (random() % 8)); break;
    case 1: b[at()] = static_cast<std::uint8_t>(EDGES[random() % std::size(EDGES)]); break;
    case 2: {
      const std::size_t p = at();
      const std::uint32_t v = EDGES[random() % std::size(EDGES)];
      for (std::size_t k = 0; k < 4 && p + k < b.size(); ++k)
        b[p + k] = static_cast<std::uint8_t>(v >> (8 * k));
      break;
    }
    case 3: b.resize(at()); break;
    case 4: {
      const std::size_t p = at();
      const std::size_t n = std::min<std::size_t>(b.size() - p, 1 + random() % 64);
      const Bytes run_of(b.begin() + static_cast<std::ptrdiff_t>(p),
                         b.begin() + static_cast<std::ptrdiff_t>(p + n));
      b.insert(b.begin() + static_cast<std::ptrdiff_t>(at()), run_of.begin(), run_of.end());
      break;
    }
    default: b[at()] = static_cast<std::uint8_t>(random()); break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <seconds> <seed file or folder>...\n", argv[0]);
    return 2;
  }
  const auto seconds = std::chrono::seconds(std::atoi(argv[1]));
  std::vector<Bytes> seeds;
  for (int i = 2; i < argc; ++i) {
    const std::filesystem::path path(argv[i]);
    if (std::filesystem::is_directory(path)) {
      for (const auto& entry : std::filesystem::directory_iterator(path)) {
        if (entry.is_regular_file()) seeds.push_back(read_file(entry.path()));
      }
    } else {
      seeds.push_back(read_file(path));
    }
  }
  if (seeds.empty()) seeds.emplace_back();
  save_input_on_death();
  for (const auto& seed : seeds) run(seed);
  std::mt19937_64 random(std::random_device{}());
  const auto end = std::chrono::steady_clock::now() + seconds;
  std::uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    Bytes input = seeds[random() % seeds.size()];
    const int rounds = 1 + static_cast<int>(random() % 8);
    for (int k = 0; k < rounds; ++k) mutate(input, random);
    run(input);
    ++runs;
  }
  std::printf("%llu runs in %lld s, no fault\n", static_cast<unsigned long long>(runs),
              static_cast<long long>(seconds.count()));
  return 0;
}
