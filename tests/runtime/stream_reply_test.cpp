/*
 * Checks parse_stream_line, which reads one server-sent event line. It yields a Done, Token or
 * Usage event, an empty event for lines to skip, a Protocol error for data that is not JSON, and
 * an Http error when the data is an error object.
 */
#include "core/runtime/stream_reply.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.hpp"

namespace tavro {
namespace {

using testing::FailsWith;
using testing::HasErrorText;

TEST(ParseStreamLine, Cases) {
  using Kind = StreamEvent::Kind;
  struct Case {
    const char* name;
    std::string line;
    StreamEvent expected;
  };
  // Only data lines count. Blanks around [DONE], Unicode ones included, are trimmed, and a token
  // with empty or null content is skipped like the role chunk. Usage counts take the low 32 bits
  // of a non-negative integer, so 4294967297, which is 2^32 + 1, gives 1, while -1, 1.5 and "3"
  // give 0. When a token and usage share a line, the token wins and the counts stay 0.
  const Case cases[] = {
      {"empty line", "", {}},
      {"comment", ": ping", {}},
      {"event line", "event: message", {}},
      {"done", "data: [DONE]", {Kind::Done, {}, 0, 0}},
      {"done without blank", "data:[DONE]", {Kind::Done, {}, 0, 0}},
      {"done with unicode blanks", "data:\xc2\xa0[DONE]\xe2\x80\x83", {Kind::Done, {}, 0, 0}},
      {"token", R"(data: {"choices":[{"delta":{"content":"Hej"}}]})", {Kind::Token, "Hej", 0, 0}},
      {"empty content", R"(data: {"choices":[{"delta":{"content":""}}]})", {}},
      {"role chunk", R"(data: {"choices":[{"delta":{"role":"assistant","content":null}}]})", {}},
      {"usage",
       R"(data: {"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":7}})",
       {Kind::Usage, {}, 12, 7}},
      {"usage low 32 bits",
       R"(data: {"usage":{"prompt_tokens":4294967297,"completion_tokens":-1}})",
       {Kind::Usage, {}, 1, 0}},
      {"usage not integers",
       R"(data: {"usage":{"prompt_tokens":1.5,"completion_tokens":"3"}})",
       {Kind::Usage, {}, 0, 0}},
      {"token wins over usage",
       R"(data: {"choices":[{"delta":{"content":"x"}}],"usage":{"prompt_tokens":1}})",
       {Kind::Token, "x", 0, 0}},
      {"not an object", "data: [1,2]", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = parse_stream_line(c.line);
    ASSERT_TRUE(event.has_value()) << event.error().text();
    EXPECT_EQ(*event, c.expected);
  }
}

TEST(ParseStreamLine, BrokenJsonIsAProtocolError) {
  // A data line with broken JSON is a Protocol error whose text names invalid SSE data after the
  // common prefix.
  auto event = parse_stream_line("data: {");
  EXPECT_THAT(event, FailsWith<RuntimeError::Protocol>());
  EXPECT_THAT(
      event,
      HasErrorText(::testing::StartsWith("oväntat svar från modellmotorn: ogiltig SSE-data: ")));
}

// A server that fails after its stream began sends its error object as a data line:
// the line ends the reply as the error body it would have sent before the stream.
TEST(ParseStreamLine, AnErrorObjectIsTheServersFailure) {
  const std::string server_error =
      R"({"error":{"code":500,"message":"The model produced output that does not match the )"
      R"(expected peg-native format","type":"server_error"}})";
  struct Case {
    const char* name;
    std::string line;
    std::string text;
  };
  // The error's own code is used when it is a failure code. A missing code, an error that is not
  // an object, or a code of 200 falls back to 500. The text is the whole data JSON cut to 300
  // characters, so the long case keeps the 21-character opening plus 279 x.
  const Case cases[] = {
      {"the server's form", "data: " + server_error,
       "fel vid anrop till modellmotorn: HTTP 500: " + server_error},
      {"its own code", R"(data: {"error":{"code":400,"message":"context full"}})",
       R"(fel vid anrop till modellmotorn: HTTP 400: {"error":{"code":400,"message":"context full"}})"},
      {"no usable code", R"(data: {"error":"kaputt","choices":[{"delta":{"content":"x"}}]})",
       R"(fel vid anrop till modellmotorn: HTTP 500: {"error":"kaputt","choices":[{"delta":{"content":"x"}}]})"},
      {"a code of success", R"(data: {"error":{"code":200}})",
       R"(fel vid anrop till modellmotorn: HTTP 500: {"error":{"code":200}})"},
      {"a long message", "data: {\"error\":{\"message\":\"" + std::string(400, 'x') + "\"}}",
       "fel vid anrop till modellmotorn: HTTP 500: {\"error\":{\"message\":\"" +
           std::string(300 - 21, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto event = parse_stream_line(c.line);
    // Every error line is an Http failure, even one that also holds a token.
    EXPECT_THAT(event, FailsWith<RuntimeError::Http>());
    EXPECT_THAT(event, HasErrorText(c.text));
  }
}

}  // namespace
}  // namespace tavro
