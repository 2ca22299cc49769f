/*
 * Serves each accepted connection on its own thread: read_request takes one request off the
 * socket, serve records it under mutex_ and then runs the steps the script returns for it, one by
 * one, through run. A step that returns false ends the connection, while a script that runs to its
 * end lets the loop read the next request from the same buffer. Bytes that arrive after a
 * request's body stay in that buffer, so requests sent back to back are not lost. Pauses, drips,
 * endless repeats and holds check server_ so that stop can end them.
 */
#include "tests/support/hostile_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <stdexcept>


namespace tavro::testing {
namespace {

// The head search gives up once the buffer passes this size without a blank line; the check comes
// before each recv, so the buffer can grow to MAX_HEAD plus one chunk first.
constexpr std::size_t MAX_HEAD = 64 * 1024;

bool iequals(std::string_view a, std::string_view b) {
  // std::ranges::equal compares lengths as well, so names of different lengths never match; the
  // casts to unsigned char keep bytes above 0x7F valid for tolower.
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Only spaces and tabs are stripped, from both ends.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads until `buffer` holds `size` bytes; false when the peer went away.
bool fill(int fd, std::string& buffer, std::size_t size) {
  char chunk[16384];
  // Bytes already in `buffer` count, so a size of 0, or a buffer already long enough, returns true
  // without reading; a recv of 0 (peer closed) or any error other than EINTR returns false.
  while (buffer.size() < size) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one request from `fd`, keeping what follows it in `buffer`.
std::optional<HostileRequest> read_request(int fd, std::string& buffer) {
  std::size_t head_end;
  char chunk[16384];
  // The search starts at the buffer's beginning each time, so a head left over from the previous
  // read is found without any recv.
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > MAX_HEAD) return std::nullopt;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  HostileRequest request;
  std::string_view head(buffer.data(), head_end);
  // A head of only the request line has no CRLF, and then the line runs to the head's end.
  const auto line_end = std::min(head.find("\r\n"), head.size());
  const auto request_line = head.substr(0, line_end);
  const auto sp1 = request_line.find(' ');
  const auto sp2 = request_line.find(' ', sp1 + 1);
  // If the first space is missing, sp1 + 1 wraps to 0, so both positions must be checked. Example:
  // "GET /a HTTP/1.1" gives sp1 3 and sp2 6, so the path is substr(4, 2), "/a".
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return std::nullopt;
  request.method = request_line.substr(0, sp1);
  request.path = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view rest = head.substr(line_end);
  // `rest` begins with the CRLF that ends the request line; each pass strips one CRLF and takes
  // the text up to the next. Lines without a colon are dropped, and repeated names are kept in
  // order.
  while (!rest.empty()) {
    if (rest.starts_with("\r\n")) rest.remove_prefix(2);
    const auto end = std::min(rest.find("\r\n"), rest.size());
    const auto line = rest.substr(0, end);
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      request.headers.emplace_back(std::string(line.substr(0, colon)),
                                   std::string(trim(line.substr(colon + 1))));
    }
    rest.remove_prefix(end);
  }
  // The 4 bytes are the blank line's CRLF CRLF, so the buffer now starts at the body.
  buffer.erase(0, head_end + 4);
  std::size_t length = 0;
  if (const auto value = request.header("Content-Length"); !value.empty()) {
    // If the value is not a number, from_chars leaves `length` at 0 and the body is read as empty.
    std::from_chars(value.data(), value.data() + value.size(), length);
  }
  if (!fill(fd, buffer, length)) return std::nullopt;
  // Whatever follows `length` bytes stays in the buffer for the next request.
  request.body = buffer.substr(0, length);
  buffer.erase(0, length);
  return request;
}

}  // namespace

// A linear, case-insensitive scan: the first match wins, and an absent header and an empty value
// both give "".
std::string HostileRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return {};
}

// The braces fill kind, bytes, delay and count in that order; fields a kind does not use stay
// empty or zero.
HostileStep HostileStep::send(std::string bytes) { return {Kind::Send, std::move(bytes), {}, 0}; }
HostileStep HostileStep::pause(std::chrono::milliseconds delay) {
  return {Kind::Pause, {}, delay, 0};
}
HostileStep HostileStep::drip(std::string bytes, std::chrono::milliseconds delay) {
  return {Kind::Drip, std::move(bytes), delay, 0};
}
HostileStep HostileStep::repeat(std::string bytes, std::size_t count) {
  return {Kind::Repeat, std::move(bytes), {}, count};
}
HostileStep HostileStep::hold() { return {Kind::Hold, {}, {}, 0}; }
HostileStep HostileStep::close() { return {Kind::Close, {}, {}, 0}; }

std::string http_head(int status, const std::vector<std::string>& headers,
                      std::optional<std::size_t> content_length) {
  // The reason phrase is always "Status". Headers are given without their CRLF, and leaving out
  // the length gives a body that runs until the connection closes. Example: (200, {"A: b"}, 3)
  // gives "HTTP/1.1 200 Status\r\nA: b\r\nContent-Length: 3\r\n\r\n".
  std::string head = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  for (const auto& header : headers) head += header + "\r\n";
  if (content_length) head += "Content-Length: " + std::to_string(*content_length) + "\r\n";
  return head + "\r\n";
}

std::string http_response(int status, std::string_view content_type, std::string_view body) {
  return http_head(status, {"Content-Type: " + std::string(content_type)}, body.size()) +
         std::string(body);
}

// The fixed script is moved into the lambda, which hands each request a copy of it.
HostileServer::HostileServer(HostileScript script)
    : HostileServer([script = std::move(script)](const HostileRequest&) { return script; }) {}

HostileServer::HostileServer(std::function<HostileScript(const HostileRequest&)> script)
    : script_(std::move(script)),
      server_(std::make_unique<ConnectionServer>([this](int fd) { serve(fd); })) {}

HostileServer::~HostileServer() { stop(); }

void HostileServer::stop() { server_->stop(); }

std::string HostileServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

std::vector<HostileRequest> HostileServer::requests() const {
  // The caller gets a copy made under the lock, so connection threads can go on appending.
  std::lock_guard lock(mutex_);
  return requests_;
}

void HostileServer::serve(int fd) {
  // One buffer per connection, kept across requests.
  std::string buffer;
  bool open = true;
  while (open && !server_->stopping()) {
    auto request = read_request(fd, buffer);
    if (!request) break;
    {
      // The request is recorded before its script runs, so a test can see it even while a hold or
      // pause is still going on.
      std::lock_guard lock(mutex_);
      requests_.push_back(*request);
    }
    for (const auto& step : script_(*request)) {
      if (!run(fd, step)) {
        open = false;
        break;
      }
    }
  }
}

bool HostileServer::run(int fd, const HostileStep& step) {
  using Kind = HostileStep::Kind;
  switch (step.kind) {
    case Kind::Send: return write_all(fd, step.bytes);
    case Kind::Pause: return server_->pause(step.delay);
    case Kind::Drip:
      // Each byte waits first; a pause that returns false, or a failed write, ends the connection.
      for (const char byte : step.bytes) {
        if (!server_->pause(step.delay) || !write_all(fd, std::string_view(&byte, 1))) return false;
      }
      return true;
    case Kind::Repeat:
      // A count of 0 makes the condition always true, so only stopping or a failed write (the
      // client gone) ends the loop.
      for (std::size_t i = 0; step.count == 0 || i < step.count; ++i) {
        if (server_->stopping() || !write_all(fd, step.bytes)) return false;
      }
      return true;
    case Kind::Hold:
      // Polls every 50 ms so that stopping is noticed, and reads and discards whatever the client
      // sends. The step returns false on every path, so a connection is never reused after a hold.
      while (!server_->stopping()) {
        pollfd poll_fd{fd, POLLIN | POLLRDHUP, 0};
        if (::poll(&poll_fd, 1, 50) < 0 && errno != EINTR) return false;
        if ((poll_fd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return false;
        if ((poll_fd.revents & POLLIN) != 0) {
          char discard[4096];
          if (::recv(fd, discard, sizeof discard, 0) <= 0) return false;
        }
      }
      return false;
    case Kind::Close: return false;
  }
  return false;
}

bool HostileServer::write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns writing to a closed peer into an EPIPE error instead of a SIGPIPE for the
    // whole test process; partial sends loop on the rest.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace tavro::testing
