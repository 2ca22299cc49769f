// The keyword tests of document composition: whether a message asks for a document,
// says yes or says no. Every test compares the normalised phrase, so case, punctuation
// and spacing never decide. Memory extraction uses the yes and no tests too.
//
// Threads: any thread; pure functions. Returned texts belong to the caller.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavro {

// Lower case (full Unicode mapping), every character that is not a letter or digit
// made a space, words joined by single spaces; a text without letters or digits is "".
[[nodiscard]] std::string normalize_phrase(std::string_view text);

// The number of words of a normalised text; "" counts 1.
[[nodiscard]] std::size_t phrase_word_count(std::string_view normalised);

// A request to write a document: one of the verbs and one of the file words, both as
// plain substrings (a file word may also start the text).
[[nodiscard]] bool is_compose_request(std::string_view message);

// At most 6 words and one of the yes phrases, or "ja " followed by more.
[[nodiscard]] bool is_confirmation(std::string_view message);

// At most 6 words and one of the no phrases, or beginning "nej " or "avbryt".
[[nodiscard]] bool is_refusal(std::string_view message);

}  // namespace tavro
