// Whole files as bytes, for tests that compare what a download or an import left on
// disk. Threads: the test's. A file that cannot be read or written throws
// std::filesystem::filesystem_error or leaves a short result the comparison shows.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tavro::testing {

// The whole file.
std::string read_bytes(const std::filesystem::path& path);
// Creates the file (and its folders) or truncates it, then writes `bytes`.
void write_bytes(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tavro::testing
