// One llama-server process: how it is started (command line, key and log files), how
// the caller waits until it answers, and how it is stopped again.
//
// The engine decides when a server is needed and keeps the running ServerProcess in
// one of its two slots; start_server is the one call it makes. Files (see
// docs/formats/model-server.md): the key file "{embed|gen}_{port}.key" in the temp
// folder holds the 64-character key with no line end, mode 0600, deleted when the
// server stops; the log "{embed|gen}_{port}.log" in the logs folder, mode 0600, gets
// the server's stdout and stderr and stays.
//
// Threads: every operation runs on its caller's thread and starts none of its own. A
// ServerProcess belongs to one owner; dropping it kills the child, waits for it and
// deletes the key file.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/errors.hpp"
#include "platform/http/http.hpp"
#include "platform/process/process.hpp"

namespace tavro {

// The vision projector, relative to the models folder.
inline constexpr std::string_view VISION_PROJECTOR_FILE = "gemma-4-e4b/gemma-4-E4B-it-mmproj.gguf";

// The configuration the engine resolves for one start.
struct EngineConfig {
  std::filesystem::path program;         // the llama-server to run
  std::string models_dir;                // the models folder
  std::string device_label;              // as shown to the user
  std::optional<std::string> device_id;  // none: the processor
  bool vision = false;
};

// The launch description of one server.
struct ServerSpec {
  std::filesystem::path program;
  std::filesystem::path model;
  std::filesystem::path temp_dir;
  std::filesystem::path logs_dir;
  std::string device;  // a device id, or "none"
  std::optional<std::filesystem::path> mmproj;
  std::uint32_t gpu_layers = 0;  // 99 on a device, 0 on the processor
  std::uint32_t context = 0;
  bool generation = false;
};

// What the engine hands start_server.
struct StartParams {
  std::filesystem::path temp_dir;
  std::filesystem::path logs_dir;
  EngineConfig config;
  std::string model_file;  // relative to the models folder ("folder/file.gguf")
  bool generation = false;
  std::uint32_t context = 0;
  std::chrono::milliseconds limit{0};  // the health wait; the reason shows whole seconds
};

// A running server. Move-only; dropping it runs stop_server_process.
class ServerProcess {
 public:
  ServerProcess(std::unique_ptr<platform::Child> child, std::string api_key,
                std::filesystem::path log_path, std::filesystem::path key_path, std::uint16_t port,
                bool generation);
  ServerProcess(ServerProcess&&) noexcept = default;
  ServerProcess& operator=(ServerProcess&&) noexcept;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess();

  // The child; only while not stopped.
  platform::Child& child() const { return *child_; }
  bool stopped() const { return child_ == nullptr; }
  const std::string& api_key() const { return api_key_; }
  const std::filesystem::path& log_path() const { return log_path_; }
  const std::filesystem::path& key_path() const { return key_path_; }
  std::uint16_t port() const { return port_; }
  bool generation() const { return generation_; }
  // "http://127.0.0.1:{port}"
  std::string base_url() const;

 private:
  friend void stop_server_process(ServerProcess& process);
  std::unique_ptr<platform::Child> child_;  // null once stopped
  std::string api_key_;
  std::filesystem::path log_path_;
  std::filesystem::path key_path_;
  std::uint16_t port_ = 0;
  bool generation_ = false;
};

// Resolves the model and projector paths and the device. A missing model file (or a
// folder in its place) fails with Message "Hittar inte modellfilen {} (kontrollera
// inställningarna)."; a missing projector only leaves "--mmproj" out. A look at either
// that this process lacked the descriptors or memory for fails with
// LibraryError::Shortage: it says nothing of the files, so no server starts without its
// projector for it.
[[nodiscard]] std::expected<ServerSpec, ServiceError> build_server_spec(
    const std::filesystem::path& temp_dir, const std::filesystem::path& logs_dir,
    const EngineConfig& config, std::string_view model_file, bool generation, std::uint32_t context,
    bool force_cpu);

// The arguments after the program, in the server's order, for `port` and `key_path`.
std::vector<std::string> server_arguments(const ServerSpec& launch, std::uint16_t port,
                                          const std::filesystem::path& key_path);

// Creates the folders, picks a port, makes the key, writes the key file (0600, not
// through a link), creates the log (0600) and starts the child. Fails with Spawn.
[[nodiscard]] std::expected<ServerProcess, RuntimeError> spawn_llama_server(
    const ServerSpec& launch, platform::Spawner& spawner = platform::system_spawner());

// Polls "/health" every 150 ms (each request limited to 2 s) until it answers 200 with
// a body holding "ok"; fails with NotReady when the child exits first or `limit` passes.
[[nodiscard]] std::expected<void, RuntimeError> wait_until_healthy(
    const ServerProcess& process, std::chrono::milliseconds limit,
    platform::HttpTransport& transport = *platform::curl_transport());

// The last 12 lines of the log, joined with line feeds; empty when the file cannot be
// read or is not UTF-8. Carriage returns stay. A log this process lacked the
// descriptors or memory to read gives "(loggen kunde inte läsas: … (felkod N))" in
// place of its lines, not an empty log.
std::string read_log_tail(const std::filesystem::path& log_path);

// True while the child has not exited; a failed question or a stopped process counts as
// not alive.
bool server_alive(const ServerProcess& process);

// Kills the child, waits for it and deletes the key file; errors are ignored. Does
// nothing the second time.
void stop_server_process(ServerProcess& process);

// build_server_spec, spawn_llama_server, wait_until_healthy. A failed health wait
// stops the new process before the error is returned; a missing model file, or a
// shortage of this process at the look, is Unavailable with the error's text.
[[nodiscard]] std::expected<ServerProcess, RuntimeError> start_server(
    const StartParams& params, bool force_cpu,
    platform::Spawner& spawner = platform::system_spawner(),
    platform::HttpTransport& transport = *platform::curl_transport());

// Creates or truncates `path` with mode 0600 (whatever the umask or an older file's
// mode) and writes `content`; a symbolic link in its place is refused (ELOOP).
[[nodiscard]] std::expected<void, std::error_code> write_private_file(
    const std::filesystem::path& path, std::string_view content);

// Each byte as two lower-case hexadecimal digits.
std::string hex_encode(ByteSpan bytes);

std::filesystem::path join_file_name(const std::filesystem::path& folder, std::string name);

// Whether `name` is a server's key file name: "embed_{port}.key" or "gen_{port}.key",
// the port in decimal digits.
[[nodiscard]] bool is_server_key_file_name(std::string_view name);

}  // namespace tavro
