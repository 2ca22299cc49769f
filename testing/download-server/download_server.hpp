// DownloadServer: the loopback server that model downloads are tested and measured
// against. It serves one file (bytes in memory, or a file on disk read in pieces) on
// 127.0.0.1 only, and answers each request by a plan the test chooses: honour or ignore
// Range (416 past the end), another status, a redirect, a body cut short cleanly or
// aborted, a body longer than the file, a stall, throttling, a wrong Content-Range
// start. With `tls` it speaks HTTPS with a self-signed certificate made at start-up
// (for 127.0.0.1 and localhost), which a client that verifies certificates against the
// system's store must refuse; a test that means to trust it hands the client
// certificate_pem() as its own trust anchor.
//
// Paths: "/file" is the file; "/redirect/N" answers 302 to "/redirect/N-1", and
// "/redirect/0" to "/file", so a client reaching the file from "/redirect/N" follows
// N + 1 redirects.
//
// Threads: construct and destroy on one thread; the plan runs on a connection's thread
// (one per connection). stop (also run by the destructor) ends stalls, throttled writes
// and waits for requests, closes every connection and joins every thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/loopback/connection_server.hpp"

namespace tavro::testing {

// What is served: bytes held in memory, or a file read with pread as it is sent.
class DownloadContent {
 public:
  static std::shared_ptr<const DownloadContent> bytes(std::string bytes);
  // Throws std::runtime_error when the file cannot be opened.
  static std::shared_ptr<const DownloadContent> file(const std::filesystem::path& path);
  DownloadContent(const DownloadContent&) = delete;
  DownloadContent& operator=(const DownloadContent&) = delete;
  ~DownloadContent();

  std::uint64_t size() const { return size_; }
  // Copies up to `out.size()` bytes from `offset`; returns the count (0 at the end).
  std::size_t read(std::uint64_t offset, std::span<char> out) const;

 private:
  DownloadContent() = default;
  std::string bytes_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// `size` bytes that differ from one position to the next (for digests that notice a
// byte in the wrong place).
std::string patterned_bytes(std::size_t size, std::uint32_t seed = 1);

struct DownloadRequest {
  std::size_t index = 0;  // 0 for the first request the server read
  std::string method;
  std::string path;
  std::string range;  // the Range header's value, empty when absent
};

// How one request is answered. The defaults serve "/file" honestly.
struct DownloadReply {
  bool honour_range = true;                  // false: every request gets 200 and the whole file
  std::optional<int> status = std::nullopt;  // answered with this status and a short body instead
  std::string location = {};  // when not empty: answered 302 with this Location instead
  // The body ends cleanly (Content-Length says so) after this many bytes of it.
  std::optional<std::uint64_t> short_body = std::nullopt;
  // The connection is closed after this many bytes of a body whose head promised more.
  std::optional<std::uint64_t> abort_after = std::nullopt;
  // The body holds this many bytes more than the file (the head says so).
  std::uint64_t extra_bytes = 0;
  // After this many bytes of the body the server holds the connection silent.
  std::optional<std::uint64_t> stall_after = std::nullopt;
  std::uint64_t bytes_per_second = 0;  // 0: as fast as the socket takes them
  // A 206 whose Content-Range start and body begin this many bytes before the asked start.
  std::uint64_t range_shift = 0;
  // When set: answered 200 with this body instead (any path), e.g. a manifest.
  std::optional<std::string> body = std::nullopt;
  // The head announces no length: the body ends when the connection closes.
  bool no_length = false;
};

using DownloadPlan = std::function<DownloadReply(const DownloadRequest&)>;

class DownloadServer {
 public:
  struct Options {
    bool tls = false;
    std::uint16_t port = 0;  // 0: any free port
  };

  DownloadServer(std::shared_ptr<const DownloadContent> content, DownloadPlan plan);
  DownloadServer(std::shared_ptr<const DownloadContent> content, DownloadPlan plan,
                 Options options);
  DownloadServer(const DownloadServer&) = delete;
  DownloadServer& operator=(const DownloadServer&) = delete;
  ~DownloadServer();

  // Stops serving; a second call does nothing.
  void stop();

  std::uint16_t port() const { return server_->port(); }
  // The TLS certificate in PEM form; empty without TLS.
  std::string certificate_pem() const;
  // "http://127.0.0.1:PORT" + path ("https://" in TLS mode).
  std::string url(std::string_view path = "/file") const;
  // Requests read so far, oldest first.
  std::vector<DownloadRequest> requests() const;

 private:
  struct Tls;
  class Connection;

  void serve(int fd);
  bool answer(Connection& connection, const DownloadRequest& request);
  bool send_body(Connection& connection, std::uint64_t offset, std::uint64_t length,
                 const DownloadReply& reply);

  std::shared_ptr<const DownloadContent> content_;
  DownloadPlan plan_;
  std::unique_ptr<Tls> tls_;

  mutable std::mutex mutex_;
  std::vector<DownloadRequest> requests_;  // guarded by mutex_
  // Last, so that it is made once everything it serves with is in place and stopped
  // before any of it goes.
  std::unique_ptr<ConnectionServer> server_;
};

}  // namespace tavro::testing
