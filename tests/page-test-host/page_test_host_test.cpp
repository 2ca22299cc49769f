// The page's loopback test host as a program: what it answers to a request it cannot
// read, that it takes its data folder's lock as the program does, and that the signals
// to end end it cleanly.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/index/documents.hpp"
#include "core/store/store.hpp"
#include "platform/fs/file_lock.hpp"
#include "platform/process/process.hpp"
#include "shell/setup.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One running host; killed when the test ends.
class Host {
 public:
  // Starts the host binary on the given data folder, with llama and models folders beside it, and
  // captures both output streams; a failed spawn fails the test and leaves the Host without a
  // child.
  explicit Host(const std::filesystem::path& data_dir) {
    // Only the llama folder is created ahead of time; the models folder is passed as a path alone.
    std::filesystem::create_directories(data_dir.parent_path() / "llama");
    platform::SpawnRequest request{TAVRO_PAGE_TEST_HOST,
                                   {"--data-dir", data_dir.string(), "--llama-dir",
                                    (data_dir.parent_path() / "llama").string(), "--models-dir",
                                    (data_dir.parent_path() / "models").string(),
                                    "--no-model-files"},
                                   platform::ChildOutput::Pipes,
                                   {},
                                   {}};
    // die_with_parent asks the spawner to end the child along with this test process, so a crashed
    // test leaves no host running.
    request.die_with_parent = true;
    auto child = platform::system_spawner().spawn(request);
    EXPECT_TRUE(child) << child.error().message();
    if (!child) return;
    child_ = std::move(*child);
    // Standard output stays a raw descriptor for greeting's byte-by-byte reads, while a PipeReader
    // takes standard error so ended can return its text later.
    out_ = child_->take_stdout();
    err_ = std::make_unique<platform::PipeReader>(
        platform::PipeReader::start(child_->take_stderr()).value());
  }
  ~Host() {
    // A host still running when the test ends is killed and reaped; the result is dropped since
    // the host may already have exited.
    if (child_) (void)child_->kill_and_wait();
  }

  // The first line on standard output, {"port":…,"token":…}; null when the host ended
  // or said nothing within 30 s.
  nlohmann::json greeting() {
    std::string line;
    char c = 0;
    // One byte per poll, so nothing past the first newline is consumed; each byte may wait up to
    // 30 s, and end of file or a timeout gives null.
    pollfd wanted{out_.get(), POLLIN, 0};
    while (line.find('\n') == std::string::npos) {
      if (::poll(&wanted, 1, 30'000) <= 0 || ::read(out_.get(), &c, 1) != 1) return nullptr;
      line += c;
    }
    // Parsing without exceptions turns a malformed line into a discarded value, which callers
    // catch through is_object().
    return nlohmann::json::parse(line, nullptr, false);
  }

  // Fails the test at once if the signal cannot be sent to the host's pid.
  void signal(int number) { ASSERT_EQ(::kill(child_->pid(), number), 0); }

  // The exit status and standard error once the host has ended by itself.
  std::pair<std::string, std::string> ended() {
    // One 30 s deadline covers both gathering standard error and waiting for the exit, which is
    // polled every 20 ms.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    auto text = err_->wait_until(deadline);
    std::optional<platform::ExitStatus> status;
    while (!status && std::chrono::steady_clock::now() < deadline) {
      // The loop stops only on a reported exit status; an error or an empty value from try_wait
      // means keep waiting.
      if (auto state = child_->try_wait(); state && *state) status = **state;
      std::this_thread::sleep_for(20ms);
    }
    // "running" is returned when no exit was seen by the deadline, and an empty string when no
    // standard error text came back.
    return {status ? status->describe() : "running", text ? text->bytes : ""};
  }

 private:
  std::unique_ptr<platform::Child> child_;
  platform::UniqueFd out_;
  std::unique_ptr<platform::PipeReader> err_;
};

// Sends `request` to 127.0.0.1:port and returns all the reply, read until the host
// closes the connection.
std::string round_trip(int port, const std::string& request) {
  // SOCK_CLOEXEC keeps the socket from leaking into processes spawned later.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  // The reply is read only if connecting succeeded and the whole request went out in one write;
  // otherwise the result is empty.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    pollfd wanted{fd, POLLIN, 0};
    ssize_t got = 0;
    // Reading stops when the host closes (read returns 0), on an error, or after 10 s with no
    // data.
    while (::poll(&wanted, 1, 10'000) > 0 && (got = ::read(fd, buffer, sizeof buffer)) > 0) {
      reply.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  return reply;
}

// The length goes in as text so tests can send values that are no number.
std::string invoke(const std::string& token, const std::string& length, const std::string& body) {
  return "POST /invoke HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tavro-Token: " + token +
         "\r\nContent-Length: " + length + "\r\n\r\n" + body;
}

TEST(PageTestHost, ALengthThatIsNoNumberIsAnsweredBadRequestAndTheHostGoesOn) {
  testing::TempDir home;
  Host host(home / "data");
  const auto greeting = host.greeting();
  ASSERT_TRUE(greeting.is_object()) << "the host did not start";
  const int port = greeting["port"];
  const std::string token = greeting["token"];
  const std::string body = R"({"cmd":"product_name"})";
  // Letters, an empty value, a sign, trailing junk and a number past any 64-bit range must each
  // get 400.
  for (const std::string length : {"abc", "", "-1", "12x", "99999999999999999999999"}) {
    EXPECT_THAT(round_trip(port, invoke(token, length, body)), StartsWith("HTTP/1.1 400 "))
        << "Content-Length: " << length;
  }
  // A correct length afterwards still gets 200, proving the bad requests neither ended nor blocked
  // the host.
  EXPECT_THAT(round_trip(port, invoke(token, std::to_string(body.size()), body)),
              AllOf(StartsWith("HTTP/1.1 200 "), HasSubstr(R"({"ok":"Tavro"})")));
}

TEST(PageTestHost, TakesItsDataFoldersLockAsTheProgramDoes) {
  testing::TempDir home;
  Host first(home / "data");
  ASSERT_TRUE(first.greeting().is_object()) << "the first host did not start";
  // The second host starts only after the first has greeted, so the first already holds the lock.
  Host second(home / "data");
  const auto [status, error] = second.ended();
  // The refused host exits with code 1 and writes only the already-running text and a newline to
  // standard error.
  EXPECT_EQ(status, "exit code: 1");
  EXPECT_EQ(error, shell::already_running_text(home / "data") + "\n");
}

TEST(PageTestHost, EndsOnTheSignalsToEndAsOnExit) {
  // Each signal gets its own folder and host, so a lock left by one round cannot hide a failure in
  // another.
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(number));
    testing::TempDir home;
    Host host(home / "data");
    ASSERT_TRUE(host.greeting().is_object()) << "the host did not start";
    host.signal(number);
    EXPECT_EQ(host.ended().first, "exit code: 0");
    // After a clean end no other process holds the data folder's lock.
    EXPECT_FALSE(platform::FileLock::held_elsewhere(home / "data" / shell::DATA_FOLDER_LOCK));
  }
}

// A clear of the index that an earlier run began and did not end (killed midway) is
// finished at the start, as the program finishes it: the page never sees a library half
// deleted with the clear's mark still set.
TEST(PageTestHost, FinishesAClearBegunBeforeItStarted) {
  testing::TempDir home;
  const auto data = home / "data";
  std::filesystem::create_directories(data);
  {
    // The store lives in its own scope so it is closed before the host opens the same file.
    Store store = open_store(data / "library.sqlite", 0ms).value();
    ASSERT_THAT(store.db().execute_batch(
                    "INSERT INTO sources(id, root_path) VALUES (1, '/rot');"
                    "INSERT INTO documents(source_id, rel_path, status) VALUES "
                    "(1, 'a.txt', 'indexed'), (1, 'b.txt', 'indexed'), (1, 'c.txt', 'queued');"),
                testing::Succeeds());
    // Marks the clear as begun but never finishes it, as a run killed midway would leave it.
    ASSERT_THAT(begin_clearing_index(store), testing::Succeeds());
  }
  Host host(data);
  const auto greeting = host.greeting();
  ASSERT_TRUE(greeting.is_object()) << "the host did not start";
  const int port = greeting["port"];
  const std::string token = greeting["token"];
  const std::string body = R"({"cmd":"list_documents","args":{}})";
  std::string reply;
  // Asks list_documents until it returns an empty list, waiting 20 ms after each miss; the last
  // reply is shown on failure.
  EXPECT_TRUE(testing::wait_until(
      [&] {
        reply = round_trip(port, invoke(token, std::to_string(body.size()), body));
        if (reply.find(R"({"ok":[]})") != std::string::npos) return true;
        std::this_thread::sleep_for(20ms);
        return false;
      },
      "the host finishes the clear"))
      << reply;
  Store store = open_store(data / "library.sqlite", 0ms).value();
  // The mark must be gone as well: reading it succeeds and gives false, and value_or(true) makes a
  // read error count as still clearing.
  EXPECT_THAT(is_clearing_index(store), testing::Succeeds());
  EXPECT_FALSE(is_clearing_index(store).value_or(true));
}

}  // namespace
}  // namespace tavro
