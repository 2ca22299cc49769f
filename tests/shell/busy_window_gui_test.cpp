// The real program's window while it scans tens of thousands of files, watched as a user
// meets it: keys typed through the X server at 25 a second, clicks on the sidebar's
// footer, Enter, a new document in the root, and SIGTERM at the end. What the user sees
// is read from the screen (the X server's pixels), what the program holds from its
// library, and when a question reached the answering server from the stand-in's stream
// marks, all on the wall clock.
//
// Where the page's parts are comes from the same page opened first in this process; how
// they look, from the program at rest on a library of the same size (the first test's
// run, with no scan running): the composer holding the typed question, the titles of the
// settings dialog and of the status view, and the sidebar's document count. The busy runs
// are judged by those pictures. The caret does not blink and the page has no animations
// (a GTK settings file), so a picture is stable.
//
// Two ways into a long scan: files written into the watched root of the running program
// (after the same actions with one document and no scan), and a first scan of a root that
// already holds them. TAVRO_WINDOW_FILES sets the number of files for a run by hand (30 000 by
// default); each run prints its figures on a line starting "figures:" (bench/window_bench.py
// gathers them).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <sstream>
#include <thread>

#include "core/index/folder_rules.hpp"
#include "core/store/db.hpp"
#include "core/store/store.hpp"
#include "platform/fs/file.hpp"
#include "platform/process/process.hpp"
#include "tests/support/fake_engine.hpp"
#include "tests/support/model_files.hpp"
#include "tests/support/program_window.hpp"
#include "tests/support/x11_windows.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ScreenArea;
using testing::wall_ms;
using Picture = std::vector<std::uint32_t>;

int window_files() {
  const char* set = std::getenv("TAVRO_WINDOW_FILES");
  const int files = set ? std::atoi(set) : 0;
  return files > 0 ? files : 30000;
}

// What the user types, a key every 40 ms.
constexpr const char* QUESTION = "Nar ska fakturan betalas";
constexpr auto KEY_GAP = 40ms;
// How long one wait lasts before its figure counts as missing.
constexpr auto LIMIT = 60s;

// Bounds several times the targets (0.2 s for the last key, 1 s from Enter to the answering
// server, 0.5 s for a click, 2 s for the sidebar and for an exit), so a loaded two-core
// machine passes while a window that falls seconds behind its keys and its library does
// not (the sidebar's count lagged 11 to 16 s when each refresh read the whole library).
// A click has the most room: on a loaded machine the settings dialog takes a second or
// more to draw even at rest with one document (0.2 to 0.5 s on a quiet one), which is the
// machine's load, not the library.
constexpr std::int64_t KEY_BOUND_MS = 2000;
constexpr std::int64_t ENTER_BOUND_MS = 3000;
constexpr std::int64_t CLICK_BOUND_MS = 4000;
constexpr std::int64_t COUNT_BOUND_MS = 10000;
constexpr std::int64_t EXIT_BOUND_MS = 6000;

// Where the page's parts are on the screen (from the page in this process) and how they
// look (from the program at rest).
struct Layout {
  ScreenArea composer;
  std::pair<int, int> composer_at;
  std::pair<int, int> settings_at;
  std::pair<int, int> settings_close_at;
  std::pair<int, int> status_at;
  std::pair<int, int> status_back_at;
  ScreenArea settings_title;
  ScreenArea status_title;
  // The sidebar's document count, and the strip of the sidebar in which it is found (a
  // scan's progress line above it moves it down).
  ScreenArea count;
  ScreenArea count_strip;
  Picture typed;
  Picture settings_shown;
  Picture status_shown;
  std::map<std::int64_t, Picture> count_showing;
};

ScreenArea area_of(const json& rect) {
  return {rect[0].get<int>(), rect[1].get<int>(), rect[2].get<int>(), rect[3].get<int>()};
}

std::pair<int, int> middle_of(const json& rect) {
  return {rect[0].get<int>() + rect[2].get<int>() / 2, rect[1].get<int>() + rect[3].get<int>() / 2};
}

// The wall time at which `done` first held, polled every `every`; none after `limit`.
template <class F>
std::optional<std::int64_t> until(F done, std::chrono::milliseconds limit = LIMIT,
                                  std::chrono::milliseconds every = 5ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return wall_ms();
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(every);
  }
}

// Whether two pictures show the same: each colour channel within 16 of the other's. What
// lies behind a dialog's shadow, or rounding in the compositor, moves a channel by one or
// two; a key's glyph or another digit moves many pixels by far more.
bool alike(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
  if (a.size() != b.size() || a.empty()) return false;
  const auto near = [](std::uint32_t x, std::uint32_t y) {
    for (int shift = 0; shift < 24; shift += 8) {
      const int d = static_cast<int>((x >> shift) & 0xff) - static_cast<int>((y >> shift) & 0xff);
      if (d > 16 || d < -16) return false;
    }
    return true;
  };
  return std::equal(a.begin(), a.end(), b.begin(), near);
}

// How much ink each column of `rows` rows from `top` of a picture `width` wide holds: the
// darkness below the band's background summed down the column. A line of text that sits
// half a pixel lower, as it may under a scan's progress line, is drawn with other pixels
// but the same ink per column; another digit is not.
std::vector<int> column_ink(const Picture& picture, int width, std::size_t top, std::size_t rows) {
  const auto w = static_cast<std::size_t>(width);
  const auto light = [](std::uint32_t c) {
    return static_cast<int>(((c >> 16) & 0xff) + ((c >> 8) & 0xff) + (c & 0xff)) / 3;
  };
  const int background = light(picture[top * w]);
  std::vector<int> ink(w, 0);
  for (std::size_t r = top; r < top + rows; ++r) {
    for (std::size_t c = 0; c < w; ++c) ink[c] += std::max(0, background - light(picture[r * w + c]));
  }
  return ink;
}

// Whether `strip` (`width` pixels wide) holds the line of text of `picture` (as wide, with
// a blank row or two above and below it) at some row.
bool holds(const Picture& strip, const Picture& picture, int width) {
  const auto w = static_cast<std::size_t>(width);
  if (picture.empty() || strip.size() < picture.size() || w == 0) return false;
  const std::size_t rows = picture.size() / w;
  const std::vector<int> want = column_ink(picture, width, 0, rows);
  for (std::size_t top = 0; (top + rows) * w <= strip.size(); ++top) {
    const std::vector<int> ink = column_ink(strip, width, top, rows);
    bool same = true;
    for (std::size_t c = 0; c < w && same; ++c) {
      same = std::abs(ink[c] - want[c]) <= 40 + std::max(ink[c], want[c]) / 5;
    }
    if (same) return true;
  }
  return false;
}

// The first band of rows in which two strips (`width` pixels wide) differ, with three rows
// of each side, cut from both; empty pictures when they do not differ.
std::pair<Picture, Picture> first_difference(const Picture& a, const Picture& b, int width) {
  const auto w = static_cast<std::size_t>(width);
  if (a.size() != b.size() || w == 0) return {};
  const std::size_t rows = a.size() / w;
  const auto row_alike = [&](std::size_t r) {
    return alike(std::span(a).subspan(r * w, w), std::span(b).subspan(r * w, w));
  };
  std::size_t first = 0;
  while (first < rows && row_alike(first)) ++first;
  if (first == rows) return {};
  std::size_t end = first;
  while (end < rows && !row_alike(end)) ++end;
  const std::size_t from = first >= 3 ? first - 3 : 0;
  const std::size_t to = std::min(rows, end + 3);
  const auto cut = [&](const Picture& p) {
    return Picture(p.begin() + static_cast<std::ptrdiff_t>(from * w),
                   p.begin() + static_cast<std::ptrdiff_t>(to * w));
  };
  return {cut(a), cut(b)};
}

// With TAVRO_WINDOW_PICTURES set to a folder, `picture` is written there as NAME.ppm, to
// see what a test expected and what the screen showed.
void keep_picture(const std::string& name, const Picture& picture, int width) {
  const char* folder = std::getenv("TAVRO_WINDOW_PICTURES");
  if (folder == nullptr || picture.empty() || width <= 0) return;
  std::ofstream out(std::filesystem::path(folder) / (name + ".ppm"), std::ios::binary);
  out << "P6\n" << width << " " << picture.size() / static_cast<std::size_t>(width) << "\n255\n";
  for (const auto colour : picture) {
    out.put(static_cast<char>(colour >> 16)).put(static_cast<char>(colour >> 8)).put(static_cast<char>(colour));
  }
}

struct LibraryCounts {
  std::int64_t rows = -1;
  std::int64_t indexed = -1;
};

// Read through a connection of its own that only reads, so a scan's writes never hold the
// reading back.
LibraryCounts library_counts(const std::filesystem::path& library) {
  auto db = Database::open("file:" + library.string() + "?mode=ro");
  if (!db) return {};
  db->set_busy_timeout(2000);
  return {db->query_int64("SELECT COUNT(*) FROM documents").value_or(-1),
          db->query_int64("SELECT COUNT(*) FROM documents WHERE status = 'indexed'").value_or(-1)};
}

// On a thread of its own through the whole run, every 50 ms: the library's counts and the
// sidebar's count on the screen: each change of the library's, every sighting of a count.
class Recorder {
 public:
  // The sidebar's count is looked for in the pictures that `layout` holds now.
  Recorder(std::filesystem::path library, const Layout& layout)
      : library_(std::move(library)),
        strip_(layout.count_strip),
        width_(layout.count.width),
        showing_(layout.count_showing),
        thread_([this](std::stop_token stop) { run(stop); }) {}

  // When the library first held `rows` rows.
  // The library's time is the last read that still found fewer: a read can wait behind a
  // scan's writes, and a late read would make the sidebar look quicker than it was.
  std::optional<std::int64_t> library_reached(std::int64_t rows) const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < marks_.size(); ++i) {
      if (marks_[i].counts.rows >= rows) return i == 0 ? marks_[i].first : marks_[i - 1].last;
    }
    return std::nullopt;
  }
  // The first time at or after `since` that the sidebar showed `count`. The page cannot
  // show rows before the library holds them, so a sighting before that is a picture that
  // only looked like the count (the window's first frames).
  std::optional<std::int64_t> page_showed(std::int64_t count, std::int64_t since) const {
    std::lock_guard lock(mutex_);
    const auto found = shown_.find(count);
    if (found == shown_.end()) return std::nullopt;
    const auto at = std::lower_bound(found->second.begin(), found->second.end(), since);
    return at == found->second.end() ? std::nullopt : std::optional(*at);
  }
  LibraryCounts latest() const {
    std::lock_guard lock(mutex_);
    return marks_.empty() ? LibraryCounts{} : marks_.back().counts;
  }

 private:
  void run(const std::stop_token& stop) {
    testing::XSession x;
    while (!stop.stop_requested()) {
      // Timed from its start: a read's snapshot is taken as it begins, and one that then
      // waits behind a checkpoint still reports the rows of that moment.
      const std::int64_t read_at = wall_ms();
      const LibraryCounts counts = library_counts(library_);
      const Picture strip = x.grab(strip_);
      const std::int64_t seen_at = wall_ms();
      {
        std::lock_guard lock(mutex_);
        if (counts.rows >= 0) {
          if (marks_.empty() || marks_.back().counts.rows != counts.rows ||
              marks_.back().counts.indexed != counts.indexed)
            marks_.push_back({read_at, read_at, counts});
          else
            marks_.back().last = read_at;
        }
        for (const auto& [n, picture] : showing_) {
          if (holds(strip, picture, width_)) shown_[n].push_back(seen_at);
        }
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  std::filesystem::path library_;
  ScreenArea strip_;
  int width_;
  std::map<std::int64_t, Picture> showing_;
  mutable std::mutex mutex_;
  // The library's counts, each with the first and the last read that found them.
  struct Mark {
    std::int64_t first;
    std::int64_t last;
    LibraryCounts counts;
  };
  std::vector<Mark> marks_;
  // Every time each count was seen, in order.
  std::map<std::int64_t, std::vector<std::int64_t>> shown_;
  std::jthread thread_;
};

// One round of the user's actions, in milliseconds; none where a wait ran out.
struct Figures {
  std::optional<std::int64_t> key_drawn;
  std::optional<std::int64_t> enter_to_request;
  std::optional<std::int64_t> settings_shown;
  std::optional<std::int64_t> status_shown;
  std::optional<std::int64_t> count_caught_up;
  std::optional<std::int64_t> new_document_shown;
  std::optional<std::int64_t> exit;
};

std::string text_of(const std::optional<std::int64_t>& ms) {
  return ms ? std::to_string(*ms) : "none";
}

void report(const std::string& run, int files, const std::string& phase, const Figures& f,
            const LibraryCounts& counts) {
  std::cout << "figures: run=" << run << " files=" << files << " phase=" << phase
            << " key_drawn_ms=" << text_of(f.key_drawn)
            << " enter_to_request_ms=" << text_of(f.enter_to_request)
            << " settings_shown_ms=" << text_of(f.settings_shown)
            << " status_shown_ms=" << text_of(f.status_shown)
            << " count_caught_up_ms=" << text_of(f.count_caught_up)
            << " new_document_shown_ms=" << text_of(f.new_document_shown)
            << " exit_ms=" << text_of(f.exit) << " rows=" << counts.rows
            << " indexed=" << counts.indexed << std::endl;
}

// Each figure that was measured lies within its bound; one that was not is a failure.
void expect_within(const Figures& f, const std::string& phase, bool new_document = true) {
  SCOPED_TRACE(phase);
  const auto within = [](const std::optional<std::int64_t>& ms, std::int64_t bound,
                         const char* what) {
    EXPECT_TRUE(ms.has_value()) << what << ": not within " << LIMIT.count() << " s";
    if (ms) {
      EXPECT_LT(*ms, bound) << what;
    }
  };
  within(f.key_drawn, KEY_BOUND_MS, "the last typed key drawn");
  within(f.enter_to_request, ENTER_BOUND_MS, "Enter to the request at the answering server");
  within(f.settings_shown, CLICK_BOUND_MS, "the settings dialog shown after the click");
  within(f.status_shown, CLICK_BOUND_MS, "the status view shown after the click");
  if (new_document) {
    within(f.new_document_shown, COUNT_BOUND_MS, "a new document in the sidebar after the library");
  }
}

std::vector<std::int64_t> stream_starts(const std::filesystem::path& log) {
  std::vector<std::int64_t> starts;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    const json mark = json::parse(line, nullptr, false);
    if (mark.is_object() && mark.value("mark", "") == "start") starts.push_back(mark["ms"].get<std::int64_t>());
  }
  return starts;
}

std::int64_t stream_ends(const std::filesystem::path& log) {
  std::int64_t ends = 0;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    const json mark = json::parse(line, nullptr, false);
    if (mark.is_object() && mark.value("mark", "") == "end") ++ends;
  }
  return ends;
}

void write_notes(const std::filesystem::path& root, int files) {
  for (int i = 0; i < files; ++i) {
    std::ofstream(root / ("notis-" + std::to_string(i) + ".txt"))
        << "Notis " << i << " om leveransen till lager " << i % 97 << ".\n";
  }
}

// Rows for the notes in the library as a finished scan leaves them (indexed, the size and
// time of the file), so the program's own rescan finds nothing to do.
void seed_indexed(const std::filesystem::path& library, const std::filesystem::path& root,
                  int files) {
  auto store = open_store(library, 2000ms);
  ASSERT_TRUE(store);
  auto& db = store->db();
  const auto source = db.query_int64("SELECT id FROM sources");
  ASSERT_TRUE(source);
  auto transaction = Transaction::begin(db);
  ASSERT_TRUE(transaction);
  auto insert = db.prepare(
      "INSERT INTO documents (source_id, rel_path, title, media_type, size, mtime, status) "
      "VALUES (?1, ?2, ?3, 'text/plain', ?4, ?5, 'indexed')");
  ASSERT_TRUE(insert);
  for (int i = 0; i < files; ++i) {
    const std::string name = "notis-" + std::to_string(i);
    struct stat info {};
    ASSERT_EQ(::stat((root / (name + ".txt")).c_str(), &info), 0);
    insert->reset();
    insert->bind_all(*source, name + ".txt", name, static_cast<std::int64_t>(info.st_size),
                     platform::unix_ms_from_time(info.st_mtim.tv_sec, info.st_mtim.tv_nsec));
    ASSERT_TRUE(insert->run());
  }
  ASSERT_TRUE(transaction->commit());
}

// How an area of the screen settled: when it first and last changed, and how it looks
// once it held still.
struct Settled {
  std::optional<std::int64_t> first_change;
  std::optional<std::int64_t> last_change;
  Picture picture;
};

// Watches `area` from `before` on until it has held still for `still` after changing at
// least once (or `limit` ran out). A program at rest changes only what the user did, so
// the last change is when the user's action was drawn.
Settled settle(testing::XSession& x, const ScreenArea& area, const Picture& before,
               std::chrono::milliseconds still, std::chrono::milliseconds limit = LIMIT) {
  Settled settled;
  settled.picture = before;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto held_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline) {
    Picture now = x.grab(area);
    const auto at = std::chrono::steady_clock::now();
    if (now != settled.picture) {
      settled.last_change = wall_ms();
      if (!settled.first_change) settled.first_change = settled.last_change;
      settled.picture = std::move(now);
      held_since = at;
    } else if (settled.first_change && at - held_since >= still) {
      return settled;
    }
    std::this_thread::sleep_for(5ms);
  }
  settled.first_change.reset();
  return settled;
}

// Clicks at `open_at` (a footer button) and waits until `title` (the title of what it
// opens) has settled: how long after the click it first changed, and its picture in
// `shown`. Then clicks at `close_at` and waits until the title's place changed back.
std::optional<std::int64_t> open_at_rest(testing::XSession& x, std::pair<int, int> open_at,
                                         const ScreenArea& title, std::pair<int, int> close_at,
                                         Picture& shown) {
  const Picture before = x.grab(title);
  x.click(open_at.first, open_at.second);
  const std::int64_t clicked = wall_ms();
  const Settled settled = settle(x, title, before, 1s);
  shown = settled.picture;
  x.click(close_at.first, close_at.second);
  (void)until([&] { return !alike(x.grab(title), shown); });
  if (!settled.first_change) return std::nullopt;
  return *settled.first_change - clicked;
}

// The same judged by the picture of the program at rest: how long after the click
// `title` looked like `shown` (kept as NAME with TAVRO_WINDOW_PICTURES when it never did).
std::optional<std::int64_t> open_like(testing::XSession& x, std::pair<int, int> open_at,
                                      const ScreenArea& title, std::pair<int, int> close_at,
                                      const Picture& shown, const std::string& name) {
  x.click(open_at.first, open_at.second);
  const std::int64_t clicked = wall_ms();
  const auto seen = until([&] { return alike(x.grab(title), shown); });
  if (!seen) keep_picture("screen-" + name, x.grab(title), title.width);
  x.click(close_at.first, close_at.second);
  (void)until([&] { return !alike(x.grab(title), shown); });
  if (!seen) return std::nullopt;
  return *seen - clicked;
}

// One run of the real program on a data folder of its own whose library has a chosen
// root, against a stand-in that embeds at about a small model's pace on a processor (so
// a scan of thousands of files lasts minutes) and logs its streams.
struct ProgramRun {
  testing::TempDir data;
  testing::StandinServer standin;
  std::filesystem::path library = data / "tavro" / "library.sqlite";
  std::filesystem::path stream_log = data / "stream.jsonl";
  std::unique_ptr<platform::Child> program;

  // `seeded` of the root's notes are in the library as a finished scan left them.
  void start(const std::filesystem::path& root, int seeded = 0) {
    testing::make_ready_model_files(standin.models_dir());
    standin.configure({{"chat_reply", "Fakturan betalas inom 30 dagar [S1]."},
                       {"embedding_delay_ms", 10},
                       {"stream_log", stream_log.string()}});
    std::filesystem::create_directories(library.parent_path());
    {
      Service seed(library, std::make_shared<testing::FakeEngine>());
      ASSERT_TRUE(set_root_folder(seed, root));
    }
    seed_indexed(library, root, seeded);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    platform::SpawnRequest request;
    request.program = TAVRO_PROGRAM_PATH;
    request.args = {"--data-dir", library.parent_path().string()};
    request.output = platform::ChildOutput::File;
    request.output_file = data / "program.log";
    request.environment = standin.program_environment();
    request.die_with_parent = true;
    auto spawned = platform::system_spawner().spawn(request);
    ASSERT_TRUE(spawned) << spawned.error().message();
    program = std::move(*spawned);
  }

  // SIGTERM to the program; how long it took to end.
  std::optional<std::int64_t> end() {
    if (!program || ::kill(program->pid(), SIGTERM) != 0) return std::nullopt;
    const std::int64_t sent = wall_ms();
    const auto ended = until(
        [&] {
          auto state = program->try_wait();
          return !state || *state;
        },
        LIMIT, 2ms);
    if (!ended) return std::nullopt;
    program.reset();
    return *ended - sent;
  }

  ~ProgramRun() {
    if (program) (void)program->kill_and_wait();
    if (::testing::Test::HasFailure()) {
      std::ifstream log(data / "program.log");
      std::cerr << "the program's output:\n" << log.rdbuf() << "\n";
    }
  }
};

// Waits until the program's window is drawn, then gives the composer the focus, which a
// window without a window manager takes only from a first click.
bool focus_composer(testing::XSession& x, const Layout& layout) {
  const bool drawn = until(
                         [&] {
                           const Picture now = x.grab(layout.composer);
                           return std::any_of(now.begin(), now.end(),
                                              [](auto c) { return c != 0; });
                         },
                         120s, 50ms)
                         .has_value();
  x.click(layout.composer_at.first, layout.composer_at.second);
  std::this_thread::sleep_for(500ms);
  return drawn;
}

// Enter, and how long until the answering server had the question; then waits for the
// answer's end.
std::optional<std::int64_t> send_question(testing::XSession& x, const ProgramRun& run) {
  const std::size_t asked_before = stream_starts(run.stream_log).size();
  const std::int64_t answered_before = stream_ends(run.stream_log);
  x.press("Return");
  const std::int64_t entered = wall_ms();
  std::optional<std::int64_t> took;
  if (until([&] { return stream_starts(run.stream_log).size() > asked_before; }, LIMIT, 20ms))
    took = stream_starts(run.stream_log)[asked_before] - entered;
  (void)until([&] { return stream_ends(run.stream_log) > answered_before; }, LIMIT, 20ms);
  return took;
}

// Waits until the library holds `rows` rows and the scan has indexed `indexed` of them, so
// refreshes of a library of that size run while the user acts; a failure names the counts.
::testing::AssertionResult scan_under_way(const Recorder& recorder, std::int64_t rows,
                                          std::int64_t indexed) {
  const auto reached = until(
      [&] {
        const LibraryCounts now = recorder.latest();
        return now.rows >= rows && now.indexed >= indexed;
      },
      300s, 100ms);
  if (reached) return ::testing::AssertionSuccess();
  const LibraryCounts now = recorder.latest();
  return ::testing::AssertionFailure() << now.rows << " rows, " << now.indexed << " indexed";
}

// How long after the library held `rows` rows the sidebar showed them.
std::optional<std::int64_t> shown_after(const Recorder& recorder, std::int64_t rows) {
  if (!until([&] { return recorder.library_reached(rows).has_value(); }, LIMIT, 50ms))
    return std::nullopt;
  const std::int64_t reached = *recorder.library_reached(rows);
  if (!until([&] { return recorder.page_showed(rows, reached).has_value(); }, LIMIT, 50ms))
    return std::nullopt;
  return *recorder.page_showed(rows, reached) - reached;
}

class BusyWindowGui : public testing::ProgramWindow {
 protected:
  // The GTK settings file of this process and of the program: a caret that does not
  // blink and no animations, so the same page gives the same picture.
  static void SetUpTestSuite() {
    config_ = new testing::TempDir();
    std::filesystem::create_directories(*config_ / "gtk-3.0");
    std::ofstream(*config_ / "gtk-3.0" / "settings.ini")
        << "[Settings]\ngtk-cursor-blink=false\ngtk-enable-animations=false\n";
    ::setenv("XDG_CONFIG_HOME", config_->path().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete config_;
    config_ = nullptr;
    delete layout_;
    layout_ = nullptr;
    delete at_rest_;
    at_rest_ = nullptr;
  }

  // The layout and pictures of the page, and the figures of the program at rest, made
  // once for all the tests (the first test to need them makes them).
  const Layout* layout() {
    if (layout_ == nullptr) {
      auto probed = probe();
      if (HasFailure()) return nullptr;
      layout_ = new Layout(std::move(probed));
    }
    if (at_rest_ == nullptr) {
      at_rest_ = new Figures(rest(*layout_));
      if (HasFailure()) return nullptr;
    }
    return layout_;
  }

  // The page in this process, quiet, with one document: where its parts are on the
  // screen (the window opens at the screen's corner without a window manager, as the
  // program's does), then the window closed. The layout is the page's; the drawing of a
  // window in the test's own process is not trusted to reach the screen.
  Layout probe() {
    Layout layout;
    EXPECT_TRUE(open_window());
    if (::testing::Test::HasFailure()) return layout;
    constexpr const char* RECT = R"JS(
        const rect = (e) => { const r = e.getBoundingClientRect();
          return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)]; };
      )JS";
    const auto rects = script(std::string(RECT) + R"JS(
        const feet = document.querySelectorAll('.sidebar-foot-btn');
        const count = document.querySelector('.doc-count');
        const caption = count.parentElement;
        return { composer: rect(document.querySelector('.composer-input')),
                 settings: rect(feet[0]), status: rect(feet[1]), caption: rect(caption),
                 sidebar: rect(caption.closest('aside')) };)JS");
    EXPECT_TRUE(rects && rects->is_object());
    if (!rects || !rects->is_object()) return layout;
    layout.composer = area_of((*rects)["composer"]);
    layout.composer_at = middle_of((*rects)["composer"]);
    layout.settings_at = middle_of((*rects)["settings"]);
    layout.status_at = middle_of((*rects)["status"]);
    const auto caption = area_of((*rects)["caption"]);
    const auto sidebar = area_of((*rects)["sidebar"]);
    // The caption up to the end of a count of seven digits.
    const auto widest = script(
        "const c = document.querySelector('.doc-count'); c.textContent = '8888888';"
        "return Math.ceil(c.getBoundingClientRect().right);");
    EXPECT_TRUE(widest && widest->is_number());
    if (!widest || !widest->is_number()) return layout;
    layout.count = {caption.x, caption.y, widest->get<int>() + 3 - caption.x, caption.height};
    layout.count_strip = {caption.x, sidebar.y, layout.count.width, sidebar.height};

    testing::XSession x;
    EXPECT_TRUE(x.ready()) << "no display with the XTest extension";
    x.click(layout.settings_at.first, layout.settings_at.second);
    EXPECT_TRUE(until_script("return document.querySelector('.settings-dialog') !== null;"));
    const auto dialog = script(std::string(RECT) + R"JS(
        const header = document.querySelector('.settings-dialog .dialog-header');
        return { title: rect(header.querySelector('.dialog-title')),
                 close: rect(header.querySelector('button')) };)JS");
    EXPECT_TRUE(dialog && dialog->is_object());
    if (!dialog || !dialog->is_object()) return layout;
    layout.settings_title = area_of((*dialog)["title"]);
    layout.settings_close_at = middle_of((*dialog)["close"]);
    x.click(layout.settings_close_at.first, layout.settings_close_at.second);
    EXPECT_TRUE(until_script("return document.querySelector('.settings-dialog') === null;"));

    x.click(layout.status_at.first, layout.status_at.second);
    EXPECT_TRUE(until_script("return document.querySelector('.status-view') !== null;"));
    const auto status = script(std::string(RECT) + R"JS(
        return { title: rect(document.querySelector('.status-title')),
                 back: rect(document.querySelector('.status-header button')) };)JS");
    EXPECT_TRUE(status && status->is_object());
    if (!status || !status->is_object()) return layout;
    layout.status_title = area_of((*status)["title"]);
    layout.status_back_at = middle_of((*status)["back"]);
    ProgramWindow::TearDown();
    return layout;
  }

  // The program at rest on a library of the test's size: the user's actions measured as
  // the screen settles after each, and what the screen showed kept as the pictures the
  // busy runs are compared with. The root holds the one document and the notes, all but
  // the document already in the library, so the program's own rescan indexes just one.
  Figures rest(Layout& layout) {
    Figures f;
    const int files = window_files();
    const std::int64_t all = files + 1;
    testing::TempDir root;
    std::ofstream(root / "faktura.txt") << "Fakturan ska betalas inom 30 dagar.\n";
    write_notes(root.path(), files);
    testing::XSession x;
    x.clear_screen();
    ProgramRun run;
    run.start(root.path(), files);
    if (HasFailure()) return f;
    Recorder recorder(run.library, layout);
    EXPECT_TRUE(focus_composer(x, layout)) << "the program's window was not drawn";
    EXPECT_TRUE(until([&] { return recorder.latest().indexed == all; }, 120s))
        << "the program did not index its root";
    if (HasFailure()) return f;
    // The sidebar once it held still well after the library did (a refresh of the largest
    // library took seconds before it ran off the main thread).
    Settled count = settle(x, layout.count_strip, {}, 10s, 120s);
    EXPECT_TRUE(count.first_change.has_value()) << "the sidebar never held still";

    // The question typed: drawn when the composer last changed.
    x.click(layout.composer_at.first, layout.composer_at.second);
    std::this_thread::sleep_for(500ms);
    const Picture empty = x.grab(layout.composer);
    x.type(QUESTION, KEY_GAP);
    const std::int64_t typed = wall_ms();
    const Settled composer = settle(x, layout.composer, empty, 2s);
    if (composer.last_change) f.key_drawn = *composer.last_change - typed;
    layout.typed = composer.picture;
    f.enter_to_request = send_question(x, run);

    // The settings dialog and the status view: shown when their titles' places changed.
    f.settings_shown = open_at_rest(x, layout.settings_at, layout.settings_title,
                                    layout.settings_close_at, layout.settings_shown);
    f.status_shown = open_at_rest(x, layout.status_at, layout.status_title,
                                  layout.status_back_at, layout.status_shown);

    // A new document: shown when the sidebar's count changed after the library had it.
    std::ofstream(root / "sista.txt") << "Den sista notisen.\n";
    const auto row = until([&] { return recorder.latest().rows >= all + 1; });
    const Settled added = settle(x, layout.count_strip, count.picture, 3s);
    if (row && added.first_change) f.new_document_shown = *added.first_change - *row;
    // The count's own rows: the first that the new document changed.
    std::tie(layout.count_showing[all], layout.count_showing[all + 1]) =
        first_difference(count.picture, added.picture, layout.count.width);
    f.exit = run.end();
    report("at-rest", files, "quiet", f, recorder.latest());
    keep_picture("typed", layout.typed, layout.composer.width);
    keep_picture("settings", layout.settings_shown, layout.settings_title.width);
    keep_picture("status", layout.status_shown, layout.status_title.width);
    keep_picture("count-all", layout.count_showing[all], layout.count.width);
    keep_picture("count-more", layout.count_showing[all + 1], layout.count.width);
    return f;
  }

  // The user's actions in turn, each judged by the pictures of the program at rest: the
  // question typed and sent, then the settings dialog and the status view opened and
  // closed again by clicks.
  static void act(testing::XSession& x, const Layout& layout, const ProgramRun& run, Figures& f) {
    x.click(layout.composer_at.first, layout.composer_at.second);
    std::this_thread::sleep_for(500ms);
    x.type(QUESTION, KEY_GAP);
    const std::int64_t typed = wall_ms();
    if (const auto drawn = until([&] { return alike(x.grab(layout.composer), layout.typed); }))
      f.key_drawn = *drawn - typed;
    else
      keep_picture("screen-typed", x.grab(layout.composer), layout.composer.width);
    f.enter_to_request = send_question(x, run);

    f.settings_shown = open_like(x, layout.settings_at, layout.settings_title,
                                 layout.settings_close_at, layout.settings_shown, "settings");
    f.status_shown = open_like(x, layout.status_at, layout.status_title, layout.status_back_at,
                               layout.status_shown, "status");
  }

  // The user's actions during the scan, a new document among them, then SIGTERM.
  static void during_scan(const std::string& name, const Layout& layout, ProgramRun& run,
                          const Recorder& recorder, testing::XSession& x) {
    const int files = window_files();
    const std::int64_t all = files + 1;
    Figures busy;
    busy.count_caught_up = shown_after(recorder, all);
    act(x, layout, run, busy);
    const LibraryCounts at_end = recorder.latest();
    busy.exit = run.end();
    report(name, files, "scan", busy, at_end);
    EXPECT_LT(at_end.indexed, at_end.rows) << "the scan ended before the user's actions did";
    // A document written during the scan comes in with the next scan, after this one: the
    // sidebar's catching up with the scan's own documents stands for it.
    expect_within(busy, name, false);
    EXPECT_TRUE(busy.count_caught_up.has_value()) << "the sidebar never showed all documents";
    if (busy.count_caught_up) {
      EXPECT_LT(*busy.count_caught_up, COUNT_BOUND_MS) << "the sidebar lagged behind the library";
    }
    EXPECT_TRUE(busy.exit.has_value()) << "the program did not end on SIGTERM";
    if (busy.exit) {
      EXPECT_LT(*busy.exit, EXIT_BOUND_MS);
    }
  }

  static inline testing::TempDir* config_ = nullptr;
  static inline Layout* layout_ = nullptr;
  static inline Figures* at_rest_ = nullptr;
};

TEST_F(BusyWindowGui, KeepsUpWithALargeLibraryAtRest) {
  ASSERT_NE(layout(), nullptr);
  expect_within(*at_rest_, "a large library at rest");
  ASSERT_TRUE(at_rest_->exit.has_value()) << "the program did not end on SIGTERM";
  EXPECT_LT(*at_rest_->exit, EXIT_BOUND_MS);
}

TEST_F(BusyWindowGui, KeepsUpWhileFilesArriveInTheWatchedRoot) {
  const Layout* layout = this->layout();
  ASSERT_NE(layout, nullptr);
  const int files = window_files();
  testing::TempDir root;
  std::ofstream(root / "faktura.txt") << "Fakturan ska betalas inom 30 dagar.\n";
  ProgramRun run;
  testing::XSession x;
  x.clear_screen();
  run.start(root.path());
  ASSERT_FALSE(HasFailure());
  Recorder recorder(run.library, *layout);
  ASSERT_TRUE(focus_composer(x, *layout)) << "the program's window was not drawn";
  ASSERT_TRUE(until([&] { return recorder.latest().indexed == 1; }, 120s))
      << "the program did not index its root";
  // The page's first scan and its answer server warmed up, as in a program in use.
  Figures calm;
  act(x, *layout, run, calm);
  report("watched", files, "quiet", calm, recorder.latest());
  expect_within(calm, "one document, no scan running", false);

  // The files written; the watcher sees them and the scan runs.
  write_notes(root.path(), files);
  ASSERT_TRUE(scan_under_way(recorder, files + 1, 1 + files / 100))
      << "the program did not take in the files";
  during_scan("watched", *layout, run, recorder, x);
}

TEST_F(BusyWindowGui, KeepsUpDuringAFirstScanOfAChosenRoot) {
  const Layout* layout = this->layout();
  ASSERT_NE(layout, nullptr);
  const int files = window_files();
  testing::TempDir root;
  std::ofstream(root / "faktura.txt") << "Fakturan ska betalas inom 30 dagar.\n";
  write_notes(root.path(), files);
  ProgramRun run;
  testing::XSession x;
  x.clear_screen();
  run.start(root.path());
  ASSERT_FALSE(HasFailure());
  Recorder recorder(run.library, *layout);
  ASSERT_TRUE(focus_composer(x, *layout)) << "the program's window was not drawn";
  ASSERT_TRUE(scan_under_way(recorder, files + 1, files / 100)) << "the program did not scan its root";
  during_scan("first-scan", *layout, run, recorder, x);
}

}  // namespace
}  // namespace tavro
