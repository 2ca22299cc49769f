/*
 * Tests the Router: how it looks up command names, and how its four run modes (Inline, Task,
 * InOrder, Worker) choose the thread and the order a command runs in. It also checks that every
 * reply is answered exactly once, including when a command throws or a reply is dropped
 * unanswered, and how the router behaves when threads cannot start. Most tests add their own
 * commands to a PageCaller's router. The rest pass stand_ins, so the later commands are registered
 * with jobs that only count themselves.
 */
#include "shell/commands/router.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "platform/process/start_thread.hpp"
#include "shell/commands/later_commands.hpp"
#include "tests/shell/commands/page_caller.hpp"

namespace tavro::shell {
namespace {

using testing::err;
using testing::ok;
using testing::PageCaller;

// Stand-ins for the commands whose jobs other modules bring.
struct LaterLog {
  std::mutex mutex;
  std::vector<std::string> questions;
  std::vector<std::vector<HistoryTurn>> histories;
  std::atomic<int> jobs{0};
};

// Each snapshot command returns an empty object, and each job only counts itself; ask also records
// its decoded question and history, so tests can see what arrived after decoding.
LaterCommands stand_ins(const std::shared_ptr<LaterLog>& log) {
  LaterCommands later;
  const auto snapshot = [](Service&) -> CommandResult { return nlohmann::ordered_json::object(); };
  const auto job = [log](std::shared_ptr<AppHandle>, std::shared_ptr<Service>) { ++log->jobs; };
  later.get_state = snapshot;
  later.get_status = snapshot;
  later.status_text = snapshot;
  later.rescan = job;
  later.enable_vision = job;
  later.download_models = job;
  later.import_model = [log](std::shared_ptr<AppHandle>, std::shared_ptr<Service>, std::string,
                             std::string) { ++log->jobs; };
  later.ask = [log](std::shared_ptr<AppHandle>, std::shared_ptr<Service>, std::string question,
                    std::vector<HistoryTurn> history) {
    std::lock_guard lock(log->mutex);
    log->questions.push_back(std::move(question));
    log->histories.push_back(std::move(history));
    ++log->jobs;
  };
  return later;
}

TEST(Router, EveryCommandOfThePageIsFoundAndNearMissesAreNot) {
  auto log = std::make_shared<LaterLog>();
  PageCaller page(stand_ins(log));
  // check_update and install_update come with the updater and are registered there.
  for (const char* name : {"get_state",        "choose_root",     "folder_tree",
                           "add_folder",       "exclude_folder",  "remove_folder",
                           "list_documents",   "source_detail",   "answer_is_stale",
                           "open_original",    "open_data_dir",   "clear_temp_files",
                           "get_status",       "status_text",     "models_status",
                           "hardware_info",    "clear_index",     "set_ocr",
                           "set_memory",       "clear_memory",    "set_update_check",
                           "enable_vision",    "disable_vision",  "clear_history",
                           "new_conversation", "restart_engine",  "download_models",
                           "import_model",     "cancel_download", "save_settings",
                           "cancel_answer",    "rescan",          "ask",
                           "product_name",     "list_document_changes"}) {
    EXPECT_TRUE(page.router.has(name)) << name;
  }
  // A case change, a trailing space, a prefix and the empty name must all miss. dispatch returns
  // false and answers the unknown-command text exactly once.
  for (const char* near_miss : {"Get_state", "get_state ", "get_stat", ""}) {
    SCOPED_TRACE(near_miss);
    auto probe = std::make_shared<testing::ReplyProbe>();
    EXPECT_FALSE(page.router.dispatch(near_miss, "{}", testing::probe_reply(probe)));
    ASSERT_TRUE(testing::wait_released(probe));
    EXPECT_THAT(probe->answers, ::testing::ElementsAre(err(unknown_command_text(near_miss))));
  }
  // A name with a NUL inside is not the name before it.
  auto probe = std::make_shared<testing::ReplyProbe>();
  // The view is 10 bytes long with a NUL at the end; comparing only up to the NUL would wrongly
  // find get_state.
  EXPECT_FALSE(
      page.router.dispatch(std::string_view("get_state\0", 10), "{}", testing::probe_reply(probe)));
  EXPECT_TRUE(testing::wait_released(probe));
}

TEST(Router, EachModeAnswersExactlyOnceAlsoWhenTheCommandThrows) {
  PageCaller page;
  std::atomic<int> ran{0};
  const auto add = [&](const char* name, RunMode mode, bool throws) {
    // One command per mode, with and without a throw; each returns a two-element array and counts
    // its run.
    page.router.add(
        {name, mode, true, no_arguments([&ran, throws](const CommandContext&) -> CommandResult {
           ++ran;
           if (throws) throw std::runtime_error("trasig");
           return nlohmann::ordered_json::array({1, "två"});
         })});
  };
  add("inline_ok", RunMode::Inline, false);
  add("inline_throws", RunMode::Inline, true);
  add("task_ok", RunMode::Task, false);
  add("task_throws", RunMode::Task, true);
  add("worker_ok", RunMode::Worker, false);
  add("worker_throws", RunMode::Worker, true);

  EXPECT_EQ(page.call("inline_ok"), ok(R"([1,"två"])"));
  // A throw becomes an error answer naming the command followed by the exception's text.
  EXPECT_EQ(page.call("inline_throws"), err("kommandot inline_throws avbröts: trasig"));
  EXPECT_EQ(page.call("task_ok"), ok(R"([1,"två"])"));
  EXPECT_EQ(page.call("task_throws"), err("kommandot task_throws avbröts: trasig"));
  // A worker answers null before its job has done anything, whatever the job does.
  EXPECT_EQ(page.call("worker_ok"), ok("null"));
  EXPECT_EQ(page.call("worker_throws"), ok("null"));
  // Polls for up to about 10 s until all six commands, including the two workers, have run.
  for (int i = 0; i < 2000 && ran.load() < 6; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(ran.load(), 6);
}

// A command that needs a thread the system will not make runs not at all and answers the
// shortage's text; once threads start again it runs.
TEST(Router, ACommandWithoutAThreadAnswersTheShortageAndRunsNot) {
  PageCaller page;
  std::atomic<int> ran{0};
  const auto count = no_arguments([&ran](const CommandContext&) -> CommandResult {
    ++ran;
    return nullptr;
  });
  // The same counter serves all four modes, so ran counts runs regardless of which mode ran them.
  page.router.add({"inline", RunMode::Inline, true, count});
  page.router.add({"task", RunMode::Task, true, count});
  page.router.add({"in_order", RunMode::InOrder, true, count});
  page.router.add({"worker", RunMode::Worker, true, count});
  const std::string shortage =
      "programmet har slut på resurser just nu: kunde inte starta fler trådar eller processer "
      "(felkod 11); inget ändrades, försök igen om en stund";
  {
    // While this object is in scope, thread starts fail with EAGAIN, whose number is the code
    // quoted in the shortage text.
    const platform::RefusedThreadStarts refused(EAGAIN);
    // Inline runs on the calling thread, so it needs no new thread and still runs.
    EXPECT_EQ(page.call("inline"), ok("null"));
    for (const char* name : {"task", "in_order", "worker"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(page.call(name), err(shortage));
    }
    // The pause gives any wrongly started run time to show up; ran must still be 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ran.load(), 1);
  }
  for (const char* name : {"task", "in_order", "worker"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(page.call(name), ok("null"));
  }
  // After the scope ends, threads start again and all three run, bringing ran to 4.
  for (int i = 0; i < 2000 && ran.load() < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(ran.load(), 4);
}

// Threads that end take the heap memory they freed with them out of use, so tasks and
// jobs called one after another run on the same thread.
TEST(Router, TasksAndJobsOneAfterAnotherReuseTheirThread) {
  PageCaller page;
  std::mutex mutex;
  std::set<pid_t> seen;
  const auto record = [&](const CommandContext&) -> CommandResult {
    std::lock_guard lock(mutex);
    // gettid gives the operating-system thread id, so one entry after five calls means tasks and
    // workers shared one thread.
    seen.insert(::gettid());
    return nullptr;
  };
  page.router.add({"task", RunMode::Task, true, no_arguments(record)});
  page.router.add({"job", RunMode::Worker, true, no_arguments(record)});
  for (const char* name : {"task", "job", "task", "job", "task"}) {
    EXPECT_EQ(page.call(name), ok("null"));
    // Time for the thread to finish and wait again.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen.size(), 1u);
}

// A task never waits for a running one: the second ends the first.
TEST(Router, ATaskRunsBesideARunningOne) {
  PageCaller page;
  auto released = std::make_shared<std::atomic<bool>>(false);
  page.router.add({"waits", RunMode::Task, true,
                   no_arguments([released](const CommandContext&) -> CommandResult {
                     // It waits up to about 10 s and returns whether it was released. An answer of
                     // true therefore proves the second task ran while this one was still waiting,
                     // rather than after a timeout.
                     for (int i = 0; i < 2000 && !released->load(); ++i) {
                       std::this_thread::sleep_for(std::chrono::milliseconds(5));
                     }
                     return released->load();
                   })});
  page.router.add({"releases", RunMode::Task, true,
                   no_arguments([released](const CommandContext&) -> CommandResult {
                     released->store(true);
                     return nullptr;
                   })});
  auto first = std::make_shared<testing::ReplyProbe>();
  page.router.dispatch("waits", "{}", testing::probe_reply(first));
  // call returns only after releases answers, which it cannot do if it is queued behind waits.
  EXPECT_EQ(page.call("releases"), ok("null"));
  ASSERT_TRUE(testing::wait_released(first));
  std::lock_guard lock(first->mutex);
  EXPECT_THAT(first->answers, ::testing::ElementsAre(ok("true")));
}

// The calling thread is the window's, which also takes the user's keys: no command whose
// cost grows with the library or the disk may hold it.
TEST(Router, CommandsThatReachTheLibraryAnswerFromAnotherThread) {
  auto log = std::make_shared<LaterLog>();
  PageCaller page(stand_ins(log));
  const std::string root = ::testing::TempDir();
  // Each case gives a name and arguments valid enough to reach the command; only the answering
  // thread is checked, not whether the answer is ok.
  const struct {
    const char* name;
    std::string args;
  } cases[] = {
      {"get_state", "{}"},
      {"list_documents", "{}"},
      {"list_document_changes", R"({"since":-1})"},
      {"folder_tree", "{}"},
      {"source_detail", R"({"chunkId":1})"},
      {"answer_is_stale", R"({"messageId":1})"},
      {"open_original", R"({"relPath":"a.txt"})"},
      {"models_status", "{}"},
      {"clear_temp_files", "{}"},
      {"choose_root", nlohmann::json({{"path", root}}).dump()},
      {"add_folder", R"({"rel":"a","recursive":true})"},
      {"exclude_folder", R"({"rel":"b"})"},
      {"remove_folder", R"({"rel":"a"})"},
      {"set_ocr", R"({"on":false})"},
      {"set_memory", R"({"on":true})"},
      {"set_update_check", R"({"on":true})"},
      {"clear_index", "{}"},
      {"clear_history", "{}"},
      {"new_conversation", "{}"},
      {"clear_memory", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto probe = std::make_shared<testing::ReplyProbe>();
    EXPECT_TRUE(page.router.dispatch(c.name, c.args, testing::probe_reply(probe)));
    ASSERT_TRUE(testing::wait_released(probe));
    std::lock_guard lock(probe->mutex);
    ASSERT_EQ(probe->answered_on.size(), 1u);
    // The answer must come from a thread other than the test's, which here plays the window's
    // thread.
    EXPECT_NE(probe->answered_on[0], std::this_thread::get_id());
  }
}

// Changes of the library run one after another in the order they came, yet a task that
// reads is never held behind them.
TEST(Router, InOrderCommandsRunOneAtATimeAndTasksPassThem) {
  PageCaller page;
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto order = std::make_shared<std::vector<std::string>>();
  auto mutex = std::make_shared<std::mutex>();
  const auto note = [order, mutex](std::string what) {
    std::lock_guard lock(*mutex);
    order->push_back(std::move(what));
  };
  page.router.add({"first", RunMode::InOrder, true,
                   no_arguments([released, note](const CommandContext&) -> CommandResult {
                     // Blocks the in-order queue until the task releases it, so second must wait
                     // while the task passes both.
                     for (int i = 0; i < 2000 && !released->load(); ++i) {
                       std::this_thread::sleep_for(std::chrono::milliseconds(5));
                     }
                     note("first");
                     return released->load();
                   })});
  page.router.add({"second", RunMode::InOrder, true,
                   no_arguments([note](const CommandContext&) -> CommandResult {
                     note("second");
                     return nullptr;
                   })});
  page.router.add({"releases", RunMode::Task, true,
                   no_arguments([released, note](const CommandContext&) -> CommandResult {
                     note("task");
                     released->store(true);
                     return nullptr;
                   })});
  auto first = std::make_shared<testing::ReplyProbe>();
  auto second = std::make_shared<testing::ReplyProbe>();
  // Both in-order commands are dispatched before the task, yet the recorded order must be task,
  // first, second.
  page.router.dispatch("first", "{}", testing::probe_reply(first));
  page.router.dispatch("second", "{}", testing::probe_reply(second));
  EXPECT_EQ(page.call("releases"), ok("null"));
  ASSERT_TRUE(testing::wait_released(first));
  ASSERT_TRUE(testing::wait_released(second));
  EXPECT_THAT(first->answers, ::testing::ElementsAre(ok("true")));
  EXPECT_THAT(second->answers, ::testing::ElementsAre(ok("null")));
  std::lock_guard lock(*mutex);
  EXPECT_THAT(*order, ::testing::ElementsAre("task", "first", "second"));
}

TEST(Router, AWorkerJobStartsOnlyOnceTheCallIsAnswered) {
  PageCaller page;
  auto answered_first = std::make_shared<std::atomic<int>>(-1);
  auto answers = std::make_shared<std::atomic<int>>(0);
  page.router.add({"slow_page", RunMode::Worker, true,
                   no_arguments([answered_first, answers](const CommandContext&) -> CommandResult {
                     // Records how many answers had been delivered when the job started; a value
                     // of 1 means it started only after the 50 ms delivery finished.
                     answered_first->store(answers->load());
                     return nullptr;
                   })});
  // The page takes its time to receive the answer; the job must not overtake it.
  page.router.dispatch("slow_page", "{}", CommandReply([answers](CommandAnswer) {
                         std::this_thread::sleep_for(std::chrono::milliseconds(50));
                         ++*answers;
                       }));
  // Polls for up to about 10 s until the job has started.
  for (int i = 0; i < 2000 && answered_first->load() < 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(answered_first->load(), 1);
}

TEST(Router, AReplyLetGoUnansweredAnswersThatTheCommandDidNotAnswer) {
  auto probe = std::make_shared<testing::ReplyProbe>();
  { CommandReply reply = testing::probe_reply(probe); }
  EXPECT_THAT(probe->answers, ::testing::ElementsAre(err(std::string(NO_ANSWER))));

  // A second answer is ignored.
  auto twice = std::make_shared<testing::ReplyProbe>();
  {
    CommandReply reply = testing::probe_reply(twice);
    // Only the first answer counts; the later err is dropped.
    reply.ok("1");
    reply.err("nej");
  }
  EXPECT_THAT(twice->answers, ::testing::ElementsAre(ok("1")));
}

TEST(Router, BeforeSetUpOnlyTheCommandsWithoutTheServiceRun) {
  auto app = std::make_shared<testing::RecordingApp>();
  // Without set_service, and with empty later commands, only commands that do not need the service
  // can run.
  Router router(app, {});
  add_later_commands(router, {});
  // product_name is added with false in its third field and answers normally; list_documents,
  // added with true, answers the missing-service text. Both are Inline, so their answers are there
  // as soon as dispatch returns.
  router.add({"product_name", RunMode::Inline, false,
              no_arguments([](const CommandContext&) -> CommandResult { return "Tavro"; })});
  router.add({"list_documents", RunMode::Inline, true,
              no_arguments([](const CommandContext&) -> CommandResult { return nullptr; })});

  auto named = std::make_shared<testing::ReplyProbe>();
  router.dispatch("product_name", "{}", testing::probe_reply(named));
  EXPECT_THAT(named->answers, ::testing::ElementsAre(ok(R"("Tavro")")));
  auto listed = std::make_shared<testing::ReplyProbe>();
  EXPECT_TRUE(router.dispatch("list_documents", "{}", testing::probe_reply(listed)));
  EXPECT_THAT(listed->answers, ::testing::ElementsAre(err(missing_service_text("list_documents"))));
  // Commands whose modules gave no function are not there at all.
  EXPECT_FALSE(router.has("ask"));
  EXPECT_FALSE(router.has("get_state"));
}

TEST(Router, AskDecodesItsArgumentsBeforeAnyWorkerStarts) {
  auto log = std::make_shared<LaterLog>();
  PageCaller page(stand_ins(log));

  // A missing history, a history that is not an array, a turn without content, and an import
  // without path must all fail during decoding.
  EXPECT_EQ(page.call("ask", R"({"question":"Vad?"})"),
            err("kommandot ask saknar argumentet history"));
  EXPECT_EQ(page.call("ask", R"({"question":"Vad?","history":{}})").ok, false);
  EXPECT_EQ(page.call("ask", R"({"question":"Vad?","history":[{"role":"user"}]})").ok, false);
  EXPECT_EQ(page.call("import_model", R"({"id":"x"})"),
            err("kommandot import_model saknar argumentet path"));
  // After 50 ms no job has started, so a failed decode never reaches a worker.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(log->jobs.load(), 0);

  EXPECT_EQ(page.call("ask", R"({"question":"Vad?","history":[]})"), ok("null"));
  // A turn may be a [role, text] pair or an object with role and content; extra fields such as id
  // are ignored.
  EXPECT_EQ(page.call("ask", R"({"question":"Och?","history":[["user","Vad?"],)"
                             R"({"role":"assistant","content":"Så.","id":7}]})"),
            ok("null"));
  for (int i = 0; i < 2000 && log->jobs.load() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard lock(log->mutex);
  ASSERT_EQ(log->questions.size(), 2u);
  // The two jobs may run in either order, so the history with turns is found by which question
  // arrived first.
  const bool in_order = log->questions[0] == "Vad?";
  const auto& later = log->histories[in_order ? 1 : 0];
  EXPECT_TRUE(log->histories[in_order ? 0 : 1].empty());
  EXPECT_THAT(later,
              ::testing::ElementsAre(HistoryTurn{"user", "Vad?"}, HistoryTurn{"assistant", "Så."}));
}

}  // namespace
}  // namespace tavro::shell
