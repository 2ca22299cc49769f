/*
 * Answers the engine's calls from fields the test sets through the setters, and appends each
 * configure, shutdown and restart to calls_, with configure also keeping its settings. All of this
 * runs under one mutex, so users of the engine may call from any thread while the test reads
 * copies.
 */
#include "tests/support/fake_engine.hpp"

namespace tavro::testing {

std::expected<std::shared_ptr<EmbeddingClient>, ServiceError> FakeEngine::embedding_client() {
  std::lock_guard lock(mutex_);
  // A client error set by the test wins over a client that is also set; with neither set, the
  // answer is an error of its own.
  if (client_error_) return std::unexpected(ServiceError(ServiceError::Message{*client_error_}));
  if (!embedding_) {
    return std::unexpected(ServiceError(ServiceError::Message{"ingen embeddingklient i testet"}));
  }
  return embedding_;
}

std::expected<std::shared_ptr<ChatClient>, ServiceError> FakeEngine::chat_client() {
  std::lock_guard lock(mutex_);
  if (client_error_) return std::unexpected(ServiceError(ServiceError::Message{*client_error_}));
  if (!chat_)
    return std::unexpected(ServiceError(ServiceError::Message{"ingen chattklient i testet"}));
  return chat_;
}

EngineStatus FakeEngine::engine_status() {
  std::lock_guard lock(mutex_);
  return status_;
}

// Reads no state, so it takes no lock and always answers a default HardwareInfo.
std::expected<HardwareInfo, ServiceError> FakeEngine::detect_hardware() { return HardwareInfo{}; }

std::shared_ptr<PdfExtractor> FakeEngine::pdf_extractor() {
  std::lock_guard lock(mutex_);
  return extractor_;
}

void FakeEngine::configure(const Settings& settings) {
  std::lock_guard lock(mutex_);
  calls_.push_back("configure");
  configured_.push_back(settings);
}

void FakeEngine::shutdown() {
  std::lock_guard lock(mutex_);
  calls_.push_back("shutdown");
}

void FakeEngine::restart() {
  std::lock_guard lock(mutex_);
  calls_.push_back("restart");
}

void FakeEngine::set_embedding_client(std::shared_ptr<EmbeddingClient> client) {
  std::lock_guard lock(mutex_);
  embedding_ = std::move(client);
}

void FakeEngine::set_chat_client(std::shared_ptr<ChatClient> client) {
  std::lock_guard lock(mutex_);
  chat_ = std::move(client);
}

void FakeEngine::set_client_error(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  client_error_ = std::move(message);
}

void FakeEngine::set_pdf_extractor(std::shared_ptr<PdfExtractor> extractor) {
  std::lock_guard lock(mutex_);
  extractor_ = std::move(extractor);
}

void FakeEngine::set_status(EngineStatus status) {
  std::lock_guard lock(mutex_);
  status_ = std::move(status);
}

// Copies under the lock, so the test can check the list while other threads still record calls.
std::vector<std::string> FakeEngine::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<Settings> FakeEngine::configured() const {
  std::lock_guard lock(mutex_);
  return configured_;
}

}  // namespace tavro::testing
