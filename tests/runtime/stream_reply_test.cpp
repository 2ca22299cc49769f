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
  auto event = parse_stream_line("data: {");
  EXPECT_THAT(event, FailsWith<RuntimeError::Protocol>());
  EXPECT_THAT(
      event,
      HasErrorText(::testing::StartsWith("oväntat svar från modellmotorn: ogiltig SSE-data: ")));
}

}  // namespace
}  // namespace tavro
