/*
 * Turns text into a fixed-size unit vector by hashing features. embed_text strips a query wrapper,
 * splits the text into lowercase words, adds a signed hashed feature for each word and for each of
 * its padded trigrams, then normalises the vector. dot on two such vectors is their cosine, so
 * texts that share words or word pieces score higher.
 */
#include "testing/model-server/embedding.hpp"

#include <cmath>
#include <cstdint>

namespace tavro::standin {
namespace {

constexpr float WORD_WEIGHT = 1.0f;
constexpr float TRIGRAM_WEIGHT = 0.35f;

// The same text and seed always hash alike. Seeds 0 and 1 keep word and trigram features apart.
std::uint64_t hash(std::string_view text, std::uint64_t seed) {
  std::uint64_t h = 1469598103934665603ull ^ seed;
  for (const char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  // A final mix, so that the low bits used for the position are well spread.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

void add_feature(std::vector<float>& v, std::string_view feature, std::uint64_t seed,
                 float weight) {
  const auto h = hash(feature, seed);
  // The sign comes from the top bit and the slot from the hash modulo the size, so features that
  // collide can cancel out instead of only piling up.
  const float sign = (h >> 63) != 0 ? -1.0f : 1.0f;
  v[h % EMBEDDING_DIMENSIONS] += sign * weight;
}

// Byte length of the UTF-8 sequence starting with `lead`.
std::size_t sequence_length(unsigned char lead) {
  // Continuation bytes and invalid lead bytes count as length 1, so they fall into the single-byte
  // branch and act as separators.
  if (lead < 0x80) return 1;
  if (lead >= 0xf0) return 4;
  if (lead >= 0xe0) return 3;
  if (lead >= 0xc0) return 2;
  return 1;
}

}  // namespace

std::string_view strip_query_wrapper(std::string_view text) {
  // Example: "Instruct: find\nQuery: cats" gives "cats". Text without both markers comes back
  // unchanged.
  if (!text.starts_with("Instruct: ")) return text;
  constexpr std::string_view QUERY = "\nQuery: ";
  const auto at = text.find(QUERY);
  if (at == std::string_view::npos) return text;
  return text.substr(at + QUERY.size());
}

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  auto flush = [&] {
    if (!current.empty()) words.push_back(std::move(current));
    current.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // A lead byte cut off at the end of the text gets length 1, so text[i + 1] is read below only
    // when the sequence is complete.
    const std::size_t len = std::min(sequence_length(c), text.size() - i);
    if (len == 1) {
      if (std::isalnum(c) != 0) {
        current += static_cast<char>(std::tolower(c));
      } else {
        flush();
      }
    } else if (c == 0xc2 || (c == 0xe2 && static_cast<unsigned char>(text[i + 1]) == 0x80) ||
               (c == 0xe2 && static_cast<unsigned char>(text[i + 1]) == 0x81)) {
      flush();  // Latin-1 punctuation and spaces, general punctuation
    } else if (c == 0xc3) {
      auto second = static_cast<unsigned char>(text[i + 1]);
      // Adding 0x20 maps the uppercase letters in this range to lowercase, leaving one code point
      // unchanged.
      if (second >= 0x80 && second <= 0x9e && second != 0x97) second += 0x20;  // À–Þ
      current += static_cast<char>(c);
      current += static_cast<char>(second);
    } else {
      current.append(text.substr(i, len));
    }
    i += len;
  }
  flush();
  return words;
}

std::vector<float> embed_text(std::string_view text) {
  std::vector<float> v(EMBEDDING_DIMENSIONS, 0.0f);
  for (const auto& word : words_of(strip_query_wrapper(text))) {
    add_feature(v, word, 0, WORD_WEIGHT);
    const std::string padded = "#" + word + "#";
    // Trigrams are taken over bytes. Example: "cat" padded to "#cat#" gives "#ca", "cat" and
    // "at#".
    for (std::size_t i = 0; i + 3 <= padded.size(); ++i) {
      add_feature(v, std::string_view(padded).substr(i, 3), 1, TRIGRAM_WEIGHT);
    }
  }
  double norm = 0.0;
  for (const float x : v) norm += static_cast<double>(x) * x;
  // Text with no words gets a fixed unit vector, so every result has length 1 and dot stays
  // defined.
  if (norm == 0.0) {
    v[0] = 1.0f;
    return v;
  }
  const auto scale = static_cast<float>(1.0 / std::sqrt(norm));
  for (auto& x : v) x *= scale;
  return v;
}

float dot(const std::vector<float>& a, const std::vector<float>& b) {
  double sum = 0.0;
  // Stops at the shorter vector and sums in double.
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    sum += static_cast<double>(a[i]) * b[i];
  return static_cast<float>(sum);
}

}  // namespace tavro::standin
