// FakeEngine: an Engine for tests. It starts nothing; it hands out whatever clients
// and extractor the test gives it and records configure/restart/shutdown calls.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/engine.hpp"

namespace tavro::testing {

class FakeEngine : public Engine {
 public:
  std::expected<std::shared_ptr<EmbeddingClient>, ServiceError> embedding_client() override;
  std::expected<std::shared_ptr<ChatClient>, ServiceError> chat_client() override;
  EngineStatus engine_status() override;
  std::expected<HardwareInfo, ServiceError> detect_hardware() override;
  std::shared_ptr<PdfExtractor> pdf_extractor() override;
  void configure(const Settings& settings) override;
  void shutdown() override;
  void restart() override;

  // What the fake answers.
  void set_embedding_client(std::shared_ptr<EmbeddingClient> client);
  void set_chat_client(std::shared_ptr<ChatClient> client);
  void set_client_error(std::optional<std::string> message);
  void set_pdf_extractor(std::shared_ptr<PdfExtractor> extractor);
  void set_status(EngineStatus status);

  // What the fake was told, in order: "configure", "restart", "shutdown".
  std::vector<std::string> calls() const;
  std::vector<Settings> configured() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<EmbeddingClient> embedding_;
  std::shared_ptr<ChatClient> chat_;
  std::optional<std::string> client_error_;
  std::shared_ptr<PdfExtractor> extractor_;
  EngineStatus status_{"stopped", "stopped", "", "", ""};
  std::vector<std::string> calls_;
  std::vector<Settings> configured_;
};

}  // namespace tavro::testing
