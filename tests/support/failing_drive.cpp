/*
 * Makes a small ext4 file system in an image file, attaches it to a loop device that reads
 * directly, and mounts it, so tests can make reads of chosen files fail. blocks_of and position_of
 * find where a file's data lies in the image. settle writes out pending data and drops cached
 * pages so later reads reach the device. fail_reads_from cuts the image short at a position,
 * saving the tail, and heal writes the tail back. Root is required, and destruction unmounts
 * lazily and closes the loop descriptor.
 */
#include "tests/support/failing_drive.hpp"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace tavro::testing {
namespace {

// Because it reads errno, it must run before any other call can change it, which is why the mount
// failure's reason is taken before the detaching ioctl.
std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

// Runs `argv` and gives its exit status, or -1 when it could not be started.
int run(std::vector<std::string> argv) {
  // The pointers refer into `argv`'s own strings, which the by-value parameter keeps alive until
  // the child has ended. A wait interrupted by a signal is retried, and a child killed by a signal
  // counts as -1.
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Owns one descriptor and closes it on destruction unless it was released. Copying is deleted so
// only one owner ever closes it.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(failed(what));
}

// Attaches `image` to a free loop device that frees itself once nothing holds it; gives
// the device's descriptor and path.
std::expected<std::pair<int, std::string>, std::string> attach(const std::filesystem::path& image) {
  const Fd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  if (control.get() < 0) return std::unexpected(failed("no loop devices"));
  const Fd backing(::open(image.c_str(), O_RDWR | O_CLOEXEC));
  if (backing.get() < 0) return std::unexpected(failed("the image cannot be opened"));
  // Another program may take the same free device first: ask again.
  for (int attempt = 0; attempt < 20; ++attempt) {
    // Another process can take the number between this query and LOOP_CONFIGURE, which then fails
    // with EBUSY, so up to 20 numbers are tried.
    const int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
    if (number < 0) return std::unexpected(failed("no free loop device"));
    const std::string device = "/dev/loop" + std::to_string(number);
    Fd loop(::open(device.c_str(), O_RDWR | O_CLOEXEC));
    if (loop.get() < 0) return std::unexpected(failed(device + " cannot be opened"));
    loop_config config{};
    config.fd = static_cast<std::uint32_t>(backing.get());
    // Read directly, a read past the image's end fails (buffered, it reads zeros).
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR | LO_FLAGS_DIRECT_IO;
    if (::ioctl(loop.get(), LOOP_CONFIGURE, &config) == 0) {
      loop_info64 info{};
      // The flags are read back after configuring; if direct reads are not in effect, the device
      // is detached and an error returned.
      if (::ioctl(loop.get(), LOOP_GET_STATUS64, &info) != 0 ||
          (info.lo_flags & LO_FLAGS_DIRECT_IO) == 0) {
        ::ioctl(loop.get(), LOOP_CLR_FD);
        return std::unexpected("the loop device cannot read the image directly");
      }
      // The descriptor is released to the caller. With autoclear set, closing it once nothing else
      // holds the device detaches it.
      return std::pair{loop.release(), device};
    }
    if (errno != EBUSY) return std::unexpected(failed("the loop device cannot be set up"));
  }
  return std::unexpected("every free loop device was taken meanwhile");
}

}  // namespace

std::expected<FailingDrive, std::string> FailingDrive::mount(
    const std::filesystem::path& folder, const std::filesystem::path& mount_point, int mib) {
  if (::geteuid() != 0) return std::unexpected("loop devices need root");
  std::filesystem::create_directories(folder);
  std::filesystem::create_directories(mount_point);
  const std::filesystem::path image = folder / "drive.img";
  {
    const Fd file(::open(image.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0600));
    // The image is made by truncation alone, so `mib` 64 gives 67 108 864 bytes.
    if (file.get() < 0 || ::ftruncate(file.get(), off_t{mib} << 20) != 0) {
      return std::unexpected(failed("the image cannot be made"));
    }
  }
  // No journal: nothing is written while reads fail, so nothing fails but the reads.
  if (run({"mkfs.ext4", "-q", "-F", "-O", "^has_journal", "-E", "nodiscard", image.string()}) !=
      0) {
    return std::unexpected("mkfs.ext4 is missing or failed");
  }
  auto loop = attach(image);
  if (!loop) return std::unexpected(loop.error());
  // The drive is built before mounting, so on failure its destructor still closes the loop
  // descriptor. The mount point is cleared so nothing unmounted is unmounted. errors=continue
  // keeps ext4 going after read errors.
  FailingDrive drive(image, mount_point, loop->first);
  if (::mount(loop->second.c_str(), mount_point.c_str(), "ext4", MS_NOATIME, "errors=continue") !=
      0) {
    const std::string reason = failed("the drive cannot be mounted");
    ::ioctl(drive.loop_fd_, LOOP_CLR_FD);
    drive.mount_point_.clear();
    return std::unexpected(reason);
  }
  return drive;
}

// The source is left with an empty mount point and descriptor -1, so its destructor does nothing.
FailingDrive::FailingDrive(FailingDrive&& other) noexcept
    : image_(std::move(other.image_)),
      mount_point_(std::exchange(other.mount_point_, {})),
      loop_fd_(std::exchange(other.loop_fd_, -1)),
      cut_(other.cut_),
      cut_off_(std::move(other.cut_off_)) {}

FailingDrive::~FailingDrive() {
  // MNT_DETACH unmounts even while files are still open. Closing the descriptor afterwards lets
  // autoclear free the device.
  if (!mount_point_.empty()) ::umount2(mount_point_.c_str(), MNT_DETACH);
  if (loop_fd_ >= 0) ::close(loop_fd_);
}

// Gives the byte offset of the file's first block and throws when no block is mapped.
std::uint64_t FailingDrive::position_of(const std::filesystem::path& path) const {
  const std::vector<std::uint64_t> blocks = blocks_of(path);
  if (blocks.empty()) throw std::runtime_error(path.string() + " has no block");
  return blocks.front();
}

std::vector<std::uint64_t> FailingDrive::blocks_of(const std::filesystem::path& path) const {
  constexpr std::uint32_t MAX_EXTENTS = 64;
  const Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  check(file.get() >= 0, "open " + path.string());
  struct stat info {};
  check(::fstat(file.get(), &info) == 0, "stat " + path.string());
  const auto block = static_cast<std::uint64_t>(info.st_blksize);
  // FIEMAP_FLAG_SYNC writes the file out before mapping, and at most 64 extents are read. Each
  // extent is stepped through in st_blksize steps, so an extent at 1 048 576 of 8192 bytes with
  // 4096-byte blocks gives 1 048 576 and 1 052 672.
  alignas(fiemap) std::byte buffer[sizeof(fiemap) + MAX_EXTENTS * sizeof(fiemap_extent)]{};
  auto* map = reinterpret_cast<fiemap*>(buffer);
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = MAX_EXTENTS;
  check(::ioctl(file.get(), FS_IOC_FIEMAP, map) == 0, "FIEMAP " + path.string());
  std::vector<std::uint64_t> blocks;
  for (std::uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
    const fiemap_extent& extent = map->fm_extents[i];
    for (std::uint64_t at = 0; at < extent.fe_length; at += block) {
      blocks.push_back(extent.fe_physical + at);
    }
  }
  return blocks;
}

void FailingDrive::settle(const std::vector<std::filesystem::path>& files) const {
  const Fd root(::open(mount_point_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // syncfs writes all dirty data first, since dropping pages with fadvise leaves dirty ones
  // cached.
  check(root.get() >= 0 && ::syncfs(root.get()) == 0, "syncfs");
  for (const auto& path : files) {
    const Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    check(file.get() >= 0, "open " + path.string());
    check(::posix_fadvise(file.get(), 0, 0, POSIX_FADV_DONTNEED) == 0, "fadvise");
  }
  // The folders' blocks, kept in the device's own cache.
  check(::ioctl(loop_fd_, BLKFLSBUF, 0) == 0, "BLKFLSBUF");
}

void FailingDrive::resize_image(bool cut) {
  const Fd image(::open(image_.c_str(), O_RDWR | O_CLOEXEC));
  check(image.get() >= 0, "open the image");
  if (cut) {
    struct stat info {};
    check(::fstat(image.get(), &info) == 0, "stat the image");
    cut_off_.resize(static_cast<std::size_t>(info.st_size) - cut_);
    check(::pread(image.get(), cut_off_.data(), cut_off_.size(), static_cast<off_t>(cut_)) ==
              static_cast<ssize_t>(cut_off_.size()),
          "save the image's end");
    check(::ftruncate(image.get(), static_cast<off_t>(cut_)) == 0, "cut the image");
  } else {
    check(::pwrite(image.get(), cut_off_.data(), cut_off_.size(), static_cast<off_t>(cut_)) ==
              static_cast<ssize_t>(cut_off_.size()),
          "restore the image's end");
    cut_off_.clear();
  }
  check(::fsync(image.get()) == 0, "fsync the image");
  // The device keeps its size: a read past the image's end fails with EIO, as a bad
  // sector's would. (A device made smaller would refuse the file system's own blocks
  // past its end with ENOMEM instead.)
}

void FailingDrive::fail_reads_from(std::uint64_t position) {
  // A standing cut is healed first, so its saved tail is written back before a new one is saved.
  if (cut_ != 0) heal();
  const Fd root(::open(mount_point_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Pending writes must reach the image before it shrinks, or they would land past the cut.
  check(root.get() >= 0 && ::syncfs(root.get()) == 0, "syncfs");
  // The mask rounds down to 512, so 1 049 000 becomes 1 048 576.
  cut_ = position & ~std::uint64_t{511};  // the device's size counts whole sectors
  resize_image(true);
}

void FailingDrive::heal() {
  // Nothing is restored when no cut stands.
  if (cut_ == 0) return;
  resize_image(false);
  cut_ = 0;
}

}  // namespace tavro::testing
