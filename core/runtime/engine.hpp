// The model runtime as one object. The Service owns one Engine; indexing and answering
// reach the language models only through it. Its one real implementation is the
// LocalEngine (core/service/local_engine.hpp), which starts each model server the first
// time its client is asked for.
//
// All operations may be called from any thread.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/errors.hpp"
#include "core/runtime/client.hpp"
#include "core/runtime/devices.hpp"
#include "core/runtime_settings.hpp"

namespace tavro {

class PdfExtractor;

// The state of the two servers as shown to the user. State words: "error", "ready",
// "stopped".
struct EngineStatus {
  std::string embedding;
  std::string generation;
  std::string embedding_device;
  std::string generation_device;
  std::string message;
};

class Engine {
 public:
  virtual ~Engine() = default;

  // The embedding server's client; starts or restarts the server when needed.
  [[nodiscard]] virtual std::expected<std::shared_ptr<EmbeddingClient>, ServiceError>
  embedding_client() = 0;
  // The answering server's client; starts or restarts the server when needed.
  [[nodiscard]] virtual std::expected<std::shared_ptr<ChatClient>, ServiceError> chat_client() = 0;
  // Never fails and never waits for a server start.
  virtual EngineStatus engine_status() = 0;
  // The hardware report; llama_found false when the server program is not there. Fails
  // only with LibraryError::Shortage: a look at the program, or a device listing that
  // could not be started, this process lacked the resources for, which says nothing of
  // the program or the devices.
  [[nodiscard]] virtual std::expected<HardwareInfo, ServiceError> detect_hardware() = 0;
  // The PDF extractor the set-up stored, or null.
  virtual std::shared_ptr<PdfExtractor> pdf_extractor() = 0;
  // New runtime settings. Equal to the stored ones: nothing happens; any difference
  // (vision included) stores them and stops both servers, as restart does.
  virtual void configure(const Settings& settings) = 0;
  // Stops both servers for good.
  virtual void shutdown() = 0;
  // Stops both servers and forgets their failures; the next request starts them again.
  virtual void restart() = 0;
};

// What a model request makes of an engine that gave no client: a server this process
// could not start for its shortage (LibraryError::Shortage) stays that, as
// RuntimeError::Spawn with the errno; anything else is Unavailable with its text.
[[nodiscard]] RuntimeError client_unavailable(const ServiceError& error);

// The errno when a server could not be started for this process's shortage (a
// RuntimeError::Spawn whose code platform::is_start_shortage), which says nothing of the
// server, its device or the request; none otherwise.
[[nodiscard]] std::optional<int> start_shortage(const RuntimeError& error);

}  // namespace tavro
