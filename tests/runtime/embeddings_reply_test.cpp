/*
 * Checks parse_embeddings_reply, which takes a reply body and the number of vectors expected and
 * returns the vectors ordered by each entry's index, or a RuntimeError::Protocol. The first two
 * tests feed valid bodies whose members come in any order and hold values of any shape. The third
 * runs a table of bodies that must all fail, and for most of them it also pins the start of the
 * message after the common prefix.
 */
#include "core/runtime/embeddings_reply.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.hpp"

namespace tavro {
namespace {

using ::testing::ElementsAre;
using testing::FailsWith;
using testing::HasErrorText;

// Two entries share index 1, and [1,2] comes before [3] in the result because it came first in the
// body, so the sort keeps reply order among equal indices. The count of 3 matches the number of
// entries, not the highest index plus one.
TEST(ParseEmbeddingsReply, SortsByIndexStably) {
  auto vectors = parse_embeddings_reply(
      R"({"model":"m","data":[{"index":1,"embedding":[1,2],"object":"embedding"},)"
      R"({"embedding":[0.5,-1e-3],"index":0,"extra":{"a":[1,{"b":2}]}},{"index":1,"embedding":[3]}]})",
      3);
  ASSERT_TRUE(vectors) << vectors.error().text();
  EXPECT_THAT(*vectors,
              ElementsAre(ElementsAre(0.5f, -0.001f), ElementsAre(1.0f, 2.0f), ElementsAre(3.0f)));
}

TEST(ParseEmbeddingsReply, SkipsUnknownMembersOfAnyShape) {
  auto vectors = parse_embeddings_reply(
      R"( {"usage":{"n":[1,-2.5e+3,true,false,null,"\u00e5\"\\"]},"data":[)"
      "\n{\"object\":\"embedding\",\"\\u0069ndex\":0,\"embedding\":[ -0.0 , 1E2,3.25e-1 ]}],"
      R"("model":"sm\u00e5"} )",
      1);
  ASSERT_TRUE(vectors) << vectors.error().text();
  EXPECT_THAT(*vectors, ElementsAre(ElementsAre(-0.0f, 100.0f, 0.325f)));
}

TEST(ParseEmbeddingsReply, Failures) {
  struct Case {
    const char* name;
    std::string body;
    std::size_t count;
    std::string text;  // the start of the message; empty: only the case is checked
  };
  // Two hundred nested arrays inside an unknown member: depth is limited even where the value
  // would only be skipped.
  const std::string deep =
      R"({"x":)" + std::string(200, '[') + std::string(200, ']') + R"(,"data":[]})";
  const Case cases[] = {
      {"count mismatch", R"({"data":[{"index":0,"embedding":[1]}]})", 2,
       "väntade 2 vektorer, fick 1"},
      {"missing data", R"({"object":"list"})", 0, "missing field `data`"},
      {"missing index", R"({"data":[{"embedding":[1]}]})", 1, "missing field `index`"},
      {"missing embedding", R"({"data":[{"index":0}]})", 1, "missing field `embedding`"},
      {"negative index", R"({"data":[{"index":-1,"embedding":[1]}]})", 1, ""},
      {"fractional index", R"({"data":[{"index":1.0,"embedding":[1]}]})", 1, ""},
      {"string index", R"({"data":[{"index":"0","embedding":[1]}]})", 1, ""},
      {"string in vector", R"({"data":[{"index":0,"embedding":["1"]}]})", 1, ""},
      {"number out of range", R"({"data":[{"index":0,"embedding":[1e400]}]})", 1,
       "number out of range"},
      {"leading zero", R"({"data":[{"index":0,"embedding":[01]}]})", 1, ""},
      {"bare minus", R"({"data":[{"index":0,"embedding":[-]}]})", 1, "invalid number"},
      {"NaN", R"({"data":[{"index":0,"embedding":[NaN]}]})", 1, ""},
      {"data not array", R"({"data":{}})", 0, ""},
      {"not json", "<html>", 1, ""},
      {"truncated", R"({"data":[{"index":0,"embedding":[1,)", 1, "EOF while parsing"},
      {"top level array", "[]", 0, ""},
      {"trailing characters", R"({"data":[]} x)", 0, "trailing characters"},
      {"bad escape", R"({"m":"\q","data":[]})", 0, "invalid escape"},
      {"string not UTF-8", "{\"m\":\"\xff\",\"data\":[]}", 0, "invalid unicode"},
      {"control character in string", "{\"m\":\"a\nb\",\"data\":[]}", 0, "control character"},
      {"nesting too deep", deep, 0, "recursion limit exceeded"},
      {"empty", "", 0, "EOF while parsing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = parse_embeddings_reply(c.body, c.count);
    // Every case must be a Protocol error. The text is compared only when given, and it must
    // follow the common prefix directly.
    EXPECT_THAT(result, FailsWith<RuntimeError::Protocol>());
    if (!c.text.empty()) {
      EXPECT_THAT(result,
                  HasErrorText(::testing::StartsWith("oväntat svar från modellmotorn: " + c.text)));
    }
  }
}

}  // namespace
}  // namespace tavro
