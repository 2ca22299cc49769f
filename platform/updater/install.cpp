// Staging reads the archive with libzip straight from the package file, entry by entry,
// so the package is never held whole in memory.
#include "platform/updater/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

#include "platform/errors/error_text.hpp"

namespace tavro::platform::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view EXECUTABLE = "tavro";
// The libraries the program opens from its own folder: the desktop application, text
// recognition and the PDF engine.
constexpr std::string_view PROGRAM_LIBRARIES[] = {"libtavro_desktop.so", "libtavro_ocr.so",
                                                  "libpdfium.so"};
constexpr std::string_view LICENSES = "licenses/";
constexpr std::size_t PIECE = 1 << 16;

// Package errors blame the archive's content; Install errors blame a file system step that failed.
std::unexpected<UpdateError> package_error(std::string reason) {
  return std::unexpected(UpdateError{UpdateError::Kind::Package, std::move(reason)});
}
std::unexpected<UpdateError> install_error(std::string reason) {
  return std::unexpected(UpdateError{UpdateError::Kind::Install, std::move(reason)});
}
std::string errno_text(int code) { return error_text(code); }

// These errors become NotWritable: the folder refuses new files, rather than a write going wrong.
bool refused_permission(int code) { return code == EACCES || code == EPERM || code == EROFS; }

struct ZipCloser {
  // The archive is only read, so it is closed by discarding, with nothing written back.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
// Closes on scope exit, so each early return from staging releases its file.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

bool is_plain_name(std::string_view name) {
  // The set is built with an explicit length so that it includes the NUL byte, which a plain
  // literal would end before. Example: "MIT.txt" passes, while "a/b", "a\\b" and "" fail.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool is_executable_name(std::string_view relative) {
  return relative == EXECUTABLE || relative.ends_with(".so");
}

// Writes every byte through the seam, retrying short writes.
bool write_all(const InstallSeams& seams, int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = seams.write ? seams.write(fd, data, size) : ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write counts as failure, so a file system that accepts nothing cannot loop
    // forever.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void fsync_folder(const fs::path& folder) {
  // An open that fails is ignored; the fsync only makes earlier renames in the folder durable.
  Descriptor dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd >= 0) ::fsync(dir.fd);
}

// A hidden name in the same folder, so the later rename does not cross file systems; for target
// "/opt/t/tavro" and ".tavro-new" it gives "/opt/t/.tavro.tavro-new".
fs::path beside(const fs::path& target, std::string_view suffix) {
  return target.parent_path() / ("." + target.filename().string() + std::string(suffix));
}

}  // namespace

bool is_package_entry_name(std::string_view name) {
  if (name == EXECUTABLE || std::ranges::find(PROGRAM_LIBRARIES, name) !=
                                std::end(PROGRAM_LIBRARIES)) {
    return true;
  }
  // Only one level under licenses/ is allowed: "licenses/MIT.txt" passes, while "licenses/a/b.txt"
  // and "licenses/" fail.
  return name.starts_with(LICENSES) && is_plain_name(name.substr(LICENSES.size()));
}

StagedInstall::StagedInstall(fs::path program_dir, InstallSeams seams)
    : program_dir_(std::move(program_dir)), seams_(std::move(seams)) {}

StagedInstall::StagedInstall(StagedInstall&& other) noexcept
    : program_dir_(std::move(other.program_dir_)),
      seams_(std::move(other.seams_)),
      files_(std::move(other.files_)),
      made_licenses_(other.made_licenses_),
      done_(std::exchange(other.done_, true)) {}

StagedInstall::~StagedInstall() {
  if (!done_) discard();
}

void StagedInstall::discard() {
  for (const File& file : files_) ::unlink(file.staged.c_str());
  // rmdir succeeds only on an empty folder; failures here and in the unlinks above are ignored.
  if (made_licenses_) ::rmdir((program_dir_ / "licenses").c_str());
  done_ = true;
}

std::vector<std::string> StagedInstall::targets() const {
  std::vector<std::string> names;
  for (const File& file : files_) names.push_back(file.relative);
  return names;
}

std::expected<void, UpdateError> StagedInstall::commit() {
  struct Swapped {
    const File* file;
    bool had_old;
  };
  std::vector<Swapped> swapped;
  std::vector<fs::path> backups;
  // Restores in the reverse order of swapping, then removes the backups, the staged leftovers and
  // a licenses folder that staging created.
  const auto undo = [&](std::string reason) {
    // Restoring does not go through the seam: it must work when the seam fails.
    for (auto it = swapped.rbegin(); it != swapped.rend(); ++it) {
      const fs::path& target = it->file->target;
      if (it->had_old) {
        ::rename(beside(target, ".tavro-old").c_str(), target.c_str());
      } else {
        ::unlink(target.c_str());
      }
    }
    for (const fs::path& backup : backups) ::unlink(backup.c_str());
    discard();
    fsync_folder(program_dir_);
    return install_error(std::move(reason));
  };
  for (const File& file : files_) {
    struct stat info {};
    const bool had_old = ::lstat(file.target.c_str(), &info) == 0;
    if (had_old) {
      const fs::path backup = beside(file.target, ".tavro-old");
      ::unlink(backup.c_str());
      // The hard link keeps the old file reachable while the target name stays in place until
      // rename replaces it, so there is no moment without a target.
      if (::link(file.target.c_str(), backup.c_str()) != 0) {
        return undo("säkerhetskopian av " + file.relative +
                    " kunde inte göras: " + errno_text(errno));
      }
      backups.push_back(backup);
    }
    // rename replaces the target in one step; it goes through the seam so a test can make it fail.
    const int renamed = seams_.rename ? seams_.rename(file.staged.c_str(), file.target.c_str())
                                      : ::rename(file.staged.c_str(), file.target.c_str());
    if (renamed != 0) {
      return undo(file.relative + " kunde inte bytas ut: " + errno_text(errno));
    }
    // Recorded only after a successful rename, so undo touches no target that was not replaced.
    swapped.push_back({&file, had_old});
  }
  // The licenses folder and then the program folder are synced before any backup goes; a missing
  // licenses folder simply fails to open.
  fsync_folder(program_dir_ / "licenses");
  fsync_folder(program_dir_);
  for (const fs::path& backup : backups) ::unlink(backup.c_str());
  // Keeps the destructor from discarding; the staged paths no longer exist after the renames.
  done_ = true;
  return {};
}

std::expected<StagedInstall, UpdateError> stage_package(const fs::path& package,
                                                        const fs::path& program_dir,
                                                        InstallSeams seams) {
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(
      zip_open(package.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
  if (!archive) return package_error("inget läsbart ZIP-arkiv");
  // Created before any file is written, so every later return destroys it and its destructor
  // removes what was staged.
  StagedInstall staged(program_dir, std::move(seams));
  // A negative count runs no iteration and ends in the missing-executable error.
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  bool has_executable = false;
  std::vector<std::string> seen;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t stat;
    if (zip_stat_index(archive.get(), index, ZIP_FL_ENC_RAW, &stat) != 0 ||
        !(stat.valid & ZIP_STAT_NAME) || !(stat.valid & ZIP_STAT_SIZE)) {
      return package_error("en post kan inte läsas");
    }
    const std::string name = stat.name;
    if (name == LICENSES) continue;  // the folder itself, as zip tools write it
    if (!is_package_entry_name(name)) return package_error("otillåtet namn: " + name);
    // Two entries of one name would share one staged path and one target.
    if (std::ranges::find(seen, name) != seen.end()) return package_error("dubbel post: " + name);
    seen.push_back(name);
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    // Only Unix entries carry a file type, in the upper 16 bits. Type 0 means none was recorded
    // and is accepted, while links and directories are refused.
    if (zip_file_get_external_attributes(archive.get(), index, 0, &system, &attributes) == 0 &&
        system == ZIP_OPSYS_UNIX) {
      const mode_t type = (attributes >> 16) & S_IFMT;
      if (type != 0 && type != S_IFREG) return package_error("inte en vanlig fil: " + name);
    }
    // The folder is made once, for the first license entry, and this is noted so that discard can
    // remove it.
    if (name.starts_with(LICENSES) && !fs::is_directory(program_dir / "licenses")) {
      if (::mkdir((program_dir / "licenses").c_str(), 0755) != 0) {
        if (refused_permission(errno)) {
          return std::unexpected(UpdateError{UpdateError::Kind::NotWritable, program_dir.string()});
        }
        return install_error("mappen licenses kunde inte skapas: " + errno_text(errno));
      }
      staged.made_licenses_ = true;
    }

    StagedInstall::File file{name, {}, program_dir / name};
    file.staged = beside(file.target, ".tavro-new");
    ::unlink(file.staged.c_str());  // a leftover of an earlier attempt
    // O_EXCL with O_NOFOLLOW fails if anything, a link included, is at the staged path, so bytes
    // go only into a file this call created.
    Descriptor out{::open(file.staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          is_executable_name(name) ? 0755 : 0644)};
    if (out.fd < 0) {
      if (refused_permission(errno)) {
        return std::unexpected(UpdateError{UpdateError::Kind::NotWritable, program_dir.string()});
      }
      return install_error(name + " kunde inte skapas: " + errno_text(errno));
    }
    // Listed as soon as it exists, so any later failure discards it too.
    staged.files_.push_back(file);

    std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(archive.get(), index, 0));
    if (!entry) return package_error(name + " kan inte packas upp");
    std::array<char, PIECE> buffer;
    zip_uint64_t left = stat.size;
    for (;;) {
      // One byte past the declared size is asked for, to notice an entry that lies.
      const auto want = static_cast<zip_uint64_t>(std::min<zip_uint64_t>(PIECE, left + 1));
      const zip_int64_t got = zip_fread(entry.get(), buffer.data(), want);
      if (got < 0) return package_error(name + " är skadad");
      if (got == 0) break;
      if (static_cast<zip_uint64_t>(got) > left)
        return package_error(name + " är större än angivet");
      if (!write_all(staged.seams_, out.fd, buffer.data(), static_cast<std::size_t>(got))) {
        return install_error(name + " kunde inte skrivas: " + errno_text(errno));
      }
      left -= static_cast<zip_uint64_t>(got);
    }
    if (left != 0) return package_error(name + " är kortare än angivet");
    // The mode is set again: the creation mode went through the umask.
    if (::fchmod(out.fd, is_executable_name(name) ? 0755 : 0644) != 0 || ::fsync(out.fd) != 0) {
      return install_error(name + " kunde inte sparas: " + errno_text(errno));
    }
    has_executable = has_executable || name == EXECUTABLE;
  }
  // Returning the error destroys staged, which removes everything written so far.
  if (!has_executable) return package_error("programfilen tavro saknas");
  // The executable is renamed last, so a program that starts meanwhile finds its
  // library already in place.
  std::ranges::stable_partition(
      staged.files_, [](const StagedInstall::File& f) { return f.relative != EXECUTABLE; });
  // Returned by move; the move constructor hands over the files and marks the local object as
  // done.
  return staged;
}

}  // namespace tavro::platform::updater
