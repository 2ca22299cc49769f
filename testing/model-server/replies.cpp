#include "testing/model-server/replies.hpp"


#include <algorithm>
#include <set>
#include <string_view>

#include "platform/codec/base64.hpp"
#include "testing/model-server/embedding.hpp"
#include "testing/model-server/prompts.hpp"

namespace tavro::standin {
namespace {

using json = nlohmann::json;

// The result is a view into s, so s must outlive it; all-whitespace input gives an empty view.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

// Under the default C locale only ASCII letters change, so the copy keeps the byte length and
// offsets found in it also index the original (memories and intent rely on this).
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The text of a message's content: a string, or the "text" parts of an array.
std::string content_text(const json& message) {
  const auto content = message.find("content");
  if (content == message.end()) return {};
  if (content->is_string()) return content->get<std::string>();
  // Text parts are joined with no separator between them.
  std::string text;
  if (content->is_array()) {
    for (const auto& part : *content) {
      if (part.is_object() && part.value("type", "") == "text" && part.contains("text") &&
          part["text"].is_string()) {
        text += part["text"].get<std::string>();
      }
    }
  }
  return text;
}

// The decoded bytes of the first image part of a message, if any.
std::optional<std::pair<std::string, std::size_t>> first_image(const json& message) {
  const auto content = message.find("content");
  if (content == message.end() || !content->is_array()) return std::nullopt;
  for (const auto& part : *content) {
    if (!part.is_object() || part.value("type", "") != "image_url") continue;
    const std::string url = part.value("image_url", json::object()).value("url", "");
    const auto comma = url.find(',');
    const auto semi = url.find(';');
    // Only the first image part is tried: a malformed one ends the search instead of moving on to
    // the next part.
    if (!url.starts_with("data:") || comma == std::string::npos || semi == std::string::npos) {
      return std::nullopt;
    }
    // The MIME type runs from after "data:" to the first ';', e.g. "data:image/png;base64,AAAA"
    // gives "image/png".
    const std::string mime = url.substr(5, semi - 5);
    const auto bytes = platform::decode_base64(std::string_view(url).substr(comma + 1));
    if (!bytes) return std::nullopt;
    // Only the decoded size is kept, not the bytes.
    return std::make_pair(mime, bytes->size());
  }
  return std::nullopt;
}

// The text between `open` and `close`, or the empty text.
std::string_view between(std::string_view text, std::string_view open, std::string_view close) {
  const auto start = text.find(open);
  if (start == std::string_view::npos) return {};
  const auto from = start + open.size();
  // A missing `close` yields the whole rest of the text after `open`.
  const auto end = text.find(close, from);
  return text.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
}

// The value after `label` on its line.
std::string_view line_value(std::string_view text, std::string_view label) {
  const auto at = text.find(label);
  if (at == std::string_view::npos) return {};
  auto rest = text.substr(at + label.size());
  // Only the first occurrence of `label` is used, and the value stops at the end of its line.
  return trim(rest.substr(0, rest.find('\n')));
}

// Splits at newlines and at '.', '!' or '?' followed by a space, a newline or the end: "Hej.
// Då!\nX" gives "Hej.", "Då!", "X", while "3.5" stays whole. Pieces are trimmed and empty ones
// dropped.
std::vector<std::string> sentences_of(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      if (!trim(current).empty()) out.emplace_back(trim(current));
      current.clear();
      continue;
    }
    current += c;
    if ((c == '.' || c == '!' || c == '?') &&
        (i + 1 == text.size() || text[i + 1] == ' ' || text[i + 1] == '\n')) {
      if (!trim(current).empty()) out.emplace_back(trim(current));
      current.clear();
    }
  }
  if (!trim(current).empty()) out.emplace_back(trim(current));
  return out;
}

const std::set<std::string>& stop_words() {
  static const std::set<std::string> words = {
      "vad", "som", "för",    "och",   "det",    "den",  "är",  "hur", "när",
      "var", "vem", "vilken", "vilka", "vilket", "med",  "har", "kan", "ett",
      "en",  "att", "till",   "om",    "på",     "av",   "i",   "de",  "jag",
      "du",  "vi",  "ska",    "skall", "finns",  "står", "the", "and", "what"};
  return words;
}

// Characters, not bytes: UTF-8 continuation bytes are not counted.
std::size_t char_count(std::string_view text) {
  // Counts every byte that is not of the form 10xxxxxx: "på" is 3 bytes but 2 characters.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Trailing '?' is kept; only dots, exclamation marks and spaces are stripped.
std::string without_end_punctuation(std::string sentence) {
  while (!sentence.empty() &&
         (sentence.back() == '.' || sentence.back() == '!' || sentence.back() == ' ')) {
    sentence.pop_back();
  }
  return sentence;
}

struct Source {
  std::string label;
  std::vector<std::string> sentences;
};

// Sources: "[Sk] header\ntext…\n---\n" after "Källor:\n", up to the notes or question.
std::vector<Source> sources_of(std::string_view user) {
  std::vector<Source> out;
  const auto start = user.find("Källor:\n");
  if (start == std::string_view::npos) return out;
  // With no "\nFråga: " the sources run to the end of the message.
  std::string_view sources = between(user, "Källor:\n", "\nFråga: ");
  std::size_t pos = 0;
  while ((pos = sources.find("[S", pos)) != std::string_view::npos) {
    // "[S" counts as a source only at the start of a line, so a citation inside a body is skipped.
    if (pos != 0 && sources[pos - 1] != '\n') {
      ++pos;
      continue;
    }
    const auto close = sources.find("] ", pos);
    const auto header_end = sources.find('\n', pos);
    // A header lacking "] " or a following newline ends the parsing; sources read so far are kept.
    if (close == std::string_view::npos || header_end == std::string_view::npos) break;
    auto body_end = sources.find("\n---\n", header_end);
    if (body_end == std::string_view::npos) body_end = sources.size();
    // The label is the text between '[' and "] ": "[S2] Rapport" gives "S2".
    out.push_back({std::string(sources.substr(pos + 1, close - pos - 1)),
                   sentences_of(sources.substr(header_end + 1, body_end - header_end - 1))});
    pos = body_end;
  }
  return out;
}

std::string answer(std::string_view user) {
  const auto sources = sources_of(user);
  if (sources.empty()) return std::string(ABSTENTION);
  std::string_view question = user;
  // The last "Fråga:" line is used; without one the whole message serves as the question.
  if (const auto at = user.rfind("\nFråga: "); at != std::string_view::npos) {
    question = user.substr(at + std::string_view("\nFråga: ").size());
  }
  std::set<std::string> wanted;
  for (auto& w : words_of(question)) {
    // Words shorter than 3 bytes and stop words add nothing to a sentence's score.
    if (w.size() >= 3 && !stop_words().contains(w)) wanted.insert(w);
  }
  // The score is the number of distinct wanted words the sentence contains.
  auto score = [&](const std::string& sentence) {
    std::set<std::string> have;
    for (auto& w : words_of(sentence)) have.insert(w);
    std::size_t n = 0;
    for (const auto& w : wanted) n += have.contains(w) ? 1 : 0;
    return n;
  };

  // The answer is the best-matching sentence of any source; the quotation the best
  // sentence of S1 that is long enough to be checked.
  std::size_t best_score = 0;
  std::string best_sentence;
  for (const auto& source : sources) {
    for (const auto& sentence : source.sentences) {
      // Only a strictly higher score replaces the best, so the earliest sentence wins ties and a
      // sentence with score 0 is never picked.
      if (const auto n = score(sentence); n > best_score) {
        best_score = n;
        best_sentence = sentence;
      }
    }
  }
  std::string quote;
  std::size_t quote_score = 0;
  for (const auto& sentence : sources.front().sentences) {
    // Sentences under 12 characters are skipped; the first long one is taken, then replaced only
    // by a strictly higher score.
    if (char_count(sentence) < 12) continue;
    if (quote.empty() || score(sentence) > quote_score) {
      quote = sentence;
      quote_score = score(sentence);
    }
  }
  // When S1 has no long sentence its first sentence is quoted anyway, however short; if S1 has
  // none, the quote stays empty.
  if (quote.empty() && !sources.front().sentences.empty()) quote = sources.front().sentences[0];
  // With no matching sentence the quotation doubles as the answer.
  if (best_sentence.empty()) best_sentence = quote;

  std::string labels;
  for (const auto& source : sources) labels += "[" + source.label + "]";
  // E.g. best "Priset är 5 kr." with sources S1 and S2 gives "Priset är 5 kr [S1][S2]. I S1 står
  // det: “…”".
  return without_end_punctuation(best_sentence) + " " + labels + ". I " + sources.front().label +
         " står det: “" + quote + "”";
}

// E.g. "Tidigare fråga: Vad kostar A?" and "Ny fråga: och B" give "Vad kostar A, och B?"; an empty
// previous question returns the new one unchanged, without an added '?'.
std::string rewrite(std::string_view user) {
  std::string previous(line_value(user, "Tidigare fråga: "));
  std::string next(line_value(user, "Ny fråga: "));
  while (!previous.empty() && (previous.back() == '?' || previous.back() == ' '))
    previous.pop_back();
  if (previous.empty()) return next;
  if (!next.empty() && next.back() != '?') next += '?';
  return previous + ", " + next;
}

// A lasting fact: what follows "kom ihåg (att)", or "jag heter …" as a sentence about
// the user; anything else teaches nothing.
std::string memories(std::string_view user) {
  std::string message(trim(between(user, "<meddelande>\n", "\n</meddelande>")));
  const std::string lower = lower_ascii(message);
  json list = json::array();
  // Upper-cases only the first byte (an ASCII letter) and ends the memory with exactly one '.'.
  const auto sentence = [](std::string_view text) {
    std::string memory(trim(text));
    while (!memory.empty() && (memory.back() == '.' || memory.back() == '!')) memory.pop_back();
    if (!memory.empty()) {
      memory[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(memory[0])));
      memory += '.';
    }
    return memory;
  };
  // "kom ihåg" takes priority over "jag heter", and only the first occurrence of either counts.
  if (const auto at = lower.find("kom ihåg"); at != std::string::npos) {
    std::string_view rest =
        trim(std::string_view(message).substr(at + std::string_view("kom ihåg").size()));
    // The "att " check is case-sensitive and made on the original text, not the lowered copy.
    if (rest.starts_with("att ")) rest.remove_prefix(4);
    if (auto memory = sentence(rest); !memory.empty()) list.push_back(memory);
  } else if (const auto name = lower.find("jag heter "); name != std::string::npos) {
    std::string_view rest =
        std::string_view(message).substr(name + std::string_view("jag heter ").size());
    // The name stops at the first punctuation mark: "Jag heter Eva, hej" gives "Användaren heter
    // Eva.".
    rest = rest.substr(0, rest.find_first_of(".!?,\n"));
    if (!trim(rest).empty()) list.push_back("Användaren heter " + sentence(rest));
  }
  // The replace handler substitutes invalid UTF-8 in the dump instead of throwing.
  return json{{"minnen", list}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string intent(std::string_view user) {
  const std::string message(trim(user));
  const std::string lower = lower_ascii(message);
  auto has = [&](std::string_view w) { return lower.find(w) != std::string::npos; };
  // Plain substring tests, so words such as "skapade" or "sparade" also count as asking to create.
  const bool create = has("skapa") || has("skriv en") || has("skriv ett") || has("spara");
  json format = nullptr;
  // Checks run in order word, txt, md, and the first hit decides.
  if (has("word") || has("docx"))
    format = "word";
  else if (has("txt") || has("textfil"))
    format = "txt";
  else if (has("markdown") || has(".md"))
    format = "md";
  json place = nullptr;
  if (has("skrivbord"))
    place = "skrivbordet";
  else if (has("nedladdning"))
    place = "nedladdningar";
  else if (has("dokumentmapp") || has("i dokument"))
    place = "dokument";
  json topic = nullptr;
  // " om " is tried before " med " whatever their order in the text, and the first key found ends
  // the search even if its topic comes out empty. The cut uses the first terminator in list order
  // that occurs: "skriv ett brev om hösten och vintern" gives "hösten".
  for (const std::string_view key : {" om ", " med "}) {
    const auto at = lower.find(key);
    if (at == std::string::npos) continue;
    std::string rest = message.substr(at + key.size());
    const std::string rest_lower = lower_ascii(rest);
    for (const std::string_view end : {" och ", " som ", ",", " i "}) {
      if (const auto cut = rest_lower.find(end); cut != std::string::npos) {
        rest = rest.substr(0, cut);
        break;
      }
    }
    rest = std::string(trim(rest));
    while (!rest.empty() && (rest.back() == '.' || rest.back() == '?')) rest.pop_back();
    if (!rest.empty()) topic = rest;
    break;
  }
  json body = json::object();
  body["skapa_fil"] = create;
  // The task is the whole trimmed message, not only the topic.
  body["uppgift"] = message;
  body["amne"] = topic;
  body["format"] = format;
  body["plats"] = place;
  body["filnamn"] = nullptr;
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string bullets(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += '\n';
    out += "- " + line;
  }
  // An empty list still yields one placeholder bullet.
  return out.empty() ? "- Texten saknar innehåll." : out;
}

std::string summary(std::string_view user) {
  // Only the first three sentences of the document text become bullets.
  auto sentences = sentences_of(between(user, "<dokumenttext>\n", "\n</dokumenttext>"));
  if (sentences.size() > 3) sentences.resize(3);
  return bullets(sentences);
}

std::string merge(std::string_view user) {
  const auto text = between(user, "<delsammanfattningar>\n", "\n</delsammanfattningar>");
  std::vector<std::string> lines;
  std::set<std::string> seen;
  for (const auto& sentence : sentences_of(text)) {
    std::string line(trim(sentence));
    if (line.starts_with("- ")) line.erase(0, 2);
    // Leading "- " is removed before the duplicate check, so the same point from two partial
    // summaries appears once; "Dokument: " lines are dropped, and at most ten lines are kept.
    if (line.empty() || line.starts_with("Dokument: ") || !seen.insert(line).second) continue;
    lines.push_back(line);
    if (lines.size() == 10) break;
  }
  return bullets(lines);
}

}  // namespace

std::string choose_reply(const json& messages) {
  std::string system;
  std::string user;
  const json* last_user = nullptr;
  if (messages.is_array()) {
    for (const auto& message : messages) {
      if (!message.is_object()) continue;
      const std::string role = message.value("role", "");
      // A system message with empty text does not block a later one, while each user message
      // overwrites the previous one, so the last one wins.
      if (role == "system" && system.empty()) system = content_text(message);
      if (role == "user") {
        user = content_text(message);
        last_user = &message;
      }
    }
  }
  // Prefixes are tested in this fixed order and the first match decides.
  if (system.starts_with(ANSWER_PROMPT_PREFIX)) return answer(user);
  if (system.starts_with(FOLLOW_UP_PROMPT_PREFIX)) return rewrite(user);
  if (system.starts_with(MEMORY_PROMPT_PREFIX)) return memories(user);
  if (system.starts_with(INTENT_PROMPT_PREFIX)) return intent(user);
  if (system.starts_with(SUMMARY_PROMPT_PREFIX)) return summary(user);
  if (system.starts_with(MERGE_PROMPT_PREFIX)) return merge(user);
  // The image branch is reached only when no system prefix matched.
  if (last_user != nullptr && user.starts_with(DESCRIBE_PROMPT_PREFIX)) {
    if (const auto image = first_image(*last_user)) {
      // Images of 128 bytes or fewer get "INGEN"; larger ones get a line with their MIME type and
      // size.
      if (image->second <= DECORATION_MAX_BYTES) return std::string(NO_DESCRIPTION);
      return "Bilden (" + image->first + ", " + std::to_string(image->second) +
             " byte) visar ett testmotiv med texten TESTBILD.";
    }
  }
  return "Detta är ett svar från testservern.";
}

// The search starts one past `start`, so every piece after the first begins with its space: "a bc
// d" gives "a", " bc", " d", and "a  b" gives "a", " ", " b". An empty reply gives no pieces.
std::vector<std::string> split_pieces(const std::string& reply) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start < reply.size()) {
    auto next = reply.find(' ', start + 1);
    if (next == std::string::npos) next = reply.size();
    pieces.push_back(reply.substr(start, next - start));
    start = next;
  }
  return pieces;
}

}  // namespace tavro::standin
