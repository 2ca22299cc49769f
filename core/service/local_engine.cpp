#include "core/service/local_engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>

#include "core/extract/pdf_client.hpp"
#include "core/result.hpp"
#include "core/unicode.hpp"
#include "platform/fs/directory.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/known_folders.hpp"
#include "platform/fs/path_look.hpp"

namespace tavro {
namespace {

constexpr std::string_view NO_LLAMA_DIR = "Ange mappen med llama-server i inställningarna.";
constexpr std::string_view NO_MODELS_DIR = "Ange mappen med modellfilerna i inställningarna.";
constexpr std::string_view SHUT_DOWN = "Modellmotorn är avstängd.";

ServiceError message(std::string text) { return ServiceError::Message{std::move(text)}; }

// "cpu" or "none" in any mix of upper- and lower-case letters.
bool names_processor(std::string_view device) {
  const auto equals = [&](std::string_view word) {
    return std::ranges::equal(device, word, [](char a, char b) {
      return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    });
  };
  return equals("cpu") || equals("none");
}

// This process's shortage that kept it from starting something (a thread, a process, the
// descriptors or memory they need), which says nothing of the server or its device.
ServiceError shortage(int code) { return LibraryError(LibraryError::Shortage{code}); }

}  // namespace

PdfChildPaths pdf_child_paths(const std::filesystem::path& program,
                              const char* pdfium_dir_variable) {
  if (pdfium_dir_variable != nullptr && is_valid_utf8(std::string_view(pdfium_dir_variable))) {
    return {program, std::filesystem::path(pdfium_dir_variable)};
  }
  return {program, program.parent_path()};
}

std::shared_ptr<PdfExtractor> program_pdf_extractor(PdfChildPaths paths) {
  return std::make_shared<PdfHelper>(std::move(paths.program),
                                     std::vector<std::string>{"--extract-pdf"},
                                     std::move(paths.pdfium_dir));
}

LocalEngine::LocalEngine(std::filesystem::path temp_dir, std::filesystem::path logs_dir,
                         EngineLimits limits, platform::Spawner& spawner,
                         std::shared_ptr<platform::HttpTransport> transport)
    : temp_dir_(std::move(temp_dir)),
      logs_dir_(std::move(logs_dir)),
      limits_(limits),
      spawner_(spawner),
      transport_(std::move(transport)) {}

LocalEngine::~LocalEngine() {
  stop_slot(embedding_slot_);
  stop_slot(generation_slot_);
}

void LocalEngine::set_llama_folder(std::filesystem::path folder) {
  llama_folder_.set(std::move(folder));
}

void LocalEngine::set_pdf_extractor(std::shared_ptr<PdfExtractor> extractor) {
  extractor_.set(std::move(extractor));
}

// ---- Locating the program and resolving a start's configuration ----------------------

std::expected<std::filesystem::path, ServiceError> LocalEngine::locate_llama_server() {
  std::optional<std::filesystem::path> folder;
  if (auto dir = settings_.get().llama_dir; dir && !dir->empty()) {
    folder = std::filesystem::path(*dir);
  } else {
    folder = llama_folder_.get();
  }
  if (!folder) return std::unexpected(message(std::string(NO_LLAMA_DIR)));
  auto program = *folder / LLAMA_SERVER_PROGRAM;
  const auto status = platform::path_status(program);
  if (!status && platform::is_shortage_error(status.error())) {
    return std::unexpected(LibraryError::shortage(status.error()));
  }
  if (!status || !*status || (*status)->kind != platform::PathKind::File) {
    return std::unexpected(
        message(fmt::format("Hittar inte {} (kontrollera inställningarna).", program.string())));
  }
  return program;
}

std::expected<EngineConfig, ServiceError> LocalEngine::resolve_engine_config() {
  const Settings settings = settings_.get();
  EngineConfig config;
  config.program = TAVRO_TRY(locate_llama_server());
  if (!settings.models_dir) return std::unexpected(message(std::string(NO_MODELS_DIR)));
  config.models_dir = *settings.models_dir;
  if (!settings.device || settings.device->empty()) {
    const auto devices =
        list_devices(device_cache_, config.program, limits_.device_listing, spawner_);
    // Not started is not "no device": the processor is not chosen for it.
    if (!devices) return std::unexpected(shortage(devices.error().value()));
    const auto chosen = choose_device(*devices);
    config.device_label = chosen ? chosen->name : std::string(PROCESSOR_LABEL);
    if (chosen) config.device_id = chosen->id;
  } else if (names_processor(*settings.device)) {
    config.device_label = PROCESSOR_LABEL;
  } else {
    config.device_label = *settings.device;
    config.device_id = *settings.device;
  }
  config.vision = settings.vision;
  return config;
}

// ---- Get or start ----------------------------------------------------------------------

template <class Client>
std::shared_ptr<Client> LocalEngine::make_client(
    const ServerProcess& process, std::shared_ptr<const std::atomic<bool>> stopped) const {
  ClientOptions options{limits_.request_idle, std::move(stopped)};
  if constexpr (std::is_same_v<Client, EmbeddingClient>) {
    return std::make_shared<ServerEmbeddingClient>(
        process.port(), process.api_key(), default_embedding_profile(), transport_, options);
  } else {
    return std::make_shared<ServerChatClient>(process.port(), process.api_key(), transport_,
                                              options);
  }
}

template <class Client>
void LocalEngine::drop_server(ServerSlot<Client>& slot) {
  // Raised before the kill: a request waiting on a server that hangs, or on a
  // connection the kill does not close, ends now rather than at its idle limit.
  if (slot.server_stopped) slot.server_stopped->store(true);
  slot.server_stopped.reset();
  slot.client.reset();
  slot.process.reset();  // kills, waits and deletes the key file
  slot.file_prefix.set({});
}

template <class Client>
void LocalEngine::publish(ServerSlot<Client>& slot) {
  slot.status.set(
      SlotStatus{slot.client != nullptr, slot.device_label, slot.note, slot.last_error});
}

template <class Client>
std::expected<std::shared_ptr<Client>, ServiceError> LocalEngine::get_or_start(
    ServerSlot<Client>& slot, const Role& role) {
  std::lock_guard lock(slot.mutex);
  auto result = get_or_start_locked(slot, role);
  publish(slot);
  return result;
}

template <class Client>
std::expected<std::shared_ptr<Client>, ServiceError> LocalEngine::get_or_start_locked(
    ServerSlot<Client>& slot, const Role& role) {
  const auto now = std::chrono::steady_clock::now();
  if (slot.client) {
    if (slot.process && server_alive(*slot.process)) return slot.client;
    slot.crash_times.push_back(now);
    drop_server(slot);
  }
  // Checked under the slot lock: shutdown sets the flag before it takes this lock, so a
  // start either sees the flag or is stopped by shutdown when it ends.
  if (shut_down_) return std::unexpected(message(std::string(SHUT_DOWN)));

  std::erase_if(slot.crash_times, [&](auto when) { return now - when >= limits_.crash_window; });
  if (slot.crash_times.size() >= 3) {
    slot.last_error = fmt::format(
        "Modellmotorn har kraschat {} gånger på kort tid och startas inte om automatiskt. "
        "Se loggen i datamappen (logs/).",
        slot.crash_times.size());
    return std::unexpected(message(*slot.last_error));
  }

  auto config = resolve_engine_config();
  if (!config) {
    slot.last_error = config.error().text();
    return std::unexpected(config.error());
  }
  // Device detection may have taken its whole limit: a shutdown that came meanwhile
  // must not wait for a server started after it.
  if (shut_down_) return std::unexpected(message(std::string(SHUT_DOWN)));
  const StartParams params{temp_dir_,       logs_dir_,    *config,   std::string(role.model_file),
                           role.generation, role.context, role.limit};
  // start_server names its files "{embed|gen}_{port}" once it has picked the port.
  slot.file_prefix.set(role.generation ? "gen_" : "embed_");
  auto process = start_server(params, false, spawner_, *transport_);
  std::string device_label = config->device_label;
  std::string note;
  // A start this process was short of resources for is no fault of the device.
  const std::optional<int> short_of = process ? std::nullopt : start_shortage(process.error());
  if (!process && !std::holds_alternative<RuntimeError::Unavailable>(process.error().value) &&
      !short_of && config->device_id && !shut_down_) {
    // On the processor once more; if that fails too, the device's error is the one shown.
    if (auto retry = start_server(params, true, spawner_, *transport_)) {
      process = std::move(retry);
      device_label = PROCESSOR_LABEL;
      note = fmt::format(
          "Grafikkortet ({}) kunde inte användas, så modellen körs på processorn och är "
          "betydligt långsammare.",
          config->device_label);
    }
  }
  if (!process) {
    slot.file_prefix.set({});
    if (short_of) {
      ServiceError error = shortage(*short_of);
      slot.last_error = error.text();
      return std::unexpected(std::move(error));
    }
    slot.last_error = process.error().text();
    return std::unexpected(message(*slot.last_error));
  }
  slot.server_stopped = std::make_shared<std::atomic<bool>>(false);
  slot.client = make_client<Client>(*process, slot.server_stopped);
  slot.file_prefix.set(process->key_path().stem().string() + ".");
  slot.process.emplace(std::move(*process));
  slot.last_error.reset();
  slot.device_label = std::move(device_label);
  slot.note = std::move(note);
  return slot.client;
}

std::expected<std::shared_ptr<EmbeddingClient>, ServiceError> LocalEngine::embedding_client() {
  return get_or_start(embedding_slot_,
                      Role{EMBEDDING_MODEL_FILE, false, 2048, limits_.embedding_start});
}

std::expected<std::shared_ptr<ChatClient>, ServiceError> LocalEngine::chat_client() {
  return get_or_start(generation_slot_,
                      Role{GENERATION_MODEL_FILE, true, 8192, limits_.generation_start});
}

std::vector<std::string> LocalEngine::server_file_prefixes() const {
  std::vector<std::string> prefixes;
  for (std::string prefix :
       {embedding_slot_.file_prefix.get(), generation_slot_.file_prefix.get()}) {
    if (!prefix.empty()) prefixes.push_back(std::move(prefix));
  }
  return prefixes;
}

std::expected<std::size_t, std::error_code> LocalEngine::remove_stale_key_files() const {
  auto dir = platform::Directory::open(temp_dir_);
  if (!dir) {
    if (dir.error() == std::errc::no_such_file_or_directory) return 0;
    return std::unexpected(dir.error());
  }
  // Listed first, spared second: a start that begins meanwhile is named by then.
  std::vector<std::string> keys;
  while (auto entry = dir->next()) {
    if (entry->kind == platform::EntryKind::File && is_server_key_file_name(entry->name)) {
      keys.push_back(std::move(entry->name));
    }
  }
  const std::vector<std::string> spared = server_file_prefixes();
  std::size_t removed = 0;
  for (const auto& name : keys) {
    if (std::ranges::any_of(spared, [&](const std::string& p) { return name.starts_with(p); })) {
      continue;
    }
    if (dir->remove_file(name)) ++removed;
  }
  // The keys seen are gone; those the listing did not reach are not known to be none.
  if (dir->error()) return std::unexpected(dir->error());
  return removed;
}

// ---- Status, hardware, extractor -------------------------------------------------------

EngineStatus LocalEngine::engine_status() {
  const SlotStatus embedding = embedding_slot_.status.get();
  const SlotStatus generation = generation_slot_.status.get();
  const auto word = [](const SlotStatus& slot) -> std::string {
    if (slot.last_error) return "error";
    return slot.ready ? "ready" : "stopped";
  };
  EngineStatus status{word(embedding), word(generation), embedding.device_label,
                      generation.device_label, ""};
  if (embedding.last_error) {
    status.message = *embedding.last_error;
  } else if (generation.last_error) {
    status.message = *generation.last_error;
  } else if (!embedding.note.empty()) {
    status.message = embedding.note;
  } else {
    status.message = generation.note;
  }
  return status;
}

std::expected<HardwareInfo, ServiceError> LocalEngine::detect_hardware() {
  HardwareInfo info;
  auto program = locate_llama_server();
  if (!program) {
    // A program not found is the answer; a look this process lacked the resources for
    // (its one library error) is none.
    if (std::holds_alternative<LibraryError>(program.error().value)) {
      return std::unexpected(std::move(program).error());
    }
    return info;
  }
  info.llama_found = true;
  auto devices = list_devices(device_cache_, *program, limits_.device_listing, spawner_);
  if (!devices) return std::unexpected(shortage(devices.error().value()));
  info.devices = std::move(*devices);
  info.chosen = choose_device(info.devices);
  return info;
}

std::shared_ptr<PdfExtractor> LocalEngine::pdf_extractor() { return extractor_.get(); }

// ---- Configure, restart, shutdown ------------------------------------------------------

void LocalEngine::configure(const Settings& settings) {
  const bool changed = settings_.with([&](Settings& stored) {
    if (stored == settings) return false;
    stored = settings;
    return true;
  });
  if (changed) restart();
}

template <class Client>
void LocalEngine::stop_slot(ServerSlot<Client>& slot) {
  std::lock_guard lock(slot.mutex);
  drop_server(slot);
  slot.last_error.reset();
  slot.device_label.clear();
  slot.note.clear();
  slot.crash_times.clear();
  publish(slot);
}

void LocalEngine::restart() {
  stop_slot(embedding_slot_);
  stop_slot(generation_slot_);
  device_cache_.forget();
}

void LocalEngine::shutdown() {
  shut_down_ = true;
  restart();
}

}  // namespace tavro
