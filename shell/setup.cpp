/*
 * Builds the one shared Service for the application. It resolves the data folder from the
 * environment and any --data-dir, creates it, takes its lock and deletes key files left by a copy
 * that ended without its shut-down. It then makes the LocalEngine, configures it from the stored
 * settings and fills in the known folders and remaining settings. The lock lives beside the
 * Service in a LockedService, and the returned pointer aliases the Service inside it. So the
 * folder stays locked for as long as any share of the Service lives. running_copy_text only looks
 * at the lock, while build_service takes it, and shut_down stops watching before stopping the
 * engine.
 */
#include "shell/setup.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "core/errors.hpp"
#include "core/index/clear_index.hpp"
#include "core/service/local_engine.hpp"
#include "core/unicode.hpp"
#include "core/watch/watching.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/file_lock.hpp"
#include "platform/process/start_thread.hpp"
#include "shell/command_line.hpp"

namespace tavro::shell {

namespace {

std::string file_error_text(int code) {
  return ServiceError(LibraryError(OsError::from_code(code))).text();
}

std::string library_error_text(const LibraryError& error) {
  return display_service_error(ServiceError(error));
}

// None when the variable is unset, empty or not starting with '/', so a relative value counts as
// unset: XDG_DATA_HOME="data" falls through to HOME.
std::optional<std::filesystem::path> absolute_variable(const EnvironmentLookup& environment,
                                                       const char* name) {
  auto value = environment(name);
  if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
  return std::filesystem::path(*value);
}

// The Service together with the data folder's lock, which is let go only after the
// Service is gone.
struct LockedService {
  LockedService(platform::FileLock held, std::filesystem::path db_path,
                std::shared_ptr<Engine> engine)
      : lock(std::move(held)), service(std::move(db_path), std::move(engine)) {}
  // Declared before service, and members are destroyed in reverse order of declaration; this order
  // is what lets the lock go only after the Service's destructor has run.
  platform::FileLock lock;
  Service service;
};

std::expected<platform::FileLock, std::string> lock_data_folder(
    const std::filesystem::path& data_dir) {
  auto lock = platform::FileLock::try_lock(data_dir / DATA_FOLDER_LOCK);
  if (lock) return std::move(*lock);
  // held_elsewhere separates a lock another process holds from a failure to open or lock the file;
  // only the first gets the already-running text, the rest get the system's file error.
  if (lock.error().held_elsewhere) return std::unexpected(already_running_text(data_dir));
  return std::unexpected(file_error_text(lock.error().error.value()));
}

}  // namespace

std::string already_running_text(const std::filesystem::path& data_dir) {
  return "Tavro körs redan med datamappen " + data_dir.string() +
         ". Använd fönstret som redan är öppet, eller stäng det innan du startar Tavro igen.";
}

std::optional<std::string> running_copy_text(const SetupInputs& inputs) {
  auto data_dir = chosen_data_folder(inputs);
  // A data folder that cannot be resolved also yields none here: its error is not reported by this
  // look.
  if (!data_dir || !platform::FileLock::held_elsewhere(*data_dir / DATA_FOLDER_LOCK)) {
    return std::nullopt;
  }
  return already_running_text(*data_dir);
}

std::expected<std::filesystem::path, std::string> chosen_data_folder(const SetupInputs& inputs) {
  auto data_dir = default_data_folder(inputs.environment);
  if (!data_dir) return std::unexpected(std::move(data_dir).error());
  if (auto chosen = data_dir_argument(inputs.args)) *data_dir = std::move(*chosen);
  return data_dir;
}

std::expected<std::filesystem::path, std::string> default_data_folder(
    const EnvironmentLookup& environment) {
  // The XDG rules: a relative XDG_DATA_HOME is invalid and ignored.
  if (auto data_home = absolute_variable(environment, "XDG_DATA_HOME")) {
    return *data_home / APPLICATION_FOLDER;
  }
  if (auto home = absolute_variable(environment, "HOME")) {
    return *home / ".local" / "share" / APPLICATION_FOLDER;
  }
  return std::unexpected(
      std::string("användarens datamapp kan inte hittas: varken XDG_DATA_HOME eller HOME är satt"));
}

std::expected<void, std::string> create_data_folder(const std::filesystem::path& folder) {
  std::filesystem::path prefix;
  // Builds the path one component at a time, creating each prefix: for "/a/b" the prefixes are
  // "/", "/a" and "/a/b", and the root one is skipped.
  for (const auto& part : folder) {
    prefix /= part;
    if (part == prefix.root_path()) continue;
    // EEXIST is accepted so existing parents pass, but mkdir also gives EEXIST when a file has the
    // name; the stat below catches that case.
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(file_error_text(errno));
    }
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return std::unexpected(file_error_text(errno));
  // A file in the folder's place reports ENOTDIR's text rather than succeeding.
  if (!S_ISDIR(info.st_mode)) return std::unexpected(file_error_text(ENOTDIR));
  return {};
}

std::expected<std::shared_ptr<Service>, std::string> build_service(const SetupInputs& inputs) {
  auto data_dir = chosen_data_folder(inputs);
  if (!data_dir) return std::unexpected(std::move(data_dir).error());

  auto engine = std::make_shared<LocalEngine>(*data_dir / "temp", *data_dir / "logs");
  std::optional<std::filesystem::path> program_dir;
  // Without an executable path the engine gets neither a llama folder nor a PDF extractor, and
  // program_dir stays none; a path without a parent still gets the PDF extractor.
  if (inputs.executable) {
    if (inputs.executable->has_parent_path()) {
      program_dir = inputs.executable->parent_path();
      engine->set_llama_folder(
          decode_utf8_lossy(std::string_view((*program_dir / "llama").native())));
    }
    // An unset TAVRO_PDFIUM_DIR is passed on as a null pointer.
    const auto pdfium_dir = inputs.environment("TAVRO_PDFIUM_DIR");
    engine->set_pdf_extractor(program_pdf_extractor(
        pdf_child_paths(*inputs.executable, pdfium_dir ? pdfium_dir->c_str() : nullptr)));
  }

  if (auto created = create_data_folder(*data_dir); !created) {
    return std::unexpected(std::move(created).error());
  }
  // Before the library is touched: two copies on one folder would run the same jobs.
  auto lock = lock_data_folder(*data_dir);
  if (!lock) return std::unexpected(std::move(lock).error());
  // With the lock held no other copy uses this folder, and a copy's servers end with
  // it: key files found now belong to a copy that ended without its shut-down.
  if (auto removed = engine->remove_stale_key_files();
      !removed && platform::is_shortage_error(removed.error())) {
    return std::unexpected(library_error_text(LibraryError::shortage(removed.error())));
  }

  auto locked =
      std::make_shared<LockedService>(std::move(*lock), *data_dir / "library.sqlite", engine);
  // The aliasing constructor: this pointer shares ownership of the whole LockedService but points
  // at its service member, so every copy keeps the lock held too.
  std::shared_ptr<Service> service(locked, &locked->service);
  auto stored = load_settings(*service);
  if (!stored) return std::unexpected(library_error_text(stored.error()));
  // The engine is configured only once the stored settings have loaded; a failed load ends set-up
  // before the engine gets any settings.
  engine->configure(effective_runtime_settings(*service, std::move(*stored)));

  const auto folders = inputs.user_folders();
  if (!folders) {
    return std::unexpected(library_error_text(LibraryError::shortage(folders.error())));
  }
  service->known_folders.set(
      KnownFolders{folders->desktop, folders->documents, folders->downloads});
  // Set even when none, so the Service always holds the result of this set-up.
  service->program_dir.set(program_dir);

  if (auto completed = complete_settings_from_environment(*service, inputs.environment);
      !completed) {
    return std::unexpected(library_error_text(completed.error()));
  }
  return service;
}

void finish_begun_clear_in_background(const std::shared_ptr<Service>& service) {
  // The lambda holds its own share of the Service, so the Service and the folder lock stay alive
  // until the clear returns; the catch keeps any exception from leaving the thread, and the
  // clear's result is dropped.
  auto thread = platform::start_thread([service]() noexcept {
    try {
      (void)finish_begun_clear(*service);
    } catch (...) {
      // The next scan finishes it.
    }
  });
  // Without a thread of its own, too, the next scan finishes it.
  if (thread) thread->detach();
}

void shut_down(const std::shared_ptr<Service>& service) noexcept {
  if (!service) return;
  try {
    stop_watch(*service);
  } catch (...) {
    // The engine must still stop: its servers would otherwise outlive the window.
  }
  try {
    // The catch is needed because the function is noexcept: an exception escaping it would end the
    // program.
    service->engine->shutdown();
  } catch (...) {
  }
}

}  // namespace tavro::shell
