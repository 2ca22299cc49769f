/*
 * Reads a file into a string sized by its file_size, and writes one after creating its parent
 * folders.
 */
#include "tests/support/file_bytes.hpp"

#include <fstream>

namespace tavro::testing {

std::string read_bytes(const std::filesystem::path& path) {
  // file_size throws for a missing file; a short read leaves zero bytes at the end of the string.
  std::string bytes(std::filesystem::file_size(path), '\0');
  std::ifstream(path, std::ios::binary)
      .read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace tavro::testing
