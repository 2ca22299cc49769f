// The window during a long first scan: the program's own set-up, router and page in this
// process, the stand-in model servers, and a root that receives thousands of small text
// files while the window is open. Index progress asks the page for a refresh every third
// document; the page, the main thread and the commands behind a refresh must keep up, so
// that a question sent meanwhile reaches the answering server at once and the sidebar
// shows the library as it is, not as it was.
//
// The page's side is watched from inside the page (a recorder of the sidebar's document
// count), the library's from its database and the answering server's from the stand-in's
// stream marks, all on the wall clock. The question is sent with Enter through the X
// server as a user sends it. TAVRO_FIRST_SCAN_FILES sets the number of files for a run by
// hand (3 000 by default).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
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
using testing::wall_ms;

int scan_files() {
  const char* set = std::getenv("TAVRO_FIRST_SCAN_FILES");
  const int files = set ? std::atoi(set) : 0;
  return files > 0 ? files : 3000;
}

// Installed in the page: each time the sidebar's document count changes, the time and
// the new count; when the chat first showed the question; and the most document lists
// the page awaited at once (a refresh asks for one each).
constexpr const char* RECORDER = R"JS(
  const handler = window.webkit.messageHandlers.tavro;
  const post = handler.postMessage.bind(handler);
  let lists = 0;
  window.mostLists = 0;
  handler.postMessage = (request) => {
    const reply = post(request);
    if (!request.cmd.startsWith('list_document')) return reply;
    window.mostLists = Math.max(window.mostLists, ++lists);
    return reply.finally(() => { lists -= 1; });
  };
  const count = document.querySelector('.doc-count');
  const marks = [[Date.now(), Number(count.textContent)]];
  window.countMarks = marks;
  new MutationObserver(() => {
    const n = Number(count.textContent);
    if (n !== marks[marks.length - 1][1]) marks.push([Date.now(), n]);
  }).observe(count, { subtree: true, childList: true, characterData: true });
  const chat = document.querySelector('.chat-messages');
  new MutationObserver(() => {
    if (!window.questionShown && chat.querySelector('.msg-user')) window.questionShown = Date.now();
  }).observe(chat, { subtree: true, childList: true });
  return true;
)JS";

class FirstScanGui : public testing::ProgramWindow {
 protected:
  struct Counts {
    std::int64_t rows = -1;
    std::int64_t indexed = -1;
  };

  Counts counts() const {
    auto store = open_store(library_, 2000ms);
    if (!store) return {};
    return {store->db().query_int64("SELECT COUNT(*) FROM documents").value_or(-1),
            documents_with_status("indexed")};
  }

  // Reads the library's counts at most every 50 ms (the test shares the main thread with
  // the window); the first time its rows reached `rows_goal_` is noted in `rows_at_`. Every
  // wait of the test samples, so a library that reaches its goal late, through a later
  // walk, is still seen.
  const Counts& sample() {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_sample_) return last_;
    next_sample_ = now + 50ms;
    // Timed from the read's start: its snapshot is of that moment, however long it waits.
    const std::int64_t read_at = wall_ms();
    last_ = counts();
    if (!rows_at_ && last_.rows >= rows_goal_) rows_at_ = read_at;
    return last_;
  }

  // Runs the main loop until `done` holds of the library's counts.
  bool until_counts(const std::function<bool(const Counts&)>& done) {
    return app_->run_until([&] { return done(sample()); }, WAIT);
  }

  // Runs `body` in the page until it returns true, sampling the library meanwhile.
  bool until_script_sampling(const std::string& body) {
    const auto deadline = std::chrono::steady_clock::now() + WAIT;
    while (std::chrono::steady_clock::now() < deadline) {
      sample();
      if (script(body) == json(true)) return true;
      app_->run_until([&] { (void)sample(); return false; }, 50ms);
    }
    return false;
  }

  std::int64_t rows_goal_ = 0;
  std::optional<std::int64_t> rows_at_;
  Counts last_;
  std::chrono::steady_clock::time_point next_sample_;

  // When the answering server began its answer (the stand-in's first stream mark).
  std::optional<std::int64_t> answer_started() const {
    std::ifstream in(stream_log_);
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    return json::parse(line)["ms"].get<std::int64_t>();
  }

  std::filesystem::path stream_log_ = data_ / "stream.jsonl";
};

// The first time the page's count was `count` or more, or -1.
std::int64_t shown_at(const json& marks, std::int64_t count) {
  for (const auto& mark : marks) {
    if (mark[1].get<std::int64_t>() >= count) return mark[0].get<std::int64_t>();
  }
  return -1;
}

TEST_F(FirstScanGui, AQuestionAndTheSidebarKeepUpWithAFirstScanOfManyFiles) {
  // Embeddings at about a small model's pace on a processor, so the scan lasts as long
  // as a user's first scan does.
  standin_.configure({{"chat_reply", "Fakturan betalas inom 30 dagar [S1]."},
                      {"embedding_delay_ms", 10},
                      {"stream_log", stream_log_.string()}});
  ASSERT_TRUE(open_window());
  ASSERT_TRUE(until_script("return document.querySelector('.doc-count')?.textContent === '1';"));
  const auto [x, y] = centre_of(".composer-input");
  ASSERT_EQ(script(RECORDER), json(true));

  const int files = scan_files();
  for (int i = 0; i < files; ++i) {
    std::ofstream(root_ / ("notis-" + std::to_string(i) + ".txt"))
        << "Notis " << i << " om leveransen till lager " << i % 97 << ".\n";
  }
  const std::int64_t all = files + 1;
  rows_goal_ = all;
  // Watching sees the files and rescans; a tenth of them indexed, the user asks.
  ASSERT_TRUE(until_counts([&](const Counts& c) { return c.indexed >= 1 + files / 10; }))
      << "the scan did not index a tenth of the files";
  // Typed into the composer as its own handler sees typing (a user types over seconds,
  // each key taken as it comes); the click into it and Enter come through the X server.
  ASSERT_EQ(script(R"JS(
      const box = document.querySelector('.composer-input');
      box.value = 'Nar ska fakturan betalas?';
      box.dispatchEvent(new Event('input', { bubbles: true }));
      return true;)JS"),
            json(true));
  // A key sent with the first click may come before the window has the focus.
  ASSERT_TRUE(testing::click_at(x, y));
  ASSERT_TRUE(until_script_sampling(
      "return document.activeElement?.classList.contains('composer-input');"));
  ASSERT_TRUE(testing::click_and_type(x, y, ""));
  const std::int64_t entered = wall_ms();
  std::optional<std::int64_t> reached;
  ASSERT_TRUE(app_->run_until(
      [&] {
        (void)sample();
        reached = answer_started();
        return reached.has_value();
      },
      WAIT))
      << "the question never reached the answering server";
  const Counts at_answer = counts();
  // Until both the library and the page hold every document.
  (void)until_script_sampling("return window.countMarks.some((m) => m[1] >= " +
                              std::to_string(all) + ");");
  (void)until_counts([&](const Counts& c) { return c.rows >= all; });
  const std::optional<std::int64_t> rows_at = rows_at_;
  const json marks = script("return window.countMarks;").value_or(json::array());
  const auto question_shown = script("return window.questionShown ?? -1;").value_or(json(-1));
  const std::int64_t shown = shown_at(marks, all);
  const auto most_lists = script("return window.mostLists;").value_or(json(-1));

  std::cout << files << " files: the question reached the answering server " << *reached - entered
            << " ms after Enter (the page showed it after "
            << question_shown.get<std::int64_t>() - entered << " ms; " << at_answer.indexed
            << " indexed then); the sidebar showed all " << all << " documents "
            << (shown < 0 || !rows_at ? std::string("never")
                                      : std::to_string(shown - *rows_at) + " ms after the library")
            << "; at most " << most_lists << " document lists awaited at once\n";
  // One refresh runs at a time, so the commands behind it wait for one at most.
  EXPECT_EQ(most_lists, json(1));
  // Generous bounds: without the mend the question took 20 s and more, and the sidebar
  // still showed one document while hundreds were indexed.
  EXPECT_LT(*reached - entered, 5000);
  ASSERT_TRUE(rows_at.has_value());
  EXPECT_GE(shown, 0) << "the sidebar never showed all the documents";
  if (shown >= 0) {
    EXPECT_LT(shown - *rows_at, 5000);
  }
}

}  // namespace
}  // namespace tavro
