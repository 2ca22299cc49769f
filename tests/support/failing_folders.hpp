// FailingFolders: the system's folder listings and looks, except for the folders a test
// names: opening one fails with a given error, or its listing ends with a read error
// after a given number of entries, or a look at it (its stat) fails with a given error.
// Stands in for an unreadable folder, which the tests cannot make while they run as
// root, and for a disk that fails mid-listing.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <system_error>

#include "platform/fs/directory.hpp"

namespace tavro::testing {

class FailingFolders : public platform::Folders {
 public:
  // Opening `path` fails with `error`.
  void fail_open(const std::filesystem::path& path, std::errc error);
  // Listing `path` ends with `error` after `entries` entries (folders, when it is read
  // for its folders alone).
  void fail_listing(const std::filesystem::path& path, std::size_t entries, std::errc error);
  // Looking at `path` fails with `error`: a shortage of this process is the look's
  // error, one that makes the folder unreadable is Unreadable, any other Missing, as
  // platform::look_at_folder answers.
  void fail_look(const std::filesystem::path& path, std::errc error);
  // Every folder lists and is looked at normally again.
  void heal();

  std::expected<std::unique_ptr<platform::FolderListing>, std::error_code> open(
      const std::filesystem::path& path) override;
  std::expected<platform::FolderLook, std::error_code> look(
      const std::filesystem::path& path) override;

 private:
  struct Fault {
    bool on_open = false;
    std::size_t entries = 0;
    std::errc error{};
  };
  class Listing;

  std::expected<std::unique_ptr<platform::FolderListing>, std::error_code> wrap(
      const std::filesystem::path& path,
      std::expected<std::unique_ptr<platform::FolderListing>, std::error_code> inner) const;

  std::map<std::filesystem::path, Fault> faults_;
  std::map<std::filesystem::path, std::errc> look_faults_;
};

}  // namespace tavro::testing
