// One composition end to end: a library indexed by the scan job, a request made into a
// plan and confirmed, every model call answered by the stand-in model server, and the
// Word file read back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/compose/flow.hpp"
#include "core/index/folder_rules.hpp"
#include "core/index/scan.hpp"
#include "core/runtime/server.hpp"
#include "core/search/vector_cache.hpp"
#include "tests/platform/read_zip.hpp"
#include "tests/support/library.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/recording_app.hpp"
#include "tests/support/standin.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::Succeeds;

// Two servers are started from one standin. The one from params(false) backs the embedding client
// below, and the one from params(true) backs the chat client, so every model call in the flow goes
// through them.
TEST(ComposeEndToEnd, WritesAWordFileFromTheStandinsSummaries) {
  testing::StandinServer standin;
  auto embedding = start_server(standin.params(false), false);
  ASSERT_TRUE(embedding) << embedding.error().text();
  auto chat = start_server(standin.params(true), false);
  ASSERT_TRUE(chat) << chat.error().text();

  testing::TempDir folder;
  testing::TestLibrary library{0ms};
  library.engine->set_embedding_client(std::make_shared<ServerEmbeddingClient>(
      embedding->port(), embedding->api_key(), default_embedding_profile()));
  library.engine->set_chat_client(
      std::make_shared<ServerChatClient>(chat->port(), chat->api_key()));
  // Only the first KnownFolders slot is set, to a Skrivbord folder under the temp dir. The
  // request's "spara på skrivbordet" resolves to it, which is why the expected file path below
  // starts there.
  library.service.known_folders.set(KnownFolders{folder / "Skrivbord", std::nullopt, std::nullopt});
  const auto root = folder / "rot";
  std::filesystem::create_directory(root);
  // Both files mention "hyran", so the plan should take both as its basis, giving the "2 dokument"
  // line and the two sources checked below.
  std::ofstream(root / "hyresavtal.txt")
      << "Hyran är 9 000 kronor i månaden. Avtalet gäller till 2027.\n";
  std::ofstream(root / "hyresgaranti.txt") << "Garantin för hyran täcker sex månader.\n";
  // The root must be set before the scan, which indexes the files under it; the vector cache is
  // loaded only afterwards so it holds their embeddings.
  ASSERT_THAT(set_root_folder(library.service, root), Succeeds());
  ASSERT_THAT(scan_and_index(library.service, EventSink{}, {}), Succeeds());

  auto store = library.open();
  const EmbeddingContext embedder{library.engine, *library.engine->embedding_client()};
  const auto cache = load_vector_cache(store, embedder);
  ASSERT_THAT(cache, Succeeds());
  EngineLanguageModel model(library.engine);
  auto app = std::make_shared<testing::RecordingApp>();
  ComposeContext context{library.service,
                         store,
                         model,
                         [] { return false; },
                         EventSink(app),
                         PlanClock::now(),
                         std::chrono::system_clock::now()};

  const auto plan = propose_plan(context, *cache, embedder,
                                 "Skapa en rapport i Word om hyran och spara på skrivbordet");
  // propose_plan succeeds with an empty optional when the text is not taken as a file request, so
  // both the result and the payload inside it are asserted.
  ASSERT_THAT(plan, Succeeds());
  ASSERT_TRUE(*plan);
  EXPECT_THAT((*plan)->text, HasSubstr("- **Underlag:** 2 dokument som rör \"hyran\"\n"));

  // "ja" confirms the plan that propose_plan left pending in the service; the run then writes the
  // file and replies with its path and source labels.
  const auto done = answer_pending_plan(context, "ja");
  ASSERT_THAT(done, Succeeds());
  ASSERT_TRUE(*done);
  const auto path = folder / "Skrivbord" / "Sammanfattning hyran.docx";
  EXPECT_THAT((*done)->text, HasSubstr("sparade filen här:\n\n`" + path.string() + "`"));
  EXPECT_THAT((*done)->text, HasSubstr("Underlag: [S1] [S2]"));
  ASSERT_EQ((*done)->sources.size(), 2u);

  std::ifstream in(path, std::ios::binary);
  std::stringstream read;
  read << in.rdbuf();
  const std::string bytes = read.str();
  const auto zip = testing::read_zip(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(zip);
  std::string document;
  // If the document part were missing, document stays empty and every check below fails.
  for (const auto& member : zip->members) {
    if (member.name == "word/document.xml") document = member.bytes;
  }
  // The title carries the topic "hyran", both files' text must reach the document, and the
  // overview and sources headings show that two documents were merged and cited.
  for (const char* text :
       {"Sammanfattning: hyran", "Hyran är 9 000 kronor i månaden.",
        "Garantin för hyran täcker sex månader.", "Sammanställning", "Källor", "hyresavtal.txt"}) {
    SCOPED_TRACE(text);
    EXPECT_THAT(document, HasSubstr(text));
  }
}

}  // namespace
}  // namespace tavro
