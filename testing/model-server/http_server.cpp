/*
 * Accepts TCP connections on an IPv4 address and gives each one its own detached thread, which
 * reads requests in a loop from one buffer. Each request is read as a head up to the blank line,
 * then exactly Content-Length bytes of body; bytes past that stay buffered for the next request on
 * the same connection. Each parsed request and a responder bound to the socket go to the caller's
 * handler. The responder writes either a whole reply or a chunked stream, and its cut closes the
 * socket, which ends the loop. Malformed or oversized input gets a short plain-text error, and
 * then the socket is closed.
 */
#include "testing/model-server/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <thread>

namespace tavro::standin {
namespace {

// The size is checked before each read, so a head can grow past 64 KiB by up to one 16 KiB chunk
// before the connection is dropped.
constexpr std::size_t MAX_HEAD = 64 * 1024;
// A declared body above 256 MiB is refused with 413 before any of it is read.
constexpr std::size_t MAX_BODY = 256 * 1024 * 1024;

// Any code not listed here gets the generic phrase "Status" in the status line.
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Compares ASCII case-insensitively; it is used for header names and for the Connection value.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Removes spaces and tabs at the front and spaces, tabs and a stray CR at the back.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Each pass of the outer loop serves one request; `buffer` carries over any bytes the client sent
// ahead.
void serve_connection(int fd, const Handler& handler) {
  std::string buffer;
  char chunk[16384];
  for (;;) {
    // The head.
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > MAX_HEAD) {
        ::close(fd);
        return;
      }
      // A zero return (the peer closed) or an error ends the connection with no reply.
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    HttpRequest request;
    // The head view excludes the terminating "\r\n\r\n" and points into `buffer`, so it is only
    // used before the erase below.
    std::string_view head(buffer.data(), head_end);
    const auto line_end = head.find("\r\n");
    const std::string_view request_line = head.substr(0, line_end);
    // For "GET /health HTTP/1.1", sp1 is 3 and sp2 is 11, which gives method "GET" and path
    // substr(4, 7) = "/health".
    const auto sp1 = request_line.find(' ');
    const auto sp2 = request_line.find(' ', sp1 + 1);
    // Created before validation so that errors found before the handler runs can still be
    // answered.
    HttpResponder responder(fd);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) {
      responder.send(400, "text/plain", "bad request line");
      ::close(fd);
      return;
    }
    request.method = request_line.substr(0, sp1);
    request.path = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    // Lines without a colon are skipped; duplicate names are kept in arrival order, and header()
    // returns the first one.
    std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
    while (!rest.empty()) {
      const auto end = rest.find("\r\n");
      const auto line = rest.substr(0, end);
      const auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        request.headers.emplace_back(std::string(line.substr(0, colon)),
                                     std::string(trim(line.substr(colon + 1))));
      }
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 2);
    }
    // Drops the head and its blank line, leaving any body bytes that arrived with it at the front
    // of the buffer.
    buffer.erase(0, head_end + 4);

    // The body.
    if (!request.header("Transfer-Encoding").empty()) {
      // Chunked request bodies are not decoded, so any Transfer-Encoding header is refused and the
      // connection is closed.
      responder.send(411, "text/plain", "length required");
      ::close(fd);
      return;
    }
    std::size_t length = 0;
    // A missing header means a body length of 0. from_chars takes digits only, so a sign, a space,
    // trailing text or overflow gives 400.
    if (const auto value = request.header("Content-Length"); !value.empty()) {
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (ec != std::errc() || end != value.data() + value.size()) {
        responder.send(400, "text/plain", "bad Content-Length");
        ::close(fd);
        return;
      }
    }
    if (length > MAX_BODY) {
      responder.send(413, "text/plain", "too large");
      ::close(fd);
      return;
    }
    while (buffer.size() < length) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    // Only `length` bytes form the body; anything after them starts the next request.
    request.body = buffer.substr(0, length);
    buffer.erase(0, length);

    handler(request, responder);
    // The connection is kept alive unless the handler cut it or the client sent "Connection:
    // close".
    if (responder.closed() || iequals(request.header("Connection"), "close")) {
      // cut() already closed the descriptor, so it is not closed a second time.
      if (!responder.closed()) ::close(fd);
      return;
    }
  }
}

}  // namespace

// Linear scan in arrival order.
std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return {};
}

// send may write only part of the data, so it loops; EINTR is retried. MSG_NOSIGNAL turns a broken
// pipe into a false return instead of SIGPIPE.
bool HttpResponder::write_all(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Write failures are ignored here; a gone client shows up as the next recv failing.
void HttpResponder::send(int status, std::string_view content_type, std::string_view body) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                     "\r\nContent-Type: " + std::string(content_type) +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  write_all(head);
  write_all(body);
}

// No Content-Length is sent; the body is framed by send_chunk calls and ended by end_stream.
void HttpResponder::start_stream(int status, std::string_view content_type) {
  write_all("HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
            "\r\nContent-Type: " + std::string(content_type) +
            "\r\nCache-Control: no-cache\r\nTransfer-Encoding: chunked\r\n\r\n");
}

// Empty data is skipped because a zero-size chunk would end the stream.
bool HttpResponder::send_chunk(std::string_view data) {
  if (data.empty()) return true;
  char size[32];
  // The chunk size is hexadecimal: 26 bytes give "1a\r\n".
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return write_all(size) && write_all(data) && write_all("\r\n");
}

void HttpResponder::end_stream() { write_all("0\r\n\r\n"); }

// Shutdown makes the peer see the end at once. The closed_ flag stops serve_connection from
// closing or reading the descriptor again.
void HttpResponder::cut() {
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  closed_ = true;
}

bool serve(const std::string& host, std::uint16_t port, const Handler& handler) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return false;
  // SO_REUSEADDR lets a restarted server bind a port still in TIME_WAIT.
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // inet_pton takes numeric addresses only, so "localhost" is mapped by hand; any other name fails
  // with errno EINVAL.
  if (::inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &addr.sin_addr) != 1) {
    errno = EINVAL;
    return false;
  }
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 128) != 0) {
    return false;
  }
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call or an aborted connection is retried; any other accept error ends serve
      // with false.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return false;
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // TCP_NODELAY is set just above so small stream chunks leave at once. The handler is captured
    // by reference, so it must outlive every connection thread.
    std::thread([fd, &handler] { serve_connection(fd, handler); }).detach();
  }
}

}  // namespace tavro::standin
