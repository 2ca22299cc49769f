// The end signals in a child of their own: the handlers are process-wide, so each case
// forks, sets the dispositions the child "inherited", installs the handlers there and
// is signalled from here. The child's end function reports the signal through a pipe
// (it does not exit), so what ends the child afterwards is the signal's own effect.
#include "platform/process/end_signals.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <initializer_list>
#include <optional>

namespace tavro::platform {
namespace {

// A forked child with the end handlers installed over the dispositions it was given.
class SignalChild {
 public:
  explicit SignalChild(std::initializer_list<int> ignored) {
    int ready[2];
    int ended[2];
    if (::pipe(ready) != 0 || ::pipe(ended) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      for (const int number : ignored) ::signal(number, SIG_IGN);
      const int report = ended[1];
      auto installed = on_end_signal([report](int number) {
        const unsigned char byte = static_cast<unsigned char>(number);
        (void)!::write(report, &byte, 1);
      });
      const char state = installed ? 'y' : 'n';
      (void)!::write(ready[1], &state, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    ::close(ended[1]);
    char state = 0;
    installed_ = ::read(ready[0], &state, 1) == 1 && state == 'y';
    ::close(ready[0]);
    ended_ = ended[0];
  }
  ~SignalChild() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (ended_ >= 0) ::close(ended_);
  }
  SignalChild(const SignalChild&) = delete;
  SignalChild& operator=(const SignalChild&) = delete;

  bool installed() const { return pid_ > 0 && installed_; }
  void send(int number) const { ::kill(pid_, number); }

  // The signal the end function was called with, within `ms`, or none.
  std::optional<int> reported(int ms) const {
    pollfd wait{ended_, POLLIN, 0};
    unsigned char byte = 0;
    if (::poll(&wait, 1, ms) != 1 || ::read(ended_, &byte, 1) != 1) return std::nullopt;
    return byte;
  }

  // The signal that ended the child, once it has ended (within `ms`); none while it runs.
  std::optional<int> killed_by(int ms) {
    for (int waited = 0; !status_ && waited <= ms; waited += 10) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        break;
      }
      ::usleep(10'000);
    }
    if (!status_ || !WIFSIGNALED(*status_)) return std::nullopt;
    return WTERMSIG(*status_);
  }

 private:
  pid_t pid_ = -1;
  bool installed_ = false;
  int ended_ = -1;
  std::optional<int> status_;
};

TEST(EndSignals, EachEndSignalCallsTheEndOnceThenHasItsDefaultEffect) {
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(number));
    SignalChild child({});
    ASSERT_TRUE(child.installed());
    child.send(number);
    EXPECT_EQ(child.reported(5000), number);
    EXPECT_EQ(child.killed_by(200), std::nullopt) << "the first signal ended the child itself";
    child.send(number);
    EXPECT_EQ(child.killed_by(5000), number);
  }
}

TEST(EndSignals, ASignalInheritedAsIgnoredStaysIgnored) {
  // As `nohup` starts a program: SIGHUP ignored, the others still end it.
  SignalChild child({SIGHUP});
  ASSERT_TRUE(child.installed());
  child.send(SIGHUP);
  EXPECT_EQ(child.reported(300), std::nullopt);
  EXPECT_EQ(child.killed_by(0), std::nullopt) << "SIGHUP ended a child that ignores it";

  child.send(SIGTERM);
  EXPECT_EQ(child.reported(5000), SIGTERM);
  // After the first signal the others have their default effect again, but the one
  // that was ignored stays ignored.
  child.send(SIGHUP);
  EXPECT_EQ(child.killed_by(300), std::nullopt) << "SIGHUP ended a child that ignores it";
  child.send(SIGINT);
  EXPECT_EQ(child.killed_by(5000), SIGINT);
}

TEST(EndSignals, EveryEndSignalInheritedAsIgnoredLeavesNothingToCatch) {
  SignalChild child({SIGTERM, SIGINT, SIGHUP});
  ASSERT_TRUE(child.installed());
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) child.send(number);
  EXPECT_EQ(child.reported(300), std::nullopt);
  EXPECT_EQ(child.killed_by(0), std::nullopt);
}

}  // namespace
}  // namespace tavro::platform
