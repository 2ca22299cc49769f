// A small HTTP/1.1 server over POSIX sockets for the stand-in model server: one thread
// per connection, keep-alive, request bodies by Content-Length, replies whole or as a
// chunked stream that a handler may also cut off mid-way.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavro::standin {

struct HttpRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;

  // The first header of that name (case-insensitive), or the empty text.
  std::string header(std::string_view name) const;
};

class HttpResponder {
 public:
  explicit HttpResponder(int fd) : fd_(fd) {}

  // A whole reply with Content-Length.
  void send(int status, std::string_view content_type, std::string_view body);
  // A streamed reply: the head, then chunks, then the end.
  void start_stream(int status, std::string_view content_type);
  bool send_chunk(std::string_view data);
  void end_stream();
  // Drops the connection at once (no end of stream).
  void cut();

  bool closed() const { return closed_; }

 private:
  bool write_all(std::string_view data);
  int fd_;
  bool closed_ = false;
};

using Handler = std::function<void(const HttpRequest&, HttpResponder&)>;

// Listens on host:port and serves until the process ends. Returns false (with errno
// set) when the socket cannot be bound; otherwise never returns.
bool serve(const std::string& host, std::uint16_t port, const Handler& handler);

}  // namespace tavro::standin
