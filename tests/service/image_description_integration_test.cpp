// Image description and the state snapshot with the real LocalEngine against the
// stand-in model server, which answers "INGEN" for an image of at most 128 bytes and a
// Swedish description naming the media type and size otherwise.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/base64.hpp"
#include "core/index/vision_pass.hpp"
#include "core/service/image_description.hpp"
#include "core/service/local_engine.hpp"
#include "core/service/service.hpp"
#include "core/status/state_snapshot.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/standin.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Sets the embedding and generation start limits to 20 seconds and leaves every other limit at its
// default.
EngineLimits short_limits() {
  EngineLimits limits;
  limits.embedding_start = 20s;
  limits.generation_start = 20s;
  return limits;
}

Bytes picture(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  return bytes;
}

class ImageDescription : public ::testing::Test {
 protected:
  ImageDescription() {
    engine_->configure(Settings{standin_.program().parent_path().string(),
                                standin_.models_dir().string(), std::nullopt, false});
  }

  // Parses the body of every recorded chat request, so tests can count the model calls and inspect
  // what was sent.
  std::vector<json> chat_bodies() const {
    std::vector<json> bodies;
    for (const auto& request : standin_.requests_to("/v1/chat/completions")) {
      bodies.push_back(json::parse(request["body"].get<std::string>()));
    }
    return bodies;
  }

  testing::StandinServer standin_;
  std::shared_ptr<LocalEngine> engine_ =
      std::make_shared<LocalEngine>(standin_.temp_dir(), standin_.logs_dir(), short_limits());
};

TEST_F(ImageDescription, DecorationAndDescriptionThroughTheModel) {
  EXPECT_EQ(describe_image_for_index(*engine_, picture(100), "image/png"), "INGEN");
  const Bytes photo = picture(600);
  EXPECT_EQ(describe_image_for_index(*engine_, photo, "image/jpeg"),
            "Bilden (image/jpeg, 600 byte) visar ett testmotiv med texten TESTBILD.");

  // One user message: the instruction, then the image; the fixed sampling.
  const auto bodies = chat_bodies();
  // The 100-byte image made the first request, so the photo's request is the second.
  ASSERT_EQ(bodies.size(), 2u);
  const json& body = bodies[1];
  ASSERT_EQ(body["messages"].size(), 1u);
  const json& message = body["messages"][0];
  EXPECT_EQ(message["role"], "user");
  ASSERT_EQ(message["content"].size(), 2u);
  EXPECT_EQ(message["content"][0]["type"], "text");
  EXPECT_EQ(message["content"][0]["text"], std::string(DESCRIBE_PROMPT));
  EXPECT_EQ(message["content"][1]["image_url"]["url"],
            "data:image/jpeg;base64," + encode_base64(photo));
  // The request carries 0.2f and 0.95f widened to double, not the decimal 0.2 and 0.95, so the
  // expected values widen the same floats.
  EXPECT_EQ(body["temperature"], static_cast<double>(0.2f));
  EXPECT_EQ(body["top_p"], static_cast<double>(0.95f));
  EXPECT_EQ(body["max_tokens"], 500);
  // Pins the prompt's length, so any edit to the prompt fails here.
  EXPECT_EQ(DESCRIBE_PROMPT.size(), 482u);
}

// Configuring an empty folder as the program's folder makes chat_client fail.
// describe_image_for_index must then return Unavailable carrying the engine's own error text.
TEST_F(ImageDescription, NoChatClientIsUnavailableWithTheEnginesText) {
  testing::TempDir empty;
  engine_->configure(
      Settings{empty.path().string(), standin_.models_dir().string(), std::nullopt, false});
  const auto client = engine_->chat_client();
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(describe_image_for_index(*engine_, picture(600), "image/png"),
            std::unexpected(RuntimeError(RuntimeError::Unavailable{client.error().text()})));
}

TEST_F(ImageDescription, VisionPassDescribesThirtyImagesOfADocument) {
  const auto describer = make_image_describer(engine_);
  ExtractedDocument document;
  Block text;
  text.text = "Rapporten";
  document.blocks.push_back(text);
  document.images.push_back(DocumentImage{picture(50), "image/png", std::nullopt, 1});  // INGEN
  for (int i = 0; i < 30; ++i) {
    document.images.push_back(
        DocumentImage{picture(200 + static_cast<std::size_t>(i)), "image/png", std::nullopt, 1});
  }
  // nullopt means describe_images reported no failure.
  ASSERT_EQ(describe_images(describer.get(), document), std::nullopt);

  // The decoration took one of the thirty: 29 descriptions, the last image never asked.
  EXPECT_EQ(chat_bodies().size(), 30u);
  ASSERT_EQ(document.blocks.size(), 1u + 29u);
  // blocks[1] comes from picture(200), the first image after the decoration.
  EXPECT_EQ(document.blocks[1].text,
            "Beskrivning av bild: Bilden (image/png, 200 byte) visar ett testmotiv med texten "
            "TESTBILD.");
  EXPECT_TRUE(document.blocks[1].locator.vision);
}

// A few hundred bytes declaring thousands of full-size frames: refused before the
// model server, which decodes what it is sent, ever sees it.
TEST_F(ImageDescription, AnimatedGifOverTheDecodeBoundIsNotSent) {
  Bytes gif{'G', 'I', 'F', '8', '9', 'a', 16, 0, 16, 0, 0, 0, 0};
  // Each frame adds 15 bytes, so with the 13 leading bytes and the trailer the whole file is 59
  // bytes.
  for (int i = 0; i < 3; ++i) {
    gif.insert(gif.end(), {0x2C, 0, 0, 0, 0, 0x70, 0x17, 0x70, 0x17, 0});  // 6000 × 6000
    gif.insert(gif.end(), {2, 2, 0x44, 0x01, 0});
  }
  gif.push_back(0x3B);
  const auto describer = make_image_describer(engine_);
  // The refusal is Unavailable, and it comes before any chat request is sent.
  const auto answer = (*describer)(gif, "image/gif");
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(std::holds_alternative<RuntimeError::Unavailable>(answer.error().value));
  EXPECT_TRUE(chat_bodies().empty());

  // Removes the trailer byte and the last two frames at 15 bytes each, then puts the trailer back,
  // leaving one frame.
  gif.resize(gif.size() - 1 - 2 * 15);  // one frame left: described as usual
  gif.push_back(0x3B);
  EXPECT_THAT((*describer)(gif, "image/gif"), testing::Succeeds());
  EXPECT_EQ(chat_bodies().size(), 1u);
}

// The page asks for the state many times on the main thread while a server starts.
TEST_F(ImageDescription, SnapshotAnswersWhileTheAnsweringServerLoads) {
  // A 3-second load keeps the chat server's start running while the snapshot is taken.
  standin_.configure({{"load_delay_ms", 3000}});
  testing::TempDir data;
  const Service service(data / "library.sqlite", engine_, 0ms);
  std::atomic<bool> started{false};
  auto start = std::async(std::launch::async, [&] {
    auto client = engine_->chat_client();
    started = true;
    return client.has_value();
  });
  // Polls up to 1000 times, 5 ms apart, for server_file_prefixes to become non-empty, the sign
  // that the start has begun.
  for (int i = 0; i < 1000 && engine_->server_file_prefixes().empty(); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(engine_->server_file_prefixes().empty()) << "the start never began";

  // get_state must answer while the start still runs: started is still false and generation reads
  // stopped.
  const auto text = get_state(service);
  EXPECT_FALSE(started) << "the snapshot waited for the start";
  ASSERT_THAT(text, testing::Succeeds());
  const json snapshot = json::parse(*text);
  EXPECT_EQ(snapshot["engine"]["generation"], "stopped");
  EXPECT_TRUE(start.get());
  // Once the start has finished, a new snapshot reads ready.
  EXPECT_EQ(json::parse(*get_state(service))["engine"]["generation"], "ready");
}

}  // namespace
}  // namespace tavro
