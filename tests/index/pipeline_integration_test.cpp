// Indexing against the stand-in model server: embedding requests shared across
// documents, where every stored vector is the one its own chunk's input gets when asked
// alone and chunk rows follow the documents' order, however the texts were batched; and
// a thread or a child process this process cannot make, which changes no row.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <optional>

#include "core/extract/pdf_client.hpp"
#include "core/index/scan.hpp"
#include "core/runtime/server.hpp"
#include "platform/errors/error_text.hpp"
#include "platform/process/start_thread.hpp"
#include "tests/support/library.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/refusing_spawner.hpp"
#include "tests/support/standin.hpp"
#include "tests/support/standin_scan.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using testing::RefusingSpawner;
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

// Stands in for the PDF child: every PDF is one page of an agreement.
class OnePagePdf : public PdfExtractor {
 public:
  std::expected<std::vector<std::string>, PdfError> read_pdf(
      const std::filesystem::path&) const override {
    return std::vector<std::string>{AGREEMENT};
  }
  std::expected<PdfExtraction, PdfError> read_pdf_with(const std::filesystem::path&, bool,
                                                       bool) const override {
    return PdfExtraction{.pages = {AGREEMENT}, .ocr_pages = {}, .visuals = {}};
  }
  std::expected<std::string, PdfError> ocr_image(const std::filesystem::path&) const override {
    return std::unexpected(PdfError{PdfError::Other{"används inte"}});
  }

 private:
  static constexpr const char* AGREEMENT = "Hyresavtal för lokalen på Storgatan 4";
};

class IndexShortage : public testing::StandinScanTest {
 protected:
  void SetUp() override {
    StandinScanTest::SetUp();
    write("anteckning.txt", text_of(1, 12));
    write("avtal.pdf", "%PDF-1.4");
    library_.engine->set_pdf_extractor(std::make_shared<OnePagePdf>());
    ASSERT_THAT(scan_and_index(library_.service, EventSink(), {}), testing::Succeeds());
  }

  // Status, error and chunk count of each document.
  std::map<std::string, std::string> rows() const {
    std::map<std::string, std::string> out;
    for (const char* rel : {"anteckning.txt", "avtal.pdf"}) {
      const auto row = rows_.document(rel);
      out[rel] =
          row ? fmt::format("{} '{}' {}", row->status, row->error, rows_.chunks_of(rel)) : "none";
    }
    return out;
  }

  // A PDF client whose children `spawner` starts (or refuses).
  std::shared_ptr<PdfExtractor> pdf_client(platform::Spawner& spawner) const {
    return std::make_shared<PdfHelper>("/nonexistent/tavro", std::vector<std::string>{},
                                       folder_.path(), PDF_TIMEOUT, PDF_MAX_BYTES, spawner);
  }
};

// What this process cannot make says nothing of the document: the pass ends with the
// shortage's text, the document's row keeps its status, error and chunks (queued by the
// listing that saw it change), and the next pass reads it.
TEST_F(IndexShortage, AThreadOrChildNotMadeChangesNoRow) {
  const auto indexed = rows();
  ASSERT_EQ(rows_.document("anteckning.txt")->status, "indexed");
  ASSERT_EQ(indexed.at("avtal.pdf"), "indexed '' 1");
  RefusingSpawner no_processes(EAGAIN);
  RefusingSpawner no_descriptors(EMFILE);
  const struct Case {
    const char* name;
    const char* changed;  // the document written anew
    int code;
    platform::Spawner* pdf_children;  // none: no thread can be started
  } cases[] = {
      {"the embedding helper's thread", "anteckning.txt", EAGAIN, nullptr},
      {"the PDF child, no process", "avtal.pdf", EAGAIN, &no_processes},
      {"the PDF child, no descriptors", "avtal.pdf", EMFILE, &no_descriptors},
  };
  int version = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = c.changed;
    ++version;
    write(rel,
          rel.ends_with(".pdf") ? fmt::format("%PDF-1.4 {}", version) : text_of(1, 12 + version));
    set_mtime(rel, MTIME + version);
    auto expected = indexed;
    expected[rel].replace(0, 7, "queued");
    {
      std::optional<platform::RefusedThreadStarts> refused;
      if (c.pdf_children != nullptr) {
        library_.engine->set_pdf_extractor(pdf_client(*c.pdf_children));
      } else {
        refused.emplace(c.code);
      }
      EXPECT_THAT(scan_and_index(library_.service, EventSink(), {}),
                  testing::HasErrorText(fmt::format(
                      "programmet har slut på resurser just nu: {} (felkod {}); inget ändrades, "
                      "försök igen om en stund",
                      platform::start_error_text(c.code), c.code)));
      EXPECT_EQ(rows(), expected);
    }
    library_.engine->set_pdf_extractor(std::make_shared<OnePagePdf>());
    ASSERT_THAT(scan_and_index(library_.service, EventSink(), {}), testing::Succeeds());
    EXPECT_EQ(rows(), indexed);
  }
}

}  // namespace
}  // namespace tavro
