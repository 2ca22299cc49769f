// ScriptedFiles: the system's document files, except for the names a test lists: a
// locked file (opening fails as a lease held by another program would make it), a
// cloud placeholder, a file whose modification time moves between the first look at
// its metadata and the next, as one written while it is read, and a file whose reads
// fail with a given errno (EIO: a drive that fails under it), or whose opening does
// (EACCES: the user may not read it; EMFILE: this process is out of descriptors).
//
// Names are file names without their folder. `opening`, when set, is called with each
// path before it is opened, so a test can change the disk at a chosen document (unplug
// its drive, delete it). Threads: the sets are changed by the test between jobs or from
// the job's own sleeper, never while a file is being opened.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "platform/fs/file.hpp"

namespace tavro::testing {

class ScriptedFiles : public platform::FileSystem {
 public:
  std::set<std::string> locked, cloud, changing;
  std::map<std::string, int> read_errors;  // name → the errno its reads fail with
  std::map<std::string, int> open_errors;  // name → the errno opening it fails with
  std::function<void(const std::filesystem::path&)> opening;

  std::expected<std::unique_ptr<platform::OpenFile>, platform::FileError> open_file(
      const std::filesystem::path& path) override;
};

}  // namespace tavro::testing
