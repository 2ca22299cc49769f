#include "tests/support/standin.hpp"

#include <fstream>
#include <stdexcept>

namespace tavro::testing {

StandinServer::StandinServer() {
  std::filesystem::create_directories(dir_ / "llama");
  std::filesystem::create_directories(models_dir());
  std::filesystem::create_symlink(TAVRO_STANDIN_PATH, program());
  add_model_file(EMBEDDING_MODEL_FILE);
  add_model_file(GENERATION_MODEL_FILE);
  // Writes an empty knob object, so standin.json and its request_log entry exist before any start.
  configure(nlohmann::json::object());
}

void StandinServer::configure(nlohmann::json knobs) {
  // Set after the caller's knobs, so a request_log of the caller's own is replaced and the log
  // always lands where requests() reads it.
  knobs["request_log"] = (dir_ / "requests.jsonl").string();
  knobs_ = knobs;
  std::ofstream out(dir_ / "llama" / "standin.json", std::ios::trunc);
  out << knobs.dump(2);
  if (!out) throw std::runtime_error("cannot write standin.json");
}

void StandinServer::add_model_file(const std::string& relative) {
  const auto path = models_dir() / relative;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "GGUF";
}

StartParams StandinServer::params(bool generation) const {
  StartParams params;
  params.temp_dir = temp_dir();
  params.logs_dir = logs_dir();
  params.config.program = program();
  params.config.models_dir = models_dir().string();
  params.config.device_label = "processorn";
  params.model_file = generation ? GENERATION_MODEL_FILE : EMBEDDING_MODEL_FILE;
  params.generation = generation;
  params.context = generation ? 8192 : 2048;
  params.limit = std::chrono::seconds(20);
  return params;
}

std::vector<nlohmann::json> StandinServer::requests() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(dir_ / "requests.jsonl");
  // A log that does not exist yet gives an empty list, since the first getline fails; a line that
  // is not JSON makes parse throw.
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

std::vector<nlohmann::json> StandinServer::requests_to(const std::string& path) const {
  std::vector<nlohmann::json> out;
  for (auto& request : requests()) {
    // A request without a "path" field holds null there and never matches.
    if (request["path"] == path) out.push_back(std::move(request));
  }
  return out;
}

}  // namespace tavro::testing
