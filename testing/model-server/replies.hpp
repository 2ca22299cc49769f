// How the stand-in model server answers a chat request: the reply is chosen by the
// first words of the system prompt (testing/model-server/prompts.hpp).
//
// - answer prompt: the source sentence sharing the most words with the question, citing
//   every source given ("[S1]", "[S1][S2]", …), then a quotation of at least 12
//   characters from S1 between “ and ” where S1 has a sentence that long; exactly the
//   abstention sentence when the user message holds no source block;
// - follow-up prompt: one line joining the previous and the new question;
// - memory prompt: {"minnen":[…]} with the part after "kom ihåg", else an empty list;
// - intent prompt: the intent JSON ("skapa_fil" true when the message asks to
//   create, write or save);
// - summary and merge prompts: "- " bullet lines;
// - an image with the description prompt: "INGEN" for tiny images, else a short text.
// Anything else gets a short generic reply. Pure functions; thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tavro::standin {

// The reply text for the "messages" array of a chat request.
std::string choose_reply(const nlohmann::json& messages);

// The reply cut into streamed pieces: the first word, then each following word with
// the space before it. Joined, the pieces give the reply back.
std::vector<std::string> split_pieces(const std::string& reply);

}  // namespace tavro::standin
