// Downloading one model file against the loopback download server: resume, retries,
// the server's refusals and breaks, redirects, the idle limit, certificates, the check
// and the mark, cancelling and the free-space rule.
#include "core/models/download.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <future>
#include <thread>

#include "core/models/model_files.hpp"
#include "core/sha256.hpp"
#include "testing/download-server/download_server.hpp"
#include "tests/support/failing_looks.hpp"
#include "tests/support/file_bytes.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DownloadContent;
using testing::DownloadReply;
using testing::DownloadRequest;
using testing::DownloadServer;
using testing::read_bytes;
using testing::write_bytes;

// 300000 bytes in 64 KiB blocks makes five blocks: four full ones and a last one of 37856 bytes.
constexpr std::size_t FILE_SIZE = 300'000;
constexpr std::size_t BLOCK = 64 * 1024;

std::string digest_of(std::string_view bytes) {
  return sha256_hex(ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// A model file served by a loopback server whose plan the test gives, and the work
// record with waits of a millisecond.
struct Download {
  // The server serves content for any request the plan does not change. The entry's file sits in a
  // subfolder, so the download must create that folder.
  explicit Download(testing::DownloadPlan plan = {}, DownloadServer::Options options = {})
      : server(DownloadContent::bytes(content), std::move(plan), options) {
    entry.id = "test-model";
    entry.file = "folder/model.gguf";
    entry.url = server.url();
    entry.sha256 = digest_of(content);
    entry.size = content.size();
  }

  // A fresh work record for each run. Progress calls are appended to progress. Waits take 1 ms, a
  // body that stays silent for 2 s counts as stalled, and free space is fixed at 2^40 bytes. The
  // cancel member is shared, so setting it from a progress callback stops the running download.
  ModelWork work() {
    ModelWork work{cancel, [this](const ModelEntry&, ModelPhase phase, std::uint64_t done,
                                  std::uint64_t total) {
                     progress.push_back({phase, done, total});
                   }};
    work.tuning.block_size = BLOCK;
    work.tuning.wait_unit = 1ms;
    work.tuning.wait_step = 1ms;
    work.tuning.idle_timeout = 2s;
    work.seams.free_space = [](const fs::path&) { return std::uint64_t{1} << 40; };
    return work;
  }

  std::expected<void, DownloadError> run() { return run(work()); }
  std::expected<void, DownloadError> run(const ModelWork& work) {
    return ensure_model_file(dir.path(), entry, work);
  }

  fs::path model() const { return dir / entry.file; }
  fs::path part() const { return part_file_path(dir.path(), entry.file); }
  ModelState state() const { return model_file_state(dir.path(), entry).value().state; }
  // The Range header of each request in arrival order, with "" for a request that sent none.
  std::vector<std::string> ranges() const {
    std::vector<std::string> ranges;
    for (const auto& request : server.requests()) ranges.push_back(request.range);
    return ranges;
  }

  struct Progress {
    ModelPhase phase;
    std::uint64_t done;
    std::uint64_t total;
  };
  // Declared before server so the server's initializer reads the filled content.
  const std::string content = testing::patterned_bytes(FILE_SIZE);
  testing::TempDir dir;
  DownloadServer server;
  ModelEntry entry;
  std::atomic<bool> cancel{false};
  std::vector<Progress> progress;
};

// Only the first request gets `first`; the rest are served honestly.
testing::DownloadPlan first_request(DownloadReply first) {
  return [first](const DownloadRequest& request) {
    return request.index == 0 ? first : DownloadReply{};
  };
}

// One request without Range. The part file is gone after the rename, and the progress runs from
// the first 64 KiB download block to a verify phase covering all 300000 bytes.
TEST(Download, FreshFileIsWrittenCheckedRenamedAndMarked) {
  Download download;
  ASSERT_TRUE(download.run());
  EXPECT_EQ(download.state(), ModelState::Ready);
  EXPECT_EQ(read_bytes(download.model()), download.content);
  EXPECT_FALSE(fs::exists(download.part()));
  EXPECT_THAT(download.ranges(), ::testing::ElementsAre(""));
  // Progress after every block of each phase, ending at the whole size.
  ASSERT_FALSE(download.progress.empty());
  const auto& first = download.progress.front();
  EXPECT_EQ(first.phase, ModelPhase::Download);
  EXPECT_EQ(first.done, BLOCK);
  EXPECT_EQ(first.total, FILE_SIZE);
  const auto& last = download.progress.back();
  EXPECT_EQ(last.phase, ModelPhase::Verify);
  EXPECT_EQ(last.done, FILE_SIZE);
}

// Each case: what the first request gets, what the part file holds beforehand, and the
// Range the second request (if any) must carry.
struct ResumeCase {
  const char* name;
  DownloadReply first;
  std::size_t part_before;
  std::vector<std::string> ranges;
};

// Two cases need care. When Range is ignored, the server answers the resume request with the whole
// file, and the writer must start over instead of appending, so one request suffices. In the
// range_shift case a 206 starting 1000 bytes early (at 99000) has its first 1000 bytes skipped, so
// nothing is written twice.
TEST(Download, ResumesAndRecoversFromBrokenAttempts) {
  const std::vector<ResumeCase> cases = {
      {"resumes a part file", {}, 100'000, {"bytes=100000-"}},
      {"a server ignoring Range: written again from the start",
       {.honour_range = false},
       100'000,
       {"bytes=100000-"}},
      {"a body ending cleanly early: the next request resumes it",
       {.short_body = 150'000},
       0,
       {"", "bytes=150000-"}},
      {"an aborted body keeps what arrived", {.abort_after = 70'000}, 0, {"", "bytes=70000-"}},
      {"416: the part file is deleted and the next request starts over",
       {.status = 416},
       100'000,
       {"bytes=100000-", ""}},
      {"a server error is retried", {.status = 503}, 0, {"", ""}},
      {"a 206 starting before the asked point is cut back to it",
       {.range_shift = 1000},
       100'000,
       {"bytes=100000-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Download download(first_request(c.first));
    // A part file is written only when the case asks for one, so the fresh cases start without a
    // part file.
    if (c.part_before > 0) write_bytes(download.part(), download.content.substr(0, c.part_before));
    ASSERT_TRUE(download.run());
    EXPECT_EQ(read_bytes(download.model()), download.content);
    EXPECT_EQ(download.state(), ModelState::Ready);
    EXPECT_EQ(download.ranges(), c.ranges);
  }
}

TEST(Download, AbortedBodyLeavesItsBytesInThePartFileForTheNextRun) {
  Download download([](const DownloadRequest&) { return DownloadReply{.abort_after = 70'000}; });
  auto work = download.work();
  // A single attempt, so the first aborted body ends the run instead of being resumed.
  work.tuning.attempts = 1;
  EXPECT_EQ(download.run(work).error().value.index(), 1u);  // Network
  EXPECT_EQ(read_bytes(download.part()), download.content.substr(0, 70'000));
  EXPECT_EQ(download.state(), ModelState::Partial);
}

// Every 404 is retried until the default attempts run out, which gives six requests in all. The
// error returned is the last one.
TEST(Download, EveryAttemptFailingEndsWithTheLastNetworkError) {
  Download download([](const DownloadRequest&) { return DownloadReply{.status = 404}; });
  const auto result = download.run();
  EXPECT_EQ(fmt_download_error(result.error()), "nätverksfel: servern svarade 404");
  EXPECT_EQ(download.server.requests().size(), 6u);
}

TEST(Download, WrongDigestDeletesThePartFile) {
  Download download;
  download.entry.sha256 = std::string(64, '0');
  const auto result = download.run();
  ASSERT_FALSE(result);
  const auto* mismatch = std::get_if<DownloadError::ChecksumMismatch>(&result.error().value);
  ASSERT_NE(mismatch, nullptr);
  // The mismatch reports the content's real digest. The part file is deleted, so the entry is
  // Missing and not Partial.
  EXPECT_EQ(mismatch->actual, digest_of(download.content));
  EXPECT_FALSE(fs::exists(download.part()));
  EXPECT_EQ(download.state(), ModelState::Missing);
}

// The server sends ten times the file's size. Writing stops within one block past the expected
// size: the largest progress value falls between 300001 and 365536 bytes. The check then fails and
// the part file is deleted.
TEST(Download, OverLongBodyStopsBeingWrittenAndFailsTheCheck) {
  Download download(
      [](const DownloadRequest&) { return DownloadReply{.extra_bytes = 10 * FILE_SIZE}; });
  std::uint64_t most = 0;
  auto work = download.work();
  work.progress = [&](const ModelEntry&, ModelPhase phase, std::uint64_t done, std::uint64_t) {
    if (phase == ModelPhase::Download) most = std::max(most, done);
  };
  EXPECT_EQ(download.run(work).error().value.index(), 3u);  // ChecksumMismatch
  EXPECT_GT(most, FILE_SIZE);
  EXPECT_LE(most, FILE_SIZE + BLOCK);
  EXPECT_FALSE(fs::exists(download.part()));
}

TEST(Download, StalledBodyEndsAtTheIdleLimitAndTheNextAttemptResumes) {
  Download download(first_request({.stall_after = 100'000}));
  auto work = download.work();
  // The body stops after 100000 bytes. After 500 ms of silence the attempt ends, and the retry
  // resumes from byte 100000.
  work.tuning.idle_timeout = 500ms;
  ASSERT_TRUE(download.run(work));
  EXPECT_EQ(download.ranges(), (std::vector<std::string>{"", "bytes=100000-"}));
}

TEST(Download, FollowsTenRedirectsButNotEleven) {
  {
    Download download;
    // /redirect/9 leads to 11 requests, which is ten redirects and then the file, so ten redirects
    // are followed.
    download.entry.url = download.server.url("/redirect/9");
    ASSERT_TRUE(download.run());
    EXPECT_EQ(download.server.requests().size(), 11u);
  }
  {
    Download download;
    // /redirect/10 needs one redirect too many. The run fails with no part file created.
    download.entry.url = download.server.url("/redirect/10");
    auto work = download.work();
    work.tuning.attempts = 1;
    const auto result = download.run(work);
    EXPECT_EQ(fmt_download_error(result.error()), "nätverksfel: fler än 10 omdirigeringar");
    EXPECT_FALSE(fs::exists(download.part()));
  }
}

TEST(Download, RedirectToAnAddressThatIsNotAllowedIsRefusedWithoutRetry) {
  // Every reply redirects to a disallowed address. The refusal ends the run after one request with
  // no retry, and the error names the target.
  for (const std::string target : {"http://localhost.example.net/file", "ftp://127.0.0.1/file"}) {
    SCOPED_TRACE(target);
    Download download(
        [target](const DownloadRequest&) { return DownloadReply{.location = target}; });
    const auto result = download.run();
    EXPECT_EQ(fmt_download_error(result.error()),
              "otillåten nedladdningsadress: " + target + " (kräver https)");
    EXPECT_EQ(download.server.requests().size(), 1u);
  }
}

// Sends every request through the libcurl transport with a name led elsewhere, as a
// name server would lead it.
class LeadingTransport final : public platform::HttpTransport {
 public:
  explicit LeadingTransport(std::string connect_to) : connect_to_(std::move(connect_to)) {}
  std::expected<platform::HttpOutcome, platform::HttpError> send(
      const platform::HttpRequest& request, const platform::BodySink& sink,
      const platform::StopCheck& stop) override {
    auto led = request;
    led.connect_to = {connect_to_};
    return platform::curl_transport()->send(led, sink, stop);
  }

 private:
  std::string connect_to_;
};

TEST(Download, ANameLeadingToThisMachineIsRefusedBeforeConnecting) {
  Download download({}, {.tls = true});
  const std::string port = std::to_string(download.server.port());
  download.entry.url = "https://modeller.test:" + port + "/file";
  auto work = download.work();
  work.seams.transport =
      std::make_shared<LeadingTransport>("modeller.test:" + port + ":127.0.0.1:" + port);
  const auto result = download.run(work);
  ASSERT_FALSE(result);
  EXPECT_EQ(fmt_download_error(result.error()),
            "otillåten nedladdningsadress: " + download.entry.url +
                " (adressen leder till den här datorn: 127.0.0.1)");
  // The lookup result is refused before a connection opens, so the server receives no request and
  // no file is written.
  EXPECT_TRUE(download.server.requests().empty());
  EXPECT_EQ(download.state(), ModelState::Missing);
}

TEST(Download, NoNameLookupOrConnectionSaysTheComputerSeemsOffline) {
  testing::TempDir dir;
  ModelEntry entry;
  entry.id = "m";
  entry.file = "m.gguf";
  entry.size = 10;
  entry.sha256 = std::string(64, '0');
  const std::atomic<bool> cancel{false};
  // A .invalid name never resolves, and port 1 on loopback has no listener. Both failures map to
  // the same offline text after the two attempts.
  for (const std::string url : {"https://modeller.invalid/m.gguf", "http://127.0.0.1:1/m.gguf"}) {
    SCOPED_TRACE(url);
    entry.url = url;
    ModelWork work{cancel, {}};
    work.tuning.attempts = 2;  // retried like any network failure
    work.tuning.wait_unit = 1ms;
    work.tuning.wait_step = 1ms;
    work.seams.free_space = [](const fs::path&) { return std::uint64_t{1} << 40; };
    const auto result = ensure_model_file(dir.path(), entry, work);
    ASSERT_FALSE(result);
    EXPECT_EQ(fmt_download_error(result.error()),
              "nätverksfel: datorn verkar inte vara ansluten till internet. Anslut den och försök "
              "igen, eller importera en modellfil som du redan har");
  }
}

// The TLS test server's self-signed certificate fails verification. The error keeps the fixed
// prefix plus the library's message, which mentions "certificate". The handshake fails, so no
// request is recorded.
TEST(Download, SelfSignedCertificateIsRefused) {
  Download download({}, {.tls = true});
  download.entry.url = download.server.url();
  auto work = download.work();
  work.tuning.attempts = 1;
  const auto result = download.run(work);
  ASSERT_FALSE(result);
  EXPECT_THAT(fmt_download_error(result.error()),
              ::testing::AllOf(
                  ::testing::StartsWith("nätverksfel: serverns certifikat kunde inte verifieras: "),
                  ::testing::HasSubstr("certificate")));
  EXPECT_TRUE(download.server.requests().empty());
  EXPECT_EQ(download.state(), ModelState::Missing);
}

TEST(Download, CancellingDuringTheBodyKeepsThePartFile) {
  // At 200000 bytes per second the body is still arriving when the first progress call sets the
  // cancel flag. The part file then holds at least one block, less than the whole file, and only a
  // prefix of the content.
  Download download(
      [](const DownloadRequest&) { return DownloadReply{.bytes_per_second = 200'000}; });
  auto work = download.work();
  work.progress = [&](const ModelEntry&, ModelPhase, std::uint64_t, std::uint64_t) {
    download.cancel = true;
  };
  const auto result = download.run(work);
  EXPECT_EQ(fmt_download_error(result.error()), "hämtningen avbröts");
  EXPECT_EQ(download.state(), ModelState::Partial);
  const std::string kept = read_bytes(download.part());
  EXPECT_GE(kept.size(), BLOCK);
  EXPECT_LT(kept.size(), FILE_SIZE);
  EXPECT_TRUE(download.content.starts_with(kept));
}

TEST(Download, CancellingDuringAWaitEndsIt) {
  Download download([](const DownloadRequest&) { return DownloadReply{.status = 500}; });
  auto work = download.work();
  // A 60 s wait unit would make the retry wait far longer than the 10 s the test allows. The 10 ms
  // wait step must therefore let the cancel flag end the wait early.
  work.tuning.wait_unit = 60s;
  work.tuning.wait_step = 10ms;
  auto pending = std::async(std::launch::async, [&] { return download.run(work); });
  EXPECT_TRUE(testing::wait_until([&] { return !download.server.requests().empty(); },
                                  "the download's request reaches the server"));
  download.cancel = true;
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready) << "the wait was not cancelled";
  EXPECT_EQ(fmt_download_error(pending.get().error()), "hämtningen avbröts");
}

TEST(Download, CompletePartFileIsCheckedWithoutARequest) {
  // Every request would fail, so success means the complete part file was verified and renamed
  // without fetching anything.
  Download download([](const DownloadRequest&) { return DownloadReply{.status = 500}; });
  write_bytes(download.part(), download.content);
  ASSERT_TRUE(download.run());
  EXPECT_TRUE(download.server.requests().empty());
  EXPECT_EQ(download.state(), ModelState::Ready);
}

TEST(Download, PartFileLongerThanTheModelIsStartedAgain) {
  Download download;
  // A part file longer than the entry's size cannot be resumed, so it is fetched again from the
  // start with no Range.
  write_bytes(download.part(), download.content + "tail");
  ASSERT_TRUE(download.run());
  EXPECT_THAT(download.ranges(), ::testing::ElementsAre(""));
  EXPECT_EQ(download.state(), ModelState::Ready);
}

TEST(Download, PartFileThatIsALinkIsNeverWrittenThrough) {
  Download download;
  const fs::path elsewhere = download.dir / "elsewhere";
  write_bytes(elsewhere, "keep");
  fs::create_directories(download.part().parent_path());
  // The part path is a symbolic link to another file. The run fails with an Io error (index 0),
  // and the link's target keeps its bytes.
  fs::create_symlink(elsewhere, download.part());
  EXPECT_EQ(download.run().error().value.index(), 0u);  // Io
  EXPECT_EQ(read_bytes(elsewhere), "keep");
}

TEST(EnsureModelFile, UnverifiedFileIsMarkedOrReplaced) {
  {
    SCOPED_TRACE("the right bytes: marked, nothing fetched");
    Download download([](const DownloadRequest&) { return DownloadReply{.status = 500}; });
    write_bytes(download.model(), download.content);
    ASSERT_TRUE(download.run());
    EXPECT_TRUE(download.server.requests().empty());
    EXPECT_EQ(download.state(), ModelState::Ready);
  }
  {
    // Flipping the lowest bit of one byte keeps the size but changes the digest. The file is
    // fetched again in one request, and the run still succeeds.
    SCOPED_TRACE("wrong bytes of the right size: fetched again, without an error");
    Download download;
    std::string wrong = download.content;
    wrong[5] ^= 1;
    write_bytes(download.model(), wrong);
    ASSERT_TRUE(download.run());
    EXPECT_EQ(download.server.requests().size(), 1u);
    EXPECT_EQ(read_bytes(download.model()), download.content);
  }
  {
    // After a first run marks the file, a second run reads and fetches nothing, which the empty
    // progress list shows.
    SCOPED_TRACE("ready: nothing read, nothing fetched");
    Download download([](const DownloadRequest&) { return DownloadReply{.status = 500}; });
    write_bytes(download.model(), download.content);
    ASSERT_TRUE(download.run());
    download.progress.clear();
    ASSERT_TRUE(download.run());
    EXPECT_TRUE(download.progress.empty());
    EXPECT_EQ(download.server.requests().size(), 0u);
  }
}

// A look at a ready model this process lacked the memory for: no download begins, the
// file and its mark stay, and the job fails with the shortage for the user to try again.
TEST(EnsureModelFile, AReadyFileThisProcessCouldNotLookAtIsLeftAlone) {
  Download download([](const DownloadRequest&) { return DownloadReply{.status = 500}; });
  write_bytes(download.model(), download.content);
  ASSERT_TRUE(download.run());
  // Each failing look at the ready file returns an Io error with that exact code and does not
  // start a download. The FailingLooks object lives only for one iteration, so the state check
  // after the loop sees the file Ready again.
  for (const int code : {ENOMEM, EMFILE, ENFILE}) {
    SCOPED_TRACE(code);
    testing::FailingLooks looks;
    looks.fail(download.model(), code);
    const auto result = download.run();
    ASSERT_FALSE(result);
    EXPECT_EQ(std::get<DownloadError::Io>(result.error().value).os.code, code);
  }
  EXPECT_TRUE(download.server.requests().empty());
  EXPECT_EQ(download.state(), ModelState::Ready);
}

// Free space this process lacked the memory to look for is not "0 bytes free".
TEST(Download, FreeSpaceThatCouldNotBeLookedForIsNoFullDisk) {
  Download download;
  ModelWork work = download.work();
  // Clearing the seam makes the run measure free space itself. That measurement fails with ENOMEM
  // and is reported as a file error, not as a full disk, before any request is sent.
  work.seams.free_space = nullptr;
  testing::FailingLooks looks;
  looks.fail(download.dir.path(), ENOMEM);
  const auto result = download_model_file(download.dir.path(), download.entry, work);
  ASSERT_FALSE(result);
  EXPECT_EQ(fmt_download_error(result.error()), "filfel: slut på minne");
  EXPECT_TRUE(download.server.requests().empty());
}

TEST(Download, TooLittleFreeSpaceIsRefusedBeforeAnyRequest) {
  // The built-in embedding entry needs 907586048 bytes (866 MB). With 512 MB or with 0 bytes free
  // it is refused with DiskFull, whose needed field carries that exact count.
  const ModelEntry embedding = *find_model_entry(builtin_manifest().models, "qwen3-embedding");
  testing::TempDir dir;
  std::atomic<bool> cancel{false};
  struct Case {
    std::uint64_t free;
    const char* text;
  };
  for (const Case c :
       {Case{536870912, "för lite ledigt diskutrymme: 866 MB behövs men bara 512 MB finns"},
        Case{0, "för lite ledigt diskutrymme: 866 MB behövs men bara 0 MB finns"}}) {
    SCOPED_TRACE(c.text);
    ModelWork work{cancel, {}};
    work.seams.free_space = [&](const fs::path&) { return c.free; };
    const auto result = download_model_file(dir.path(), embedding, work);
    EXPECT_EQ(fmt_download_error(result.error()), c.text);
    EXPECT_EQ(std::get<DownloadError::DiskFull>(result.error().value).needed, 907586048u);
  }
}

}  // namespace
}  // namespace tavro
