// The page's loopback test host: the program's command router, core and set-up behind
// a small HTTP server on 127.0.0.1, for the page's browser tests (ui/browser/realHost.mjs
// relays the page's bridge to it and its events back). Never part of the product.
//
//   page-test-host --data-dir DIR --llama-dir DIR --models-dir DIR [--no-model-files]
//
// It prepares ready-looking model files in the models folder (unless --no-model-files
// asks for a first start's empty folder, which the welcome screen covers), builds the
// Service as the program does (the runtime settings from the two folders; PDFs read by
// the built program as its PDF child, with the engine library beside it), finishes a
// clear of the index that an earlier run began, as the program does, starts watching,
// and prints one line {"port":N,"token":"…"} on standard output. Like the
// program it holds its data folder's lock, and a second host on the folder ends with
// exit code 1. Every request must carry the token in the header X-Tavro-Token, else it
// is refused with 403; one whose Content-Length is not a number gets 400:
//
//   POST /invoke   {"cmd": name, "args": {...}} -> {"ok": value} or {"err": text}
//   GET  /events   the events emitted since the last call, [{"name","payload"}], waiting
//                  up to 10 s for the first
//   POST /exit     shut-down as the window's close does, then the process ends
//
// SIGTERM, SIGINT and SIGHUP end it as POST /exit does.
//
// Threads: one per connection at a time, reused (JobThreads); the router's own threads
// for tasks and workers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>

#include "core/watch/watching.hpp"
#include "platform/net/loopback.hpp"
#include "platform/process/end_signals.hpp"
#include "platform/process/heap.hpp"
#include "platform/random/random.hpp"
#include "shell/commands/job_threads.hpp"
#include "shell/commands/later_commands.hpp"
#include "shell/commands/page_commands.hpp"
#include "shell/setup.hpp"
#include "tests/support/model_files.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Keeps emitted events until the relay fetches them.
class HostApp : public tavro::AppHandle {
 public:
  std::expected<void, tavro::platform::webview::EmitError> emit(std::string_view name,
                                                                std::string payload_json) override {
    if (!tavro::platform::webview::is_valid_event_name(name)) {
      return std::unexpected(tavro::platform::webview::EmitError{"ogiltigt händelsenamn"});
    }
    {
      std::lock_guard lock(mutex_);
      events_.push_back({{"name", std::string(name)}, {"payload", json::parse(payload_json)}});
    }
    arrived_.notify_all();
    return {};
  }
  void request_exit(int code) override { std::_Exit(code); }

  json take(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, wait, [this] { return !events_.empty(); });
    json out = json::array();
    for (auto& event : events_) out.push_back(std::move(event));
    events_.clear();
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<json> events_;
};

struct Request {
  std::string method;
  std::string path;
  std::string token;
  std::string body;
};

// A Content-Length of digits only that fits; none for anything else.
std::optional<std::size_t> content_length(std::string_view value) {
  std::size_t length = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
  if (value.empty() || error != std::errc() || end != value.data() + value.size()) {
    return std::nullopt;
  }
  return length;
}

enum class ReadOutcome { Read, Malformed, Gone };

// A request that cannot be read whole is Gone (nothing to answer); one whose length is
// not a number is Malformed, answered 400 by the caller.
ReadOutcome read_request(int fd, Request& request) {
  std::string data;
  char buffer[65536];
  std::size_t header_end = std::string::npos;
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0 || data.size() > (1u << 20)) return ReadOutcome::Gone;
    data.append(buffer, static_cast<std::size_t>(got));
  }
  const std::string head = data.substr(0, header_end);
  std::size_t length = 0;
  std::size_t line_start = 0;
  bool first = true;
  while (line_start < head.size()) {
    std::size_t line_end = head.find("\r\n", line_start);
    if (line_end == std::string::npos) line_end = head.size();
    const std::string line = head.substr(line_start, line_end - line_start);
    line_start = line_end + 2;
    if (first) {
      first = false;
      const auto space = line.find(' ');
      const auto second = line.find(' ', space + 1);
      if (space == std::string::npos || second == std::string::npos) return ReadOutcome::Gone;
      request.method = line.substr(0, space);
      request.path = line.substr(space + 1, second - space - 1);
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (name == "content-length") {
      const auto parsed = content_length(value);
      if (!parsed) return ReadOutcome::Malformed;
      length = *parsed;
    }
    if (name == "x-tavro-token") request.token = value;
  }
  if (length > (64u << 20)) return ReadOutcome::Gone;
  request.body = data.substr(header_end + 4);
  while (request.body.size() < length) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) return ReadOutcome::Gone;
    request.body.append(buffer, static_cast<std::size_t>(got));
  }
  request.body.resize(length);
  return ReadOutcome::Read;
}

void respond(int fd, int status, const std::string& body) {
  const char* reason = status == 200   ? "OK"
                       : status == 400 ? "Bad Request"
                       : status == 403 ? "Forbidden"
                                       : "Not Found";
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                    "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  std::size_t sent = 0;
  while (sent < out.size()) {
    const ssize_t n = ::write(fd, out.data() + sent, out.size() - sent);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

std::string option(int argc, char** argv, std::string_view name) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return argv[i + 1];
  }
  return {};
}

bool flag(int argc, char** argv, std::string_view name) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == name) return true;
  }
  return false;
}

std::string make_token() {
  std::uint8_t bytes[24];
  if (!tavro::platform::random_bytes(bytes)) std::_Exit(2);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string token;
  for (const auto b : bytes) {
    token += HEX[b >> 4];
    token += HEX[b & 15];
  }
  return token;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string data_dir = option(argc, argv, "--data-dir");
  const std::string llama_dir = option(argc, argv, "--llama-dir");
  const std::string models_dir = option(argc, argv, "--models-dir");
  if (data_dir.empty() || llama_dir.empty() || models_dir.empty()) {
    std::fputs(
        "page-test-host --data-dir DIR --llama-dir DIR --models-dir DIR [--no-model-files]\n",
        stderr);
    return 2;
  }
  // As the program does, so that a soak of the host shows the program's memory.
  tavro::platform::cap_heap_arenas(tavro::platform::PROGRAM_HEAP_ARENAS);
  if (!flag(argc, argv, "--no-model-files")) tavro::testing::make_ready_model_files(models_dir);

  tavro::shell::SetupInputs inputs;
  inputs.args = {"--data-dir", data_dir};
  // Only the two folders from outside: the machine's own variables must not leak in.
  inputs.environment = [&](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "TAVRO_LLAMA_DIR") return llama_dir;
    if (std::string_view(name) == "TAVRO_MODELS_DIR") return models_dir;
    if (std::string_view(name) == "HOME") return data_dir;
    return std::nullopt;
  };
  // The program's folder as the program has it: its PDF child is the program itself.
  inputs.executable = std::filesystem::path(TAVRO_PROGRAM_PATH);
  inputs.user_folders = [] { return tavro::platform::UserFolders{}; };
  auto service = tavro::shell::build_service(inputs);
  if (!service) {
    std::fprintf(stderr, "%s\n", service.error().c_str());
    return 1;
  }

  // Ended by a signal as by POST /exit.
  if (auto ending = tavro::platform::on_end_signal([service = *service](int) {
        tavro::shell::shut_down(service);
        std::fflush(stdout);
        _exit(0);
      });
      !ending) {
    std::fprintf(stderr, "page-test-host: %s\n", ending.error().c_str());
    return 1;
  }

  tavro::shell::finish_begun_clear_in_background(*service);
  auto app = std::make_shared<HostApp>();
  tavro::shell::Router router(app, tavro::shell::program_seams({}));
  tavro::shell::register_page_commands(router);
  tavro::restart_watch(app, *service);
  router.set_service(*service);

  const auto listening = tavro::platform::listen_on_loopback();
  if (!listening) {
    std::fprintf(stderr, "page-test-host: %s\n", listening.error().message().c_str());
    return 1;
  }
  const int listener = listening->fd;
  tavro::shell::JobThreads connections;
  const std::string token = make_token();
  std::printf("%s\n", json({{"port", listening->port}, {"token", token}}).dump().c_str());
  std::fflush(stdout);

  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const auto served = connections.run([fd, &router, &app, &token, service = *service] {
      Request request;
      const ReadOutcome read = read_request(fd, request);
      if (read == ReadOutcome::Gone) {
        ::close(fd);
        return;
      }
      if (read == ReadOutcome::Malformed) {
        respond(fd, 400, R"({"err":"ogiltig Content-Length"})");
      } else if (request.token != token) {
        respond(fd, 403, R"({"err":"fel nyckel"})");
      } else if (request.method == "POST" && request.path == "/invoke") {
        auto message = json::parse(request.body, nullptr, false);
        if (message.is_discarded() || !message.contains("cmd") || !message["cmd"].is_string()) {
          respond(fd, 404, R"({"err":"ogiltig begäran"})");
        } else {
          auto answer = std::make_shared<std::promise<tavro::shell::CommandAnswer>>();
          auto arrived = answer->get_future();
          const std::string args = message.contains("args") ? message["args"].dump() : "{}";
          router.dispatch(message["cmd"].get<std::string>(), args,
                          tavro::shell::CommandReply([answer](tavro::shell::CommandAnswer a) {
                            answer->set_value(std::move(a));
                          }));
          const auto a = arrived.get();
          respond(fd, 200, a.ok ? R"({"ok":)" + a.text + "}" : json({{"err", a.text}}).dump());
        }
      } else if (request.method == "GET" && request.path == "/events") {
        respond(fd, 200, app->take(10s).dump());
      } else if (request.method == "POST" && request.path == "/exit") {
        tavro::shell::shut_down(service);
        respond(fd, 200, "null");
        ::close(fd);
        std::fflush(stdout);
        _exit(0);
      } else {
        respond(fd, 404, R"({"err":"okänd väg"})");
      }
      ::close(fd);
    });
    // No thread for it: the connection ends unanswered, as a busy server's would.
    if (!served) ::close(fd);
  }
}
