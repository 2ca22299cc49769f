// The header blocks of a message bounded before GMime parses it. GMime turns every word
// of a header, every address and every parameter into objects of its own, about thirty
// times the header's bytes, all inside the parse and before the reader sees anything: a
// subject folded millions of times, or a To line of millions of addresses, took
// gigabytes. So the headers GMime will parse are found first, by GMime's own rules, and
// each is cut to a size whose objects stay small.
//
// The walk follows GMime 3's parser step by step, without making any of its objects: the
// message's header block; a multipart's parts, each opening after a line that is one of
// the boundaries open around it (boundaries nest, and a part's end boundary closes them);
// and the content of a message/rfc822, message/rfc2822, message/news or message/global
// part, unless its first Content-Transfer-Encoding is base64, quoted-printable or
// uuencode (every other message/* part, and an encoded one, is content, as GMime reads
// it). A block runs to its first empty line, or to a line that is one of the boundaries
// open around it; a header is a line with a field name and the lines after it that begin
// with a space or a tab (its folds). Lines without a field name cost GMime nothing and
// are left as they stand.
//
// Threads: any. Ownership: results are the caller's; views point into the message.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro {

// A header longer than this (its name, value and folds) keeps only its first bytes, cut
// after the last fold, blank or comma before the bound: a subject of some ten thousand
// words, a To line of some ten thousand addresses. Real headers stay far below: a long
// References line holds a few hundred message ids.
inline constexpr std::size_t MAX_EMAIL_HEADER_BYTES = 262'144;
// All headers of a message together keep at most this much, a real message holding a
// few kilobytes a part; headers past it are left out, never the content after them.
inline constexpr std::size_t MAX_EMAIL_HEADER_TEXT = std::size_t{4} << 20;
// Content-Type, Content-Transfer-Encoding and Content-Disposition say what a part is and
// how it is read; past the total they may still use this much more, so that the parts
// of a message whose own headers fill the total are read as parts.
inline constexpr std::size_t MAX_EMAIL_PART_HEADER_RESERVE = std::size_t{1} << 20;

// Where the first line that begins with "--" starts, looking at the lines that start at
// `from` or after it; npos when there is none. Such lines are few in a message, and found
// without stepping from line to line.
[[nodiscard]] std::size_t next_dash_line(std::string_view bytes, std::size_t from);

// `message` with its headers kept within the bounds above, or nothing when every header
// already is: then the message is to be read as it stands, without a copy. Bytes outside
// the headers that are cut or left out are the message's own. A cut Content-Type keeps
// its media type and its boundary.
//
// Where GMime's reading depends on where its read buffer falls, or on bytes it reads its
// own way (a header or a boundary line after lines without a field name, which GMime may
// take into them; a NUL or a CR inside a Content-Type or a Content-Transfer-Encoding, or
// in a line that begins with an open boundary; an open boundary far inside a long line
// of content), the walk cannot know which header blocks GMime reads. There every block
// some reading of GMime's could take for headers is bounded, and no other: content whose
// Content-Types (those written in its block, whichever of them GMime sees) are neither
// multipart nor message holds no header block, and a line opens one only where it can be
// a boundary some reading opened (a ruler of dashes is none). What GMime may read as text
// loses at most the tail of a header-like line and its folds past the bound, or such
// lines past the total, never the lines after them.
[[nodiscard]] std::optional<std::string> bound_email_headers(std::string_view message);

// One header as GMime will hand it over: its name without the blanks before the colon,
// its value as it stands after the colon, folds and line breaks included, up to a NUL.
struct EmailHeaderField {
  std::string_view name;
  std::string_view value;
};

// Every header GMime will parse in `message`, in order: what the bound walks, so that it
// can be held against GMime's own parse; `certain` is false where GMime may read the
// message otherwise (see bound_email_headers), and the fields are then the walk's guess.
struct EmailHeaderScan {
  std::vector<EmailHeaderField> fields;
  bool certain = true;
};
[[nodiscard]] EmailHeaderScan email_header_fields(std::string_view message);

}  // namespace tavro
