// Chunking throughput over a large generated document: blocks per second and bytes
// (of block text) per second. The document mixes headings, paragraphs of varied
// length with Swedish letters, list items, table rows, page changes, and now and then
// a block too large for one chunk, so every path of the chunker is timed.
#include <benchmark/benchmark.h>

#include <random>

#include "core/index/chunking.hpp"

namespace tavro {
namespace {

// Builds filler text of at least `chars` bytes (not characters: the Swedish letters take two bytes
// each) by adding whole words. The last word can run past the target, so a 6000 request returns
// slightly more.
std::string sentence_text(std::mt19937& rng, std::size_t chars) {
  static constexpr std::string_view WORDS[] = {"dokument",  "åtgärd",  "mötet", "beslut",
                                                "rapporten", "för",     "över",  "och",
                                                "2024",      "kvartal", "plan",  "ärende"};
  std::string text;
  std::uniform_int_distribution<std::size_t> word(0, std::size(WORDS) - 1);
  std::uniform_int_distribution<int> sentence_end(0, 11);
  while (text.size() < chars) {
    text += WORDS[word(rng)];
    // About one word in twelve ends a sentence with ". ", which gives the text sentence breaks.
    text += sentence_end(rng) == 0 ? ". " : " ";
  }
  return text;
}

std::vector<Block> generate_document(std::size_t block_count) {
  // The fixed seed makes every run chunk the same document.
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> length(40, 1500);
  std::uniform_int_distribution<int> kind(0, 99);
  std::vector<Block> blocks;
  blocks.reserve(block_count);
  std::vector<std::string> trail;
  std::uint32_t line = 1;
  for (std::size_t i = 0; i < block_count; ++i) {
    Block b;
    // Out of 100: 5 headings, 10 list items, 5 table rows, 1 oversized paragraph, and 79
    // paragraphs of 40 to 1500 bytes.
    const int k = kind(rng);
    if (k < 5) {
      b.kind = BlockKind::Heading(2);
      b.text = "Avsnitt " + std::to_string(i);
      // Each heading resets the trail. The heading itself and every block after it, up to the next
      // heading, carry that trail.
      trail = {"Rapport", b.text};
    } else if (k < 15) {
      b.kind = BlockKind::ListItem;
      b.text = sentence_text(rng, 80);
    } else if (k < 20) {
      b.kind = BlockKind::TableRow;
      b.text = "Namn: Anna; Belopp: " + std::to_string(i);
    } else if (k < 21) {
      b.kind = BlockKind::Paragraph;
      b.text = sentence_text(rng, 6000);  // oversized
    } else {
      b.kind = BlockKind::Paragraph;
      b.text = sentence_text(rng, length(rng));
    }
    b.heading_path = trail;
    b.locator.line_start = line;
    line += 1 + static_cast<std::uint32_t>(b.text.size() / 80);
    b.locator.line_end = line - 1;
    // The page advances every 30 blocks: blocks 0–29 are page 1, block 30 starts page 2.
    b.locator.page = static_cast<std::uint32_t>(1 + i / 30);
    blocks.push_back(std::move(b));
  }
  return blocks;
}

void BM_ChunkBlocks(benchmark::State& state) {
  // The document is built outside the timed loop, so only chunking is measured.
  const auto blocks = generate_document(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (const auto& b : blocks) bytes += b.text.size();
  std::size_t chunk_count = 0;
  for (auto _ : state) {
    auto chunks = chunk_blocks(blocks, INDEX_CHUNK_OPTIONS);
    chunk_count = chunks.size();
    benchmark::DoNotOptimize(chunks);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * blocks.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["chunks"] = static_cast<double>(chunk_count);
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_ChunkBlocks)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_EstimateTokens(benchmark::State& state) {
  std::mt19937 rng(3);
  // The input is about one mebibyte of text, so throughput is measured on a single large input.
  const std::string text = sentence_text(rng, 1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(estimate_tokens(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EstimateTokens);

}  // namespace
}  // namespace tavro

BENCHMARK_MAIN();
