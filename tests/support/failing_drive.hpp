// FailingDrive: a small real drive whose reads can be made to fail with EIO, as a disk
// that fails or a stick pulled without unmounting leaves its files listed while reading
// them fails. An ext4 file system in an image file, attached to a loop device that reads
// it directly (no cache of its own) and mounted at a folder; cutting the image's end off
// makes every read of the device past the cut fail, and writing the cut part back heals
// it.
//
// Needs root (or a user namespace allowed loop devices, which Linux does not give),
// mkfs.ext4, and a private mount namespace (mount_namespace.hpp) entered before. The
// loop device frees itself once the file system is unmounted, also when the process
// ends without the destructor.
//
// What fails is what is read from the device: the contents of files and the listings of
// folders that settle() made forget, when their blocks lie past the cut. The files' and
// folders' metadata (names looked up, sizes, times) stay cached from when they were
// written, so a folder whose blocks lie before the cut still lists every file.
//
// Threads: the test's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tavro::testing {

class FailingDrive {
 public:
  // Makes a drive of `mib` MiB with its image under `folder` and mounts it at `mount_point`
  // (made when missing); the reason when that is not possible here, for the test to skip.
  [[nodiscard]] static std::expected<FailingDrive, std::string> mount(
      const std::filesystem::path& folder, const std::filesystem::path& mount_point, int mib = 64);

  FailingDrive(FailingDrive&& other) noexcept;
  FailingDrive& operator=(FailingDrive&&) = delete;
  FailingDrive(const FailingDrive&) = delete;
  ~FailingDrive();

  // Where the first block of the file or folder `path` (on this drive) lies on the device.
  [[nodiscard]] std::uint64_t position_of(const std::filesystem::path& path) const;
  // Where each block of the file or folder `path` lies on the device, in the order of the
  // file's own blocks.
  [[nodiscard]] std::vector<std::uint64_t> blocks_of(const std::filesystem::path& path) const;
  // Writes everything out and forgets the cached contents of `files` and every folder's
  // listing, so their next read goes to the device.
  void settle(const std::vector<std::filesystem::path>& files) const;
  // From now on reads at or past `position` on the device fail with EIO. Call settle()
  // for the files first.
  void fail_reads_from(std::uint64_t position);
  // Every read succeeds again, with the data as it was.
  void heal();

 private:
  FailingDrive(std::filesystem::path image, std::filesystem::path mount_point, int loop_fd)
      : image_(std::move(image)), mount_point_(std::move(mount_point)), loop_fd_(loop_fd) {}
  // Cuts the image at cut_, keeping what was cut off, or writes that back.
  void resize_image(bool cut);

  std::filesystem::path image_;
  std::filesystem::path mount_point_;
  int loop_fd_ = -1;
  std::uint64_t cut_ = 0;      // where the image was cut; 0 while whole
  std::vector<char> cut_off_;  // what was cut off
};

}  // namespace tavro::testing
