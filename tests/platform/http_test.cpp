// The libcurl transport against scripted loopback servers: the idle limit, the stop
// check, kept connections, the proxy rule, the texts of failed transfers and the check of
// each connection's address.
#include "platform/http/http.hpp"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "platform/http/detail/transfer_error.hpp"
#include "platform/net/loopback.hpp"
#include "tests/support/hostile_server.hpp"

namespace tavro::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::HostileServer;
using testing::HostileStep;
using testing::http_head;
using testing::http_response;
using ::testing::StartsWith;

// A GET of "/x" on the server with the environment's proxy ignored. The idle limit defaults to 0
// ms for the tests that do not probe it.
HttpRequest get(const HostileServer& server, std::chrono::milliseconds idle = 0ms) {
  HttpRequest request;
  request.url = server.url("/x");
  request.no_proxy = true;
  request.idle_timeout = idle;
  return request;
}

// Sends on another thread, so that a request that hangs fails the test (see
// finish_or_stop) instead of holding it.
std::expected<HttpResponse, HttpError> fetch_guarded(HostileServer& server,
                                                     const HttpRequest& request) {
  // The lambda takes its own copy of the request for the other thread; the body is capped at 1 <<
  // 20, i.e. 1,048,576 bytes.
  auto pending = std::async(std::launch::async,
                            [request] { return fetch(*curl_transport(), request, 1 << 20); });
  return testing::finish_or_stop(pending, server);
}

TEST(HttpIdleLimit, EndsARequestWhoseServerGoesSilent) {
  struct Case {
    const char* name;
    testing::HostileScript script;
  };
  // Three points of silence: before any byte, after a head that promises 10 body bytes, and after
  // 3 of those 10 bytes.
  const Case cases[] = {
      {"silent after accepting", {HostileStep::hold()}},
      {"stalls after the head", {HostileStep::send(http_head(200, {}, 10)), HostileStep::hold()}},
      {"stalls inside the body",
       {HostileStep::send(http_head(200, {}, 10) + "abc"), HostileStep::hold()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostileServer server(c.script);
    auto response = fetch_guarded(server, get(server, 300ms));
    ASSERT_FALSE(response.has_value());
    // The message names the idle limit itself, here 300 ms.
    EXPECT_EQ(response.error().message, "ingen data från servern på 300 ms");
  }
}

TEST(HttpIdleLimit, BytesDrippedWithinTheLimitKeepTheRequestAlive) {
  // Eight bytes 100 ms apart: the request outlasts the limit but never idles that long.
  HostileServer server(
      {HostileStep::send(http_head(200, {}, 8)), HostileStep::drip("abcdefgh", 100ms)});
  // Eight bytes 100 ms apart take about 800 ms, longer than the 600 ms limit, yet no gap comes
  // near it, so the limit must be measured between bytes, not over the whole request.
  auto response = fetch_guarded(server, get(server, 600ms));
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->body, "abcdefgh");
}

TEST(HttpStopCheck, EndsARequestToASilentServer) {
  HostileServer server({HostileStep::hold()});
  const auto asked = std::chrono::steady_clock::now();
  // No response limit is passed, and the stop check turns true 200 ms after the request began. A
  // stopped transfer is a value with stopped set, not an error.
  auto outcome = curl_transport()->send(
      get(server), {}, [&] { return std::chrono::steady_clock::now() - asked > 200ms; });
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_TRUE(outcome->stopped);
}

TEST(HttpConnections, AreKeptForTheNextRequest) {
  HostileServer server({HostileStep::send(http_response(200, "text/plain", "ok"))});
  for (int i = 0; i < 3; ++i) {
    auto response = fetch_guarded(server, get(server));
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->body, "ok");
  }
  // All three requests in a row must have used one kept connection.
  EXPECT_EQ(server.connections(), 1u);

  // Callers at once each get a handle of their own.
  std::vector<std::future<bool>> callers;
  for (int t = 0; t < 6; ++t) {
    // Six callers at once, each making 20 requests with a 1024-byte limit; any failed or wrong
    // response makes that caller return false.
    callers.push_back(std::async(std::launch::async, [&] {
      bool all = true;
      for (int i = 0; i < 20; ++i) {
        auto response = fetch(*curl_transport(), get(server), 1024);
        all = all && response && response->body == "ok";
      }
      return all;
    }));
  }
  for (auto& caller : callers) EXPECT_TRUE(caller.get());
  // 3 sequential requests plus 6 callers times 20 requests make 123 in all.
  EXPECT_EQ(server.requests().size(), 123u);
}

TEST(HttpProxy, LoopbackRequestsIgnoreTheEnvironmentsProxy) {
  HostileServer server({HostileStep::send(http_response(200, "text/plain", "direkt"))});
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  auto direct = fetch_guarded(server, get(server));
  auto request = get(server);
  request.no_proxy = false;
  auto proxied = fetch_guarded(server, request);
  ::unsetenv("http_proxy");
  ASSERT_TRUE(direct.has_value()) << direct.error().message;
  EXPECT_EQ(direct->body, "direkt");
  // With no_proxy off, the same request goes to the dead proxy and fails.
  EXPECT_FALSE(proxied.has_value()) << "the unreachable proxy was not used";
}

// transfer_error_text gives the Swedish text for a code, followed by ": " and libcurl's detail
// when that detail says more. An empty detail, or one that only repeats curl_easy_strerror, gives
// the Swedish text alone, and a code with no Swedish text gets libcurl's own text.
TEST(HttpErrorText, SwedishWithLibcurlsDescriptionWhereItSaysMore) {
  const struct {
    const char* name;
    CURLcode code;
    const char* detail;
    const char* text;
  } cases[] = {
      {"refused", CURLE_COULDNT_CONNECT,
       "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server",
       "kunde inte ansluta till servern: Failed to connect to 127.0.0.1 port 9 after 0 ms: "
       "Couldn't connect to server"},
      {"a name not found", CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host: x.invalid",
       "serverns namn kunde inte slås upp: Could not resolve host: x.invalid"},
      {"a time-out", CURLE_OPERATION_TIMEDOUT, "Connection timed out after 3001 milliseconds",
       "servern svarade inte inom tidsgränsen: Connection timed out after 3001 milliseconds"},
      {"a certificate", CURLE_PEER_FAILED_VERIFICATION,
       "SSL certificate problem: self-signed certificate",
       "serverns certifikat kunde inte verifieras: SSL certificate problem: self-signed "
       "certificate"},
      {"a handshake", CURLE_SSL_CONNECT_ERROR, "",
       "en säker anslutning (TLS) kunde inte upprättas"},
      {"a reset", CURLE_RECV_ERROR, "Recv failure: Connection reset by peer",
       "anslutningen bröts medan svaret togs emot: Recv failure: Connection reset by peer"},
      {"a broken pipe", CURLE_SEND_ERROR, "Send failure: Broken pipe",
       "anslutningen bröts medan anropet skickades: Send failure: Broken pipe"},
      // The buffer holding only the code's fixed text adds nothing to the Swedish one.
      {"no reply", CURLE_GOT_NOTHING, curl_easy_strerror(CURLE_GOT_NOTHING),
       "servern stängde anslutningen utan att svara"},
      {"a fault a user does not meet", CURLE_BAD_FUNCTION_ARGUMENT, "",
       curl_easy_strerror(CURLE_BAD_FUNCTION_ARGUMENT)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::transfer_error_text(c.code, c.detail), c.text);
  }
}

TEST(HttpErrorText, FailuresOnTheWireReadInSwedish) {
  // A free loopback port has no listener, so the connection is refused. The message must name the
  // port, and the error counts as unreachable.
  const auto closed = free_loopback_port();
  ASSERT_TRUE(closed);
  HttpRequest refused;
  refused.url = "http://127.0.0.1:" + std::to_string(*closed) + "/x";
  refused.no_proxy = true;
  const auto nobody = fetch(*curl_transport(), refused, 1024);
  ASSERT_FALSE(nobody.has_value());
  EXPECT_THAT(nobody.error().message, StartsWith("kunde inte ansluta till servern: "));
  EXPECT_THAT(nobody.error().message, HasSubstr(std::to_string(*closed)));
  EXPECT_TRUE(nobody.error().unreachable);

  // A server that closes at once yields the "no reply" text.
  HostileServer silent({HostileStep::close()});
  const auto empty = fetch_guarded(silent, get(silent));
  ASSERT_FALSE(empty.has_value());
  EXPECT_THAT(empty.error().message, StartsWith("servern stängde anslutningen utan att svara"));

  // The head promises 10 bytes but only 3 come before the close. The server was reached, so this
  // error does not count as unreachable.
  HostileServer cut({HostileStep::send(http_head(200, {}, 10) + "abc"), HostileStep::close()});
  const auto partial = fetch_guarded(cut, get(cut));
  ASSERT_FALSE(partial.has_value());
  EXPECT_THAT(partial.error().message,
              StartsWith("anslutningen bröts innan hela svaret hade kommit: "));
  EXPECT_FALSE(partial.error().unreachable);
}

using Peers = std::vector<std::pair<std::string, std::string>>;

TEST(HttpPeerCheck, ARefusedAddressIsNeverConnectedTo) {
  HostileServer server({HostileStep::send(http_response(200, "text/plain", "ok"))});
  Peers asked;
  auto request = get(server);
  // The check is asked with the request's URL and the resolved address. Refusing here must fail
  // the request before any connection is made.
  request.allow_peer = [&](std::string_view url, std::string_view address) {
    asked.emplace_back(url, address);
    return false;
  };
  auto response = fetch_guarded(server, request);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().message, "anslutning till en otillåten adress: 127.0.0.1");
  EXPECT_FALSE(response.error().unreachable);
  EXPECT_EQ(asked, (Peers{{server.url("/x"), "127.0.0.1"}}));
  // No connection at all reached the server, so the refusal came before connecting.
  EXPECT_EQ(server.connections(), 0u);
}

// A redirect's hop is checked too, on a connection of its own: a kept one would have
// been checked for another hop, or not at all.
TEST(HttpPeerCheck, EveryHopIsCheckedOnAConnectionOfItsOwn) {
  // The server answers "/x" with a redirect to "/y" that has an empty body, and any other path
  // with "ok".
  HostileServer server([](const testing::HostileRequest& request) -> testing::HostileScript {
    if (request.path == "/x") {
      return {HostileStep::send(http_head(302, {"Location: /y"}, 0))};
    }
    return {HostileStep::send(http_response(200, "text/plain", "ok"))};
  });
  Peers asked;
  auto request = get(server);
  // Two redirects allowed is enough for the single hop.
  request.max_redirects = 2;
  request.allow_peer = [&](std::string_view url, std::string_view address) {
    asked.emplace_back(url, address);
    return true;
  };
  auto response = fetch_guarded(server, request);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->body, "ok");
  EXPECT_EQ(asked, (Peers{{server.url("/x"), "127.0.0.1"}, {server.url("/y"), "127.0.0.1"}}));
  // Two connections for two hops: the redirect did not reuse the kept connection.
  EXPECT_EQ(server.connections(), 2u);
}

// The user's proxy is reached whatever its address; no_proxy does not send a checked
// request past it, where its connection would go unseen.
TEST(HttpPeerCheck, AHopThroughTheProxyIsNotChecked) {
  HostileServer proxy({HostileStep::send(http_response(200, "text/plain", "via proxy"))});
  ::setenv("http_proxy", proxy.url("").c_str(), 1);
  ::setenv("no_proxy", "modeller.test", 1);
  HttpRequest request;
  request.url = "http://modeller.test/x";
  request.allow_peer = [](std::string_view, std::string_view) { return false; };
  // The guard watches the proxy, the only server that takes part.
  auto response = fetch_guarded(proxy, request);
  ::unsetenv("http_proxy");
  ::unsetenv("no_proxy");
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->body, "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  // The proxy sees the full URL as the path, which shows it was reached as a proxy and not as the
  // target.
  EXPECT_EQ(proxy.requests()[0].path, "http://modeller.test/x");
}

}  // namespace
}  // namespace tavro::platform
