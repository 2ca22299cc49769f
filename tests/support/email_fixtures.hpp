// Messages of every common shape, made by code: single parts in each transfer encoding,
// alternatives, attachments, nested multiparts, forwarded messages of every message/*
// type in every transfer encoding, delivery and read reports, feedback reports, digests,
// signed mail, a groupware client's export; messages at the header bounds; mail whose
// headers GMime may read in more than one way; a newsletter of long lines. Shared by
// the e-mail tests and the e-mail benchmark, so that both read the same mail.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tavro::testing {

struct NamedEmail {
  std::string name;
  std::string kind;  // "single-part", "multipart" or "groupware"
  std::string text;
};

// One message of each shape, bodies of a few hundred bytes to a few kilobytes.
[[nodiscard]] std::vector<NamedEmail> ordinary_emails();

// `count` messages cycling through the shapes above with bodies and attachments grown
// by turns (up to about 200 KB), as a mailbox holds them.
[[nodiscard]] std::vector<NamedEmail> ordinary_mailbox(std::size_t count);

// Messages at the header bounds: a forwarded message in base64 past the total header
// bound, with covering text before it and attachments after; a part without headers
// whose lines run past the total before a blank line; a message and a part whose own
// headers pass the total.
[[nodiscard]] std::vector<NamedEmail> bound_shaped_emails();

// Mail that GMime reads whole though the header walk cannot be sure how: one fault among
// a message's headers (a line without a colon, a To list continued without its leading
// blank, an mbox ">From " line) before a single-part HTML body of one table line of
// about `line_bytes` (styles with colons; its last row reads "Sista raden"), or before a
// log of one line (ending in "slut") in a message without MIME headers; and a ruler of
// 3 000 dashes before such a log line in a multipart's text part.
[[nodiscard]] std::vector<NamedEmail> faulty_header_emails(std::size_t line_bytes);

// A newsletter whose HTML alternative is one line of about `line_bytes`, full of CSS
// custom properties ("--brand") and conditional comments ("<!-- mso -->"); with
// `dashes` false, its twin with "__" in their place.
[[nodiscard]] NamedEmail newsletter_email(std::size_t line_bytes, bool dashes);

}  // namespace tavro::testing
