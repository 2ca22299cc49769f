#include "core/index/job_seams.hpp"

#include <thread>

namespace tavro {

void JobSeams::pause(std::chrono::milliseconds duration) const {
  if (sleep) {
    sleep(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

platform::FileSystem& JobSeams::file_system() const {
  return files != nullptr ? *files : platform::system_file_system();
}

platform::Folders& JobSeams::folder_listings() const {
  return folders != nullptr ? *folders : platform::system_folders();
}

}  // namespace tavro
