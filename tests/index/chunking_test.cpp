/*
 * Tests the chunker, which groups parsed blocks into text chunks under a token budget. The helpers
 * build synthetic blocks whose text is an id, a colon and padding, sized so that estimate_tokens
 * gives an exact count. They run the blocks through chunk_blocks with INDEX_CHUNK_OPTIONS and read
 * each chunk's ids back from its newline-joined lines, so an expected grouping can be written as
 * nested id lists. The cases cover the 800-token budget, repeating a short last block at the head
 * of the next chunk, splits on headings, pages and OCR, and character runs for oversized blocks.
 * The same file also checks split_pieces, estimate_tokens and embedding_inputs.
 */
#include "core/index/chunking.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/unicode.hpp"

namespace tavro {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A block whose text is `id:` padded with dots to exactly `tokens` estimated tokens.
Block block(BlockKind kind, const std::string& id, std::uint32_t tokens) {
  Block b;
  b.text = id + ":";
  // estimate_tokens counts characters over three, rounded up, so padding to tokens × 3 characters
  // hits the count exactly: para("a", 300) becomes "a:" plus 898 x's, 900 characters, 300 tokens.
  // The max keeps a longer id whole, and the check below then flags the wrong count.
  b.text.resize(std::max<std::size_t>(b.text.size(), std::size_t{tokens} * 3), 'x');
  EXPECT_EQ(estimate_tokens(b.text), tokens) << id;
  b.kind = kind;
  b.locator.line_start = b.locator.line_end = 1;
  return b;
}
Block para(const std::string& id, std::uint32_t tokens) {
  return block(BlockKind::Paragraph, id, tokens);
}
Block heading(const std::string& id, std::vector<std::string> path) {
  // A heading is not padded: its weight is just its own "id:" text, one token for "h:".
  Block b = block(BlockKind::Heading(1), id, estimate_tokens(id + ":"));
  b.heading_path = std::move(path);
  return b;
}
Block empty_block() {
  Block b;
  b.locator.line_start = b.locator.line_end = 1;
  return b;
}
Block on_page(Block b, std::optional<std::uint32_t> page, bool ocr = false) {
  b.locator.page = page;
  b.locator.ocr = ocr;
  return b;
}

// The ids of the blocks in each chunk, read back from the texts.
std::vector<std::vector<std::string>> ids(const std::vector<Chunk>& chunks) {
  std::vector<std::vector<std::string>> out;
  for (const auto& chunk : chunks) {
    std::vector<std::string> line_ids;
    std::size_t start = 0;
    for (;;) {
      // Lines are split on '\n', the separator chunk_blocks puts between blocks. Each id is the
      // text before the line's first ':'. An empty block's line yields "", and a line with no ':'
      // is kept whole.
      const auto end = chunk.text.find('\n', start);
      // When end is npos, end - start wraps around, but substr clamps the length, so the last line
      // runs to the end of the text.
      const auto line = chunk.text.substr(start, end - start);
      line_ids.push_back(line.substr(0, line.find(':')));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    out.push_back(line_ids);
  }
  return out;
}

using Ids = std::vector<std::vector<std::string>>;

TEST(ChunkBlocks, BudgetHeadingsOverlapAndOrigin) {
  struct Case {
    const char* name;
    std::vector<Block> blocks;
    Ids expected;
  };
  // In the 120-versus-121 case, {a, b} flushes at 923 and b (120) opens the next chunk. That chunk
  // holds b, c and d (121 + 301 + 122 = 544) until e's 501 overflows it. d, at 121, is one over
  // the carry limit, so e stands alone.
  const BlockKind table_row = BlockKind::TableRow;
  // Each block weighs its tokens plus one against an 800 budget: in 300+300+300, a and b weigh
  // 602, and c would make 903. A heading opens a new chunk once the open one weighs 150 or more;
  // after a 148-token paragraph it weighs 149, so the heading joins. A change of page, of OCR flag
  // or of whether a page is set splits, however small the blocks.
  const Case cases[] = {
      {"300+300+300: the third does not fit, 300 is too big to carry",
       {para("a", 300), para("b", 300), para("c", 300)},
       {{"a", "b"}, {"c"}}},
      {"500+100+300: the 100-token paragraph ends one chunk and begins the next",
       {para("a", 500), para("b", 100), para("c", 300)},
       {{"a", "b"}, {"b", "c"}}},
      {"exactly the budget: 399+1 and 399+1 fill 800",
       {para("a", 399), para("b", 399)},
       {{"a", "b"}}},
      {"one over the budget", {para("a", 399), para("b", 400)}, {{"a"}, {"b"}}},
      {"a carry-over needs two pending blocks", {para("a", 100), para("b", 750)}, {{"a"}, {"b"}}},
      {"a carry-over of 120 is allowed, 121 is not",
       {para("a", 500), para("b", 120), para("c", 300), para("d", 121), para("e", 500)},
       {{"a", "b"}, {"b", "c", "d"}, {"e"}}},
      {"list items carry over, table rows do not",
       {para("a", 500), block(BlockKind::ListItem, "b", 50), para("c", 300),
        block(table_row, "d", 50), para("e", 500)},
       {{"a", "b"}, {"b", "c", "d"}, {"e"}}},
      {"code does not carry over",
       {para("a", 500), block(BlockKind::Code, "b", 50), para("c", 300)},
       {{"a", "b"}, {"c"}}},
      {"a heading after 149 pending joins",
       {para("a", 148), heading("h", {"h"}), para("b", 10)},
       {{"a", "h", "b"}}},
      {"a heading after 150 pending starts a chunk",
       {para("a", 149), heading("h", {"h"}), para("b", 10)},
       {{"a"}, {"h", "b"}}},
      {"page 3 to page 4 splits however small",
       {on_page(para("a", 5), 3), on_page(para("b", 5), 4)},
       {{"a"}, {"b"}}},
      {"an OCR block after a normal one splits",
       {on_page(para("a", 5), 1), on_page(para("b", 5), 1, true)},
       {{"a"}, {"b"}}},
      {"two blocks without pages share one",
       {on_page(para("a", 5), std::nullopt), on_page(para("b", 5), std::nullopt)},
       {{"a", "b"}}},
      {"absent page differs from page 1",
       {on_page(para("a", 5), std::nullopt), on_page(para("b", 5), 1)},
       {{"a"}, {"b"}}},
      {"empty blocks count one and add an empty line",
       {para("a", 5), empty_block(), para("b", 5)},
       {{"a", "", "b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Besides the grouping, each chunk must be numbered from 0 in order and carry the estimate of
    // its whole joined text, separators included.
    const auto chunks = chunk_blocks(c.blocks, INDEX_CHUNK_OPTIONS);
    EXPECT_EQ(ids(chunks), c.expected);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].ordinal, i);
      EXPECT_EQ(chunks[i].token_count, estimate_tokens(chunks[i].text));
    }
  }
}

TEST(ChunkBlocks, ChunkTakesFirstBlocksOriginAndLastBlocksEnd) {
  Block a = para("a", 5);
  // Both blocks share the third value, 7, so nothing splits them. The chunk's locator takes
  // everything from a except the end, which is b's 9.
  a.locator = {1, 2, 7, true, false, false};
  a.heading_path = {"Kapitel", "Del"};
  Block b = para("b", 5);
  b.locator = {5, 9, 7, false, false, false};  // paragraphs differ: no split
  b.heading_path = {"Annat"};
  const auto chunks = chunk_blocks(std::vector{a, b}, INDEX_CHUNK_OPTIONS);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].text, a.text + "\n" + b.text);
  // Only the first block's heading path is used, joined with " > "; b's path is dropped.
  EXPECT_EQ(chunks[0].heading_path, "Kapitel > Del");
  EXPECT_EQ(chunks[0].locator, (Locator{1, 9, 7, true, false, false}));
}

TEST(ChunkBlocks, NewChunkAfterHeadingCarriesItsTrail) {
  // 200 tokens weigh 201, past the 150 at which a heading opens a new chunk, so the second chunk
  // starts with the heading and takes its path.
  const auto chunks =
      chunk_blocks(std::vector{para("a", 200), heading("h", {"Intro", "Mål"}), para("b", 10)},
                   INDEX_CHUNK_OPTIONS);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1].heading_path, "Intro > Mål");
}

TEST(ChunkBlocks, CarriedBlockAndFollowingBlockMayExceedTheBudget) {
  // a and b weigh 722, and c's 800 overflows the budget. The carried b is not weighed against c,
  // so {b, c} reaches 2758 characters, 920 tokens, rather than splitting again.
  const auto chunks = chunk_blocks(std::vector{para("a", 600), para("b", 120), para("c", 799)},
                                   INDEX_CHUNK_OPTIONS);
  EXPECT_EQ(ids(chunks), (Ids{{"a", "b"}, {"b", "c"}}));
  EXPECT_EQ(chunks[1].token_count, estimate_tokens(chunks[1].text));
  EXPECT_GT(chunks[1].token_count, 800u);
}

TEST(ChunkBlocks, OversizedBlockAfterHeadingAndOrdinals) {
  // 1000 tokens is 3000 characters, above the run length of budget × 3 = 2400 characters.
  Block big = para("big", 1000);
  big.heading_path = {"Rubrik"};
  big.locator = {3, 40, std::nullopt, false, false, false};
  const auto chunks =
      chunk_blocks(std::vector{para("a", 200), heading("Rubrik", {"Rubrik"}), big, para("z", 5)},
                   INDEX_CHUNK_OPTIONS);
  // "a" flushes on the heading; the heading alone makes no chunk; the big block's
  // 3000 characters become runs of 2400 and 600.
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_THAT(ids(chunks)[0], ElementsAre("a"));
  EXPECT_EQ(chunks[1].text.size(), 2400u);
  EXPECT_EQ(chunks[1].token_count, 800u);
  EXPECT_EQ(chunks[2].text.size(), 600u);
  for (int i : {1, 2}) {
    // Every run cut from an oversized block takes that block's own heading path and locator
    // unchanged.
    EXPECT_EQ(chunks[i].heading_path, "Rubrik");
    EXPECT_EQ(chunks[i].locator, big.locator);
  }
  EXPECT_THAT(ids(chunks)[3], ElementsAre("z"));
  for (std::uint32_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(chunks[i].ordinal, i);
}

TEST(ChunkBlocks, HeadingsThatAreNotAloneBeforeOversizedBlockStay) {
  // a and h weigh 6 + 2 = 8, under 150, so the heading joins a. Because the heading is not alone,
  // the oversized block only flushes {a, h}, and its 2700 characters go into the next two chunks.
  const auto chunks = chunk_blocks(std::vector{para("a", 5), heading("h", {"h"}), para("big", 900)},
                                   INDEX_CHUNK_OPTIONS);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_THAT(ids(chunks)[0], ElementsAre("a", "h"));
  EXPECT_EQ(chunks[1].text.size() + chunks[2].text.size(), 2700u);
}

TEST(ChunkBlocks, RunsWithoutSentenceEnds) {
  Block b;
  // With no sentence end in the text, it is cut into plain runs of 2400 characters: 2400, 2400 and
  // 200. The last run is 200 / 3 = 66.7 tokens, rounded up to 67.
  b.text = std::string(5000, 'x');
  auto chunks = chunk_blocks(std::vector{b}, INDEX_CHUNK_OPTIONS);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].token_count, 800u);
  EXPECT_EQ(chunks[1].token_count, 800u);
  EXPECT_EQ(chunks[2].token_count, 67u);
  EXPECT_EQ(chunks[2].text.size(), 200u);

  // Two-byte letters: runs are 2400 characters, never cut inside a character.
  b.text.clear();
  // ä is one character of two UTF-8 bytes, so 3000 of them make 6000 bytes, and runs of 2400
  // characters give 4800 and 1200 bytes.
  for (int i = 0; i < 3000; ++i) b.text += "ä";
  chunks = chunk_blocks(std::vector{b}, INDEX_CHUNK_OPTIONS);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].text.size(), 4800u);
  EXPECT_EQ(chunks[1].text.size(), 1200u);
  for (const auto& chunk : chunks) EXPECT_TRUE(is_valid_utf8(std::string_view(chunk.text)));

  b.text = std::string(3000, ' ') + "\n\t" + std::string(100, ' ');
  EXPECT_THAT(chunk_blocks(std::vector{b}, INDEX_CHUNK_OPTIONS), IsEmpty())
      << "white space alone yields no chunk";
}

TEST(ChunkBlocks, OversizedBlockOfSentencesOverlapsByItsLastSentences) {
  // Sentences of 50 characters (17 tokens, 18 with its +1): 45 per block of 2250 chars.
  std::vector<std::string> sentences;
  Block b;
  for (int i = 0; i < 100; ++i) {
    // "Mening 1xx " is 11 characters, padded with y to 49 and closed by a period, 50 in all.
    // Numbering from 100 to 199 keeps every sentence the same width.
    std::string s = "Mening " + std::to_string(100 + i) + " ";
    s.resize(49, 'y');
    s += '.';
    sentences.push_back(s);
    // Every seventh sentence is followed by a newline instead of a space. The expected texts join
    // with single spaces, so a newline after a sentence end splits the text but is not kept.
    b.text += s + (i % 7 == 6 ? "\n" : " ");
  }
  const auto chunks = chunk_blocks(std::vector{b}, INDEX_CHUNK_OPTIONS);
  // A group holds 44 sentences (44 × 18 = 792); the next starts with the last 6 (108 ≤ 120).
  ASSERT_EQ(chunks.size(), 3u);
  // Chunk 0 holds sentences 0 to 43. Chunk 1 begins 6 back, at 38, and holds 44 sentences up to
  // 81. Chunk 2 begins at 76 and takes the remaining 24.
  auto expected = [&](int from, int to) {
    std::string text;
    for (int i = from; i < to; ++i) text += (i > from ? " " : "") + sentences[i];
    return text;
  };
  EXPECT_EQ(chunks[0].text, expected(0, 44));
  EXPECT_EQ(chunks[1].text, expected(38, 82));
  EXPECT_EQ(chunks[2].text, expected(76, 100));
}

TEST(ChunkBlocks, SmallBudgetsStillProgress) {
  Block b;
  b.text = "abcdefgh";
  const auto chunks = chunk_blocks(std::vector{b}, ChunkOptions{0, 0, 0});
  ASSERT_EQ(chunks.size(), 3u) << "a zero budget is taken as one token: runs of 3 characters";
  EXPECT_EQ(chunks[0].text, "abc");
  EXPECT_EQ(chunks[2].text, "gh");
}

TEST(SplitPieces, SentenceEnds) {
  struct Case {
    const char* text;
    std::vector<std::string_view> pieces;
  };
  // A piece ends after '.', '!' or '?' followed by white space (no-break and ideographic spaces
  // count), at a blank line, or at a newline followed by white space. A period inside "3.14" or a
  // single newline does not split, and outer white space is trimmed.
  const Case cases[] = {
      {"Hej. Då!", {"Hej.", "Då!"}},
      {"Vad?  Ja.", {"Vad?", "Ja."}},
      {"Pi är 3.14 ungefär.", {"Pi är 3.14 ungefär."}},
      {"rad ett\nrad två", {"rad ett\nrad två"}},
      {"rad ett\n\nrad två", {"rad ett", "rad två"}},
      {"rad ett\n rad två", {"rad ett", "rad två"}},
      {"Slut.\u00a0Nästa", {"Slut.", "Nästa"}},
      {"Slut.\u3000Nästa", {"Slut.", "Nästa"}},
      {"Vänta... ja", {"Vänta...", "ja"}},
      {"  ingen punkt  ", {"ingen punkt"}},
      {". . .", {".", ".", "."}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split_pieces(c.text, 2400), c.pieces);
  }
  // The second argument caps a piece's length: with 3, "abcdefg." is cut into abc, def and g.
  // before the sentence end splits off hi.
  EXPECT_EQ(split_pieces("abcdefg. hi", 3),
            (std::vector<std::string_view>{"abc", "def", "g.", "hi"}));
}

TEST(EstimateTokens, CharactersOverThreeRoundedUp) {
  // The count is of characters, not bytes: "åäö" is six bytes but one token, and four four-byte
  // emoji give 2.
  const std::pair<std::string_view, std::uint32_t> cases[] = {
      {"", 0},    {"a", 1},    {"abc", 1},    {"abcd", 2},
      {"åäö", 1}, {"åäöå", 2}, {"日本語", 1}, {"😀😀😀😀", 2},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(estimate_tokens(text), expected) << text;
  }
}

TEST(EmbeddingInputs, TitleHeadingPathAndText) {
  std::vector<Chunk> chunks(3);
  chunks[0].heading_path = "A > B";
  chunks[0].text = "text ett";
  chunks[1].text = "text två";
  chunks[2].heading_path = "C";
  chunks[2].text = "";
  // Each input is the title, then " > " and the heading path when the path is non-empty, then a
  // newline and the text. An empty text still leaves the newline.
  EXPECT_THAT(embedding_inputs(chunks, "T"),
              ElementsAre("T > A > B\ntext ett", "T\ntext två", "T > C\n"));
  EXPECT_THAT(embedding_inputs(chunks, ""),
              ElementsAre(" > A > B\ntext ett", "\ntext två", " > C\n"))
      << "an empty title is used as it is";
}

}  // namespace
}  // namespace tavro
