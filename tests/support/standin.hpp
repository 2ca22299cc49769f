// StandinServer: a folder in which the real ServerProcess and clients run the stand-in
// model server (testing/model-server): "llama/llama-server" (a link to the built
// stand-in), "llama/standin.json" (its fault knobs), "models/" with empty model files,
// "temp/" and "logs/", and the stand-in's request log.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime/server.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro::testing {

inline constexpr const char* EMBEDDING_MODEL_FILE =
    "qwen3-embedding/Qwen3-Embedding-0.6B-Q8_0.gguf";
inline constexpr const char* GENERATION_MODEL_FILE = "gemma-4-e4b/gemma-4-E4B_q4_0-it.gguf";

class StandinServer {
 public:
  // Creates the folder with both model files; knobs empty (a healthy server).
  StandinServer();

  // Writes the knobs for the next start; "request_log" is always added.
  void configure(nlohmann::json knobs);
  // Creates an empty file under the models folder.
  void add_model_file(const std::string& relative);

  std::filesystem::path program() const { return dir_ / "llama" / "llama-server"; }
  std::filesystem::path models_dir() const { return dir_ / "models"; }
  std::filesystem::path temp_dir() const { return dir_ / "temp"; }
  std::filesystem::path logs_dir() const { return dir_ / "logs"; }
  // The environment that points the program at this stand-in and its models.
  std::vector<std::pair<std::string, std::string>> program_environment() const {
    return {{"TAVRO_LLAMA_DIR", program().parent_path().string()},
            {"TAVRO_MODELS_DIR", models_dir().string()}};
  }

  // The start parameters of a role, on the processor, with a 20 s limit.
  StartParams params(bool generation) const;
  // The requests the stand-in received, oldest first (parsed log lines).
  std::vector<nlohmann::json> requests() const;
  // Only the requests to `path`.
  std::vector<nlohmann::json> requests_to(const std::string& path) const;

 private:
  TempDir dir_;
  nlohmann::json knobs_ = nlohmann::json::object();
};

}  // namespace tavro::testing
