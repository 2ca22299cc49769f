/*
 * Parses an embeddings reply into vectors ordered by their "index". EmbeddingsScanner walks the
 * bytes once with a single cursor, pos_, and a first-error slot, error_. object and array drive
 * caller callbacks that leave the cursor after each value, and skip_value checks and discards
 * members it does not use. parse_embeddings_reply then checks the item count, sorts by index and
 * moves the embeddings out.
 */
#include "core/runtime/embeddings_reply.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "core/unicode.hpp"

namespace tavro {
namespace {

using json = nlohmann::json;

// Reads {"data":[{"index":n,"embedding":[…]},…]} in one pass over the bytes: the numbers
// of the vectors go straight through std::from_chars into floats, which is several
// times faster than a JSON library's lexer and what keeps the client's share of an
// embedding batch small. It is a strict JSON reader: members it does not know are
// checked and skipped at any depth (nesting limited to 128), strings must be UTF-8
// with valid escapes, and nothing may follow the top-level object.
class EmbeddingsScanner {
 public:
  // One element of "data" as read; the items are sorted by index only after the whole reply has
  // been read.
  struct Item {
    std::uint64_t index = 0;
    Vector embedding;
  };

  EmbeddingsScanner(std::string_view text, std::size_t expected_count)
      : text_(text), expected_count_(expected_count) {}

  // Only the top-level "data" member is kept. A repeated "data" clears what the earlier one
  // produced, so the last one wins, and every other member is still checked for valid JSON.
  std::expected<std::vector<Item>, std::string> read() {
    std::vector<Item> items;
    bool has_data = false;
    skip_ws();
    if (!object([&](std::string_view key) {
          if (key != "data") return skip_value(0);
          has_data = true;
          items.clear();
          return data(items);
        })) {
      return std::unexpected(error_);
    }
    if (!has_data) return std::unexpected(std::string("missing field `data`"));
    skip_ws();
    if (pos_ != text_.size()) return std::unexpected(where("trailing characters"));
    return items;
  }

 private:
  static constexpr int MAX_DEPTH = 128;

  // Only the first message is kept, so when nested calls return false one after another, the
  // innermost and most precise failure is the one reported.
  bool fail(std::string message) {
    if (error_.empty()) error_ = where(message);
    return false;
  }
  // The line and column (both from 1) of pos_.
  std::pair<std::size_t, std::size_t> position() const {
    // Rescans from the start and is called only when an error is reported, so a successful read
    // never pays for it. Columns count bytes, not characters.
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return {line, column};
  }
  std::string where(std::string_view message) const {
    const auto [line, column] = position();
    return fmt::format("{} at line {} column {}", message, line, column);
  }
  void skip_ws() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  bool expect(char c, const char* what) {
    // Whitespace before the expected character is allowed.
    skip_ws();
    if (at_end()) return fail("EOF while parsing " + std::string(what));
    if (peek() != c) return fail(fmt::format("expected `{}`", c));
    ++pos_;
    return true;
  }

  // An object whose members go to `member` (positioned after the colon).
  template <class F>
  bool object(F&& member) {
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value");
    if (peek() != '{') return fail("invalid type: expected a map");
    ++pos_;
    skip_ws();
    // An empty object is handled before the loop, because the loop needs a key first and would
    // otherwise reject `{}`.
    if (!at_end() && peek() == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_ws();
      std::string key;
      // Keys must be strings; a bare word or a number here fails in string.
      if (!string(&key)) return false;
      if (!expect(':', "an object")) return false;
      skip_ws();
      // The callback must consume exactly one value, leaving the cursor after it for the separator
      // check.
      if (!member(std::string_view(key))) return false;
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      return fail("expected `,` or `}`");
    }
  }

  // An array whose elements go to `element` (positioned at the element).
  template <class F>
  bool array(F&& element) {
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value");
    if (peek() != '[') return fail("invalid type: expected a sequence");
    ++pos_;
    skip_ws();
    // As in object, `[]` is accepted before the loop, which always reads an element first.
    if (!at_end() && peek() == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_ws();
      if (!element()) return false;
      skip_ws();
      if (at_end()) return fail("EOF while parsing a list");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      return fail("expected `,` or `]`");
    }
  }

  bool data(std::vector<Item>& items) {
    return array([&] {
      // Checked before each element is parsed, so no more than expected_count items are ever held.
      // The position is where the extra element begins, since array has already skipped the
      // whitespace before it.
      if (items.size() == expected_count_) {
        const auto [line, column] = position();
        // Set directly rather than through fail. error_ is still empty here because any earlier
        // failure would have stopped the scan.
        error_ = fmt::format("väntade {} vektorer, fick minst {} (rad {}, kolumn {})",
                             expected_count_, expected_count_ + 1, line, column);
        return false;
      }
      Item item;
      bool has_index = false;
      bool has_embedding = false;
      // Members may come in any order. A repeated "embedding" clears the earlier numbers, and a
      // repeated "index" overwrites the earlier value.
      if (!object([&](std::string_view key) {
            if (key == "index") {
              has_index = true;
              return index(item.index);
            }
            if (key == "embedding") {
              has_embedding = true;
              item.embedding.clear();
              // The model's width; only items within the batch get this far.
              item.embedding.reserve(1024);
              return array([&] {
                double value = 0;
                if (!number(&value)) return false;
                item.embedding.push_back(static_cast<float>(value));
                return true;
              });
            }
            // Unknown item members start at depth 2, so values nested under an item may go two
            // levels less deep than those under the top object.
            return skip_value(2);
          })) {
        return false;
      }
      // Checked only after the object has closed, which is what lets "index" and "embedding" come
      // in either order.
      if (!has_index) return fail("missing field `index`");
      if (!has_embedding) return fail("missing field `embedding`");
      items.push_back(std::move(item));
      return true;
    });
  }

  // The span of a JSON number at pos_, checked against the grammar; pos_ moves past it.
  std::optional<std::string_view> number_span(bool* integral) {
    // Follows the JSON grammar: an optional minus, then either a single 0 or a run of digits, then
    // an optional fraction and exponent. For "01" the span is just "0", and the following "1" then
    // fails the caller's separator check.
    const std::size_t start = pos_;
    auto digits = [&] {
      const std::size_t from = pos_;
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
      return pos_ > from;
    };
    if (!at_end() && peek() == '-') ++pos_;
    if (at_end() || peek() < '0' || peek() > '9') return std::nullopt;
    if (peek() == '0') {
      ++pos_;
    } else {
      digits();
    }
    *integral = true;
    if (!at_end() && peek() == '.') {
      ++pos_;
      *integral = false;
      if (!digits()) return std::nullopt;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      *integral = false;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digits()) return std::nullopt;
    }
    return text_.substr(start, pos_ - start);
  }

  // from_chars converts the span to a double, which is then narrowed to float. A value it cannot
  // represent, such as 1e400, is reported as out of range.
  bool number(double* out) {
    if (at_end()) return fail("EOF while parsing a value");
    bool integral = false;
    const auto span = number_span(&integral);
    if (!span) return fail("invalid number");
    const auto [end, ec] = std::from_chars(span->data(), span->data() + span->size(), *out);
    if (ec != std::errc() || end != span->data() + span->size()) return fail("number out of range");
    return true;
  }

  bool index(std::uint64_t& out) {
    if (at_end()) return fail("EOF while parsing a value");
    bool integral = false;
    const std::size_t start = pos_;
    const auto span = number_span(&integral);
    if (!span) return fail("invalid type: expected u64");
    // A minus sign, a fraction or an exponent is rejected, so "1.0" fails even though its value is
    // whole. pos_ is put back so the error points at the start of the number.
    if (!integral || span->front() == '-') {
      pos_ = start;
      return fail("invalid value: expected u64");
    }
    // Parses straight into uint64, so 18446744073709551616 (2^64) fails as out of range.
    const auto [end, ec] = std::from_chars(span->data(), span->data() + span->size(), out);
    if (ec != std::errc() || end != span->data() + span->size()) return fail("number out of range");
    return true;
  }

  // A string; its unescaped text goes to `out` when given.
  bool string(std::string* out) {
    if (at_end()) return fail("EOF while parsing a value");
    if (peek() != '"') return fail("expected a string");
    ++pos_;
    const std::size_t start = pos_;
    bool escaped = false;
    for (;;) {
      if (at_end()) return fail("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') break;
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '\\') {
        escaped = true;
        ++pos_;
        if (at_end()) return fail("EOF while parsing a string");
        const char e = peek();
        if (e == 'u') {
          for (int k = 0; k < 4; ++k) {
            ++pos_;
            if (at_end() || std::isxdigit(static_cast<unsigned char>(peek())) == 0) {
              return fail("invalid escape");
            }
          }
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return fail("invalid escape");
        }
      }
      ++pos_;
    }
    const auto raw = text_.substr(start, pos_ - start);
    ++pos_;  // the closing quote
    // Validity is checked on the raw bytes. Escape sequences are plain ASCII, so they never affect
    // this check.
    if (!is_valid_utf8(raw)) return fail("invalid unicode code point");
    if (out != nullptr) {
      // Text without escapes is copied as it is. Escaped text is decoded by the JSON library, and
      // any exception it throws becomes the error message.
      if (!escaped) {
        *out = raw;
      } else {
        // Member names with escapes are rare; the JSON library decodes them.
        try {
          *out = json::parse("\"" + std::string(raw) + "\"").get<std::string>();
        } catch (const json::exception& e) {
          return fail(e.what());
        }
      }
    }
    return true;
  }

  bool literal(std::string_view word) {
    // Near the end of the input substr returns fewer bytes than the word, so a truncated "tru"
    // compares unequal and fails.
    if (text_.substr(pos_, word.size()) != word) return fail("expected value");
    pos_ += word.size();
    return true;
  }

  bool skip_value(int depth) {
    // Each nested object or array adds one level. Past MAX_DEPTH the scan stops instead of
    // recursing further.
    if (depth > MAX_DEPTH) return fail("recursion limit exceeded");
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value");
    switch (peek()) {
      case '{': return object([&](std::string_view) { return skip_value(depth + 1); });
      case '[': return array([&] { return skip_value(depth + 1); });
      case '"': return string(nullptr);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      // Anything that does not start another kind of value is tried as a number, so a stray
      // character fails as "invalid number".
      default: {
        double ignored = 0;
        return number(&ignored);
      }
    }
  }

  // A view of the caller's body, so the body must outlive the scanner.
  std::string_view text_;
  std::size_t expected_count_;
  std::size_t pos_ = 0;
  std::string error_;
};

}  // namespace

std::expected<std::vector<Vector>, RuntimeError> parse_embeddings_reply(
    std::string_view body, std::size_t expected_count) {
  auto items = EmbeddingsScanner(body, expected_count).read();
  if (!items) return std::unexpected(RuntimeError::Protocol{std::move(items.error())});
  // Too many items has already failed inside the scanner, so a mismatch here always means too few.
  if (items->size() != expected_count) {
    return std::unexpected(RuntimeError::Protocol{
        fmt::format("väntade {} vektorer, fick {}", expected_count, items->size())});
  }
  // A stable sort, so items with equal indexes keep their reply order. Indexes 2, 0, 1 come out as
  // 0, 1, 2, and gaps or repeats are allowed.
  std::stable_sort(items->begin(), items->end(),
                   [](const auto& a, const auto& b) { return a.index < b.index; });
  std::vector<Vector> vectors;
  vectors.reserve(items->size());
  for (auto& item : *items) vectors.push_back(std::move(item.embedding));
  return vectors;
}

}  // namespace tavro
