// The stand-in's replies, chosen by the fixed system prompts.
#include "testing/model-server/replies.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/model-server/prompts.hpp"

namespace tavro::standin {
namespace {

using json = nlohmann::json;

json conversation(std::string system, std::string user) {
  json messages = json::array();
  if (!system.empty()) messages.push_back({{"role", "system"}, {"content", system}});
  messages.push_back({{"role", "user"}, {"content", user}});
  return messages;
}

// Every case sends a prompt that starts with one of the fixed prefixes, and choose_reply picks its
// reply routine from that prefix. The user text is the input the chosen routine works on.
TEST(StandinReplies, ChosenByThePromptsFirstWords) {
  const std::string answer_prompt =
      std::string(ANSWER_PROMPT_PREFIX) + " Svara på användarens fråga.";
  // Two source blocks in the "[Sn] title / body / ---" layout. S1 has two sentences and S2 has
  // one, so the cases can tell which sentence the answer and the quote were taken from.
  const std::string sources =
      "Källor:\n[S1] Avtal – Betalning\nPriset är 500 kr per månad. Fakturan ska betalas inom 30 "
      "dagar.\n---\n"
      "[S2] Policy\nSemester söks senast i mars.\n---\n";
  struct Case {
    const char* name;
    json messages;
    std::string reply;
  };
  // In every answer case here, the citation lists each source block given ([S1][S2] with two
  // sources, [S1] with one). The first sentence follows the question: the S1 invoice sentence, the
  // S2 holiday sentence, or S1's first sentence when nothing matches. The quote is always taken
  // from S1. A "Källor:" section with no [S..] block gives ABSTENTION. The summary case keeps
  // three of the four sentences. The merge case drops the repeated "- Ett.". The intent JSON is
  // compared as text, so its keys must come out in alphabetical order, which is the order
  // nlohmann::json keeps object keys in.
  const Case cases[] = {
      {"answer cites both sources and quotes the best of S1",
       conversation(answer_prompt, sources + "\nFråga: När ska fakturan betalas?"),
       "Fakturan ska betalas inom 30 dagar [S1][S2]. I S1 står det: “Fakturan ska betalas inom "
       "30 dagar.”"},
      {"answer from the second source",
       conversation(answer_prompt, sources + "\nFråga: När söks semester?"),
       "Semester söks senast i mars [S1][S2]. I S1 står det: “Priset är 500 kr per månad.”"},
      {"nothing matches: S1 quoted",
       conversation(answer_prompt, sources + "\nFråga: Vem vann matchen?"),
       "Priset är 500 kr per månad [S1][S2]. I S1 står det: “Priset är 500 kr per månad.”"},
      {"one source, its sentences too short to quote",
       conversation(answer_prompt, "Källor:\n[S1] Kort\nJa. Nej.\n---\n\nFråga: Ja?"),
       "Ja [S1]. I S1 står det: “Ja.”"},
      {"abstains without a source block",
       conversation(answer_prompt, "Källor:\n\nFråga: När ska fakturan betalas?"),
       std::string(ABSTENTION)},
      {"follow-up rewrite",
       conversation(std::string(FOLLOW_UP_PROMPT_PREFIX) + " som kan användas",
                    "Tidigare fråga: Vad kostar licensen 2025?\nTidigare svar (början): 500 kr.\n"
                    "Ny fråga: och för 2026?\nFristående fråga:"),
       "Vad kostar licensen 2025, och för 2026?"},
      {"memory with kom ihåg",
       conversation(std::string(MEMORY_PROMPT_PREFIX) + " långsiktigt",
                    "Användarens meddelande:\n<meddelande>\nKom ihåg att vårt räkenskapsår slutar "
                    "i juni.\n</meddelande>"),
       R"({"minnen":["Vårt räkenskapsår slutar i juni."]})"},
      {"memory without",
       conversation(std::string(MEMORY_PROMPT_PREFIX),
                    "Användarens meddelande:\n<meddelande>\nHej!\n</meddelande>"),
       R"({"minnen":[]})"},
      {"intent to write a file",
       conversation(std::string(INTENT_PROMPT_PREFIX),
                    "Sammanfatta alla avtal med Fjordgruppen och spara på skrivbordet som word"),
       R"({"amne":"Fjordgruppen","filnamn":null,"format":"word","plats":"skrivbordet","skapa_fil":true,)"
       R"("uppgift":"Sammanfatta alla avtal med Fjordgruppen och spara på skrivbordet som word"})"},
      {"ordinary question is no intent",
       conversation(std::string(INTENT_PROMPT_PREFIX), "Vad kostar licensen?"),
       R"({"amne":null,"filnamn":null,"format":null,"plats":null,"skapa_fil":false,"uppgift":"Vad kostar licensen?"})"},
      {"summary bullets",
       conversation(
           std::string(SUMMARY_PROMPT_PREFIX),
           "Dokument: A\nUppgift: x\n\n<dokumenttext>\nEtt. Två. Tre. Fyra.\n</dokumenttext>"),
       "- Ett.\n- Två.\n- Tre."},
      {"merge bullets",
       conversation(std::string(MERGE_PROMPT_PREFIX),
                    "Uppgift: x\n\n<delsammanfattningar>\nDokument: A\n- Ett.\n- Två.\n\nDokument: "
                    "B\n- Ett.\n</delsammanfattningar>"),
       "- Ett.\n- Två."},
      {"unknown prompt", conversation("Något annat", "Hej"), "Detta är ett svar från testservern."},
  };
  // SCOPED_TRACE attaches the case name to any failure, because the loop alone would not show
  // which row failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_reply(c.messages), c.reply);
  }
}

// Builds a user message whose content is a text part with the describe prefix plus an image_url
// part. The image_url part holds a PNG data URL of all-'A' base64 that decodes to the given number
// of bytes.
TEST(StandinReplies, ImagesAreDescribedOrDecoration) {
  auto image_message = [](std::size_t bytes) {
    // This is the unpadded base64 length for the given byte count: groups of 3 bytes become 4
    // characters, minus the padding a partial group would carry. For 60 bytes: 20 × 4 = 80
    // characters, no padding. For 3000: 1000 × 4 = 4000 characters.
    const std::string b64((bytes + 2) / 3 * 4 - (bytes % 3 == 1 ? 2 : bytes % 3 == 2 ? 1 : 0), 'A');
    // Pads the length up to a multiple of 4 with '='. Both sizes used here are multiples of 3, so
    // nothing is added.
    std::string padded = b64 + std::string((4 - b64.size() % 4) % 4, '=');
    return json::array(
        {{{"role", "user"},
          {"content", json::array({{{"text", std::string(DESCRIBE_PROMPT_PREFIX) + " för någon"},
                                    {"type", "text"}},
                                   {{"image_url", {{"url", "data:image/png;base64," + padded}}},
                                    {"type", "image_url"}}})}}});
  };
  // The 60-byte image gets "INGEN". The 3000-byte image gets a description that names the MIME
  // type and the byte count. Both of these values appear only in the data URL, so the reply
  // derives them from it.
  EXPECT_EQ(choose_reply(image_message(60)), "INGEN");
  EXPECT_THAT(choose_reply(image_message(3000)),
              ::testing::StartsWith("Bilden (image/png, 3000 byte)"));
}

TEST(StandinReplies, PiecesJoinToTheReply) {
  const std::string reply = "Fakturan ska betalas [S1].";
  // Each piece after the first starts with its space, and punctuation stays on the word before it
  // ("[S1]."). Joining the pieces in order gives back the reply exactly.
  const auto pieces = split_pieces(reply);
  EXPECT_THAT(pieces, ::testing::ElementsAre("Fakturan", " ska", " betalas", " [S1]."));
}

}  // namespace
}  // namespace tavro::standin
