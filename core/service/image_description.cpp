/*
 * Turns an image into searchable text by sending its bytes to the Engine's chat client with
 * DESCRIBE_PROMPT. make_image_describer wraps this in a shared ImageDescriber that refuses
 * animated GIFs over the decoding bound before any model is involved.
 */
#include "core/service/image_description.hpp"

#include "core/runtime/engine.hpp"
#include "platform/ocr/ocr.hpp"

namespace tavro {
namespace {

constexpr std::string_view IMAGE_TOO_LARGE_TEXT =
    "bilden är för stor för att beskrivas (för många eller för stora bildrutor)";

}  // namespace

std::expected<std::string, RuntimeError> describe_image_for_index(Engine& engine, ByteSpan bytes,
                                                                  std::string_view media_type) {
  auto client = engine.chat_client();
  if (!client) return std::unexpected(client_unavailable(client.error()));
  return (*client)->describe_image(bytes, media_type, DESCRIBE_PROMPT);
}

std::shared_ptr<const ImageDescriber> make_image_describer(std::shared_ptr<Engine> engine) {
  // The lambda captures the shared Engine by value, so the Engine lives at least as long as the
  // describer.
  return std::make_shared<const ImageDescriber>(
      [engine = std::move(engine)](
          ByteSpan bytes, std::string_view media_type) -> std::expected<std::string, RuntimeError> {
        // Checked before chat_client is asked, so an oversized GIF neither starts the answering
        // server nor gets sent to it.
        if (!platform::gif_within_decode_bound(bytes)) {
          return std::unexpected(RuntimeError::Unavailable{std::string(IMAGE_TOO_LARGE_TEXT)});
        }
        return describe_image_for_index(*engine, bytes, media_type);
      });
}

}  // namespace tavro
