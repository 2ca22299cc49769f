// A blocking HTTP client over libcurl, for the model servers on 127.0.0.1, the model
// downloads (redirects checked hop by hop, certificates verified against the system's
// store) and later the update check. Only http and https are ever spoken.
//
// One request per call of HttpTransport::send; the body of the reply reaches the
// caller piece by piece through a sink, so streamed replies are handled as they
// arrive. A caller's stop check and the request's idle limit are polled by the
// transfer's progress callback too, so both take effect within about a second even
// while the server sends nothing.
//
// The libcurl transport keeps connections alive between requests: it holds a few
// transfer handles, each with its own connections, and lends one to each call.
//
// Threads: a transport may be used from several threads at once; each call runs on
// the calling thread and calls the sink and the stop check there. HttpTransport is the
// test seam: tests swap in one that fails or cuts the body short.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavro::platform {

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                              // sent with POST
  std::chrono::milliseconds connect_timeout{0};  // 0: the library's default
  std::chrono::milliseconds total_timeout{0};    // 0: no limit on the whole request
  // The longest time without a byte moving either way (head, body, upload) before the
  // request fails; 0: none. A server that accepts and then stalls ends here.
  std::chrono::milliseconds idle_timeout{0};
  // Never use a proxy from the environment. Set on every loopback request, so that a
  // proxy never receives a server key or the user's text.
  bool no_proxy = false;
  // As no_proxy, but only for a hop (the address or a redirect target) whose host is
  // 127.0.0.1 or localhost; other hosts use the environment's proxy.
  bool no_proxy_for_loopback = false;
  // Redirects of a GET followed by the transport, at most this many (0: none; a 3xx is
  // then an outcome like any status). Every target is first given to `allow_redirect`
  // when set; a refused one, or one past the limit, fails the request. Only the final
  // response's body reaches the sink.
  int max_redirects = 0;
  std::function<bool(std::string_view url)> allow_redirect;
  // When set, called before every connection the transfer would make straight to a
  // server (the address and each redirect), after name lookup and before connecting,
  // with the hop's URL and the numeric address ("93.184.216.34", "2606:2800::1"); false
  // refuses that address (another address of the name may still be tried) and a request
  // left with no connection fails. Every hop then opens connections of its own, so a
  // kept one is never used unchecked. A hop through a proxy is not checked: the proxy,
  // a setting of the user's, makes that connection. So that whether a hop is straight is
  // known here, the environment's proxy for the hop's scheme is then used for every hop
  // not sent direct, without its no_proxy list.
  std::function<bool(std::string_view url, std::string_view address)> allow_peer;
  // Speak https alone, for the address and every redirect (the transfer's own protocol
  // limit, on top of any allow_redirect check).
  bool https_only = false;
  // Where to connect instead of a host and port, each in libcurl's form
  // "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT"; the hop's name still goes in the
  // request and the certificate check. A seam for tests that need a name to lead to a
  // loopback server.
  std::vector<std::string> connect_to;
  // A PEM file of trusted certificates used instead of the system's store; empty: the
  // system's store. Peer and host are verified either way.
  std::string ca_file;
  // Called with each header of the final response (name and value trimmed), before its
  // first body piece. May be empty.
  std::function<void(std::string_view name, std::string_view value)> on_header;
};

// The parts of a URL the callers check, as the transport itself parses it.
struct ParsedUrl {
  std::string scheme;  // lower case: "http", "https", ...
  std::string host;    // as written, without brackets for IPv6
};
// None when `url` is not an absolute URL with a host.
[[nodiscard]] std::optional<ParsedUrl> parse_url(std::string_view url);
// Whether the host is exactly "127.0.0.1" or "localhost" (any case).
[[nodiscard]] bool is_loopback_host(std::string_view host);

struct HttpError {
  // What went wrong, in Swedish where a user meets it, with the library's own description
  // after a colon ("kunde inte ansluta till servern: Failed to connect to …").
  std::string message;
  // The host's name could not be looked up or no connection to it could be made: what
  // a computer without a network meets first.
  bool unreachable = false;
  bool operator==(const HttpError&) const = default;
};

// Receives the status and each piece of the body as it arrives; returns false to end
// the transfer at once (not an error).
using BodySink = std::function<bool(long status, std::string_view piece)>;
// Returns true to end the transfer at once (not an error). May be empty.
using StopCheck = std::function<bool()>;

struct HttpOutcome {
  long status = 0;
  bool stopped = false;  // the sink or the stop check ended the transfer
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Sends one request. Fails when no connection could be made, a limit passed or the
  // transfer broke before the body ended; every status is an outcome, not a failure.
  // An exception from the sink or the stop check ends the transfer and is thrown on
  // from here once the connection is released.
  [[nodiscard]] virtual std::expected<HttpOutcome, HttpError> send(const HttpRequest& request,
                                                                   const BodySink& sink,
                                                                   const StopCheck& stop) = 0;
};

// The libcurl transport, shared by everyone.
std::shared_ptr<HttpTransport> curl_transport();

struct HttpResponse {
  long status = 0;
  std::string body;
  bool truncated = false;  // the body was longer than the limit and was cut there
};

// Sends `request` and gathers the body, reading at most `max_body` bytes (the transfer
// ends there and `truncated` is set).
[[nodiscard]] std::expected<HttpResponse, HttpError> fetch(HttpTransport& transport,
                                                           const HttpRequest& request,
                                                           std::size_t max_body);

}  // namespace tavro::platform
