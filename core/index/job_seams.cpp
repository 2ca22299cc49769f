/*
 * Gives the job its pauses, files and folder listings, falling back to the machine's own when a
 * seam is empty.
 */
#include "core/index/job_seams.hpp"

#include <algorithm>
#include <thread>

namespace tavro {

void JobSeams::pause(std::chrono::milliseconds duration) const {
  if (sleep) {
    sleep(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

bool JobSeams::pause_unless_abandoned(std::chrono::milliseconds duration) const {
  if (!abandoned) {
    pause(duration);
    return true;
  }
  // A pause of 600 ms runs as 250, 250 and 100, checked before each step and once after.
  constexpr std::chrono::milliseconds STEP{250};
  while (duration > std::chrono::milliseconds::zero()) {
    if (is_abandoned()) return false;
    const auto step = std::min(duration, STEP);
    pause(step);
    duration -= step;
  }
  return !is_abandoned();
}

platform::FileSystem& JobSeams::file_system() const {
  return files != nullptr ? *files : platform::system_file_system();
}

platform::Folders& JobSeams::folder_listings() const {
  return folders != nullptr ? *folders : platform::system_folders();
}

}  // namespace tavro
