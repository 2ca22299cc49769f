// The chat in the real window under Xvfb while the answering server streams fast: the
// program's own set-up, router and page in this process, the stand-in model server
// streaming a long answer piece by piece. The page must keep up with the stream, and the
// stop button, clicked through the X server as a user clicks it, must end the answer
// while the server still streams.
//
// The page's side is watched from inside the page (a recorder of when the answer's text
// grew and when "Avbrutet" appeared); the server's from the stand-in's stream marks. Both
// use the wall clock, as does the click, so the figures printed set one against the other.
//
// Beside them, an answer's code blocks in the smallest window, as the source panel opens
// and closes through clicks: what the page lays out and what the X server shows.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/store/store.hpp"
#include "tests/support/program_window.hpp"
#include "tests/support/x11_windows.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The answering server's limit on pieces per answer is 1024 (max_tokens).
constexpr int PIECES = 1024;

// A Markdown answer of `PIECES` words of four characters, in paragraphs of 32 words, as
// the stand-in streams it: one piece per word with the white space before it.
std::string long_answer() {
  std::string text;
  for (int i = 0; i < PIECES; ++i) {
    if (i > 0) text += i % 32 == 0 ? " \n\n" : " ";
    text += "ord" + std::to_string(i % 10);
  }
  return text;
}

// Installed in the page before the question is sent: each time the number of words the
// last answer shows or its "Avbrutet" note changes, the time and the new state.
constexpr const char* RECORDER = R"JS(
  const chat = document.querySelector('.chat-messages');
  const marks = [];
  window.streamMarks = marks;
  let len = -1, stopped = false;
  new MutationObserver(() => {
    const answers = chat.querySelectorAll('.msg-assistant');
    const last = answers[answers.length - 1];
    if (!last) return;
    const text = last.querySelector('.answer')?.textContent ?? '';
    const now = [...last.querySelectorAll('.note')].some((n) => n.textContent === 'Avbrutet');
    const n = (text.match(/ord\d/g) || []).length;
    if (n === len && now === stopped) return;
    len = n;
    stopped = now;
    marks.push([Date.now(), n, now]);
  }).observe(chat, { subtree: true, childList: true, characterData: true });
  return true;
)JS";

class StreamGui : public testing::ProgramWindow {
 protected:
  // Opens the program's window with the stand-in streaming `reply` (by default
  // `long_answer`) after `delay_ms` per piece.
  void start(double delay_ms, const std::string& reply = long_answer()) {
    standin_.configure({{"chat_reply", reply},
                        {"token_delay_ms", delay_ms},
                        {"stream_log", stream_log_.string()}});
    ASSERT_TRUE(open_window());
  }

  // Types the question into the composer and sends it, as the composer's own handlers
  // see typing and Enter.
  void ask(const std::string& question) {
    ASSERT_EQ(script(R"JS(
      const box = document.querySelector('.composer-input');
      box.value = )JS" +
                     json(question).dump() + R"JS(;
      box.dispatchEvent(new Event('input', { bubbles: true }));
      box.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
      return true;)JS"),
              json(true));
  }

  // The stand-in's stream marks of the answer: start, then end once it has ended.
  std::vector<json> stream_marks() const {
    std::vector<json> marks;
    std::ifstream in(stream_log_);
    for (std::string line; std::getline(in, line);) marks.push_back(json::parse(line));
    return marks;
  }

  std::optional<std::string> stored_answer() {
    auto store = open_store(library_, 2000ms);
    if (!store) return std::nullopt;
    auto stmt =
        store->db().prepare("SELECT text FROM messages WHERE role = 'assistant' ORDER BY id DESC");
    if (!stmt) return std::nullopt;
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    return stmt->column_text(0);
  }

  // The page's recorder, read once the answer has ended on both sides.
  json page_marks() {
    app_->run_until([] { return false; }, 300ms);
    auto marks = script("return window.streamMarks;");
    return marks.value_or(json::array());
  }

  // Waits until the page shows at least `words` words of the answer.
  bool page_shows(int words) {
    return until_script(
        "const m = window.streamMarks; return m.length > 0 && m[m.length - 1][1] >= " +
        std::to_string(words) + ";");
  }

  std::filesystem::path stream_log_ = data_ / "stream.jsonl";
};

// The first time the page showed at least `words` words of the answer, or -1.
std::int64_t shown_at(const json& marks, int words) {
  for (const auto& mark : marks) {
    if (mark[1].get<int>() >= words) return mark[0].get<std::int64_t>();
  }
  return -1;
}

std::int64_t stopped_at(const json& marks) {
  for (const auto& mark : marks) {
    if (mark[2].get<bool>()) return mark[0].get<std::int64_t>();
  }
  return -1;
}

TEST_F(StreamGui, TheShownAnswerKeepsUpWithAFastStream) {
  // About 1 800 pieces a second, as a model on a graphics card streams.
  ASSERT_NO_FATAL_FAILURE(start(0.5));
  ASSERT_EQ(script(RECORDER), json(true));
  ask("Nar ska fakturan betalas?");
  const auto full = long_answer();
  ASSERT_TRUE(app_->run_until([&] { return stored_answer() == full; }, WAIT));
  ASSERT_TRUE(page_shows(PIECES)) << "the page never showed the whole answer";
  const json marks = page_marks();
  const auto server = stream_marks();
  ASSERT_GE(server.size(), 2u);
  const std::int64_t began = server[0]["ms"].get<std::int64_t>();
  const std::int64_t ended = server[1]["ms"].get<std::int64_t>();
  const std::int64_t first = shown_at(marks, 1);
  const std::int64_t whole = shown_at(marks, PIECES);
  std::cout << "stream of " << server[1]["pieces"] << " pieces in " << ended - began
            << " ms; the page's first text " << first - began
            << " ms after the server's first piece, the whole answer " << whole - ended
            << " ms after its last\n";
  // Drawn soon after the stream's end, not one redraw per piece behind it (which took
  // over a minute for these pieces on a busy machine); the figures above are the measure.
  EXPECT_LT(whole - ended, 10000);
}

TEST_F(StreamGui, AStopClickedWhileTheServerStreamsEndsTheAnswer) {
  // About 300 pieces a second: the stream lasts over three seconds.
  ASSERT_NO_FATAL_FAILURE(start(3.0));
  ASSERT_EQ(script(RECORDER), json(true));
  // The stop button takes the send button's place.
  const auto [x, y] = centre_of(".composer-btn");
  ask("Nar ska fakturan betalas?");
  ASSERT_TRUE(app_->run_until([&] { return !stream_marks().empty(); }, WAIT));
  // A second into the stream, the user clicks the stop button.
  app_->run_until([] { return false; }, 1000ms);
  const std::int64_t clicked = testing::wall_ms();
  ASSERT_TRUE(testing::click_at(x, y));
  ASSERT_TRUE(app_->run_until([&] { return stream_marks().size() >= 2; }, WAIT));
  ASSERT_TRUE(app_->run_until([&] { return stored_answer().has_value(); }, WAIT));
  EXPECT_TRUE(until_script("return window.streamMarks.some((m) => m[2]);"))
      << "the page never showed \"Avbrutet\"";
  const json marks = page_marks();
  const auto server = stream_marks();
  const std::int64_t stopped = stopped_at(marks);
  std::cout << "stop clicked " << clicked - server[0]["ms"].get<std::int64_t>()
            << " ms into the stream; server stopped after "
            << server[1]["ms"].get<std::int64_t>() - clicked << " ms at piece "
            << server[1]["pieces"] << " of " << PIECES << "; \"Avbrutet\" "
            << (stopped < 0 ? std::string("never shown")
                            : std::to_string(stopped - clicked) + " ms after the click")
            << "\n";
  EXPECT_FALSE(server[1]["complete"].get<bool>()) << "the server streamed the whole answer";
  EXPECT_LT(stored_answer()->size(), long_answer().size()) << "the whole answer was stored";
}

// An answer with two code blocks beside the source panel in the smallest window: one
// whose line is wider than the block there and narrower than the block once the panel
// has gone, and one whose line is wider than both.
constexpr const char* CODE_ANSWER =
    "Fakturan ska betalas inom 30 dagar [S1].\n\n"
    "```\nconst dag = berakna(fakturadatum, villkor);\n```\n\n"
    "```\nconst resultat = berakna_forfallodag(fakturadatum, betalningsvillkor_i_dagar, "
    "helgdagar, kalender);\n```\n";

// The edges of the answer's code blocks, each as [left, top, right, bottom], and the top
// of the sources under them, as the page has laid them out; with `afresh`, after the
// whole chat has been laid out anew.
std::string code_blocks_script(bool afresh) {
  return std::string(afresh ? R"JS(
    const chat = document.querySelector('.chat-messages');
    chat.style.display = 'none';
    chat.offsetHeight;
    chat.style.display = '';)JS"
                            : "") +
         R"JS(
    const edges = (el) => {
      const r = el.getBoundingClientRect();
      return [r.left, r.top, r.right, r.bottom].map(Math.round);
    };
    const blocks = [...document.querySelectorAll('.answer pre')].map(edges);
    return [blocks, edges(document.querySelector('.sources'))[1]];)JS";
}

TEST_F(StreamGui, CodeBlocksAreLaidOutAndDrawnAtTheirNewWidthOnceTheSourcePanelCloses) {
  ASSERT_NO_FATAL_FAILURE(start(0, CODE_ANSWER));
  ASSERT_EQ(testing::resize_windows_titled("Tavro", 900, 560), 1);
  ASSERT_TRUE(until_script("return window.innerWidth === 900 && window.innerHeight === 560;"));
  ask("Nar ska fakturan betalas?");
  ASSERT_TRUE(until_script("return document.querySelector('.source-card') !== null;"));
  const auto surface = script(R"JS(
    const rgb = getComputedStyle(document.querySelector('.answer pre')).backgroundColor;
    const [r, g, b] = rgb.match(/\d+/g).map(Number);
    return (r << 16) | (g << 8) | b;)JS");
  ASSERT_TRUE(surface && surface->is_number());
  // Each round opens and closes the panel anew, as a user goes from source to source.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    app_->run_until([] { return false; }, 300ms);
    const auto [card_x, card_y] = centre_of(".source-card");
    ASSERT_TRUE(testing::click_at(card_x, card_y));
    ASSERT_TRUE(
        until_script("return document.querySelector('.source-panel .source-title') !== null;"));
    app_->run_until([] { return false; }, 500ms);
    const auto narrow = script(code_blocks_script(false));
    ASSERT_TRUE(narrow && (*narrow)[0].size() == 2);
    const auto [close_x, close_y] = centre_of(".source-panel-header .btn");
    ASSERT_TRUE(testing::click_at(close_x, close_y));
    ASSERT_TRUE(until_script("return document.querySelector('.source-panel') === null;"));
    // What the user sees once the page has had ample time to draw.
    app_->run_until([] { return false; }, 800ms);
    const auto shown = script(code_blocks_script(false));
    ASSERT_TRUE(shown && (*shown)[0].size() == 2);
    for (std::size_t b = 0; b < 2; ++b) {
      const auto& block = (*shown)[0][b];
      const int left = block[0], top = block[1], right = block[2];
      const int before = (*narrow)[0][b][2].get<int>() - (*narrow)[0][b][0].get<int>();
      ASSERT_GT(right - left, 2 * before);
      // A row of the block's top padding, where only its background is drawn.
      std::vector<int> wrong;
      for (int x = left + 8; x < right - 8; x += 8) {
        if (testing::screen_pixel(x, top + 4) != surface->get<long>()) wrong.push_back(x);
      }
      EXPECT_TRUE(wrong.empty()) << wrong.size() << " samples of the background of block " << b
                                 << " from x = " << left << " to " << right
                                 << " are not its colour, the first at x = "
                                 << (wrong.empty() ? 0 : wrong.front());
    }
    EXPECT_EQ(shown, script(code_blocks_script(true)))
        << "the blocks and the sources under them are not where a fresh layout puts them";
  }
}

}  // namespace
}  // namespace tavro
