// The real program under Xvfb: a data folder of its own whose library already has a root
// folder, the stand-in model server as the llama folder. The page, once loaded, rescans
// the root through the bridge, the router and the rescan worker, which the library then
// shows indexed; closing the window as the window manager does ends the program with
// exit code 0 and no model server left running, and so do the signals to end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>

#include "core/index/folder_rules.hpp"
#include "core/service/service.hpp"
#include "platform/fs/file_lock.hpp"
#include "platform/process/process.hpp"
#include "shell/setup.hpp"
#include "tests/support/fake_engine.hpp"
#include "tests/support/model_files.hpp"
#include "tests/support/standin.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/x11_windows.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;

// The pids of running processes whose first argument is `program`.
std::vector<pid_t> running(const std::filesystem::path& program) {
  std::vector<pid_t> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
    std::string first;
    std::getline(cmdline, first, '\0');
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    const bool zombie =
        close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
    if (first == program.string() && !zombie) pids.push_back(std::stoi(name));
  }
  return pids;
}

std::int64_t indexed_documents(const std::filesystem::path& library) {
  auto store = open_store(library, 2000ms);
  if (!store) return -1;
  return store->db()
      .query_int64("SELECT COUNT(*) FROM documents WHERE status = 'indexed'")
      .value_or(-1);
}

// Assistant messages whose text contains `text`.
std::int64_t answers_with(const std::filesystem::path& library, const std::string& text) {
  auto store = open_store(library, 2000ms);
  if (!store) return -1;
  return store->db()
      .query_int64("SELECT COUNT(*) FROM messages WHERE role = 'assistant' AND instr(text, ?) > 0",
                   text)
      .value_or(-1);
}

template <class F>
bool eventually(F done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return done();
}

// The exit status once `program` has ended, waiting up to `limit`.
std::optional<platform::ExitStatus> end_of(platform::Child& program,
                                           std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto state = program.try_wait();
    if (state && *state) return **state;
    if (!state || std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

TEST(Program, StartsIndexesFromThePageAndEndsCleanlyWhenClosed) {
  if (!TAVRO_HAS_PAGE) GTEST_SKIP() << "the page is not built (no Node.js or ui/node_modules)";
  testing::TempDir data;
  testing::TempDir root;
  testing::StandinServer standin;
  // The model files read as ready, so the page shows the chat, not the welcome screen.
  testing::make_ready_model_files(standin.models_dir());
  std::ofstream(root / "faktura.txt") << "Fakturan ska betalas inom 30 dagar.\n";
  const auto library = data / "tavro" / "library.sqlite";
  {
    std::filesystem::create_directories(library.parent_path());
    Service seed(library, std::make_shared<testing::FakeEngine>());
    ASSERT_TRUE(set_root_folder(seed, root.path()));
  }

  platform::SpawnRequest request;
  request.program = TAVRO_PROGRAM_PATH;
  request.args = {"--data-dir", library.parent_path().string()};
  request.output = platform::ChildOutput::File;
  request.output_file = data / "program.log";
  request.environment = standin.program_environment();
  auto program = platform::system_spawner().spawn(request);
  ASSERT_TRUE(program) << program.error().message();

  const bool indexed = eventually([&] { return indexed_documents(library) == 1; }, 120s);
  EXPECT_TRUE(indexed) << "the page's rescan did not index the root";
  // The page's storage lives in the data folder.
  EXPECT_TRUE(std::filesystem::is_directory(library.parent_path() / "webview"));
  EXPECT_FALSE(running(standin.program()).empty()) << "the embedding server was not started";

  // A question typed into the page's composer (at the foot of the chat, in a window that
  // opens at the screen's corner without a window manager) is answered and stored.
  // Typed as soon as the document reads indexed, while the page's rescan may still be
  // finishing its pass: what reads indexed is what a question finds.
  ASSERT_TRUE(testing::click_and_type(600, 730, "Nar ska fakturan betalas?"));
  const bool answered = eventually([&] { return answers_with(library, "30 dagar") == 1; }, 120s);
  EXPECT_TRUE(answered) << "no answer to the typed question was stored";

  ASSERT_TRUE(eventually([] { return testing::close_windows_titled("Tavro") == 1; }, 10s));
  const auto ended = end_of(**program);
  ASSERT_TRUE(ended) << "the program did not end after its window closed";
  EXPECT_EQ(ended->describe(), "exit code: 0");
  EXPECT_TRUE(eventually([&] { return running(standin.program()).empty(); }, 10s))
      << "a model server outlived the program";
  if (HasFailure()) {
    std::ifstream log(data / "program.log");
    std::cerr << "the program's output:\n" << log.rdbuf() << "\n";
  }
}

// The model servers' key files in a data folder's temp folder.
std::vector<std::string> key_files(const std::filesystem::path& data_dir) {
  std::vector<std::string> keys;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(data_dir / "temp", ec)) {
    if (entry.path().extension() == ".key") keys.push_back(entry.path().filename().string());
  }
  return keys;
}

// The files of a first scan; TAVRO_FIRST_SCAN_FILES sets another number for a run by hand.
int first_scan_files() {
  const char* set = std::getenv("TAVRO_FIRST_SCAN_FILES");
  const int files = set ? std::atoi(set) : 0;
  return files > 0 ? files : 3000;
}

// A logout (SIGTERM or SIGHUP) or Ctrl+C (SIGINT) ends the program as closing its
// window does: the servers stopped, their key files deleted, the data folder let go.
// Also in the middle of a first scan of thousands of files, whose refreshes keep the
// page and the main thread busy: the end is not queued behind them.
TEST(Program, EndsOnTheSignalsToEndAsOnClosingItsWindow) {
  const int files = first_scan_files();
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    testing::TempDir data;
    testing::TempDir root;
    testing::StandinServer standin;
    testing::make_ready_model_files(standin.models_dir());
    for (int i = 0; i < files; ++i) {
      std::ofstream(root / ("notis-" + std::to_string(i) + ".txt"))
          << "Notis " << i << " om leveransen till lager " << i % 97 << ".\n";
    }
    const auto folder = data / "tavro";
    {
      std::filesystem::create_directories(folder);
      Service seed(folder / "library.sqlite", std::make_shared<testing::FakeEngine>());
      ASSERT_TRUE(set_root_folder(seed, root.path()));
    }
    platform::SpawnRequest request;
    request.program = TAVRO_PROGRAM_PATH;
    request.args = {"--data-dir", folder.string()};
    request.output = platform::ChildOutput::File;
    request.output_file = data / "program.log";
    request.environment = standin.program_environment();
    request.die_with_parent = true;
    auto program = platform::system_spawner().spawn(request);
    ASSERT_TRUE(program) << program.error().message();

    // The page's rescan indexes the files, which starts the embedding server; a tenth
    // of them indexed, the signal comes.
    ASSERT_TRUE(eventually([&] { return indexed_documents(folder / "library.sqlite") >= files / 10; },
                           120s))
        << "the page's rescan did not index a tenth of the files";
    ASSERT_FALSE(key_files(folder).empty()) << "no model server was started";

    ASSERT_EQ(::kill((*program)->pid(), signal), 0);
    const auto sent = std::chrono::steady_clock::now();
    const auto ended = end_of(**program, 300s);
    ASSERT_TRUE(ended) << "the program did not end";
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    std::cout << strsignal(signal) << " during a first scan of " << files
              << " files: the program ended after " << took.count() << " ms\n";
    // Generous: without the mend it took 40 s and more.
    EXPECT_LT(took, 10s);
    EXPECT_EQ(ended->describe(), "exit code: 0");
    EXPECT_THAT(key_files(folder), ::testing::IsEmpty());
    EXPECT_TRUE(platform::FileLock::try_lock(folder / shell::DATA_FOLDER_LOCK));
    EXPECT_TRUE(eventually([&] { return running(standin.program()).empty(); }, 10s))
        << "a model server outlived the program";
    if (HasFailure()) {
      std::ifstream log(data / "program.log");
      std::cerr << "the program's output:\n" << log.rdbuf() << "\n";
      return;
    }
  }
}

// The program started on a data folder whose lock another copy holds (here the test).
struct SecondCopy {
  std::optional<platform::ExitStatus> ended;
  std::string error;
};

SecondCopy start_second_copy(const std::filesystem::path& data_dir,
                             std::vector<std::pair<std::string, std::string>> environment,
                             const std::function<void()>& meanwhile) {
  platform::SpawnRequest request;
  request.program = TAVRO_PROGRAM_PATH;
  request.args = {"--data-dir", data_dir.string()};
  request.output = platform::ChildOutput::Pipes;
  request.environment = std::move(environment);
  request.die_with_parent = true;
  auto program = platform::system_spawner().spawn(request);
  EXPECT_TRUE(program) << program.error().message();
  if (!program) return {};
  auto error = platform::PipeReader::start((*program)->take_stderr()).value();
  auto out = platform::PipeReader::start((*program)->take_stdout()).value();
  meanwhile();
  SecondCopy copy;
  copy.ended = end_of(**program);
  if (auto text = error.wait_until(std::chrono::steady_clock::now() + 5s)) copy.error = text->bytes;
  if (!copy.ended) (void)(*program)->kill_and_wait();
  return copy;
}

TEST(Program, ASecondCopyOnTheSameDataFolderSaysSoAndEnds) {
  testing::TempDir data;
  const auto folder = data / "tavro";
  std::filesystem::create_directories(folder);
  auto held = platform::FileLock::try_lock(folder / shell::DATA_FOLDER_LOCK);
  ASSERT_TRUE(held);
  const std::string text = shell::already_running_text(folder);

  // Without a display it says so on standard error.
  const auto plain = start_second_copy(folder, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, [] {});
  ASSERT_TRUE(plain.ended) << "the second copy did not end";
  EXPECT_EQ(plain.ended->describe(), "exit code: 1");
  EXPECT_THAT(plain.error, ::testing::HasSubstr(text));

  // With one it shows a message box of its own, and ends once that is closed.
  const auto shown = start_second_copy(folder, {}, [] {
    EXPECT_TRUE(eventually([] { return testing::close_windows_titled("Tavro") == 1; }, 30s))
        << "no message box titled Tavro";
  });
  ASSERT_TRUE(shown.ended) << "the second copy did not end after its message box closed";
  EXPECT_EQ(shown.ended->describe(), "exit code: 1");
  EXPECT_THAT(shown.error, ::testing::Not(::testing::HasSubstr(text)));

  // Neither copy went on to set up: the library was never made.
  EXPECT_FALSE(std::filesystem::exists(folder / "library.sqlite"));
}

// The PDF child mode takes no lock: it runs while the default data folder is held.
TEST(Program, ThePdfChildRunsWhileTheDataFolderIsHeld) {
  testing::TempDir home;
  const auto folder = home / ".local" / "share" / shell::APPLICATION_FOLDER;
  std::filesystem::create_directories(folder);
  auto held = platform::FileLock::try_lock(folder / shell::DATA_FOLDER_LOCK);
  ASSERT_TRUE(held);
  platform::SpawnRequest request;
  request.program = TAVRO_PROGRAM_PATH;
  request.args = {"--extract-pdf"};
  request.output = platform::ChildOutput::Pipes;
  request.environment = {{"HOME", home.path().string()}, {"XDG_DATA_HOME", ""}};
  auto child = platform::system_spawner().spawn(request);
  ASSERT_TRUE(child);
  auto out = platform::PipeReader::start((*child)->take_stdout()).value();
  auto error = platform::PipeReader::start((*child)->take_stderr()).value();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  const auto answer = out.wait_until(deadline);
  const auto said = error.wait_until(deadline);
  ASSERT_TRUE(answer);
  // The child's own usage answer, and nothing of the desktop application.
  EXPECT_THAT(answer->bytes, ::testing::StartsWith(R"({"error":"användning:)"));
  EXPECT_EQ(said ? said->bytes : "", "");
  EXPECT_EQ((*child)->kill_and_wait().value_or(platform::ExitStatus{}).describe(), "exit code: 2");
}

}  // namespace
}  // namespace tavro
