// ConnectionServer: the listening half of the project's loopback test servers. It
// listens on 127.0.0.1, accepts on a thread of its own and serves every connection on
// a thread of its own with the owner's `serve(fd)`, then closes the descriptor. Stopping
// wakes everything that waits: accept, every connection's reads and writes (the
// sockets are shut down) and every pause, then joins all threads.
//
// Threads: construct and destroy on one thread; stop, pause, stopping and connections
// from any. `serve` runs on the connection threads and must return soon once stopping()
// is true (its socket is shut down by then).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tavro::testing {

class ConnectionServer {
 public:
  struct Options {
    std::uint16_t port = 0;  // 0: any free port
    int backlog = 16;
    bool reuse_address = false;
  };

  // Throws std::runtime_error when it cannot listen.
  ConnectionServer(std::function<void(int fd)> serve, Options options);
  explicit ConnectionServer(std::function<void(int fd)> serve)
      : ConnectionServer(std::move(serve), Options{}) {}
  ~ConnectionServer();
  ConnectionServer(const ConnectionServer&) = delete;
  ConnectionServer& operator=(const ConnectionServer&) = delete;

  // Idempotent; returns once every thread has ended.
  void stop();

  std::uint16_t port() const { return port_; }
  // Connections accepted so far.
  std::size_t connections() const { return connections_; }
  const std::atomic<bool>& stopping() const { return stopping_; }
  // Sleeps up to `delay`; false when the server is stopping.
  bool pause(std::chrono::milliseconds delay);

 private:
  void accept_loop();

  std::function<void(int)> serve_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  std::thread acceptor_;

  std::mutex mutex_;
  std::condition_variable stop_signal_;
  // Guarded by mutex_:
  std::vector<std::thread> threads_;
  std::vector<int> open_fds_;
};

}  // namespace tavro::testing
