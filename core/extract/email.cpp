// Map: GMime ownership and start-up; header values (texts, addresses, dates); the part
// tree (bodies, attachments and their names); the reader.
#include "core/extract/email.hpp"

#include <fmt/format.h>
#include <gmime/gmime.h>

#include <algorithm>
#include <cstdlib>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/extract/detail/email_headers.hpp"
#include "core/extract/html.hpp"
#include "core/extract/reader_guard.hpp"
#include "core/unicode.hpp"
#include "platform/charset/charset.hpp"

namespace tavro {
namespace {

constexpr std::string_view NOT_A_MESSAGE = "filen är inte ett läsbart e-postmeddelande";
constexpr std::string_view TOO_MANY_PARTS = "e-postmeddelandet har orimligt många delar";
constexpr std::string_view TOO_MANY_HEADERS = "e-postmeddelandet har orimligt många huvudrader";

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectOwner = std::unique_ptr<T, ObjectUnref>;

struct GFreeDeleter {
  void operator()(char* text) const { g_free(text); }
};
struct DateTimeUnref {
  void operator()(GDateTime* date) const { g_date_time_unref(date); }
};

void init_gmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

std::string lenient(const char* text) {
  return text == nullptr ? std::string() : decode_utf8_lossy(std::string_view(text));
}

// The raw value of the last header named `name` in `headers`, in the order they stand.
const char* last_header(GMimeHeaderList* headers, const char* name) {
  const char* value = nullptr;
  if (headers == nullptr) return value;
  const int count = g_mime_header_list_get_count(headers);
  for (int i = 0; i < count; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
    if (g_ascii_strcasecmp(g_mime_header_get_name(header), name) == 0) {
      value = g_mime_header_get_raw_value(header);
    }
  }
  return value;
}

void append_addresses(InternetAddressList* list, std::vector<std::string>& out, int depth) {
  const int count = internet_address_list_length(list);
  for (int i = 0; i < count; ++i) {
    InternetAddress* address = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(address)) {
      // Groups cannot nest in a parsed list; the bound only guards the recursion.
      if (depth < 4) {
        append_addresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), out,
                         depth + 1);
      }
      continue;
    }
    std::optional<std::string> name;
    std::optional<std::string> mailbox;
    if (const char* n = internet_address_get_name(address); n != nullptr && *n != '\0') {
      name = lenient(n);
    }
    if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
      const char* m = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
      if (m != nullptr && *m != '\0') mailbox = lenient(m);
    }
    std::string text = address_text(name, mailbox);
    if (!text.empty()) out.push_back(std::move(text));
  }
}

// Every address of the list, group members without their group's name, joined by ", ".
std::string address_list_text(const char* raw_value) {
  if (raw_value == nullptr) return {};
  GObjectOwner<InternetAddressList> list(internet_address_list_parse(nullptr, raw_value));
  if (!list) return {};
  std::vector<std::string> texts;
  append_addresses(list.get(), texts, 0);
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += texts[i];
  }
  return out;
}

// RFC 3339 in the zone the header states: 2024-03-05T09:07:00+01:00, or ...Z at zero.
std::string date_text(const char* raw_value) {
  if (raw_value == nullptr) return {};
  std::unique_ptr<GDateTime, DateTimeUnref> date(g_mime_utils_header_decode_date(raw_value));
  if (!date) return {};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", g_date_time_get_year(date.get()),
                  g_date_time_get_month(date.get()), g_date_time_get_day_of_month(date.get()),
                  g_date_time_get_hour(date.get()), g_date_time_get_minute(date.get()),
                  g_date_time_get_second(date.get()));
  const GTimeSpan offset = g_date_time_get_utc_offset(date.get());
  if (offset == 0) return out + "Z";
  const long long minutes = std::llabs(offset / G_TIME_SPAN_MINUTE);
  return out + fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

std::string subject_text(const char* raw_value) {
  if (raw_value == nullptr) return {};
  std::unique_ptr<char, GFreeDeleter> decoded(g_mime_utils_header_decode_text(nullptr, raw_value));
  return normalize_whitespace(lenient(decoded ? decoded.get() : raw_value));
}

// The name of an attachment: the filename of its last Content-Disposition header, else
// the name of its last Content-Type header.
std::optional<std::string> attachment_file_name(GMimeObject* part) {
  GMimeHeaderList* headers = g_mime_object_get_header_list(part);
  if (const char* value = last_header(headers, "Content-Disposition")) {
    GObjectOwner<GMimeContentDisposition> disposition(
        g_mime_content_disposition_parse(nullptr, value));
    if (disposition) {
      const char* name = g_mime_content_disposition_get_parameter(disposition.get(), "filename");
      if (name != nullptr) return lenient(name);
    }
  }
  if (const char* value = last_header(headers, "Content-Type")) {
    GObjectOwner<GMimeContentType> type(g_mime_content_type_parse(nullptr, value));
    if (type) {
      const char* name = g_mime_content_type_get_parameter(type.get(), "name");
      if (name != nullptr) return lenient(name);
    }
  }
  return std::nullopt;
}

struct MessageParts {
  GMimePart* plain = nullptr;
  GMimePart* html = nullptr;
  std::vector<GMimeObject*> attachments;
};

bool is_marked_attachment(GMimeObject* object) {
  GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
  return disposition != nullptr && g_mime_content_disposition_is_attachment(disposition);
}

// The leaf parts in document order, walked without recursion (a message may nest
// multiparts as deep as it likes).
MessageParts message_parts(GMimeMessage* message) {
  MessageParts parts;
  std::vector<GMimeObject*> stack;
  if (GMimeObject* root = g_mime_message_get_mime_part(message)) stack.push_back(root);
  while (!stack.empty()) {
    GMimeObject* object = stack.back();
    stack.pop_back();
    if (GMIME_IS_MULTIPART(object)) {
      GMimeMultipart* multipart = GMIME_MULTIPART(object);
      for (int i = g_mime_multipart_get_count(multipart) - 1; i >= 0; --i) {
        if (GMimeObject* child = g_mime_multipart_get_part(multipart, i)) stack.push_back(child);
      }
      continue;
    }
    if (GMIME_IS_PART(object) && !is_marked_attachment(object)) {
      GMimeContentType* type = g_mime_object_get_content_type(object);
      if (parts.plain == nullptr && g_mime_content_type_is_type(type, "text", "plain")) {
        parts.plain = GMIME_PART(object);
        continue;
      }
      if (parts.html == nullptr && g_mime_content_type_is_type(type, "text", "html")) {
        parts.html = GMIME_PART(object);
        continue;
      }
    }
    parts.attachments.push_back(object);
  }
  return parts;
}

// The part's text: transfer encoding undone, then its charset, else as a page decodes.
// Only its first `max_bytes` decoded bytes are read; `cut` says more stood there, and
// then the character the bound fell inside is left out.
struct PartText {
  std::string text;
  bool cut = false;
};

PartText part_text(GMimePart* part, std::size_t max_bytes = MAX_EMAIL_BYTES) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  GMimeStream* raw = content == nullptr ? nullptr : g_mime_data_wrapper_get_stream(content);
  if (raw == nullptr) return {};
  // Read through the transfer decoding, as g_mime_data_wrapper_write_to_stream would
  // write it, but only as far as the bound: a body is never held whole beside its text.
  g_mime_stream_reset(raw);
  GObjectOwner<GMimeStream> decoded(g_mime_stream_filter_new(raw));
  const GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
  if (encoding == GMIME_CONTENT_ENCODING_BASE64 ||
      encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE ||
      encoding == GMIME_CONTENT_ENCODING_UUENCODE) {
    GObjectOwner<GMimeFilter> decoder(g_mime_filter_basic_new(encoding, FALSE));
    g_mime_stream_filter_add(GMIME_STREAM_FILTER(decoded.get()), decoder.get());
  }
  std::string bytes;
  char buffer[65'536];
  bool cut = false;
  for (;;) {
    const gssize got = g_mime_stream_read(decoded.get(), buffer, sizeof buffer);
    if (got <= 0) break;
    const auto room = max_bytes - bytes.size();
    bytes.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(got), room));
    if (static_cast<std::size_t>(got) > room) {
      cut = true;
      break;
    }
  }
  const char* label = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
  const auto named = label == nullptr ? std::nullopt : charset::encoding_for_label(label);
  std::string_view kept = bytes;
  // A UTF-8 character cut in two would make a body without a charset of its own read as
  // windows-1252 throughout; the cut goes back to its start.
  const bool utf16_mark = kept.starts_with("\xFF\xFE") || kept.starts_with("\xFE\xFF");
  if (cut && (named ? *named == charset::Encoding::UTF_8 : !utf16_mark)) {
    kept = without_cut_character(kept);
  }
  std::string text = named ? charset::decode(*named, kept) : decode_html_bytes(kept);
  // In other encodings the piece of a character left at the cut decodes as U+FFFD.
  constexpr std::string_view REPLACEMENT = "\uFFFD";
  if (cut && text.ends_with(REPLACEMENT)) text.resize(text.size() - REPLACEMENT.size());
  return {std::move(text), cut};
}

void push_plain_body(std::string_view text, DocumentBuilder& builder) {
  std::string body;
  body.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    body += text[i];
  }
  std::size_t start = 0;
  for (;;) {
    const auto end = body.find("\n\n", start);
    builder.push_paragraph(std::string_view(body).substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
}

// Lines that begin with "--". GMime may take any of them for a boundary (the boundaries
// a message declares are not known before it is parsed), so their number bounds the
// parts it makes.
std::size_t dash_lines(std::string_view bytes) {
  std::size_t count = 0;
  for (auto line = next_dash_line(bytes, 0); line != std::string_view::npos;
       line = next_dash_line(bytes, line + 1)) {
    ++count;
  }
  return count;
}

// Counts the headers GMime parses, in every part; past the limit it ends the stream
// where the parser stands, so the parse winds down within the parser's buffer.
struct HeaderBudget {
  GMimeStream* stream = nullptr;
  std::size_t seen = 0;
  bool exceeded = false;
};

void count_header(GMimeParser*, const char*, const char*, gint64, gpointer data) {
  auto* budget = static_cast<HeaderBudget*>(data);
  if (++budget->seen <= MAX_EMAIL_HEADERS || budget->exceeded) return;
  budget->exceeded = true;
  g_mime_stream_set_bounds(budget->stream, 0, g_mime_stream_tell(budget->stream));
}

struct ByteArrayRelease {
  void operator()(GByteArray* array) const { g_byte_array_free(array, FALSE); }
};

// GMime's objects for one message, and the array its stream reads, let go together (the
// message last made, first).
struct ParsedMessage {
  std::unique_ptr<GByteArray, ByteArrayRelease> view;
  GObjectOwner<GMimeStream> stream;
  GObjectOwner<GMimeParser> parser;
  GObjectOwner<GMimeMessage> message;
};

// A message up to this size keeps GMime's objects until its blocks are built. Let go
// before, its hundreds of small objects are merged by the allocator at the first larger
// block, inside the reader: some 3 to 4 % of reading a message of a few parts. A larger
// message's objects go first, so that they and its blocks are never held together.
constexpr std::size_t KEEP_OBJECTS_BYTES = 1 << 20;

// What the reader takes from a message: every text it needs, so that GMime's objects, and
// the copy of a message whose headers were cut, are let go before any block is built
// (but see KEEP_OBJECTS_BYTES).
struct MessageTexts {
  std::string subject;
  std::string from;
  std::string to;
  std::string cc;
  std::string date;
  PartText body;
  bool html_body = false;
  std::string attachment_names;  // joined by ", "
  bool headers_cut = false;
  std::unique_ptr<ParsedMessage> kept_objects;
};

std::expected<MessageTexts, std::string_view> parse_message(std::string_view bytes) {
  // GMime asserts on an empty buffer.
  if (bytes.empty()) return std::unexpected(NOT_A_MESSAGE);
  if (dash_lines(bytes) > MAX_EMAIL_BOUNDARY_LINES) return std::unexpected(TOO_MANY_PARTS);
  init_gmime();
  MessageTexts texts;
  // Headers too long for GMime's objects are cut, or past the total left out, first; the
  // parser then reads the copy.
  const std::optional<std::string> bounded = bound_email_headers(bytes);
  if (bounded) bytes = *bounded;
  texts.headers_cut = bounded.has_value();
  // The parser reads the file's own bytes: a memory stream made with a buffer would copy
  // the whole message first. The stream does not own the array, and the array is let go
  // without freeing the bytes it only points at.
  auto parsed = std::make_unique<ParsedMessage>();
  parsed->view.reset(g_byte_array_new_take(
      reinterpret_cast<guint8*>(const_cast<char*>(bytes.data())), bytes.size()));
  parsed->stream.reset(g_mime_stream_mem_new_with_byte_array(parsed->view.get()));
  g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(parsed->stream.get()), FALSE);
  parsed->parser.reset(g_mime_parser_new_with_stream(parsed->stream.get()));
  HeaderBudget budget{.stream = parsed->stream.get()};
  // The empty pattern matches every header name.
  g_mime_parser_set_header_regex(parsed->parser.get(), "", count_header, &budget);
  parsed->message.reset(g_mime_parser_construct_message(parsed->parser.get(), nullptr));
  if (budget.exceeded) return std::unexpected(TOO_MANY_HEADERS);
  GMimeMessage* message = parsed->message.get();
  if (message == nullptr) return std::unexpected(NOT_A_MESSAGE);

  GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message));
  texts.subject = subject_text(last_header(headers, "Subject"));
  texts.from = address_list_text(last_header(headers, "From"));
  const MessageParts parts = message_parts(message);
  if (texts.subject.empty() && texts.from.empty() && parts.plain == nullptr &&
      parts.html == nullptr) {
    return std::unexpected(NOT_A_MESSAGE);
  }
  texts.to = address_list_text(last_header(headers, "To"));
  texts.cc = address_list_text(last_header(headers, "Cc"));
  texts.date = date_text(last_header(headers, "Date"));
  // An HTML body is read as far as the HTML reader reads a page: its tables and elements
  // cost several times their bytes while they are gathered, so the rest of a larger one
  // is left unread, as the note says, rather than the whole message refused.
  if (parts.plain != nullptr) {
    texts.body = part_text(parts.plain);
  } else if (parts.html != nullptr) {
    texts.body = part_text(parts.html, MAX_HTML_BYTES);
    texts.html_body = true;
  }
  for (GMimeObject* attachment : parts.attachments) {
    const auto name = attachment_file_name(attachment);
    if (!name || name->empty()) continue;
    if (!texts.attachment_names.empty()) texts.attachment_names += ", ";
    texts.attachment_names += *name;
  }
  if (!bounded && bytes.size() <= KEEP_OBJECTS_BYTES) texts.kept_objects = std::move(parsed);
  return texts;
}

ExtractResult read_message(std::string_view bytes, std::string_view fallback_title) {
  auto parsed = parse_message(bytes);
  if (!parsed) return std::unexpected(ExtractError::Unreadable{std::string(parsed.error())});
  MessageTexts& texts = *parsed;

  DocumentBuilder builder;
  if (texts.subject.empty()) {
    // No heading of an HTML body may become the title of a message without subject.
    builder.replace_title(fallback_title);
  } else {
    builder.push_heading(1, texts.subject);
  }
  const std::pair<const char*, const std::string&> lines[] = {
      {"Från", texts.from}, {"Till", texts.to}, {"Kopia", texts.cc}, {"Datum", texts.date}};
  for (const auto& [label, value] : lines) {
    if (!value.empty()) builder.push_paragraph(fmt::format("{}: {}", label, value));
  }
  const std::string_view body = texts.body.text;
  if (!texts.html_body) {
    push_plain_body(body, builder);
  } else {
    html_to_blocks(texts.body.cut ? without_cut_tag(body) : body, builder);
  }
  if (!texts.attachment_names.empty()) {
    builder.push_paragraph(fmt::format("Bilagor: {}", texts.attachment_names));
  }
  // The builder notes its own bounds; headers or a body cut short are noted here unless
  // it did.
  std::vector<std::string> notes;
  if ((texts.headers_cut || texts.body.cut) && !builder.full()) {
    notes.emplace_back(DOCUMENT_TOO_LARGE_NOTE);
  }
  return std::move(builder).finish_document(fallback_title, std::move(notes));
}

}  // namespace

std::string address_text(std::optional<std::string_view> name,
                         std::optional<std::string_view> mailbox) {
  if (name && mailbox) return fmt::format("{} <{}>", *name, *mailbox);
  if (name) return std::string(*name);
  if (mailbox) return std::string(*mailbox);
  return {};
}

ExtractResult extract_email(ByteSpan bytes, std::string_view fallback_title) {
  if (bytes.size() > MAX_EMAIL_BYTES) {
    return std::unexpected(ExtractError::Unreadable{"e-postfilen är för stor"});
  }
  return guard_reader([&] {
    return read_message(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                        fallback_title);
  });
}

}  // namespace tavro
