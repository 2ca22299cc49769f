// LocalEngine: the Engine that runs the two llama-server processes, one per role
// (embedding, generation). A role's server starts the first time its client is asked
// for, on the configured or automatically chosen device, falling back to the processor
// when the device fails; a role whose server died three times within the crash window
// is not started again until restart. A start, or a device listing, that this process
// could not make for its own shortage (platform::is_start_shortage) fails with
// LibraryError::Shortage: no fallback to the processor and nothing cached, so the next
// request tries the device again. restart, shutdown and a configure that changes
// something stop both servers.
//
// Threads: every operation may be called from any thread. Each role has a slot whose
// lock is held for a whole get-or-start, a start (and device detection) included, so
// callers of one role wait for a running start and then share its client; the roles
// start independently. engine_status never takes a slot lock: each slot publishes a
// small status record under a short lock when a request for its client ends and on
// restart, so a slot that is starting shows its previous state. The settings, the llama
// folder, the extractor and the device cache each have their own short lock, taken
// inside a slot lock and never the other way round.
//
// Ownership: the engine owns the server processes; dropping it stops them. Clients it
// hands out stay usable until their server stops: the slot then raises the stop flag
// it gave them, so their requests, stalled ones included, end at once with Http.
// After shutdown no server is started again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/guarded.hpp"
#include "core/runtime/engine.hpp"
#include "core/runtime/server.hpp"

namespace tavro {

// The time limits of the engine; tests shorten them.
struct EngineLimits {
  std::chrono::milliseconds embedding_start{180'000};
  std::chrono::milliseconds generation_start{240'000};
  std::chrono::milliseconds device_listing{DEVICE_LISTING_LIMIT};
  // Deaths of a running server younger than this count towards the crash limit.
  std::chrono::milliseconds crash_window{120'000};
  // How long a model request may go without a byte from its server.
  std::chrono::milliseconds request_idle{MODEL_IDLE_TIMEOUT};
};

// The server program's file name in the llama folder.
inline constexpr std::string_view LLAMA_SERVER_PROGRAM = "llama-server";
inline constexpr std::string_view EMBEDDING_MODEL_FILE =
    "qwen3-embedding/Qwen3-Embedding-0.6B-Q8_0.gguf";
inline constexpr std::string_view GENERATION_MODEL_FILE = "gemma-4-e4b/gemma-4-E4B_q4_0-it.gguf";
// The device label of the processor.
inline constexpr std::string_view PROCESSOR_LABEL = "processorn";

// Where the PDF child runs: the program itself, reading PDFs with the engine library
// from the folder in TAVRO_PDFIUM_DIR when that is set and valid UTF-8 (an empty value
// counts as set), else from the program's own folder (empty when it has none).
struct PdfChildPaths {
  std::filesystem::path program;
  std::filesystem::path pdfium_dir;
};
[[nodiscard]] PdfChildPaths pdf_child_paths(const std::filesystem::path& program,
                                            const char* pdfium_dir_variable);

// The PDF extractor set-up hands the engine: a PdfHelper that runs `paths.program` with
// "--extract-pdf", the engine library from `paths.pdfium_dir`.
[[nodiscard]] std::shared_ptr<PdfExtractor> program_pdf_extractor(PdfChildPaths paths);

class LocalEngine final : public Engine {
 public:
  // `spawner` must outlive the engine.
  LocalEngine(std::filesystem::path temp_dir, std::filesystem::path logs_dir,
              EngineLimits limits = {}, platform::Spawner& spawner = platform::system_spawner(),
              std::shared_ptr<platform::HttpTransport> transport = platform::curl_transport());
  LocalEngine(const LocalEngine&) = delete;
  LocalEngine& operator=(const LocalEngine&) = delete;
  ~LocalEngine() override;

  // Set-up stores these once, before any server can start.
  void set_llama_folder(std::filesystem::path folder);
  void set_pdf_extractor(std::shared_ptr<PdfExtractor> extractor);

  std::expected<std::shared_ptr<EmbeddingClient>, ServiceError> embedding_client() override;
  std::expected<std::shared_ptr<ChatClient>, ServiceError> chat_client() override;
  // State words from the published records: "error" with a last error, else "ready"
  // with a client, else "stopped". The message is the first of: the embedding error,
  // the generation error, the embedding note, the generation note.
  EngineStatus engine_status() override;
  // The device list (cached) and choice; llama_found false and no devices when the
  // program cannot be located. A look at the program, or a device listing, this process
  // lacked the resources for is LibraryError::Shortage, and nothing is cached of it.
  [[nodiscard]] std::expected<HardwareInfo, ServiceError> detect_hardware() override;
  std::shared_ptr<PdfExtractor> pdf_extractor() override;
  // Equal settings (all four, texts compared exactly) change nothing; otherwise they
  // are stored and the engine restarts.
  void configure(const Settings& settings) override;
  // restart, and no server starts again: later requests for a client fail.
  void shutdown() override;
  // Stops both servers (waiting for a running start first) and forgets their clients,
  // errors, notes, crash history and the device list.
  void restart() override;

  // The llama_dir setting (an empty text counts as unset), else the llama folder,
  // joined with "llama-server", which must name an existing file. A look at it this
  // process lacked the descriptors or memory for is LibraryError::Shortage, not "not
  // found".
  [[nodiscard]] std::expected<std::filesystem::path, ServiceError> locate_llama_server();
  // How the names of the servers' key and log files begin: "{stem}." for each running
  // server, and the role's whole "embed_" or "gen_" for a start under way, whose port is
  // not known yet. Reads no slot lock.
  std::vector<std::string> server_file_prefixes() const;
  // Deletes the server key files in the temp folder that no server of this engine uses
  // (server_file_prefixes spares them), and returns how many went. A program that ended
  // without its shut-down (killed, or a crash) leaves its servers' keys behind; the
  // servers themselves end with it. Links and other files are left alone. No temp
  // folder removes none; the error of opening or listing it otherwise (after the keys
  // the listing reached went), for a shortage of this process too, which says nothing of
  // the keys left.
  [[nodiscard]] std::expected<std::size_t, std::error_code> remove_stale_key_files() const;

  // Program, models folder, device and vision for one start; detects devices (cached)
  // when the device setting is unset or empty.
  [[nodiscard]] std::expected<EngineConfig, ServiceError> resolve_engine_config();

 private:
  struct Role {
    std::string_view model_file;
    bool generation = false;
    std::uint32_t context = 0;
    std::chrono::milliseconds limit{0};
  };

  // What engine_status shows of a slot.
  struct SlotStatus {
    bool ready = false;
    std::string device_label;
    std::string note;
    std::optional<std::string> last_error;
  };

  template <class Client>
  struct ServerSlot {
    std::mutex mutex;  // held for a whole get-or-start or stop
    // Guarded by mutex:
    std::optional<ServerProcess> process;
    std::shared_ptr<Client> client;
    // Shared with `client`; raised when `process` is stopped.
    std::shared_ptr<std::atomic<bool>> server_stopped;
    std::string device_label;
    std::string note;
    std::vector<std::chrono::steady_clock::time_point> crash_times;
    std::optional<std::string> last_error;
    // Copied from the members above while `mutex` is held; read without it.
    Guarded<SlotStatus> status;
    // The start of the names of its server's files; empty with no server or start.
    Guarded<std::string> file_prefix;
  };

  template <class Client>
  std::expected<std::shared_ptr<Client>, ServiceError> get_or_start(ServerSlot<Client>& slot,
                                                                    const Role& role);
  template <class Client>
  std::expected<std::shared_ptr<Client>, ServiceError> get_or_start_locked(ServerSlot<Client>& slot,
                                                                           const Role& role);
  template <class Client>
  void stop_slot(ServerSlot<Client>& slot);
  template <class Client>
  static void drop_server(ServerSlot<Client>& slot);
  template <class Client>
  static void publish(ServerSlot<Client>& slot);
  template <class Client>
  std::shared_ptr<Client> make_client(const ServerProcess& process,
                                      std::shared_ptr<const std::atomic<bool>> stopped) const;

  // Constant after construction.
  const std::filesystem::path temp_dir_;
  const std::filesystem::path logs_dir_;
  const EngineLimits limits_;
  platform::Spawner& spawner_;
  const std::shared_ptr<platform::HttpTransport> transport_;

  Guarded<Settings> settings_;
  Guarded<std::optional<std::filesystem::path>> llama_folder_;
  Guarded<std::shared_ptr<PdfExtractor>> extractor_;
  DeviceCache device_cache_;
  std::atomic<bool> shut_down_{false};

  ServerSlot<EmbeddingClient> embedding_slot_;
  ServerSlot<ChatClient> generation_slot_;
};

}  // namespace tavro
