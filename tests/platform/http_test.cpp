// The libcurl transport against scripted loopback servers: the idle limit, the stop
// check, kept connections, the proxy rule and the check of each connection's address.
#include "platform/http/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "tests/support/hostile_server.hpp"

namespace tavro::platform {
namespace {

using namespace std::chrono_literals;
using testing::HostileServer;
using testing::HostileStep;
using testing::http_head;
using testing::http_response;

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
  auto pending = std::async(std::launch::async,
                            [request] { return fetch(*curl_transport(), request, 1 << 20); });
  return testing::finish_or_stop(pending, server);
}

TEST(HttpIdleLimit, EndsARequestWhoseServerGoesSilent) {
  struct Case {
    const char* name;
    testing::HostileScript script;
  };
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
    EXPECT_EQ(response.error().message, "ingen data från servern på 300 ms");
  }
}

TEST(HttpIdleLimit, BytesDrippedWithinTheLimitKeepTheRequestAlive) {
  // Eight bytes 100 ms apart: the request outlasts the limit but never idles that long.
  HostileServer server(
      {HostileStep::send(http_head(200, {}, 8)), HostileStep::drip("abcdefgh", 100ms)});
  auto response = fetch_guarded(server, get(server, 600ms));
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->body, "abcdefgh");
}

TEST(HttpStopCheck, EndsARequestToASilentServer) {
  HostileServer server({HostileStep::hold()});
  const auto asked = std::chrono::steady_clock::now();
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
  EXPECT_EQ(server.connections(), 1u);

  // Callers at once each get a handle of their own.
  std::vector<std::future<bool>> callers;
  for (int t = 0; t < 6; ++t) {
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
  EXPECT_FALSE(proxied.has_value()) << "the unreachable proxy was not used";
}

using Peers = std::vector<std::pair<std::string, std::string>>;

TEST(HttpPeerCheck, ARefusedAddressIsNeverConnectedTo) {
  HostileServer server({HostileStep::send(http_response(200, "text/plain", "ok"))});
  Peers asked;
  auto request = get(server);
  request.allow_peer = [&](std::string_view url, std::string_view address) {
    asked.emplace_back(url, address);
    return false;
  };
  auto response = fetch_guarded(server, request);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().message, "anslutning till en otillåten adress: 127.0.0.1");
  EXPECT_FALSE(response.error().unreachable);
  EXPECT_EQ(asked, (Peers{{server.url("/x"), "127.0.0.1"}}));
  EXPECT_EQ(server.connections(), 0u);
}

// A redirect's hop is checked too, on a connection of its own: a kept one would have
// been checked for another hop, or not at all.
TEST(HttpPeerCheck, EveryHopIsCheckedOnAConnectionOfItsOwn) {
  HostileServer server([](const testing::HostileRequest& request) -> testing::HostileScript {
    if (request.path == "/x") {
      return {HostileStep::send(http_head(302, {"Location: /y"}, 0))};
    }
    return {HostileStep::send(http_response(200, "text/plain", "ok"))};
  });
  Peers asked;
  auto request = get(server);
  request.max_redirects = 2;
  request.allow_peer = [&](std::string_view url, std::string_view address) {
    asked.emplace_back(url, address);
    return true;
  };
  auto response = fetch_guarded(server, request);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->body, "ok");
  EXPECT_EQ(asked, (Peers{{server.url("/x"), "127.0.0.1"}, {server.url("/y"), "127.0.0.1"}}));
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
  auto response = fetch_guarded(proxy, request);
  ::unsetenv("http_proxy");
  ::unsetenv("no_proxy");
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->body, "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].path, "http://modeller.test/x");
}

}  // namespace
}  // namespace tavro::platform
