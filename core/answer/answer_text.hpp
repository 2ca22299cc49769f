// The text functions that answering, follow-ups and composition share: removing
// citation markers, trimming a text to a character limit, the form in which quotations
// and abstentions are compared, and the header line of a source.
//
// Characters are Unicode code points; whitespace is the White_Space property
// (core/unicode.hpp). Thread-safe: pure functions; results belong to the caller.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/search/search.hpp"

namespace tavro {

// `text` without its citation markers: a "[" whose "]" follows within 40 characters,
// with nothing blank between them and every piece split at "," and ";" a label such
// as S1, is dropped up to its "]", and with it one space the result ended with.
// "[S1 och S2]", "[S1,]" and "[x]" are kept.
[[nodiscard]] std::string strip_citations(std::string_view text);

// `text` trimmed; when longer than `limit` characters, cut there and ended after the
// last ".", "!", "?" or line break that lies at byte offset limit / 2 or later, else
// cut with trailing whitespace removed and "…" appended.
[[nodiscard]] std::string truncate_text(std::string_view text, std::size_t limit);

// Whitespace runs as one space, trimmed, then lower-cased by ICU's root-locale rules.
[[nodiscard]] std::string normalize_for_match(std::string_view text);

// "{title} – {heading}", the heading being the hit's heading path without a leading
// "{title} > "; the title alone when that heading is empty.
[[nodiscard]] std::string source_header(const SearchHit& hit);

}  // namespace tavro
