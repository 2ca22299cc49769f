// Memory end to end against the stand-in model server: a lasting fact in a message is
// extracted by the real chat client, embedded by the real embedding client and stored;
// the same fact told again merges into it; an ordinary question teaches nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/answer/memory_commands.hpp"
#include "core/answer/memory_extraction.hpp"
#include "core/runtime/server.hpp"
#include "tests/support/library.hpp"
#include "tests/support/standin.hpp"

namespace tavro {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(MemoryEndToEnd, ANameIsLearnedOnceAndListed) {
  testing::StandinServer standin;
  auto embedding = start_server(standin.params(false), false);
  ASSERT_TRUE(embedding) << embedding.error().text();
  auto chat = start_server(standin.params(true), false);
  ASSERT_TRUE(chat) << chat.error().text();
  testing::TestLibrary library;
  library.engine->set_embedding_client(std::make_shared<ServerEmbeddingClient>(
      embedding->port(), embedding->api_key(), default_embedding_profile()));
  library.engine->set_chat_client(
      std::make_shared<ServerChatClient>(chat->port(), chat->api_key()));
  const EmbeddingContext embedder{library.engine, *library.engine->embedding_client()};
  EngineLanguageModel model(library.engine);
  auto store = library.open();
  const std::int64_t now = 1'800'000'000'000;
  const auto learn = [&](std::string_view message, std::int64_t at) {
    return extract_memories(store, embedder, model, message, std::nullopt, at, {});
  };

  ASSERT_THAT(learn("Hej! Jag heter Eva Ek. Vad kostar licensen?", now),
              ::testing::Optional(ElementsAre("Användaren heter Eva Ek.")));
  ASSERT_THAT(learn("Vad kostar licensen för nästa år?", now), ::testing::Optional(IsEmpty()));
  ASSERT_THAT(learn("Som sagt, jag heter Eva Ek.", now + 1000),
              ::testing::Optional(ElementsAre("Användaren heter Eva Ek.")));

  const auto items = list_memories(store);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].use_count, 1);
  EXPECT_EQ((*items)[0].last_used_ms, now + 1000);
  EXPECT_EQ(run_memory_command(store, embedder, *parse_memory_command("Vad minns du?"), now),
            "Det här minns jag just nu (1 st):\n\n- Användaren heter Eva Ek. (använt idag, styrka "
            "100 %)\n\nMinnen bleknar och raderas om de inte används på en månad. Säg \"Glöm …\" "
            "och beskriv vad, eller \"Glöm allt\", om du vill att jag tar bort något.");
}

}  // namespace
}  // namespace tavro
