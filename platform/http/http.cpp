/*
 * Sends HTTP requests through libcurl easy handles borrowed from a small pool, one handle per call
 * of send. send fills a Transfer with the request, sink and stop check, and points libcurl's
 * header, write, progress and socket-open callbacks at it. It then runs one curl_easy_perform per
 * hop, following redirects itself so each target is checked and given its own proxy choice. The
 * callbacks never throw into libcurl: they record the cause in the Transfer and make libcurl
 * abort. send turns those flags into an outcome or error once the handle is back in the pool.
 * fetch gathers a bounded body over any transport.
 */
#include "platform/http/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/detail/transfer_error.hpp"

namespace tavro::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Transfer handles kept for their connections; more callers at once get handles of
// their own, which are dropped afterwards.
constexpr std::size_t KEPT_HANDLES = 4;

// State one send call shares with the libcurl callbacks through their user pointers. It lives on
// send's stack, so it outlasts every perform, and its request, sink and stop pointers refer to
// send's own arguments.
struct Transfer {
  CURL* curl = nullptr;
  const HttpRequest* request = nullptr;
  const BodySink* sink = nullptr;
  const StopCheck* stop = nullptr;
  std::chrono::milliseconds idle_timeout{0};
  Clock::time_point last_activity = Clock::now();
  // Byte counts seen by the last progress call. Only a change in them counts as activity, so
  // progress calls while nothing moves do not push back the idle limit. Reset to 0 at each hop.
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
  // Set when the sink returned false or the stop check returned true; send reports this as an
  // outcome with stopped, not as an error.
  bool stopped = false;
  bool idle_expired = false;
  std::string hop_url;                      // the address of the hop under way
  bool check_peer = false;                  // the hop's connections go straight to its server
  std::optional<std::string> refused_peer;  // the first address allow_peer refused
  // What a sink or stop check threw. It must not unwind through libcurl's C frames:
  // the transfer is aborted, the handle cleaned up, and then it is thrown again.
  std::exception_ptr thrown;
};

// Whole seconds when the limit divides evenly: 30000 ms gives "30 s", while 1500 ms stays "1500
// ms".
std::string idle_message(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) {
    return "ingen data från servern på " + std::to_string(limit.count() / 1000) + " s";
  }
  return "ingen data från servern på " + std::to_string(limit.count()) + " ms";
}

// The statuses the transport follows; any other 3xx, such as 300 or 304, ends the hop loop as an
// ordinary outcome.
bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Whether the response under way is a redirect the transport follows itself.
bool following(const Transfer& transfer) {
  // Mirrors the loop in send: only a GET with a redirect allowance is followed. The status is
  // whatever libcurl holds for the response under way.
  if (transfer.request->max_redirects <= 0 || transfer.request->method != "GET") return false;
  long status = 0;
  curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
  return is_redirect_status(status);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  transfer->last_activity = Clock::now();
  const auto& on_header = transfer->request->on_header;
  // Headers of a followed redirect are skipped, so on_header sees only the final response's. The
  // status line, and lines without a colon such as the blank line ending the head, are not passed
  // on.
  if (!on_header || following(*transfer)) return bytes;
  const std::string_view line(data, bytes);
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || line.starts_with("HTTP/")) return bytes;
  try {
    on_header(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  } catch (...) {
    transfer->thrown = std::current_exception();
    // Returning anything but bytes makes libcurl abort the transfer; send rethrows the stored
    // exception afterwards.
    return 0;
  }
  return bytes;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  transfer->last_activity = Clock::now();
  // The body is dropped only when libcurl also has a redirect target; a 3xx without one is the
  // final response, and its body goes to the sink.
  if (following(*transfer)) {
    char* location = nullptr;
    curl_easy_getinfo(transfer->curl, CURLINFO_REDIRECT_URL, &location);
    if (location != nullptr) return bytes;  // a redirect's own body is never wanted
  }
  try {
    // The stop check also runs before every body piece, besides on_progress. CURL_WRITEFUNC_ERROR
    // aborts the perform, and stopped tells send that the abort was asked for.
    if (transfer->stop != nullptr && *transfer->stop && (*transfer->stop)()) {
      transfer->stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
    if (transfer->sink != nullptr && *transfer->sink) {
      long status = 0;
      curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
      if (!(*transfer->sink)(status, std::string_view(data, bytes))) {
        transfer->stopped = true;
        return CURL_WRITEFUNC_ERROR;
      }
    }
  } catch (...) {
    transfer->thrown = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
  return bytes;
}

// libcurl also calls this while no data moves, so the stop check and the idle limit are polled
// here. Example: idle_timeout 30000 ms, last byte at t=0. Calls at 10 s and 20 s see no change and
// return 0; the first call after 30 s sets idle_expired and returns 1, which aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* transfer = static_cast<Transfer*>(user);
  const auto now = Clock::now();
  if (down != transfer->last_down || up != transfer->last_up) {
    transfer->last_down = down;
    transfer->last_up = up;
    transfer->last_activity = now;
  }
  try {
    if (transfer->stop != nullptr && *transfer->stop && (*transfer->stop)()) {
      transfer->stopped = true;
      return 1;
    }
  } catch (...) {
    transfer->thrown = std::current_exception();
    return 1;
  }
  if (transfer->idle_timeout.count() > 0 &&
      now - transfer->last_activity > transfer->idle_timeout) {
    transfer->idle_expired = true;
    return 1;
  }
  return 0;
}

// The numeric form of a socket address; empty for a family other than IPv4 and IPv6.
std::string numeric_address(const curl_sockaddr& address) {
  sockaddr_storage storage{};
  // The length is clamped to the storage size, so the copy never writes past it; the family is
  // then read from the copy.
  std::memcpy(&storage, &address.addr, std::min<std::size_t>(address.addrlen, sizeof storage));
  char text[INET6_ADDRSTRLEN] = {};
  const void* bytes = nullptr;
  if (storage.ss_family == AF_INET) {
    bytes = &reinterpret_cast<const sockaddr_in&>(storage).sin_addr;
  } else if (storage.ss_family == AF_INET6) {
    bytes = &reinterpret_cast<const sockaddr_in6&>(storage).sin6_addr;
  }
  // An unknown family or a failed conversion gives an empty string, which allow_peer still
  // receives.
  if (bytes == nullptr || ::inet_ntop(storage.ss_family, bytes, text, sizeof text) == nullptr) {
    return {};
  }
  return text;
}

// Opens the socket of one connection unless allow_peer refuses its address.
curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* transfer = static_cast<Transfer*>(user);
  // Only the hop's connection to its server is checked; check_peer is off when a proxy carries the
  // hop. Once something has thrown, no further socket opens, so the exception is not repeated on
  // the name's next address.
  if (purpose == CURLSOCKTYPE_IPCXN && transfer->check_peer) {
    if (transfer->thrown) return CURL_SOCKET_BAD;
    const std::string numeric = numeric_address(*address);
    bool allowed = false;
    try {
      allowed = transfer->request->allow_peer(transfer->hop_url, numeric);
    } catch (...) {
      transfer->thrown = std::current_exception();
      return CURL_SOCKET_BAD;
    }
    if (!allowed) {
      // Only the first refused address is kept for the message. CURL_SOCKET_BAD lets libcurl go on
      // to the name's next address.
      if (!transfer->refused_peer) transfer->refused_peer = numeric;
      return CURL_SOCKET_BAD;
    }
  }
  // SOCK_CLOEXEC keeps the socket out of any program this process executes.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The proxy the environment names for `scheme`, read as libcurl reads it: the first
// of {scheme}_proxy, {SCHEME}_PROXY (not for http), all_proxy and ALL_PROXY that is
// set; empty for none.
std::string environment_proxy(std::string_view scheme) {
  std::string lower(scheme);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Example: "HTTPS" gives https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY; "http" gives
  // http_proxy, all_proxy, ALL_PROXY. A variable that is set but empty still ends the search, with
  // an empty result.
  std::vector<std::string> names{lower + "_proxy"};
  if (lower != "http") names.push_back(upper + "_PROXY");
  names.insert(names.end(), {"all_proxy", "ALL_PROXY"});
  for (const auto& name : names) {
    if (const char* value = std::getenv(name.c_str())) return value;
  }
  return {};
}

// Easy handles lent to one call at a time. A handle keeps its connections open after a
// transfer, so the next request to the same server skips the connect; it is reset
// before it goes back, so no option of one call (buffers, callbacks) outlives it.
class HandlePool {
 public:
  HandlePool() = default;
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;
  ~HandlePool() {
    for (CURL* curl : kept_) curl_easy_cleanup(curl);
  }

  // The lock covers only the list; a new handle is made outside it when none is kept.
  // curl_easy_init may return nullptr, which send reports.
  CURL* take() {
    {
      std::lock_guard lock(mutex_);
      if (!kept_.empty()) {
        CURL* curl = kept_.back();
        kept_.pop_back();
        return curl;
      }
    }
    return curl_easy_init();
  }

  void give_back(CURL* curl) {
    // The reset runs outside the lock. Past KEPT_HANDLES the handle is cleaned up, closing its
    // connections.
    curl_easy_reset(curl);
    {
      std::lock_guard lock(mutex_);
      if (kept_.size() < KEPT_HANDLES) {
        kept_.push_back(curl);
        return;
      }
    }
    curl_easy_cleanup(curl);
  }

 private:
  std::mutex mutex_;
  std::vector<CURL*> kept_;  // guarded by mutex_
};

class CurlTransport final : public HttpTransport {
 public:
  // curl_transport makes this once for the process, so global init and cleanup bracket every
  // handle. The destructor drops the pool first, so kept handles are cleaned up before
  // curl_global_cleanup.
  CurlTransport() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~CurlTransport() override {
    pool_.reset();
    curl_global_cleanup();
  }

  std::expected<HttpOutcome, HttpError> send(const HttpRequest& request, const BodySink& sink,
                                             const StopCheck& stop) override {
    CURL* curl = pool_->take();
    if (curl == nullptr) return std::unexpected(HttpError{"curl_easy_init failed"});
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) {
      headers = curl_slist_append(headers, (name + ": " + value).c_str());
    }
    // curl would otherwise send "Expect: 100-continue" for larger bodies and wait.
    headers = curl_slist_append(headers, "Expect:");
    curl_slist* connect_to = nullptr;
    for (const auto& entry : request.connect_to) {
      connect_to = curl_slist_append(connect_to, entry.c_str());
    }

    Transfer transfer;
    transfer.curl = curl;
    transfer.request = &request;
    transfer.sink = &sink;
    transfer.stop = &stop;
    transfer.idle_timeout = request.idle_timeout;
    // libcurl writes its detailed message here; it is cleared at each hop so an earlier hop's
    // message is never reported.
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    // Keeps libcurl from using signals for its timeouts, since send may run on any thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    const char* protocols = request.https_only ? "https" : "http,https";
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (connect_to != nullptr) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    if (request.allow_peer) {
      curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
      curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &transfer);
      // A new connection for every perform, so on_open_socket sees each hop's peer.
      curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    }
    if (request.connect_timeout.count() > 0) {
      curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(request.connect_timeout.count()));
    }
    if (request.total_timeout.count() > 0) {
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
    }
    if (request.method == "POST") {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    } else if (request.method != "GET") {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    // Redirects are followed here rather than by libcurl, so that every target is
    // checked, and its proxy decided, before anything is sent to it.
    std::string url = request.url;
    CURLcode code = CURLE_OK;
    long status = 0;
    std::optional<HttpError> refused;
    // One pass per hop, hop 0 being request.url. With max_redirects 2, hops 0 to 2 may run; a
    // redirect answered at hop 2 meets hop == max_redirects and fails the request.
    for (int hop = 0;; ++hop) {
      error[0] = '\0';
      transfer.last_activity = Clock::now();
      transfer.last_down = transfer.last_up = 0;
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      const auto parsed = parse_url(url);
      // Without allow_peer and not direct, proxy stays empty and NOPROXY stays unset, so libcurl
      // applies the environment's proxy and no_proxy list itself. "*" sends a direct hop past
      // every proxy.
      bool direct = request.no_proxy ||
                    (request.no_proxy_for_loopback && parsed && is_loopback_host(parsed->host));
      std::string proxy;
      if (request.allow_peer && !direct) {
        // A URL that does not parse is looked up as https.
        proxy = environment_proxy(parsed ? parsed->scheme : std::string_view("https"));
        direct = proxy.empty();
      }
      curl_easy_setopt(curl, CURLOPT_PROXY, proxy.empty() ? nullptr : proxy.c_str());
      // "": the proxy set above for every host, whatever no_proxy says.
      curl_easy_setopt(curl, CURLOPT_NOPROXY, direct ? "*" : proxy.empty() ? nullptr : "");
      transfer.hop_url = url;
      transfer.check_peer = request.allow_peer && direct;
      code = curl_easy_perform(curl);
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      char* location = nullptr;
      // Any failure, stop or throw ends the loop, as does a response that is not a followed
      // redirect with a target. status keeps the last response's code.
      if (code != CURLE_OK || transfer.stopped || transfer.thrown || !following(transfer) ||
          curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) != CURLE_OK ||
          location == nullptr) {
        break;
      }
      if (hop == request.max_redirects) {
        refused = HttpError{"fler än " + std::to_string(request.max_redirects) + " omdirigeringar"};
        break;
      }
      // url copies the target, which belongs to the handle.
      url = location;
      try {
        if (request.allow_redirect && !request.allow_redirect(url)) {
          refused = HttpError{"omdirigering till en otillåten adress: " + url};
          break;
        }
      } catch (...) {
        transfer.thrown = std::current_exception();
        break;
      }
    }
    // The handle goes back before any result or rethrow, so an exception never keeps it out of the
    // pool. The header lists are freed only after the reset has dropped the handle's pointers to
    // them.
    pool_->give_back(curl);
    curl_slist_free_all(headers);
    curl_slist_free_all(connect_to);

    // The order picks one cause when several hold: a throw, a refused redirect, a refused address,
    // a stop, the idle limit, then libcurl's code. A refused address counts only when the transfer
    // also failed, since another address may have connected.
    if (transfer.thrown) std::rethrow_exception(transfer.thrown);
    if (refused) return std::unexpected(*refused);
    if (code != CURLE_OK && transfer.refused_peer) {
      return std::unexpected(
          HttpError{"anslutning till en otillåten adress: " + *transfer.refused_peer});
    }
    if (transfer.stopped) return HttpOutcome{status, true};
    if (transfer.idle_expired)
      return std::unexpected(HttpError{idle_message(request.idle_timeout)});
    if (code != CURLE_OK) {
      // The codes a computer without a network meets first set unreachable.
      const bool unreachable = code == CURLE_COULDNT_RESOLVE_HOST ||
                               code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_COULDNT_CONNECT;
      return std::unexpected(HttpError{detail::transfer_error_text(code, error), unreachable});
    }
    return HttpOutcome{status, false};
  }

 private:
  // Dropped before curl_global_cleanup.
  std::unique_ptr<HandlePool> pool_ = std::make_unique<HandlePool>();
};

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view url) {
  // An embedded NUL would cut the C string passed to libcurl, so the URL is refused rather than
  // parsed short.
  if (url.find('\0') != std::string_view::npos) return std::nullopt;
  CURLU* handle = curl_url();
  if (handle == nullptr) return std::nullopt;
  std::optional<ParsedUrl> parsed;
  char* scheme = nullptr;
  char* host = nullptr;
  // CURLU_NON_SUPPORT_SCHEME lets a URL with a scheme libcurl does not speak still parse.
  if (curl_url_set(handle, CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) ==
          CURLUE_OK &&
      curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    std::string_view name(host);
    // An IPv6 host loses its brackets: "[::1]" gives "::1".
    if (name.starts_with('[') && name.ends_with(']')) name = name.substr(1, name.size() - 2);
    parsed = ParsedUrl{scheme, std::string(name)};
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(handle);
  return parsed;
}

bool is_loopback_host(std::string_view host) {
  constexpr std::string_view LOCALHOST = "localhost";
  return host == "127.0.0.1" || std::ranges::equal(host, LOCALHOST, [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

std::shared_ptr<HttpTransport> curl_transport() {
  // Made on the first call, thread-safely as a function-local static, and shared until the process
  // ends.
  static const std::shared_ptr<HttpTransport> transport = std::make_shared<CurlTransport>();
  return transport;
}

std::expected<HttpResponse, HttpError> fetch(HttpTransport& transport, const HttpRequest& request,
                                             std::size_t max_body) {
  HttpResponse response;
  auto outcome =
      transport.send(request,
                     [&](long, std::string_view piece) {
                       // Example: max_body 10, 8 bytes held, a piece of 5. Two bytes are appended,
                       // truncated is set and false ends the transfer. A piece that reaches
                       // exactly max_body is kept whole. The empty StopCheck means only this limit
                       // can end early.
                       if (response.body.size() + piece.size() > max_body) {
                         response.body.append(piece.substr(0, max_body - response.body.size()));
                         response.truncated = true;
                         return false;
                       }
                       response.body.append(piece);
                       return true;
                     },
                     {});
  if (!outcome) return std::unexpected(outcome.error());
  response.status = outcome->status;
  return response;
}

}  // namespace tavro::platform
