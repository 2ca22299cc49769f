// Throughput of the text readers on a generated file near the 25 MiB cap that indexing
// allows for text files: Markdown with headings, paragraphs, lists, tables and code, and
// the same bytes read as plain text. Reports bytes per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "core/extract/markdown.hpp"
#include "core/extract/text.hpp"

namespace {

// The generator stops only after passing this size, so the text ends up to one section beyond 24
// MiB (25 165 824 bytes), still under the cap; the extra 4096 reserved below holds that last
// section without a reallocation.
constexpr std::size_t TARGET_BYTES = 24u << 20;

// Built once, on the first call, as a function-local static; every benchmark reads the same
// string, and the build happens before any timed loop starts.
const std::string& generated_markdown() {
  static const std::string text = [] {
    std::string out;
    out.reserve(TARGET_BYTES + 4096);
    // Size is checked before each section, so sections are whole and the total passes TARGET_BYTES
    // by less than one section.
    for (std::uint32_t section = 1; out.size() < TARGET_BYTES; ++section) {
      const std::string n = std::to_string(section);
      out += "# Kapitel " + n + "\n\n";
      out += "Det här stycket handlar om avtal nummer " + n +
             " och dess villkor för leverans, betalning och uppsägning.\n"
             "Raden fortsätter med  dubbla  mellanslag, **fet stil** och en [länk](https://"
             "exempel.se/" +
             n + ").\n\n";
      out += "## Översikt " + n + " ##\n\n";
      out += "- Första punkten om ränta och amortering\n  fortsätter på nästa rad\n";
      out += "* Andra punkten: äldre åtaganden\n";
      // The no-break space here, and the ideographic space and CR LF below, put non-ASCII spacing
      // and mixed line endings in every section.
      out += "12. Numrerad punkt med belopp 1\u00A0250 kr\n\n";
      out += "| Namn | Ålder | Ort |\n|---|:-:|---|\n";
      out += "| Eva | 41 | Umeå |\n| Nils | | Lund |\n| Åsa | 29 | Göteborg |\n\n";
      out += "```cpp\nint main() {\n    return " + n + ";\n}\n```\n\n";
      out +=
          "### Detaljer\n\nKort stycke.\r\nMed CR LF-radslut\u3000och ideografiskt mellanslag.\n\n";
    }
    return out;
  }();
  return text;
}

// A view over the string's own bytes with no copy, so the string must outlive it, as the static
// one does.
tavro::ByteSpan bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void BM_ExtractMarkdown(benchmark::State& state) {
  const std::string& text = generated_markdown();
  for (auto _ : state) {
    auto document = tavro::extract_markdown(bytes_of(text), "bench");
    // Keeps the result from being discarded, so the call cannot be optimized away.
    benchmark::DoNotOptimize(document);
  }
  // The library divides this total by the measured time; for example, 10 iterations count about
  // 240 MiB.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ExtractMarkdown)->Unit(benchmark::kMillisecond);

void BM_ExtractPlainText(benchmark::State& state) {
  const std::string& text = generated_markdown();
  for (auto _ : state) {
    auto document = tavro::extract_plain_text(bytes_of(text), "bench");
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ExtractPlainText)->Unit(benchmark::kMillisecond);

void BM_DecodeTextFile(benchmark::State& state) {
  const std::string& text = generated_markdown();
  for (auto _ : state) {
    auto decoded = tavro::decode_text_file(bytes_of(text));
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeTextFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
