// The stand-in model server's embedding function, also called by tests that need to
// know what the server will answer.
//
// A text becomes a deterministic unit vector of 1024 dimensions: each lower-cased word
// and each character trigram of a word adds a signed weight at a hashed position. Texts
// that share words score high (dot product), unrelated texts near 0. The
// "Instruct: …\nQuery: " wrapper of a question is stripped first, so a question and a
// passage with the same words meet. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavro::standin {

inline constexpr std::size_t EMBEDDING_DIMENSIONS = 1024;

// The text after the first "\nQuery: " when the text begins with "Instruct: ";
// otherwise the text unchanged.
std::string_view strip_query_wrapper(std::string_view text);

// The words of a text, lower-cased (ASCII and the Latin-1 letters Å, Ä, Ö, É, …);
// punctuation, white space and general punctuation (U+2000–U+206F) separate them.
std::vector<std::string> words_of(std::string_view text);

// The unit vector of `text` (after strip_query_wrapper). A text without words gives
// the first unit vector.
std::vector<float> embed_text(std::string_view text);

float dot(const std::vector<float>& a, const std::vector<float>& b);

}  // namespace tavro::standin
