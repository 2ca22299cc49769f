/*
 * Serves one piece of content over loopback HTTP or HTTPS and shapes each answer by the plan a
 * test supplies. ConnectionServer hands each accepted socket to serve, which wraps it in a
 * Connection (with a TLS handshake when Tls made a context) and then loops: read_request parses
 * one head, the head is logged in requests_ under mutex_, and answer asks the plan and writes the
 * reply. When answer returns false, the loop and the connection end. For "/file", send_body
 * streams DownloadContent in pieces, pads past the content's end with filler and paces by the
 * clock when throttled. Body writes, stalls, throttle sleeps and the request loop check
 * ConnectionServer's stopping state, so stop can end them.
 */
#include "testing/download-server/download_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <stdexcept>


namespace tavro::testing {
namespace {

// read_request gives up once the buffered bytes pass this without a blank line. The check runs
// before each read, so the buffer can exceed it by up to one 16 KiB chunk.
constexpr std::size_t MAX_HEAD = 64 * 1024;
constexpr std::size_t SEND_PIECE = 1 << 20;
// Small pieces keep the pacing fine. At 65536 bytes per second, each piece is followed by a pause
// of about 250 ms.
constexpr std::size_t THROTTLED_PIECE = 16 * 1024;

// Strips only spaces and tabs, the whitespace allowed around a header value.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  // std::ranges::equal also requires equal lengths. The cast to unsigned char keeps tolower
  // defined for bytes above 0x7f.
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// "bytes=N-" as a client resuming sends it; none for anything else.
std::optional<std::uint64_t> range_start(std::string_view range) {
  // Only the open-ended single form passes. For "bytes=5-" (size 8), substr(6, 1) gives "5".
  // "bytes=0-99", "bytes=-" and "bytes=0-1,5-" all give none, because from_chars must consume the
  // whole middle.
  if (!range.starts_with("bytes=") || !range.ends_with("-")) return std::nullopt;
  range = range.substr(6, range.size() - 7);
  std::uint64_t start = 0;
  const auto [end, error] = std::from_chars(range.data(), range.data() + range.size(), start);
  if (error != std::errc() || end != range.data() + range.size()) return std::nullopt;
  return start;
}

std::string head(int status, const std::vector<std::string>& headers,
                 std::optional<std::uint64_t> content_length) {
  // The reason phrase is always "Status". Without a length, the head omits Content-Length and says
  // Connection: close, so the body ends when the socket closes.
  std::string text = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  for (const auto& header : headers) text += header + "\r\n";
  if (!content_length) return text + "Connection: close\r\n\r\n";
  return text + "Content-Length: " + std::to_string(*content_length) + "\r\n\r\n";
}

}  // namespace

// ---- content ----

std::shared_ptr<const DownloadContent> DownloadContent::bytes(std::string bytes) {
  // The constructor is private, so the object is made with new rather than make_shared. fd_ stays
  // -1, and read copies from bytes_.
  std::shared_ptr<DownloadContent> content(new DownloadContent());
  content->size_ = bytes.size();
  content->bytes_ = std::move(bytes);
  return content;
}

std::shared_ptr<const DownloadContent> DownloadContent::file(const std::filesystem::path& path) {
  std::shared_ptr<DownloadContent> content(new DownloadContent());
  // If open succeeds but fstat fails, the throw releases the shared_ptr, and the destructor closes
  // fd_.
  content->fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (content->fd_ < 0 || ::fstat(content->fd_, &info) != 0) {
    throw std::runtime_error("cannot open " + path.string());
  }
  // The size is fixed at open. read never goes past it, even if the file grows later.
  content->size_ = static_cast<std::uint64_t>(info.st_size);
  return content;
}

DownloadContent::~DownloadContent() {
  if (fd_ >= 0) ::close(fd_);
}

// Returns fewer bytes than asked at the content's end, or when pread hits end of file or an error.
// send_body fills that gap with filler.
std::size_t DownloadContent::read(std::uint64_t offset, std::span<char> out) const {
  if (offset >= size_) return 0;
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size_ - offset));
  if (fd_ < 0) {
    std::copy_n(bytes_.data() + offset, count, out.data());
    return count;
  }
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n =
        ::pread(fd_, out.data() + done, count - done, static_cast<off_t>(offset + done));
    // An interrupted pread is retried. Any other error, or end of file, ends the loop with the
    // count so far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::string patterned_bytes(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  // The seed is scrambled first so that nearby seeds give unrelated streams. Each byte is the top
  // 8 bits of a linear congruential state, so the same size and seed always give the same bytes.
  std::uint32_t state = seed * 2654435761u + 1;
  for (auto& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

// ---- TLS: a key and a self-signed certificate made at start, never stored ----

struct DownloadServer::Tls {
  SSL_CTX* context = nullptr;
  std::string pem;

  // Builds the key, certificate and server context in one pass. If any step fails, all three are
  // freed and the constructor throws, so a Tls that exists always has a usable context.
  Tls() {
    // OpenSSL writes to the socket with plain write(2): a client that hangs up (as one
    // that refuses the certificate does) must not end the test process with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    context = SSL_CTX_new(TLS_server_method());
    bool ok = key != nullptr && certificate != nullptr && context != nullptr;
    if (ok) {
      ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
      // Validity starts an hour in the past, so a client whose clock runs slightly behind still
      // accepts the certificate.
      X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
      X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
      X509_set_pubkey(certificate, key);
      X509_NAME* name = X509_get_subject_name(certificate);
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
      // Issuer equal to subject, and signing with the certificate's own key below, make the
      // certificate self-signed.
      X509_set_issuer_name(certificate, name);
      // Names a client that trusts this certificate checks the host against.
      X509V3_CTX v3;
      X509V3_set_ctx_nodb(&v3);
      X509V3_set_ctx(&v3, certificate, certificate, nullptr, nullptr, 0);
      X509_EXTENSION* names =
          X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
      ok = names != nullptr && X509_add_ext(certificate, names, -1) == 1;
      X509_EXTENSION_free(names);
      // Chained with &&, so no later step runs after one fails.
      ok = ok && X509_sign(certificate, key, EVP_sha256()) > 0 &&
           SSL_CTX_use_certificate(context, certificate) == 1 &&
           SSL_CTX_use_PrivateKey(context, key) == 1;
      if (ok) {
        BIO* out = BIO_new(BIO_s_mem());
        ok = out != nullptr && PEM_write_bio_X509(out, certificate) == 1;
        char* data = nullptr;
        // BIO_get_mem_data points into the BIO's own buffer, so the PEM is copied out before
        // BIO_free.
        if (ok) pem.assign(data, static_cast<std::size_t>(BIO_get_mem_data(out, &data)));
        BIO_free(out);
      }
    }
    // The context took its own references in SSL_CTX_use_certificate and SSL_CTX_use_PrivateKey,
    // so freeing the local handles leaves the context working.
    X509_free(certificate);
    EVP_PKEY_free(key);
    if (!ok) {
      SSL_CTX_free(context);
      throw std::runtime_error("making the self-signed certificate failed");
    }
  }
  Tls(const Tls&) = delete;
  Tls& operator=(const Tls&) = delete;
  ~Tls() { SSL_CTX_free(context); }
};

// One accepted socket, plain or TLS.
class DownloadServer::Connection {
 public:
  // The fd belongs to ConnectionServer and is never closed here. The TLS handshake runs, blocking,
  // in the constructor. A client that refuses the certificate leaves the connection broken, and
  // serve then reads nothing from it.
  Connection(int fd, SSL_CTX* tls) : fd_(fd) {
    if (tls == nullptr) return;
    ssl_ = SSL_new(tls);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd) != 1 || SSL_accept(ssl_) != 1) broken_ = true;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    // Clears this thread's OpenSSL error queue, so errors from a failed handshake or write do not
    // linger on the thread.
    ERR_clear_error();
  }

  bool broken() const { return broken_; }

  // Loops over partial writes until every byte is out. Returns false on any error, including the
  // error that comes after stop shuts the socket down.
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n;
      if (ssl_ != nullptr) {
        n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
        if (n <= 0) return false;
      } else {
        // MSG_NOSIGNAL keeps a peer that hung up from raising SIGPIPE on the plain path.
        n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Ends a body whose length the head left open: TLS says so before the socket closes,
  // so the client can tell the end from a cut.
  void finish_unannounced() {
    // Sends TLS close_notify. On a plain socket, only the close that follows marks the end.
    if (ssl_ != nullptr) SSL_shutdown(ssl_);
  }

  // Returns the byte count, 0 when the peer closed, or a negative value on error. Only the plain
  // path retries EINTR.
  ssize_t read(char* out, std::size_t size) {
    if (ssl_ != nullptr) return SSL_read(ssl_, out, static_cast<int>(size));
    for (;;) {
      const ssize_t n = ::recv(fd_, out, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  // Reads one request head; none when the peer went away or sent nonsense.
  std::optional<DownloadRequest> read_request() {
    // buffer_ keeps any bytes past the blank line for the next call, so pipelined requests on a
    // kept-alive connection are not lost.
    std::size_t end;
    char chunk[16384];
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (buffer_.size() > MAX_HEAD) return std::nullopt;
      // Example: "GET /file HTTP/1.1\r\nRange: bytes=10-\r\n\r\n" gives method "GET", path "/file"
      // and range "bytes=10-". The HTTP version is ignored.
      const ssize_t n = read(chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    const std::string text = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    DownloadRequest request;
    std::string_view rest(text);
    const auto line_end = std::min(rest.find("\r\n"), rest.size());
    const auto line = rest.substr(0, line_end);
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 + 1);
    // A request line without two spaces makes the whole head nonsense, which ends the connection.
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return std::nullopt;
    request.method = line.substr(0, sp1);
    request.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
    rest.remove_prefix(line_end);
    // Each pass skips the CRLF that ends the previous line and takes the next one. Lines without a
    // colon are skipped, and if Range appears twice, the last value wins.
    while (!rest.empty()) {
      if (rest.starts_with("\r\n")) rest.remove_prefix(2);
      const auto header_end = std::min(rest.find("\r\n"), rest.size());
      const auto header = rest.substr(0, header_end);
      if (const auto colon = header.find(':');
          colon != std::string_view::npos && iequals(header.substr(0, colon), "Range")) {
        request.range = trim(header.substr(colon + 1));
      }
      rest.remove_prefix(header_end);
    }
    return request;
  }

  // Keeps the connection silent until the peer closes it or `stopping` is raised.
  void hold(const std::atomic<bool>& stopping) {
    // Polls in 50 ms slices, so a raised stopping flag is seen within about that long. Incoming
    // data is read and thrown away. A hang-up, an error or a read of 0 ends the hold.
    while (!stopping) {
      pollfd poll_fd{fd_, POLLIN | POLLRDHUP, 0};
      if (::poll(&poll_fd, 1, 50) < 0 && errno != EINTR) return;
      if ((poll_fd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return;
      if ((poll_fd.revents & POLLIN) != 0) {
        char discard[4096];
        if (read(discard, sizeof discard) <= 0) return;
      }
    }
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  bool broken_ = false;
  std::string buffer_;
};

// ---- the server ----

DownloadServer::DownloadServer(std::shared_ptr<const DownloadContent> content, DownloadPlan plan)
    : DownloadServer(std::move(content), std::move(plan), Options{}) {}

DownloadServer::DownloadServer(std::shared_ptr<const DownloadContent> content, DownloadPlan plan,
                               Options options)
    : content_(std::move(content)), plan_(std::move(plan)) {
  // A null plan becomes one that always returns the default reply, so answer can call plan_
  // without a check.
  if (!plan_) plan_ = [](const DownloadRequest&) { return DownloadReply{}; };
  // tls_ must exist before server_ starts accepting, because serve reads it from the first
  // connection on.
  if (options.tls) tls_ = std::make_unique<Tls>();
  server_ = std::make_unique<ConnectionServer>(
      [this](int fd) { serve(fd); },
      ConnectionServer::Options{.port = options.port, .reuse_address = true});
}

DownloadServer::~DownloadServer() { stop(); }

void DownloadServer::stop() { server_->stop(); }

// TLS mode is decided in the constructor, so the answer does not change over the server's life.
std::string DownloadServer::certificate_pem() const { return tls_ ? tls_->pem : std::string(); }

std::string DownloadServer::url(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) +
         std::string(path);
}

std::vector<DownloadRequest> DownloadServer::requests() const {
  // Returns a copy, taken under mutex_ while connection threads may still be appending.
  std::lock_guard lock(mutex_);
  return requests_;
}

// Runs once for each accepted socket, on that connection's thread. It serves requests one after
// another on the same socket until a head fails to parse, answer asks for a close, the handshake
// failed, or the server is stopping.
void DownloadServer::serve(int fd) {
  {
    // The inner block destroys the Connection, freeing its SSL, before serve returns and
    // ConnectionServer closes the fd.
    Connection connection(fd, tls_ ? tls_->context : nullptr);
    while (!connection.broken() && !server_->stopping()) {
      auto request = connection.read_request();
      if (!request) break;
      {
        std::lock_guard lock(mutex_);
        // Indexes follow the order heads were read across all connections, and each request is
        // logged before the plan sees it.
        request->index = requests_.size();
        requests_.push_back(*request);
      }
      if (!answer(connection, *request)) break;
    }
  }
}

// Answers one request; false when the connection is to be closed.
bool DownloadServer::answer(Connection& connection, const DownloadRequest& request) {
  // The plan runs without mutex_, on this connection's thread.
  const DownloadReply reply = plan_(request);
  // Precedence: a status other than 204, then 204, then body, then location, then the /redirect/
  // chain, then 404 for any path but "/file", and finally the file itself.
  if (reply.status && *reply.status != 204) {
    const std::string body = "status " + std::to_string(*reply.status) + "\n";
    return connection.write(head(*reply.status, {}, body.size()) + body);
  }
  if (reply.status == 204) return connection.write(head(204, {}, 0));
  if (reply.body) {
    // With a length, the connection stays open. Without one, the body ends at close (after
    // close_notify under TLS), so false is returned even when the write worked.
    if (!reply.no_length) return connection.write(head(200, {}, reply.body->size()) + *reply.body);
    if (connection.write(head(200, {}, std::nullopt) + *reply.body))
      connection.finish_unannounced();
    return false;
  }
  if (!reply.location.empty()) {
    return connection.write(head(302, {"Location: " + reply.location}, 0));
  }
  if (request.path.starts_with("/redirect/")) {
    std::uint64_t left = 0;
    // Example: "/redirect/3" points to "/redirect/2", and so on down to "/redirect/0", which
    // points to "/file". A count that does not parse leaves left at 0, so it points straight to
    // "/file".
    const std::string_view count = std::string_view(request.path).substr(10);
    std::from_chars(count.data(), count.data() + count.size(), left);
    const std::string next = left == 0 ? "/file" : "/redirect/" + std::to_string(left - 1);
    return connection.write(head(302, {"Location: " + next}, 0));
  }
  if (request.path != "/file") {
    return connection.write(head(404, {}, 0));
  }

  const std::uint64_t size = content_->size();
  std::uint64_t offset = 0;
  int status = 200;
  std::vector<std::string> headers = {"Content-Type: application/octet-stream",
                                      "Accept-Ranges: bytes"};
  // With honour_range false, a Range header is ignored and the reply is a 200 with the whole file.
  // A start at or past the end gets 416, which for empty content means every start.
  if (const auto start = range_start(request.range); start && reply.honour_range) {
    if (*start >= size) {
      return connection.write(head(416, {"Content-Range: bytes */" + std::to_string(size)}, 0));
    }
    // The shift is floored at the file's start. Example: a start of 1000 with shift 100 gives
    // offset 900 and "bytes 900-(size-1)/size". A shift of 5000 gives offset 0.
    offset = *start - std::min(*start, reply.range_shift);
    status = 206;
    headers.push_back("Content-Range: bytes " + std::to_string(offset) + "-" +
                      std::to_string(size - 1) + "/" + std::to_string(size));
  }
  // Example: size 1000, offset 900 and extra_bytes 50 give 150. short_body 20 then caps it to 20,
  // and the head announces that as the full length, so the body ends cleanly.
  std::uint64_t length = size - offset + reply.extra_bytes;
  if (reply.short_body) length = std::min(length, *reply.short_body);
  if (!connection.write(
          head(status, headers, reply.no_length ? std::nullopt : std::optional(length)))) {
    return false;
  }

  // Bytes actually written: the announced length, cut at the abort point or the stall point,
  // whichever comes first.
  std::uint64_t sent = length;
  if (reply.abort_after) sent = std::min(sent, *reply.abort_after);
  if (reply.stall_after) sent = std::min(sent, *reply.stall_after);
  if (!send_body(connection, offset, sent, reply)) return false;
  // A stall point inside the body holds the connection silent, then closes it. A stall point at or
  // past the length means the whole body was sent, and the reply goes on as usual.
  if (reply.stall_after && *reply.stall_after < length) {
    connection.hold(server_->stopping());
    return false;
  }
  if (reply.no_length) {
    connection.finish_unannounced();
    return false;
  }
  // An abort point before the announced length closes the connection, so the client sees fewer
  // bytes than Content-Length promised. Otherwise the connection stays open for the next request.
  return !(reply.abort_after && *reply.abort_after < length);
}

// Sends `length` bytes of the body from `offset`, the content followed by filler bytes.
bool DownloadServer::send_body(Connection& connection, std::uint64_t offset, std::uint64_t length,
                               const DownloadReply& reply) {
  const std::size_t piece = reply.bytes_per_second > 0 ? THROTTLED_PIECE : SEND_PIECE;
  std::vector<char> buffer(piece);
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t done = 0;
  while (done < length) {
    // Checked before every piece, so stop ends a long body within one piece.
    if (server_->stopping()) return false;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece, length - done));
    std::size_t got = content_->read(offset + done, std::span(buffer.data(), want));
    // Bytes past the content's end (the extra_bytes region) or not read by a short pread are sent
    // as 'x'. Example: size 1000, offset 900, length 150: the first read returns 100, and the last
    // 50 bytes are 'x'.
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(got),
              buffer.begin() + static_cast<std::ptrdiff_t>(want), 'x');
    got = want;
    if (!connection.write(std::string_view(buffer.data(), got))) return false;
    done += got;
    if (reply.bytes_per_second > 0) {
      // The due time is counted from the start of the body, not from the last piece, so the time
      // spent writing is absorbed rather than added. Example: at 65536 bytes per second, 32768
      // bytes are due 500 ms in.
      const auto due = start + std::chrono::microseconds(done * 1'000'000 / reply.bytes_per_second);
      const auto now = std::chrono::steady_clock::now();
      if (due > now &&
          !server_->pause(std::chrono::duration_cast<std::chrono::milliseconds>(due - now))) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace tavro::testing
