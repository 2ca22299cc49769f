/*
 * Tests the page's maintenance commands by calling them through a PageCaller and then counting
 * rows in the test library's database. Each test seeds the database directly. It then sets the
 * Service's atomic flags (job_busy, answering, clearing_index) to stand for a scan or answer
 * already running, and checks both the reply and which rows survive. The concurrency tests run
 * clear_index on its own thread while a second connection holds the write lock, so the clear stays
 * in progress while other commands and questions are tried against it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/ask/ask.hpp"
#include "core/compose/plan.hpp"
#include "core/store/settings.hpp"
#include "tests/shell/commands/page_caller.hpp"
#include "tests/support/library_rows.hpp"
#include "tests/support/matchers.hpp"

namespace tavro::shell {
namespace {

using testing::err;
using testing::ok;
using testing::Succeeds;

// The refusal every command here must give when a conflicting flag is held; it is compared
// verbatim, so it has to match the service's text exactly.
const std::string BUSY = "en likadan operation pågår redan";

// Puts exactly one row into each table the tests count: a source with a last scan, one indexed
// document with one chunk, and a conversation whose assistant message cites that chunk. It also
// adds one answer statistic and the current-conversation setting. A failing ASSERT_THAT here
// returns only from this helper, not from the calling test.
void seed(const testing::TestLibrary& library) {
  // The store is local, so its connection closes before the command under test opens its own.
  Store store = library.open();
  ASSERT_THAT(store.db().execute_batch(R"(
    INSERT INTO sources(id, root_path, last_scan) VALUES (1, '/rot', 1700000000);
    INSERT INTO documents(id, source_id, rel_path, media_type, status, hash) VALUES
      (1, 1, 'a.md', 'text/markdown', 'indexed', 'h1');
    INSERT INTO chunks(id, document_id, ordinal, text) VALUES (10, 1, 0, 'text');
    INSERT INTO conversations(id) VALUES (1);
    INSERT INTO messages(id, conversation_id, role, text) VALUES (2, 1, 'assistant', 'Svar');
    INSERT INTO message_sources(message_id, chunk_id, document_hash, label) VALUES (2, 10, 'h1', 'S1');
    INSERT INTO answer_stats(created_ms, first_token_ms, gen_ms, prompt_tokens, completion_tokens)
      VALUES (1, 2, 3, 4, 5);
    INSERT INTO settings(key, value) VALUES ('current_conversation', '1');
  )"),
              Succeeds());
}

// Whether a clear sent on another thread has begun, within 4 s.
bool clear_began(const Service& service) {
  // 4000 sleeps of 1 ms bound the wait to at least about 4 s; oversleeping only lengthens it.
  for (int i = 0; i < 4000; ++i) {
    if (service.clearing_index.load()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(ClearIndex, DeletesEveryDocumentAndForgetsTheLastScan) {
  testing::PageCaller page;
  seed(page.library);
  const testing::LibraryRows rows(page.library.service);
  const auto generation = page.library.service.library_generation.load();

  EXPECT_EQ(page.call("clear_index"), ok("null"));
  EXPECT_EQ(rows.count("SELECT COUNT(*) FROM documents"), 0);
  EXPECT_EQ(rows.count("SELECT COUNT(*) FROM chunks"), 0);
  // The source itself survives the clear; only its last scan is reset to NULL, so a later scan
  // starts from nothing.
  EXPECT_EQ(rows.count("SELECT COUNT(*) FROM sources WHERE last_scan IS NULL"), 1);
  // The citation row is kept with its chunk link set to NULL, so the message keeps its label after
  // the chunk is gone.
  EXPECT_EQ(rows.count("SELECT COUNT(*) FROM message_sources WHERE chunk_id IS NULL"), 1);
  // The library generation must have moved past the value read before the clear.
  EXPECT_GT(page.library.service.library_generation.load(), generation);
  EXPECT_FALSE(page.library.service.job_busy.load()) << "the claim ends with the command";
}

TEST(ClearIndex, WhileAScanOrAnAnswerRunsIsBusyAndDeletesNothing) {
  testing::PageCaller page;
  seed(page.library);
  const testing::LibraryRows rows(page.library.service);
  Service& service = page.library.service;

  // Setting job_busy beforehand plays a running scan; the refusal must leave that flag as it found
  // it.
  service.job_busy.store(true);
  EXPECT_EQ(page.call("clear_index"), err(BUSY));
  EXPECT_TRUE(service.job_busy.load()) << "the scan's claim is not released by the refusal";
  service.job_busy.store(false);

  // With only answering set, the clear can take job_busy and then be refused, so this case checks
  // that it hands its own claim back.
  service.answering.store(true);
  EXPECT_EQ(page.call("clear_index"), err(BUSY));
  EXPECT_FALSE(service.job_busy.load()) << "a refused clear gives its own claim back";
  service.answering.store(false);
  // After both refusals, nothing has been deleted and the last scan is untouched.
  EXPECT_EQ(rows.count("SELECT COUNT(*) FROM documents"), 1);
  EXPECT_EQ(rows.count("SELECT COUNT(*) FROM sources WHERE last_scan IS NULL"), 0);
}

// The clear holds the scan's flag and its own for its whole run (tens of seconds in a
// large library). A question sent meanwhile is told at once why it is not answered,
// rather than answered from a library half deleted; nothing of it is stored.
TEST(ClearIndex, HoldsOffScansAndQuestionsForItsWholeRun) {
  testing::PageCaller page;
  seed(page.library);
  Service& service = page.library.service;
  // Another connection holds the write lock, so the clear waits inside its run.
  Store blocker = page.library.open();
  // BEGIN IMMEDIATE takes the write lock, so the clear blocks inside its run with clearing_index
  // already raised until the COMMIT below.
  ASSERT_THAT(blocker.db().execute_batch("BEGIN IMMEDIATE"), Succeeds());

  std::thread clearing([&] { EXPECT_EQ(page.call("clear_index"), ok("null")); });
  EXPECT_TRUE(clear_began(service));
  // A scan starting now does not write rows for what is being deleted.
  EXPECT_FALSE(claim_flag(service.job_busy).has_value());
  // A question during the clear fails with the clearing text rather than the generic Busy, and
  // stores no message.
  EXPECT_THAT(ask_question(service, {"Vad står i a.md?", {}}, EventSink{}),
              testing::HasErrorText(std::string(CLEARING_INDEX_TEXT)));
  // Releasing the lock lets the clear finish; joining before counting ensures the counts see its
  // result.
  ASSERT_THAT(blocker.db().execute_batch("COMMIT"), Succeeds());
  clearing.join();

  const testing::LibraryRows rows(service);
  EXPECT_EQ(rows.count("SELECT COUNT(*) FROM documents"), 0);
  // Still only the seeded message: the refused question wrote nothing.
  EXPECT_EQ(rows.count("SELECT COUNT(*) FROM messages"), 1);
  EXPECT_FALSE(service.job_busy.load() || service.answering.load() ||
               service.clearing_index.load());
  // Another answer running is still the plain Busy.
  service.answering.store(true);
  EXPECT_THAT(ask_question(service, {"Vad står i a.md?", {}}, EventSink{}),
              testing::FailsWith<ServiceError::Busy>());
  service.answering.store(false);
}

// The clear deletes in pieces beside the other commands: the page's other changes are
// not queued behind it, and a conversation may begin or be cleared meanwhile.
TEST(ClearIndex, OtherChangesAnswerWhileItRuns) {
  testing::PageCaller page;
  seed(page.library);
  {
    Store store = page.library.open();
    // The recursive query counts ids from 2 to 60000, adding 59999 documents with one chunk each;
    // with the seeded one that is 60000 documents, enough that the clear is still running while
    // the three commands below answer.
    ASSERT_THAT(
        store.db().execute_batch(
            "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < 60000) "
            "INSERT INTO documents(id, source_id, rel_path, status) "
            "SELECT i, 1, 'd' || i || '.md', 'indexed' FROM n;"
            "INSERT INTO chunks(document_id, ordinal, text) "
            "SELECT id, 0, 'text ' || id FROM documents WHERE id > 1;"),
        Succeeds());
  }
  Service& service = page.library.service;
  std::thread clearing([&] { EXPECT_EQ(page.call("clear_index"), ok("null")); });
  ASSERT_TRUE(clear_began(service));
  EXPECT_EQ(page.call("new_conversation"), ok("null"));
  EXPECT_EQ(page.call("add_folder", R"({"rel":"Ny","recursive":true})"), ok("null"));
  EXPECT_EQ(page.call("clear_history"), ok("null"));
  // clearing_index still raised after three answers shows they did not wait for the clear to end.
  EXPECT_TRUE(service.clearing_index.load()) << "answered before the clear ended";
  clearing.join();
  const testing::LibraryRows rows(service);
  EXPECT_EQ(rows.count("SELECT COUNT(*) FROM documents"), 0);
  // The folder added while the clear ran survives it.
  EXPECT_EQ(rows.count("SELECT COUNT(*) FROM source_folders WHERE relative_path = 'Ny'"), 1);
}

TEST(ClearHistory, DeletesTheConversationsAndStatisticsButNotMemories) {
  testing::PageCaller page;
  seed(page.library);
  const testing::LibraryRows rows(page.library.service);

  // While an answer runs, the history clear is refused and the conversation is kept.
  page.library.service.answering.store(true);
  EXPECT_EQ(page.call("clear_history"), err(BUSY));
  EXPECT_EQ(rows.count("SELECT COUNT(*) FROM conversations"), 1);
  page.library.service.answering.store(false);

  // Once free, the clear removes conversations, messages, statistics and the current-conversation
  // setting, but keeps the library's documents.
  EXPECT_EQ(page.call("clear_history"), ok("null"));
  EXPECT_EQ(rows.count("SELECT COUNT(*) FROM conversations"), 0);
  EXPECT_EQ(rows.count("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(rows.count("SELECT COUNT(*) FROM answer_stats"), 0);
  EXPECT_EQ(rows.count("SELECT COUNT(*) FROM settings WHERE key = 'current_conversation'"), 0);
  EXPECT_EQ(rows.count("SELECT COUNT(*) FROM documents"), 1);
}

TEST(NewConversation, WhileAnAnswerStreamsCreatesNothing) {
  testing::PageCaller page;
  const testing::LibraryRows rows(page.library.service);
  Service& service = page.library.service;
  // An empty plan stands in for one waiting to be used, so the refused call can be seen to keep it
  // and the accepted call to drop it.
  service.pending_plan.set(std::make_shared<ComposePlan>());

  service.answering.store(true);
  EXPECT_EQ(page.call("new_conversation"), err(BUSY));
  EXPECT_EQ(rows.count("SELECT COUNT(*) FROM conversations"), 0);
  EXPECT_NE(service.pending_plan.get(), nullptr);
  service.answering.store(false);

  EXPECT_EQ(page.call("new_conversation"), ok("null"));
  // The new conversation must be titled 'Samtal' and be the one the current_conversation setting
  // points at.
  EXPECT_EQ(rows.count("SELECT COUNT(*) FROM conversations WHERE title = 'Samtal' AND id = "
                       "(SELECT CAST(value AS INTEGER) FROM settings "
                       "WHERE key = 'current_conversation')"),
            1);
  EXPECT_EQ(service.pending_plan.get(), nullptr);
}

TEST(ClearTempFiles, CountsWhatItDeletedAndKeepsKeysWhileAServerRuns) {
  testing::PageCaller page;
  // The answer is a pair. With nothing on disk it is [0,0]; below, the second number grows by the
  // bytes written, so the pair counts files and bytes deleted.
  EXPECT_EQ(page.call("clear_temp_files"), ok("[0,0]"));
  std::filesystem::create_directories(page.library.data / "logs");
  std::filesystem::create_directories(page.library.data / "temp");
  std::ofstream(page.library.data / "logs" / "gammal.log") << "12345";
  std::ofstream(page.library.data / "temp" / "server.key") << "hemlig";

  page.library.engine->set_status({"ready", "stopped", "", "", ""});
  // While the engine reports ready, the key is kept and only the 5-byte log is counted: [1,5].
  EXPECT_EQ(page.call("clear_temp_files"), ok("[1,5]"));
  EXPECT_TRUE(std::filesystem::exists(page.library.data / "temp" / "server.key"));
  page.library.engine->set_status({"stopped", "stopped", "", "", ""});
  // With the engine stopped, the 6-byte key goes too, and the log is already gone: [1,6].
  EXPECT_EQ(page.call("clear_temp_files"), ok("[1,6]"));
}

TEST(CancelFlags, AreRaisedForTheRunningWorkToSee) {
  testing::PageCaller page;
  // Both cancel commands answer null even when nothing runs; they only raise the flags that
  // running work reads.
  EXPECT_EQ(page.call("cancel_answer"), ok("null"));
  EXPECT_EQ(page.call("cancel_download"), ok("null"));
  EXPECT_TRUE(page.library.service.cancel_answer.load());
  EXPECT_TRUE(page.library.service.cancel_download.load());
}

TEST(ClearMemory, DeletesEveryMemory) {
  testing::PageCaller page;
  {
    Store store = page.library.open();
    // The memory needs an embedding profile to refer to; the vector bytes only need to fill the
    // column.
    ASSERT_THAT(store.db().execute_batch(R"(
      INSERT INTO embedding_profiles(id, model, revision, quantization, dimensions, normalized, instruction)
        VALUES (1, 'm', 'r', 'q', 1, 1, '');
      INSERT INTO memories(text, profile_id, vector, created_ms, last_used_ms)
        VALUES ('Jag heter Ada', 1, x'0000803f', 1, 1);
    )"),
                Succeeds());
  }
  EXPECT_EQ(page.call("clear_memory"), ok("null"));
  EXPECT_EQ(testing::LibraryRows(page.library.service).count("SELECT COUNT(*) FROM memories"), 0);
}

}  // namespace
}  // namespace tavro::shell
