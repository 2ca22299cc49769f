// HostileServer: a small scriptable HTTP server on 127.0.0.1 (port 0) for tests of how
// clients survive servers that misbehave: stalls after the head, silence, bytes
// dripped one at a time, endless lines, huge or cut bodies.
//
// Each request is answered by a script of steps chosen from the request (so a test can
// answer a Range header or redirect); when the script ends without closing, the same
// connection reads the next request (keep-alive). One thread per connection.
//
// Threads: construct and destroy on the test's thread; the script function runs on a
// connection's thread. stop (also run by the destructor) ends every pause, hold and
// endless write, shuts every connection and joins every thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "testing/loopback/connection_server.hpp"

namespace tavro::testing {

struct HostileRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The value of the first header named `name` (any case), or empty.
  std::string header(std::string_view name) const;
};

struct HostileStep {
  enum class Kind { Send, Pause, Drip, Repeat, Hold, Close };
  Kind kind = Kind::Send;
  std::string bytes;                   // Send, Drip, Repeat
  std::chrono::milliseconds delay{0};  // Pause; Drip between bytes
  std::size_t count = 0;               // Repeat: times, 0 for until the peer goes

  // Writes `bytes`.
  static HostileStep send(std::string bytes);
  // Stays silent for `delay`.
  static HostileStep pause(std::chrono::milliseconds delay);
  // Writes `bytes` one byte at a time, `delay` before each.
  static HostileStep drip(std::string bytes, std::chrono::milliseconds delay);
  // Writes `bytes` `count` times; 0: for ever, until the client closes.
  static HostileStep repeat(std::string bytes, std::size_t count);
  // Keeps the connection open and silent until the client closes it.
  static HostileStep hold();
  // Closes the connection (also cutting a body short).
  static HostileStep close();
};

using HostileScript = std::vector<HostileStep>;

class HostileServer;

// Waits up to `limit` for a request running on another thread. One still running then
// has hung: the test fails and `server` is stopped, which ends the request, so a
// missing limit shows as a failure rather than a test that never ends.
template <class T>
T finish_or_stop(std::future<T>& pending, HostileServer& server,
                 std::chrono::seconds limit = std::chrono::seconds(30));

// The head of a response: status line, the given headers, Content-Length when given.
std::string http_head(int status, const std::vector<std::string>& headers,
                      std::optional<std::size_t> content_length);
// A whole response with Content-Length.
std::string http_response(int status, std::string_view content_type, std::string_view body);

class HostileServer {
 public:
  explicit HostileServer(std::function<HostileScript(const HostileRequest&)> script);
  // Every request gets the same script.
  explicit HostileServer(HostileScript script);
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;
  ~HostileServer();

  // Stops serving; a second call does nothing.
  void stop();

  std::uint16_t port() const { return server_->port(); }
  std::string url(std::string_view path = "/") const;
  // Connections accepted so far.
  std::size_t connections() const { return server_->connections(); }
  // Requests read so far, oldest first.
  std::vector<HostileRequest> requests() const;

 private:
  void serve(int fd);
  bool run(int fd, const HostileStep& step);
  bool write_all(int fd, std::string_view bytes);

  std::function<HostileScript(const HostileRequest&)> script_;

  mutable std::mutex mutex_;
  std::vector<HostileRequest> requests_;  // guarded by mutex_
  // Last, so that it is made once the script is in place and stopped before it goes.
  std::unique_ptr<ConnectionServer> server_;
};

template <class T>
T finish_or_stop(std::future<T>& pending, HostileServer& server, std::chrono::seconds limit) {
  if (pending.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "the request hung";
    server.stop();
  }
  return pending.get();
}

}  // namespace tavro::testing
