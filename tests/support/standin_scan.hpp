// StandinEmbeddingSuite: one stand-in embedding server for a whole test suite, started
// before its first test and stopped after its last.
//
// StandinScanTest: the set-up of the end-to-end scan tests. Each test gets a fresh
// library whose engine embeds through the suite's server, and an empty root folder
// chosen as the library's root. Files are written with a fixed modification time, so a
// second scan sees them unchanged.
//
// Threads: the test's thread; the server answers any thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/runtime/client.hpp"
#include "core/runtime/server.hpp"
#include "tests/support/library.hpp"
#include "tests/support/library_rows.hpp"
#include "tests/support/standin.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro::testing {

class StandinEmbeddingSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

  // False when the suite's server did not start (its set-up has failed the tests then).
  static bool embedding_server_running() { return process_ != nullptr; }
  static StandinServer& standin() { return *standin_; }
  static const ServerProcess& embedding_server() { return *process_; }
  // A client of the suite's server with the default embedding profile.
  static std::shared_ptr<EmbeddingClient> embedding_client();

 private:
  static inline StandinServer* standin_ = nullptr;
  static inline ServerProcess* process_ = nullptr;
};

class StandinScanTest : public StandinEmbeddingSuite {
 protected:
  // The modification time every written file gets, in seconds since the epoch.
  static constexpr std::int64_t MTIME = 1'700'000'000;

  void SetUp() override;

  std::filesystem::path root() const { return folder_ / "rot"; }
  // Writes `rel` below the root (making its folders) with the time MTIME.
  void write(const std::string& rel, std::string_view bytes);
  void write(const std::string& rel, const Bytes& bytes);
  void set_mtime(const std::string& rel, std::int64_t seconds);
  // One column expression over `chunks c` of the document at `rel`, in chunk order.
  std::vector<std::string> chunk_column(std::string_view rel, std::string_view column);

  TempDir folder_;
  TestLibrary library_{std::chrono::milliseconds(0)};
  LibraryRows rows_{library_.service};
};

}  // namespace tavro::testing
