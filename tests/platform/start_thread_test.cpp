// Threads and processes that cannot be made: a value, never an exception; the system's
// own limit in a child of its own, and the starts of this layer refused on demand.
#include "platform/process/start_thread.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <future>

#include "platform/errors/error_text.hpp"
#include "platform/process/end_signals.hpp"
#include "platform/process/process.hpp"

namespace tavro::platform {
namespace {

constexpr uid_t NOBODY = 65534;

// The limit of processes binds no root, so the child becomes an ordinary user first and
// may then own no task beyond those it has.
TEST(StartThread, TheSystemsLimitIsAnErrorValue) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0)) {
      ::_exit(2);
    }
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(2);
    auto thread = start_thread([] {});
    if (thread) {
      thread->join();
      ::_exit(1);
    }
    ::_exit(thread.error().value() == EAGAIN && is_start_shortage(thread.error()) ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "the child could not become an ordinary user";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the thread started; 3: another error";
}

TEST(StartThread, ShortagesOfAStartAreThoseOfThisProcess) {
  for (const int code : {EAGAIN, ENOMEM, EMFILE, ENFILE}) {
    SCOPED_TRACE(code);
    EXPECT_TRUE(is_start_shortage(std::error_code(code, std::generic_category())));
    EXPECT_TRUE(is_start_shortage(std::error_code(code, std::system_category())));
  }
  for (const int code : {ENOENT, EACCES, EINVAL}) {
    SCOPED_TRACE(code);
    EXPECT_FALSE(is_start_shortage(std::error_code(code, std::generic_category())));
  }
  EXPECT_FALSE(is_start_shortage(std::make_error_code(std::future_errc::no_state)));
  EXPECT_EQ(start_error_text(EAGAIN), "kunde inte starta fler trådar eller processer");
  EXPECT_EQ(start_error_text(ENOMEM), "slut på minne");
  EXPECT_EQ(start_error_text(ENOENT), error_text(ENOENT));
}

// What each start of this layer gives when no thread can be made, and that it goes on
// once threads can be made again.
TEST(StartThread, EveryStartOfThisLayerRefusedIsItsError) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd write_end(fds[1]);
  {
    const RefusedThreadStarts refused(EAGAIN);
    const auto reader = PipeReader::start(UniqueFd(fds[0]));
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error(), std::error_code(EAGAIN, std::generic_category()));
    // The pipe was closed with it, so a writer is not left waiting for a reader.
    const auto previous = ::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(::write(write_end.get(), "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    ::signal(SIGPIPE, previous);

    struct sigaction before {};
    ::sigaction(SIGTERM, nullptr, &before);
    if (before.sa_handler != SIG_IGN) {
      const auto ending = on_end_signal([](int) {});
      ASSERT_FALSE(ending);
      EXPECT_EQ(ending.error(), "kunde inte starta fler trådar eller processer");
      struct sigaction after {};
      ::sigaction(SIGTERM, nullptr, &after);
      EXPECT_EQ(after.sa_handler, before.sa_handler) << "a handler was installed all the same";
    }
  }
  auto thread = start_thread([] {});
  ASSERT_TRUE(thread);
  thread->join();
}

// A tied child while its fork thread cannot start, then once it can: ends the process
// with 0 when the first is refused with EAGAIN and the second runs.
[[noreturn]] void start_tied_children() {
  SpawnRequest request{"/bin/sh", {"-c", "exit 0"}, ChildOutput::Null, {}, {}};
  request.die_with_parent = true;
  bool refused_start = false;
  {
    const RefusedThreadStarts refused(EAGAIN);
    const auto child = system_spawner().spawn(request);
    refused_start = !child && child.error().value() == EAGAIN;
  }
  // Tried again by the next tied start.
  auto child = system_spawner().spawn(request);
  const bool started = child && (*child)->kill_and_wait().has_value();
  std::_Exit(refused_start && started ? 0 : 1);
}

// The thread that forks the children tied to this process starts on first use, so the
// case runs in a fresh copy of the test program (the "threadsafe" style runs it anew).
TEST(StartThreadDeathTest, ATiedChildWhoseForkThreadCannotStartIsNotStarted) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(start_tied_children(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavro::platform
