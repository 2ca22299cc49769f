/*
 * Checks the JSON bodies sent to the model server: members come out in sorted key order, floats
 * are widened to double, non-finite sampling values become null and images become content parts.
 */
#include "core/runtime/request_bodies.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace tavro {
namespace {

TEST(RequestBodies, EmbeddingsBodyHasSortedMembers) {
  EXPECT_EQ(embeddings_request_body({"första", "b\nc"}),
            R"({"input":["första","b\nc"],"model":"embedding"})");
  // Invalid UTF-8 is replaced, never thrown on.
  EXPECT_EQ(embeddings_request_body({"a\xff"}),
            "{\"input\":[\"a\xef\xbf\xbd\"],\"model\":\"embedding\"}");
}

TEST(RequestBodies, ChatBodyWidensFloatsAndSortsMembers) {
  const auto body = chat_request_body({chat_message_system("Sys"), chat_message_user("Hej")},
                                      SamplingParams{0.2f, 0.95f, 64, 500});
  // 0.2f widened to double prints its exact float value, 0.20000000298023224, not 0.2, and 0.95f
  // likewise gives 0.949999988079071.
  EXPECT_EQ(
      body,
      R"({"max_tokens":500,"messages":[{"content":"Sys","role":"system"},)"
      R"({"content":"Hej","role":"user"}],"stream":true,"stream_options":{"include_usage":true},)"
      R"("temperature":0.20000000298023224,"top_k":64,"top_p":0.949999988079071})");
}

TEST(RequestBodies, NonFiniteSamplingIsNull) {
  const auto body =
      chat_request_body({}, SamplingParams{std::numeric_limits<float>::quiet_NaN(),
                                           std::numeric_limits<float>::infinity(), 0, 1});
  EXPECT_THAT(body, ::testing::HasSubstr(R"("temperature":null,"top_k":0,"top_p":null)"));
}

TEST(RequestBodies, ImagesBecomeContentParts) {
  ChatMessage message{
      "user", "", {ImageData{{'a', 'b', 'c'}, "image/png"}, ImageData{{0xff}, "image/gif"}}};
  // The text part comes first even when it is empty, then each image in order as a base64 data
  // URL: "abc" encodes to YWJj and the single byte 0xff to /w==.
  EXPECT_EQ(
      chat_messages_json({message}),
      R"([{"content":[{"text":"","type":"text"},)"
      R"({"image_url":{"url":"data:image/png;base64,YWJj"},"type":"image_url"},)"
      R"({"image_url":{"url":"data:image/gif;base64,/w=="},"type":"image_url"}],"role":"user"}])");
}

}  // namespace
}  // namespace tavro
