/*
 * Accepts loopback connections on one thread and runs the owner's serve on a new thread for each
 * socket. The mutex_-guarded fd and thread lists let stop shut down every open socket and join
 * every thread. The stopping_ flag, checked under the same mutex, keeps new connections from
 * slipping in during stop.
 */
#include "testing/loopback/connection_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "platform/net/loopback.hpp"

namespace tavro::testing {

ConnectionServer::ConnectionServer(std::function<void(int fd)> serve, Options options)
    : serve_(std::move(serve)) {
  auto listener =
      platform::listen_on_loopback(options.port, options.backlog, options.reuse_address);
  if (!listener) throw std::runtime_error("listening on 127.0.0.1 failed");
  listener_ = listener->fd;
  port_ = listener->port;
  // The accept thread starts last, once listener_ and port_ are set.
  acceptor_ = std::thread([this] { accept_loop(); });
}

ConnectionServer::~ConnectionServer() {
  stop();
  ::close(listener_);
}

void ConnectionServer::stop() {
  {
    std::lock_guard lock(mutex_);
    // The flag is set under mutex_, so accept_loop, which checks it under the same lock, adds no
    // thread after threads_ is taken below.
    if (stopping_) return;
    stopping_ = true;
  }
  stop_signal_.notify_all();
  ::shutdown(listener_, SHUT_RDWR);  // wakes accept
  // The acceptor is joined before threads_ is moved out, so no thread can be added after the move.
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);  // wakes recv and send
    threads = std::move(threads_);
  }
  // Joined outside the lock, because each finishing thread takes mutex_ to remove its fd.
  for (auto& thread : threads) thread.join();
}

bool ConnectionServer::pause(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  // wait_for with a predicate returns true when stopping was seen, so pause returns false exactly
  // then. A stop during the wait wakes it at once.
  return !stop_signal_.wait_for(lock, delay, [&] { return stopping_.load(); });
}

void ConnectionServer::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 && errno == EINTR) continue;
    std::lock_guard lock(mutex_);
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    ++connections_;
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] {
      serve_(fd);
      std::lock_guard done(mutex_);
      // The fd is removed and closed under the lock, so stop never shuts down a descriptor number
      // that was already closed and then reused.
      std::erase(open_fds_, fd);
      ::close(fd);
    });
  }
}

}  // namespace tavro::testing
