/*
 * Starts, watches and stops one local llama-server child process. build_server_spec turns the
 * settings into a ServerSpec. spawn_llama_server creates the folders, picks a loopback port,
 * writes a fresh random key to a 0600 file and launches the child, with its output going to a log
 * file. wait_until_healthy then polls the child until it answers, and start_server chains these
 * three steps. ServerProcess owns the child and its key file; stop_server_process runs from the
 * destructor, from move assignment and from a failed start, and nulling child_ makes every later
 * call do nothing.
 */
#include "core/runtime/server.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>

#include "core/result.hpp"
#include "core/unicode.hpp"
#include "platform/errors/error_text.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/path_look.hpp"
#include "platform/net/loopback.hpp"
#include "platform/random/random.hpp"

namespace tavro {
namespace {

// The pause between health polls; one round can take up to this plus HEALTH_REQUEST_LIMIT.
constexpr std::chrono::milliseconds HEALTH_POLL{150};
// Caps a single /health request, so a server that accepts but never answers cannot stall the loop
// far past its overall limit.
constexpr std::chrono::milliseconds HEALTH_REQUEST_LIMIT{2000};
constexpr std::size_t LOG_TAIL_LINES = 12;

// Used for every failure before the child is launched (folders, port, random bytes, key file);
// start_error covers the launch itself.
RuntimeError spawn_error(std::error_code code) {
  return RuntimeError::Spawn{OsError::from_code(code.value())};
}

// The process itself not started: its EAGAIN is the limit of threads and processes.
RuntimeError start_error(std::error_code code) {
  return RuntimeError::Spawn{OsError{code.value(), platform::start_error_text(code.value())}};
}

}  // namespace

std::expected<void, std::error_code> write_private_file(const std::filesystem::path& path,
                                                        std::string_view key) {
  // O_NOFOLLOW refuses a symbolic link at the last path component, and O_TRUNC drops any older
  // content before the key is written.
  platform::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  // fail reads errno when it is called, so it must be called straight after the system call that
  // failed.
  auto fail = [] { return std::unexpected(std::error_code(errno, std::system_category())); };
  if (!fd) return fail();
  // The mode given to open only applies when the file is created and is reduced by the umask, so
  // fchmod forces 0600 on new and existing files alike.
  if (::fchmod(fd.get(), 0600) != 0) return fail();
  std::size_t written = 0;
  // write may write fewer bytes than asked, so the loop resumes at the offset; an interrupted call
  // (EINTR) is retried rather than failed.
  while (written < key.size()) {
    const ssize_t n = ::write(fd.get(), key.data() + written, key.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    written += static_cast<std::size_t>(n);
  }
  return {};
}

namespace {

// Whether `path` names a regular file; a look this process lacked the descriptors or
// memory for is the shortage, which says nothing of the file.
std::expected<bool, ServiceError> names_file(const std::filesystem::path& path) {
  // Any failed look other than a shortage, such as a missing path or a denied permission, counts
  // as "not a file" below rather than as an error.
  const auto status = platform::path_status(path);
  if (!status && platform::is_shortage_error(status.error())) {
    return std::unexpected(LibraryError::shortage(status.error()));
  }
  return status && *status && (*status)->kind == platform::PathKind::File;
}

}  // namespace

ServerProcess::ServerProcess(std::unique_ptr<platform::Child> child, std::string api_key,
                             std::filesystem::path log_path, std::filesystem::path key_path,
                             std::uint16_t port, bool generation)
    : child_(std::move(child)),
      api_key_(std::move(api_key)),
      log_path_(std::move(log_path)),
      key_path_(std::move(key_path)),
      port_(port),
      generation_(generation) {}

ServerProcess& ServerProcess::operator=(ServerProcess&& other) noexcept {
  if (this != &other) {
    // The current child is stopped first so its process and key file are not leaked. A moved-from
    // unique_ptr is null, so `other`'s destructor then does nothing.
    stop_server_process(*this);
    child_ = std::move(other.child_);
    api_key_ = std::move(other.api_key_);
    log_path_ = std::move(other.log_path_);
    key_path_ = std::move(other.key_path_);
    port_ = other.port_;
    generation_ = other.generation_;
  }
  return *this;
}

ServerProcess::~ServerProcess() { stop_server_process(*this); }

std::string ServerProcess::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::expected<ServerSpec, ServiceError> build_server_spec(const std::filesystem::path& temp_dir,
                                                          const std::filesystem::path& logs_dir,
                                                          const EngineConfig& config,
                                                          std::string_view model_file,
                                                          bool generation, std::uint32_t context,
                                                          bool force_cpu) {
  ServerSpec launch;
  launch.model = std::filesystem::path(config.models_dir) / model_file;
  // TAVRO_TRY returns a shortage error early; a false result, including a folder where the model
  // should be, becomes the message.
  if (!TAVRO_TRY(names_file(launch.model))) {
    return std::unexpected(ServiceError::Message{fmt::format(
        "Hittar inte modellfilen {} (kontrollera inställningarna).", launch.model.string())});
  }
  // Only generation servers with vision enabled get a projector, and a missing projector file just
  // leaves mmproj empty.
  if (generation && config.vision) {
    auto projector = std::filesystem::path(config.models_dir) / VISION_PROJECTOR_FILE;
    if (TAVRO_TRY(names_file(projector))) launch.mmproj = std::move(projector);
  }
  // force_cpu overrides a configured device, giving 0 layers and device "none".
  if (config.device_id && !force_cpu) {
    launch.gpu_layers = 99;
    launch.device = *config.device_id;
  } else {
    launch.gpu_layers = 0;
    launch.device = "none";
  }
  launch.program = config.program;
  launch.temp_dir = temp_dir;
  launch.logs_dir = logs_dir;
  launch.context = context;
  launch.generation = generation;
  return launch;
}

std::vector<std::string> server_arguments(const ServerSpec& launch, std::uint16_t port,
                                          const std::filesystem::path& key_path) {
  // clang-format off
  std::vector<std::string> args = {
      "-m", launch.model.string(),
      "--host", "127.0.0.1",
      "--port", std::to_string(port),
      "--api-key-file", key_path.string(),
      "--no-webui",
      "--no-slots",
      "-ngl", std::to_string(launch.gpu_layers),
      "-c", std::to_string(launch.context),
  };
  // clang-format on

  if (launch.generation) {
    // A generation server gets "--reasoning off" and, when a projector was found, "--mmproj".
    args.insert(args.end(), {"--reasoning", "off"});
    if (launch.mmproj) args.insert(args.end(), {"--mmproj", launch.mmproj->string()});
  } else {
    // An embedding server gets its physical batch size set to the context, so a context of 8192
    // adds "-ub", "8192".
    args.insert(args.end(),
                {"--embedding", "--pooling", "last", "-ub", std::to_string(launch.context)});
  }
  // "--device" is always appended last, for both kinds of server.
  args.insert(args.end(), {"--device", launch.device});
  return args;
}

std::expected<ServerProcess, RuntimeError> spawn_llama_server(const ServerSpec& launch,
                                                              platform::Spawner& spawner) {
  std::error_code ec;
  std::filesystem::create_directories(launch.temp_dir, ec);
  if (ec) return std::unexpected(spawn_error(ec));
  std::filesystem::create_directories(launch.logs_dir, ec);
  if (ec) return std::unexpected(spawn_error(ec));

  auto port = platform::free_loopback_port();
  if (!port) return std::unexpected(spawn_error(port.error()));

  // 32 random bytes become the 64-character lower-case hex key.
  std::array<std::uint8_t, 32> raw{};
  if (auto ok = platform::random_bytes(raw); !ok) return std::unexpected(spawn_error(ok.error()));
  std::string key = hex_encode(raw);

  // A generation server on port 41234 gets the stem "gen_41234", hence "gen_41234.key" and
  // "gen_41234.log", names that is_server_key_file_name accepts.
  const std::string stem = fmt::format("{}_{}", launch.generation ? "gen" : "embed", *port);
  auto key_path = join_file_name(launch.temp_dir, stem + ".key");
  auto log_path = join_file_name(launch.logs_dir, stem + ".log");

  if (auto ok = write_private_file(key_path, key); !ok) {
    // A key written part-way (a full disk) must not outlive the failed start. A link in
    // its place was refused and goes too; what it points to is untouched.
    std::filesystem::remove(key_path, ec);
    return std::unexpected(spawn_error(ok.error()));
  }

  platform::SpawnRequest request;
  request.program = launch.program;
  request.args = server_arguments(launch, *port, key_path);
  request.output = platform::ChildOutput::File;
  request.output_file = log_path;
  request.die_with_parent = true;
  auto child = spawner.spawn(request);
  if (!child) {
    // The key file goes when the launch fails; the log file, if one was created, stays.
    std::filesystem::remove(key_path, ec);
    return std::unexpected(start_error(child.error()));
  }
  // From here the ServerProcess owns the key file, and dropping it deletes that file.
  return ServerProcess(std::move(*child), std::move(key), std::move(log_path), std::move(key_path),
                       *port, launch.generation);
}

std::expected<void, RuntimeError> wait_until_healthy(const ServerProcess& process,
                                                     std::chrono::milliseconds limit,
                                                     platform::HttpTransport& transport) {
  const auto start = std::chrono::steady_clock::now();
  platform::HttpRequest request;
  request.url = process.base_url() + "/health";
  request.total_timeout = HEALTH_REQUEST_LIMIT;
  request.no_proxy = true;

  std::string reason;
  for (;;) {
    // Exit is checked before each request, so a crashed child is reported with its exit
    // description instead of a timeout. A failed try_wait is treated as still running.
    auto exited = process.child().try_wait();
    if (exited && *exited) {
      reason = fmt::format("processen avslutades ({})", (*exited)->describe());
      break;
    }
    // The response body is read up to 64 KiB.
    auto response = platform::fetch(transport, request, 64 * 1024);
    // Success needs status 200 and a body containing the quoted word "ok".
    if (response && response->status == 200 && response->body.find("\"ok\"") != std::string::npos) {
      return {};
    }
    // The deadline is checked after the request, so the wait can overrun `limit` by up to one
    // request plus one poll.
    if (std::chrono::steady_clock::now() - start > limit) {
      // duration_cast truncates, so a limit of 1500 ms shows as "1 s".
      reason = fmt::format("ingen respons inom {} s",
                           std::chrono::duration_cast<std::chrono::seconds>(limit).count());
      break;
    }
    std::this_thread::sleep_for(HEALTH_POLL);
  }
  return std::unexpected(RuntimeError::NotReady{reason, read_log_tail(process.log_path())});
}

std::string read_log_tail(const std::filesystem::path& log_path) {
  const auto read = platform::read_whole_file(log_path);
  if (!read) {
    // Other read failures give an empty tail; only a shortage is reported in the text.
    if (!platform::is_shortage_error(read.error())) return {};
    return fmt::format("(loggen kunde inte läsas: {} (felkod {}))",
                       platform::error_text(read.error()), read.error().value());
  }
  // An empty optional from the read, or a log that is not valid UTF-8, also gives an empty tail.
  if (!*read || !is_valid_utf8(**read)) return {};
  const std::string& text = **read;
  std::vector<std::string_view> pieces;
  std::string_view rest = text;
  // A trailing line feed leaves a final empty piece. For example, "a\nb\n" splits into "a", "b"
  // and "", and rejoins as "a\nb\n". With more than 12 lines, that empty piece takes one of the 12
  // slots.
  for (;;) {
    const auto nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      pieces.push_back(rest);
      break;
    }
    pieces.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  const std::size_t first = pieces.size() > LOG_TAIL_LINES ? pieces.size() - LOG_TAIL_LINES : 0;
  std::string tail;
  for (std::size_t i = first; i < pieces.size(); ++i) {
    if (i > first) tail += '\n';
    tail += pieces[i];
  }
  return tail;
}

bool server_alive(const ServerProcess& process) {
  // Checked first because child() dereferences child_, which is null once the process is stopped.
  if (process.stopped()) return false;
  auto status = process.child().try_wait();
  // Alive only when the query succeeded and reported no exit yet.
  return status && !*status;
}

void stop_server_process(ServerProcess& process) {
  // A null child_ means the process was already stopped or moved from, which makes repeated calls
  // harmless.
  if (!process.child_) return;
  process.child_->kill_and_wait();
  process.child_.reset();
  std::error_code ec;
  // Errors are ignored here, and the log file is left in place.
  std::filesystem::remove(process.key_path_, ec);
}

std::expected<ServerProcess, RuntimeError> start_server(const StartParams& params, bool force_cpu,
                                                        platform::Spawner& spawner,
                                                        platform::HttpTransport& transport) {
  auto launch = build_server_spec(params.temp_dir, params.logs_dir, params.config,
                                  params.model_file, params.generation, params.context, force_cpu);
  // Both a missing model and a shortage become Unavailable, carrying the ServiceError's text.
  if (!launch) return std::unexpected(RuntimeError::Unavailable{launch.error().text()});
  auto process = spawn_llama_server(*launch, spawner);
  if (!process) return std::unexpected(process.error());
  if (auto healthy = wait_until_healthy(*process, params.limit, transport); !healthy) {
    // Stopped explicitly so the key file is gone before the error returns; the destructor that
    // follows is then a no-op.
    stop_server_process(*process);
    return std::unexpected(healthy.error());
  }
  return std::move(*process);
}

std::string hex_encode(ByteSpan bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const auto byte : bytes) {
    // The high nibble comes first, so the byte 0xa7 becomes "a7".
    out += DIGITS[byte >> 4];
    out += DIGITS[byte & 0x0f];
  }
  return out;
}

std::filesystem::path join_file_name(const std::filesystem::path& folder, std::string name) {
  return folder / std::move(name);
}

bool is_server_key_file_name(std::string_view name) {
  if (!name.ends_with(".key")) return false;
  name.remove_suffix(4);
  if (name.starts_with("embed_")) {
    name.remove_prefix(6);
  } else if (name.starts_with("gen_")) {
    name.remove_prefix(4);
  } else {
    return false;
  }
  // The port part must be one to five decimal digits: "gen_41234.key" passes, while "gen_.key" and
  // "gen_123456.key" do not.
  return !name.empty() && name.size() <= 5 &&
         name.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace tavro
