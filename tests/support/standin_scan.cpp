#include "tests/support/standin_scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>

#include "core/index/folder_rules.hpp"
#include "core/runtime/client.hpp"
#include "core/service/embedding_profiles.hpp"

namespace tavro::testing {

void StandinEmbeddingSuite::SetUpTestSuite() {
  standin_ = new StandinServer;
  // On failure, ASSERT_TRUE returns before process_ is set, so embedding_server_running() reports
  // false; standin_ is still freed in tear-down.
  auto started = start_server(standin_->params(false), false);
  ASSERT_TRUE(started) << started.error().text();
  process_ = new ServerProcess(std::move(*started));
}

void StandinEmbeddingSuite::TearDownTestSuite() {
  delete process_;
  process_ = nullptr;
  delete standin_;
  standin_ = nullptr;
}

std::shared_ptr<EmbeddingClient> StandinEmbeddingSuite::embedding_client() {
  return std::make_shared<ServerEmbeddingClient>(process_->port(), process_->api_key(),
                                                 default_embedding_profile());
}

void StandinScanTest::SetUp() {
  // Without the suite's server, the test stops here before it touches the library.
  ASSERT_TRUE(embedding_server_running());
  library_.engine->set_embedding_client(embedding_client());
  std::filesystem::create_directory(root());
  auto chosen = set_root_folder(library_.service, root());
  ASSERT_TRUE(chosen) << chosen.error().text();
}

void StandinScanTest::write(const std::string& rel, std::string_view bytes) {
  std::filesystem::create_directories((root() / rel).parent_path());
  std::ofstream(root() / rel, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Set after writing, since the write itself sets the time to now.
  set_mtime(rel, MTIME);
}

void StandinScanTest::write(const std::string& rel, const Bytes& bytes) {
  write(rel, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void StandinScanTest::set_mtime(const std::string& rel, std::int64_t seconds) {
  // UTIME_OMIT leaves the access time as it is; only the modification time becomes `seconds`, with
  // zero nanoseconds.
  const timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root() / rel).c_str(), times, 0), 0);
}

std::vector<std::string> StandinScanTest::chunk_column(std::string_view rel,
                                                       std::string_view column) {
  Store store = library_.open();
  // `column` becomes part of the SQL text, so it may be any expression over c or d; only rel is
  // bound, as ?1.
  auto stmt = store.db().prepare("SELECT " + std::string(column) +
                                 " FROM chunks c JOIN documents d ON d.id = c.document_id "
                                 "WHERE d.rel_path = ?1 ORDER BY c.ordinal");
  EXPECT_TRUE(stmt.has_value());
  std::vector<std::string> out;
  if (!stmt) return out;
  stmt->bind(1, rel);
  while (stmt->step().value_or(false)) out.push_back(stmt->column_text(0));
  return out;
}

}  // namespace tavro::testing
