// The stand-in model server: accepts the model runtime's command lines, serves
// /health, /v1/embeddings and /v1/chat/completions the way the real server does, and
// lists devices for --list-devices. Faults come from "standin.json" beside the program
// (see README.md in this folder); nothing here is ever shipped.
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/model-server/embedding.hpp"
#include "testing/model-server/http_server.hpp"
#include "testing/model-server/replies.hpp"

namespace {

using json = nlohmann::json;
using namespace tavro::standin;

// Only the values the replies or startup checks use are kept; other options are validated and then
// dropped.
struct Options {
  std::string model;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string api_key_file;
  std::string mmproj;
  std::string device = "none";
  bool embedding = false;
  bool list_devices = false;
};

// _Exit runs no destructors or atexit handlers and does not flush stdio, so stderr is flushed
// first.
[[noreturn]] void die(const std::string& message, int code = 1) {
  std::fprintf(stderr, "error: %s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(code);
}

// True only when the whole text is an unsigned decimal: "8080" passes, while "80a", "-1" and ""
// fail.
bool is_number(std::string_view s) {
  unsigned long long value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  return ec == std::errc() && end == s.data() + s.size();
}

// Any unknown argument, missing value or bad value ends the process with exit code 1.
Options parse_args(int argc, char** argv) {
  Options options;
  // These take no value; only --embedding and --list-devices are recorded.
  static const std::set<std::string> flags = {"--no-webui", "--no-slots", "--embedding",
                                              "--list-devices"};
  // These must be whole numbers; of them, only --port is kept.
  static const std::set<std::string> numeric = {"--port", "-ngl", "-c", "-ub"};
  static const std::set<std::string> valued = {"-m",       "--host",    "--port",  "--api-key-file",
                                               "-ngl",     "-c",        "-ub",     "--reasoning",
                                               "--mmproj", "--pooling", "--device"};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (flags.contains(arg)) {
      if (arg == "--embedding") options.embedding = true;
      if (arg == "--list-devices") options.list_devices = true;
      continue;
    }
    if (!valued.contains(arg)) die("invalid argument: " + arg);
    if (i + 1 >= argc) die("expected value for argument " + arg);
    const std::string value = argv[++i];
    if (numeric.contains(arg) && !is_number(value)) die("invalid value for " + arg + ": " + value);
    if (arg == "-m") options.model = value;
    if (arg == "--host") options.host = value;
    // is_number has already accepted the text, so stoul does not throw here.
    if (arg == "--port") options.port = static_cast<std::uint16_t>(std::stoul(value));
    if (arg == "--api-key-file") options.api_key_file = value;
    if (arg == "--mmproj") options.mmproj = value;
    if (arg == "--device") options.device = value;
    // --reasoning and --pooling values are checked against their allowed words but not stored.
    if (arg == "--reasoning" && value != "on" && value != "off" && value != "auto") {
      die("invalid value for --reasoning: " + value);
    }
    if (arg == "--pooling" && value != "none" && value != "mean" && value != "cls" &&
        value != "last" && value != "rank") {
      die("invalid value for --pooling: " + value);
    }
  }
  return options;
}

// The folder of the program as it was started (a symbolic link is not resolved, so a
// test can place a link and its own configuration in a folder of its own).
std::filesystem::path program_dir(const char* argv0) {
  // "./bin/standin" gives "./bin". A bare name found through PATH falls back to the executable's
  // folder; if that lookup fails, the path is empty and standin.json is looked up in the working
  // folder.
  std::filesystem::path path(argv0);
  if (path.has_parent_path()) return path.parent_path();
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
}

// A missing file gives an empty object, so every knob takes its fallback. A file that is not a
// JSON object ends the process with code 2.
json load_config(const std::filesystem::path& dir) {
  std::ifstream in(dir / "standin.json");
  if (!in) return json::object();
  json config = json::parse(in, nullptr, false);
  if (config.is_discarded() || !config.is_object()) die("standin.json is not a JSON object", 2);
  return config;
}

// An absent or null key gives the fallback; a value of the wrong type, such as "load_delay_ms":
// "5", ends the process with code 2.
template <class T>
T knob(const json& config, const char* name, T fallback) {
  const auto it = config.find(name);
  if (it == config.end() || it->is_null()) return fallback;
  try {
    return it->get<T>();
  } catch (const json::exception&) {
    die(std::string("standin.json: bad value for ") + name, 2);
  }
}

// Never returns: it either sleeps forever or prints the listing and exits with 0.
void list_devices(const json& config) {
  if (knob(config, "list_devices_hang", false)) {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
  }
  std::FILE* out = knob(config, "list_devices_stderr", false) ? stderr : stdout;
  // A non-empty list_devices_output is printed verbatim in place of the whole listing.
  const std::string raw = knob<std::string>(config, "list_devices_output", "");
  if (!raw.empty()) {
    std::fputs(raw.c_str(), out);
    std::exit(0);
  }
  std::fputs("Available devices:\n", out);
  const json devices = knob(config, "devices", json::array());
  if (devices.empty()) std::fputs("  (none)\n", out);
  for (const auto& d : devices) {
    // A device without a field prints an empty text or 0 for it.
    std::fprintf(out, "  %s: %s (%llu MiB, %llu MiB free)\n", d.value("id", "").c_str(),
                 d.value("name", "").c_str(), d.value("total_mib", 0ull),
                 d.value("free_mib", 0ull));
  }
  std::exit(0);
}

// What the real server sends when a generation fails part-way.
constexpr const char* STREAM_ERROR_MESSAGE =
    "The model produced output that does not match the expected peg-native format";

// error_body(401, "Invalid API Key", "authentication_error") gives
// {"error":{"code":401,"message":"Invalid API Key","type":"authentication_error"}}.
std::string error_body(int code, const std::string& message, const std::string& type) {
  return json{{"error", {{"code", code}, {"message", message}, {"type", type}}}}.dump();
}

// One instance serves all connection threads at once: config and key are read-only, the crash
// counter is atomic and the request log is guarded by a mutex.
class Server {
 public:
  Server(Options options, json config, std::string key)
      : options_(std::move(options)),
        config_(std::move(config)),
        key_(std::move(key)),
        started_(std::chrono::steady_clock::now()) {
    // The log is opened once in append mode; with no request_log it stays closed and log_request
    // does nothing.
    const auto log = knob<std::string>(config_, "request_log", "");
    if (!log.empty()) request_log_.open(log, std::ios::app | std::ios::binary);
  }

  // The checks run in this order: log the request, answer health without authentication, check the
  // key, report loading, count toward a crash, apply path overrides, then require POST and a JSON
  // object.
  void handle(const HttpRequest& request, HttpResponder& out) {
    log_request(request);
    // The query is dropped for routing only, so "/health?x=1" routes as "/health" but is logged
    // whole.
    const std::string path = request.path.substr(0, request.path.find('?'));
    // With load_delay_ms 2000, health checks and every authorized request get 503 for the first
    // two seconds after start.
    const bool loading = knob(config_, "never_healthy", false) ||
                         std::chrono::steady_clock::now() - started_ <
                             std::chrono::milliseconds(knob(config_, "load_delay_ms", 0));
    if (path == "/health" || path == "/v1/health") {
      if (loading)
        return out.send(503, "application/json",
                        error_body(503, "Loading model", "unavailable_error"));
      return out.send(200, "application/json", R"({"status":"ok"})");
    }
    // The whole header value must equal "Bearer " plus the key, case-sensitively.
    if (request.header("Authorization") != "Bearer " + key_) {
      return out.send(401, "application/json",
                      error_body(401, "Invalid API Key", "authentication_error"));
    }
    if (loading)
      return out.send(503, "application/json",
                      error_body(503, "Loading model", "unavailable_error"));

    // Only requests past authentication and loading are counted. With crash_after_requests 2, the
    // third one gets SIGKILL and no reply; at -1 the counter is not touched.
    const int crash_after = knob(config_, "crash_after_requests", -1);
    if (crash_after >= 0 && ++model_requests_ > crash_after) {
      std::fprintf(stderr, "standin: crashing as configured\n");
      std::fflush(stderr);
      ::kill(::getpid(), SIGKILL);
    }
    // An override is keyed by the path without its query and wins over the method and body checks;
    // it defaults to status 500, text/html and an empty body.
    const json overrides = knob(config_, "responses", json::object());
    if (const auto it = overrides.find(path); it != overrides.end()) {
      return out.send(it->value("status", 500), it->value("content_type", "text/html"),
                      it->value("body", ""));
    }
    if (request.method != "POST")
      return out.send(404, "application/json",
                      error_body(404, "File Not Found", "not_found_error"));
    // Parsed without exceptions; a parse failure shows up as is_discarded.
    json body = json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      return out.send(400, "application/json",
                      error_body(400, "invalid JSON", "invalid_request_error"));
    }
    if (path == "/v1/embeddings") return embeddings(body, out);
    if (path == "/v1/chat/completions") return chat(body, out);
    out.send(404, "application/json", error_body(404, "File Not Found", "not_found_error"));
  }

 private:
  // Writes one JSON line per request, with headers as [name, value] pairs in order. The replace
  // handler turns invalid UTF-8 into U+FFFD instead of throwing.
  void log_request(const HttpRequest& request) {
    if (!request_log_.is_open()) return;
    json headers = json::array();
    for (const auto& [name, value] : request.headers) headers.push_back({name, value});
    const json entry = {{"method", request.method},
                        {"path", request.path},
                        {"headers", headers},
                        {"body", request.body}};
    // Threads serve connections in parallel, so the lock keeps each line whole.
    std::lock_guard lock(log_mutex_);
    request_log_ << entry.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
    request_log_.flush();
  }

  // Embeddings are answered only when the server was started with --embedding.
  void embeddings(const json& body, HttpResponder& out) {
    if (!options_.embedding) {
      return out.send(
          501, "application/json",
          error_body(501, "This server does not support embeddings. Start it with `--embeddings`",
                     "not_supported_error"));
    }
    // "input" is one text or an array of texts. An array with a non-text item gives 400; an empty
    // array gives an empty data list.
    std::vector<std::string> inputs;
    const auto input = body.find("input");
    if (input != body.end() && input->is_string()) {
      inputs.push_back(input->get<std::string>());
    } else if (input != body.end() && input->is_array()) {
      for (const auto& item : *input) {
        if (!item.is_string()) {
          return out.send(400, "application/json",
                          error_body(400, "\"input\" must be strings", "invalid_request_error"));
        }
        inputs.push_back(item.get<std::string>());
      }
    } else {
      return out.send(400, "application/json",
                      error_body(400, "\"input\" must be provided", "invalid_request_error"));
    }
    // A model's time per text (the stand-in's own is next to none).
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(
        knob(config_, "embedding_delay_ms", 0.0) * static_cast<double>(inputs.size())));
    // The delay above is per text: 2.5 ms for 4 texts sleeps 10 ms.
    json data = json::array();
    // Usage counts words as words_of splits them, not model tokens.
    std::size_t tokens = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      tokens += words_of(inputs[i]).size();
      // Each item keeps the position of its input, so reordering or dropping below still leaves
      // the original indices.
      data.push_back({{"embedding", embed_text(inputs[i])}, {"index", i}, {"object", "embedding"}});
    }
    if (knob(config_, "embedding_reversed", false)) std::reverse(data.begin(), data.end());
    const auto drop = knob<std::size_t>(config_, "embedding_drop", 0);
    // Items are dropped from the end after any reversal: three inputs reversed and drop 1 leave
    // indices 2 and 1.
    for (std::size_t i = 0; i < drop && !data.empty(); ++i) data.erase(data.end() - 1);
    const json reply = {{"data", data},
                        {"model", options_.model},
                        {"object", "list"},
                        {"usage", {{"prompt_tokens", tokens}, {"total_tokens", tokens}}}};
    out.send(200, "application/json", reply.dump());
  }

  // The fixed envelope shared by every streamed event.
  json chunk(const json& choices) {
    return {{"choices", choices},
            {"created", 1700000000},
            {"id", "chatcmpl-standin"},
            {"model", "standin"},
            {"object", "chat.completion.chunk"},
            {"system_fingerprint", "standin"}};
  }

  // Sends one server-sent event, "data: <json>\n\n", as one HTTP chunk; returns false when the
  // write failed.
  bool event(HttpResponder& out, const json& value) {
    return out.send_chunk("data: " + value.dump(-1, ' ', false, json::error_handler_t::replace) +
                          "\n\n");
  }

  // Completions are refused when the server runs in embedding mode.
  void chat(const json& body, HttpResponder& out) {
    if (options_.embedding) {
      return out.send(
          501, "application/json",
          error_body(501, "This server does not support completions.", "not_supported_error"));
    }
    const json messages = body.value("messages", json::array());
    // A configured chat_reply replaces the reply chosen from the messages.
    std::string reply = knob<std::string>(config_, "chat_reply", "");
    if (reply.empty()) reply = choose_reply(messages);
    auto pieces = split_pieces(reply);
    std::string finish = "stop";
    // Each piece counts as one completion token. With 10 pieces and max_tokens 4, four are kept
    // and finish becomes "length"; 0 or an absent value means no limit.
    const auto max_tokens = body.value("max_tokens", 0u);
    if (max_tokens > 0 && pieces.size() > max_tokens) {
      pieces.resize(max_tokens);
      finish = "length";
    }
    std::size_t prompt_tokens = 0;
    // An estimate per message: content "hello" dumps as 7 characters, giving 7/4 + 1 = 2.
    for (const auto& m : messages) {
      if (m.is_object() && m.contains("content"))
        prompt_tokens += m["content"].dump().size() / 4 + 1;
    }
    const json usage = {{"completion_tokens", pieces.size()},
                        {"prompt_tokens", prompt_tokens},
                        {"total_tokens", pieces.size() + prompt_tokens}};

    // Without "stream", the pieces are joined into one chat.completion reply.
    if (!body.value("stream", false)) {
      std::string text;
      for (const auto& p : pieces) text += p;
      const json whole = {{"choices",
                           {{{"finish_reason", finish},
                             {"index", 0},
                             {"message", {{"content", text}, {"role", "assistant"}}}}}},
                          {"object", "chat.completion"},
                          {"usage", usage}};
      return out.send(200, "application/json", whole.dump());
    }

    // A fraction of a millisecond sets a fast stream's rate (0.5: about 1 800 pieces a second).
    const auto delay =
        std::chrono::duration<double, std::milli>(knob(config_, "token_delay_ms", 0.0));
    // -1 turns each of these off.
    const int cut_after = knob(config_, "cut_after_pieces", -1);
    const int error_after = knob(config_, "error_after_pieces", -1);
    // "separate" sends usage in its own chunk with empty choices, "in_finish" puts it in the
    // finish chunk, and any other value sends no usage.
    const std::string usage_style = knob<std::string>(config_, "usage_style", "separate");
    // An empty done_line leaves out the final marker line.
    const std::string done_line = knob<std::string>(config_, "done_line", "data: [DONE]");
    const json inject = knob(config_, "inject_lines", json::array());

    out.start_stream(200, "text/event-stream");
    // Its destructor writes the end mark on every return path below, including cuts.
    StreamMarks marks(knob<std::string>(config_, "stream_log", ""));
    // The first event only sets the role, with null content, as the runtime's stream does.
    event(out, chunk({{{"delta", {{"content", nullptr}, {"role", "assistant"}}},
                       {"finish_reason", nullptr},
                       {"index", 0}}}));
    // Each injected line must be a string and goes out raw, followed by one newline.
    for (const auto& line : inject) out.send_chunk(line.get<std::string>() + "\n");
    // Written by hand because json dump would not emit these bytes raw.
    if (knob(config_, "invalid_utf8", false)) {
      out.send_chunk(
          "data: "
          "{\"choices\":[{\"delta\":{\"content\":\"\xff\xfe\"},\"finish_reason\":null,\"index\":0}]"
          "}\n\n");
    }
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      // With cut_after 3, pieces 0 to 2 are sent and the connection drops before the fourth; 0
      // drops it right after the role event.
      if (cut_after >= 0 && static_cast<int>(i) >= cut_after) return out.cut();
      // Checked after the cut, so when both reach the same index the cut wins.
      if (error_after >= 0 && static_cast<int>(i) >= error_after) {
        // The real server's failure after the stream began: its error object as one
        // more data line, and the end of the stream without "[DONE]".
        event(out, json::parse(error_body(500, STREAM_ERROR_MESSAGE, "server_error")));
        out.end_stream();
        return;
      }
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      // A failed write means the client is gone, so the stream ends by cutting.
      if (!event(out, chunk({{{"delta", {{"content", pieces[i]}}},
                              {"finish_reason", nullptr},
                              {"index", 0}}}))) {
        return out.cut();
      }
      // Counts only pieces whose write succeeded.
      marks.sent();
    }
    // A cut_after equal to the piece count sends every piece, then cuts before the finish chunk; a
    // larger value never cuts.
    if (cut_after >= 0 && static_cast<std::size_t>(cut_after) <= pieces.size()) return out.cut();
    json finish_chunk =
        chunk({{{"delta", json::object()}, {"finish_reason", finish}, {"index", 0}}});
    if (usage_style == "in_finish") finish_chunk["usage"] = usage;
    event(out, finish_chunk);
    if (usage_style == "separate") {
      json usage_chunk = chunk(json::array());
      usage_chunk["usage"] = usage;
      event(out, usage_chunk);
    }
    if (!done_line.empty()) out.send_chunk(done_line + "\n\n");
    out.end_stream();
    // Reached only by a normal end, so cut and error streams log complete as false.
    marks.complete();
  }

  // When a stream's content went out, in wall-clock milliseconds, so that a test can set
  // what the page showed against what the server had sent: a "start" line before the
  // first piece, an "end" line after the last (or when the client went away).
  class StreamMarks {
   public:
    // With an empty path the file stays closed and write() skips both marks.
    explicit StreamMarks(const std::string& path) {
      if (path.empty()) return;
      log_.open(path, std::ios::app | std::ios::binary);
      write({{"mark", "start"}, {"ms", now_ms()}});
    }
    StreamMarks(const StreamMarks&) = delete;
    StreamMarks& operator=(const StreamMarks&) = delete;
    ~StreamMarks() {
      write({{"mark", "end"}, {"ms", now_ms()}, {"pieces", pieces_}, {"complete", complete_}});
    }
    void sent() { ++pieces_; }
    void complete() { complete_ = true; }

   private:
    // Wall-clock time, so the marks can be compared with times taken in other processes.
    static std::int64_t now_ms() {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    }
    void write(const json& line) {
      if (!log_.is_open()) return;
      log_ << line.dump() << '\n';
      log_.flush();
    }
    std::ofstream log_;
    std::size_t pieces_ = 0;
    bool complete_ = false;
  };

  const Options options_;
  const json config_;
  const std::string key_;
  const std::chrono::steady_clock::time_point started_;
  // Increments come from many connection threads at once.
  std::atomic<int> model_requests_{0};
  std::mutex log_mutex_;
  std::ofstream request_log_;
};

// stat follows symbolic links; directories and missing paths give false.
bool regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // The stand-in keeps the memory it frees: given back after every large reply (glibc's
  // default), its pages were mapped again for the next one and the stand-in, not the
  // program, was the slowest part of an indexing benchmark.
  ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // The configuration is read before the arguments, so a bad standin.json exits with 2 even when
  // the arguments are also bad.
  const json config = load_config(program_dir(argv[0]));
  const Options options = parse_args(argc, argv);
  // Returns only if list-devices mode was not requested.
  if (options.list_devices) list_devices(config);

  std::fprintf(stderr, "build: standin\nsystem info: n_threads = 1\n");
  // The device list: "none" or ids the configuration lists.
  std::set<std::string> known;
  // --device is a comma-separated list: for "gpu0,gpu1" both ids must appear in "devices", while
  // "none" is always accepted.
  for (const auto& d : knob(config, "devices", json::array())) known.insert(d.value("id", ""));
  std::stringstream devices(options.device);
  for (std::string id; std::getline(devices, id, ',');) {
    if (id != "none" && !known.contains(id)) die("invalid device: " + id);
  }

  // Prints the configured lines, optionally signals itself, then exits with "code" (default 1),
  // all before the model checks.
  if (const auto exit_at_start = config.find("exit_at_start"); exit_at_start != config.end()) {
    for (const auto& line : exit_at_start->value("lines", json::array())) {
      std::fprintf(stderr, "%s\n", line.get<std::string>().c_str());
    }
    std::fflush(stderr);
    // If the signal does not end the process, _Exit below still does.
    if (exit_at_start->contains("signal"))
      ::kill(::getpid(), (*exit_at_start)["signal"].get<int>());
    std::_Exit(exit_at_start->value("code", 1));
  }
  // The model must be an existing regular file; its contents are never read.
  if (options.model.empty() || !regular_file(options.model)) {
    die("failed to load model '" + options.model + "'");
  }
  if (!options.mmproj.empty() && !regular_file(options.mmproj)) {
    die("failed to load multimodal projector '" + options.mmproj + "'");
  }
  // Compared with the whole --device value, not with each id in a comma list.
  for (const auto& id : knob(config, "failing_devices", json::array())) {
    if (options.device == id.get<std::string>()) {
      std::fprintf(stderr, "ggml_backend_init: device %s failed to initialise\n",
                   options.device.c_str());
      die("llama_model_load: error loading model on device " + options.device);
    }
  }
  // Host and port are checked only after the model and device checks.
  if (options.host.empty() || !options.port) die("--host and --port are needed");
  std::string key;
  if (!options.api_key_file.empty()) {
    std::ifstream in(options.api_key_file, std::ios::binary);
    if (!in) die("cannot read API key file " + options.api_key_file);
    // Only the first line is the key; trailing CR and LF are removed.
    std::getline(in, key);
    while (!key.empty() && (key.back() == '\r' || key.back() == '\n')) key.pop_back();
  }

  // Static so it outlives the detached connection threads, and so the capture-less handler below
  // can reach it.
  static Server server(options, config, key);
  std::fprintf(stderr, "main: server is listening on http://%s:%u - starting the main loop\n",
               options.host.c_str(), static_cast<unsigned>(*options.port));
  std::fflush(stderr);
  // serve returns only when the socket could not be set up or accept failed.
  serve(options.host, *options.port,
        [](const HttpRequest& request, HttpResponder& out) { server.handle(request, out); });
  // errno comes from socket, bind, listen or accept, or is EINVAL for an address inet_pton
  // rejected.
  die(std::string("couldn't bind HTTP server socket: ") + std::strerror(errno));
}
