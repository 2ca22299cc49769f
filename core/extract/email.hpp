// Saved e-mail messages (.eml) over GMime 3: the subject as title and first heading, the
// sender, recipients and date as Swedish header lines, the body (plain text, or HTML
// walked like a page), and a line naming the attachments.
//
// Of repeated From, To, Cc, Subject and Date headers the last one counts. The body is the
// first text/plain part not marked as an attachment, else the first such text/html part;
// every other leaf part is an attachment (an attached message counts as one). Parts are
// decoded from their transfer encoding and their charset; a part without a known charset
// is decoded as a page would be (core/extract/html.hpp). Nothing that is not UTF-8 is
// thrown on.
//
// An HTML body is walked for its first MAX_HTML_BYTES bytes, as far as the HTML reader
// reads a page; a longer one gives what was read, ending on a whole character and before
// a tag the bound split, and DOCUMENT_TOO_LARGE_NOTE. A header too long for GMime's
// objects keeps its first words or addresses, and headers past the total of them all
// are left out (core/extract/detail/email_headers.hpp); the bodies and parts are read on,
// with the same note.
//
// Threads: any; GMime is initialised once per process on first use, and each call has its
// own parser.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/extract/document.hpp"

namespace tavro {

// Larger files are refused with "e-postfilen är för stor".
inline constexpr std::size_t MAX_EMAIL_BYTES = 67'108'864;
// GMime builds a whole tree of objects, about a kilobyte each, before the reader sees
// any of it, so a message of millions of tiny parts or header lines would take
// gigabytes. A message may hold at most this many lines that begin with "--" (every
// part after the first starts at such a line, its boundary) and this many header lines
// in all its parts; real messages stay far below both.
inline constexpr std::size_t MAX_EMAIL_BOUNDARY_LINES = 50'000;
inline constexpr std::size_t MAX_EMAIL_HEADERS = 50'000;

// The message as a document. Fails with "filen är inte ett läsbart e-postmeddelande"
// when the bytes are empty or do not parse, or the message has no subject, no sender
// and no body; with "e-postmeddelandet har orimligt många delar" or "…huvudrader" over
// the limits above.
[[nodiscard]] ExtractResult extract_email(ByteSpan bytes, std::string_view fallback_title);

// One address: "name <mailbox>" with both, else whichever is present, else empty.
[[nodiscard]] std::string address_text(std::optional<std::string_view> name,
                                       std::optional<std::string_view> mailbox);

}  // namespace tavro
