// The header blocks of a message bounded before GMime parses it. GMime turns every word
// of a header, every address and every parameter into objects of its own, about thirty
// times the header's bytes, all inside the parse and before the reader sees anything: a
// subject folded millions of times, or a To line of millions of addresses, took
// gigabytes. So the blocks GMime will read as headers are found first, the way it finds
// them, and each is cut to a size whose objects stay small.
//
// The blocks are the message's own, the one after every boundary line a multipart has
// declared (its parts'), and the one that opens the content of a message/* part or of a
// part without a type in a multipart/digest (an attached message's). A block runs to
// its first empty line; a header is a line and the lines after it that begin with a
// space or a tab (its folds). Boundaries are read with GMime's own content-type parser,
// so a header block seen here is one GMime sees.
//
// Threads: any; GMime is initialised on first use. Ownership: the result is the caller's.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavro {

// A header longer than this (its name, value and folds) keeps only its first bytes, cut
// after the last fold, blank or comma before the bound: a subject of some ten thousand
// words, a To line of some ten thousand addresses. Real headers stay far below: a long
// References line holds a few hundred message ids.
inline constexpr std::size_t MAX_EMAIL_HEADER_BYTES = 262'144;
// All header blocks of a message together hold at most this much; the message ends
// before the header that would go past it, since a real one holds a few kilobytes a part.
inline constexpr std::size_t MAX_EMAIL_HEADER_TEXT = std::size_t{4} << 20;

// Where the first line that begins with "--" starts, looking at the lines that start at
// `from` or after it; npos when there is none. Such lines are few in a message, and found
// without stepping from line to line.
[[nodiscard]] std::size_t next_dash_line(std::string_view bytes, std::size_t from);

// `message` with its headers kept within the bounds above, or nothing when every header
// already is: then the message is to be read as it stands. Bytes outside the headers
// that are kept are the message's own.
[[nodiscard]] std::optional<std::string> bound_email_headers(std::string_view message);

}  // namespace tavro
