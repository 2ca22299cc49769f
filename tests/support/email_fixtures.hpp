// Messages of every common shape, made by code: single parts in each transfer encoding,
// alternatives, attachments, nested multiparts, forwarded messages of every message/*
// type in every transfer encoding, delivery and read reports, feedback reports, digests,
// signed mail, a groupware client's export; and messages at the header bounds. Shared by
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

}  // namespace tavro::testing
