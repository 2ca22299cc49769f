#include "platform/process/end_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/errors/error_text.hpp"
#include "platform/process/start_thread.hpp"

namespace tavro::platform {
namespace {

constexpr int END_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

// The pipe's writing end, for the handler. Set before any handler is installed.
int signal_pipe = -1;

void on_signal(int number) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(number);
  (void)!::write(signal_pipe, &byte, 1);  // a full pipe: one is already on its way
  errno = saved;
}

void set_handlers(const std::vector<int>& numbers, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int number : numbers) (void)::sigaction(number, &action, nullptr);
}

// The end signals this process was not told to ignore. A signal inherited as ignored
// stays so, as shells and daemons leave it: `nohup` ignores SIGHUP so the program
// outlives its terminal, a non-interactive shell ignores SIGINT in its background jobs.
// The same rule holds for SIGTERM, which whoever ignored it meant as well.
std::vector<int> caught_signals() {
  std::vector<int> numbers;
  for (const int number : END_SIGNALS) {
    struct sigaction current {};
    if (::sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    numbers.push_back(number);
  }
  return numbers;
}

}  // namespace

std::expected<void, std::string> on_end_signal(std::function<void(int)> end) {
  const std::vector<int> caught = caught_signals();
  if (caught.empty()) return {};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(error_text(errno));
  // The reading end blocks: the thread waits there.
  (void)::fcntl(fds[0], F_SETFL, 0);
  auto thread = start_thread([read_end = fds[0], caught, end = std::move(end)] {
    unsigned char byte = 0;
    ssize_t got = 0;
    do {
      got = ::read(read_end, &byte, 1);
    } while (got < 0 && errno == EINTR);
    if (got != 1) return;
    set_handlers(caught, SIG_DFL);
    end(byte);
  });
  if (!thread) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(start_error_text(thread.error().value()));
  }
  thread->detach();
  signal_pipe = fds[1];
  set_handlers(caught, on_signal);
  return {};
}

}  // namespace tavro::platform
