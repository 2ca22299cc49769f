// Indexing with embedding requests shared across documents, against the stand-in
// model server: every stored vector is the one its own chunk's input gets when asked
// alone, and chunk rows follow the documents' order, however the texts were batched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/index/scan.hpp"
#include "core/runtime/server.hpp"
#include "tests/support/library.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/standin.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using testing::Succeeds;

// About `sentences` sentences of eight words: 60 make one chunk, 1 200 about twenty.
std::string text_of(int document, int sentences) {
  std::string text;
  for (int s = 0; s < sentences; ++s) {
    text += "Dokument " + std::to_string(document) + " mening " + std::to_string(s) +
            " handlar om pumpar och filter.\n";
  }
  return text;
}

TEST(IndexBatches, VectorsBelongToTheirOwnChunksAcrossSharedRequests) {
  testing::StandinServer standin;
  auto process = start_server(standin.params(false), false);
  ASSERT_TRUE(process) << process.error().text();
  const auto client = std::make_shared<ServerEmbeddingClient>(process->port(), process->api_key(),
                                                              default_embedding_profile());
  testing::TestLibrary library(0ms);
  library.engine->set_embedding_client(client);
  testing::TempDir root;
  // Small documents around two large ones, whose chunks span several requests.
  for (int d = 0; d < 14; ++d) {
    std::ofstream(root / ("dok" + std::to_string(100 + d) + ".txt"))
        << text_of(d, d == 3 || d == 9 ? 1200 : 10 + d);
  }
  ASSERT_THAT(set_root_folder(library.service, root.path()), Succeeds());
  ASSERT_THAT(scan_and_index(library.service, EventSink(), {}), Succeeds());

  Store store = library.open();
  Database& db = store.db();
  EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM documents WHERE status = 'indexed'").value(), 14);
  auto rows = db.prepare(
                    "SELECT d.id, d.title, c.text, c.heading_path, e.vector FROM chunks c "
                    "JOIN documents d ON d.id = c.document_id "
                    "JOIN embeddings e ON e.chunk_id = c.id ORDER BY c.id")
                  .value();
  std::vector<std::int64_t> document_of_chunk;
  std::vector<Chunk> chunks;
  std::vector<std::string> titles;
  std::vector<std::vector<std::byte>> stored;
  while (rows.step().value()) {
    document_of_chunk.push_back(rows.column_int64(0));
    titles.push_back(rows.column_text(1));
    Chunk chunk;
    chunk.text = rows.column_text(2);
    chunk.heading_path = rows.column_text(3);
    chunks.push_back(std::move(chunk));
    stored.push_back(rows.column_blob(4));
  }
  ASSERT_GT(chunks.size(), 40u);
  // Chunk ids in document order: each document's rows were written after the last's.
  EXPECT_TRUE(std::is_sorted(document_of_chunk.begin(), document_of_chunk.end()));

  const auto requests = standin.requests_to("/v1/embeddings");
  std::size_t sent = 0;
  for (const auto& request : requests) {
    const auto inputs = nlohmann::json::parse(request["body"].get<std::string>())["input"];
    EXPECT_LE(inputs.size(), EMBEDDING_BATCH_SIZE);
    sent += inputs.size();
  }
  EXPECT_EQ(sent, chunks.size());

  const std::vector<Vector> vectors = decode_reused_vectors(stored);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    SCOPED_TRACE(i);
    const auto alone =
        client->embed_documents(embedding_inputs(std::span(&chunks[i], 1), titles[i]));
    ASSERT_TRUE(alone);
    EXPECT_EQ(vectors[i], alone->at(0));
  }
}

}  // namespace
}  // namespace tavro
