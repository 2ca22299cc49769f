/*
 * Maps engine failures to the errors model requests report. A library shortage is turned into a
 * Spawn error carrying its errno and start text. start_shortage recognises that case again from a
 * RuntimeError.
 */
#include "core/runtime/engine.hpp"

#include <system_error>

#include "platform/errors/error_text.hpp"
#include "platform/process/start_thread.hpp"

namespace tavro {

RuntimeError client_unavailable(const ServiceError& error) {
  const auto* library = std::get_if<LibraryError>(&error.value);
  const auto* shortage =
      library != nullptr ? std::get_if<LibraryError::Shortage>(&library->value) : nullptr;
  // Only LibraryError::Shortage keeps its errno. Every other service error is reduced to its text.
  if (shortage != nullptr) {
    return RuntimeError::Spawn{OsError{shortage->code, platform::start_error_text(shortage->code)}};
  }
  return RuntimeError::Unavailable{error.text()};
}

std::optional<int> start_shortage(const RuntimeError& error) {
  const auto* spawn = std::get_if<RuntimeError::Spawn>(&error.value);
  if (spawn == nullptr ||
      !platform::is_start_shortage(std::error_code(spawn->os.code, std::generic_category()))) {
    return std::nullopt;
  }
  return spawn->os.code;
}

}  // namespace tavro
