// Image description: the ImageDescriber that writes a Swedish description of a picture
// through the answering model, so that pictures in documents can be searched like text.
// The vision pass of indexing (core/index/vision_pass.hpp) calls it once per image and
// drops the answer "INGEN", by which the model says a picture is decoration only.
//
// Threads: the describer may be called from any thread (indexing calls it from its
// worker, one image after another); it asks the Engine for the chat client, which may
// wait for the answering server to start. The describer shares ownership of the Engine.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/errors.hpp"
#include "core/extract/image_describer.hpp"

namespace tavro {

class Engine;

// The instruction sent with every image (482 bytes of UTF-8).
inline constexpr std::string_view DESCRIBE_PROMPT =
    "Beskriv bilden på svenska för någon som inte kan se den, så att innehållet går att "
    "söka i. Om det är ett diagram, en graf eller en tabell: ange typ, rubrik, axlar och "
    "enheter och återge alla läsbara etiketter och värden exakt. Om det är ett foto, en "
    "skiss eller en illustration: beskriv kort vad den föreställer och återge all text som "
    "syns. Hitta inte på uppgifter som inte syns. Om bilden bara är dekoration (logotyp, "
    "linje, bakgrund, ikon) svarar du exakt: INGEN";

// The model's answer for a picture that is decoration only.
inline constexpr std::string_view DECORATION_ANSWER = "INGEN";

// The description of one image: the Engine's chat client (Unavailable with the
// failure's text when it cannot be had), then its describe_image with DESCRIBE_PROMPT,
// whose answer or RuntimeError is returned unchanged.
[[nodiscard]] std::expected<std::string, RuntimeError> describe_image_for_index(
    Engine& engine, ByteSpan bytes, std::string_view media_type);

// The describer a Store's reader context carries: describe_image_for_index on `engine`.
// An animated GIF whose frames together exceed the decoding bound of
// platform/ocr/ocr.hpp is refused with Unavailable before the model is asked, since
// the model server decodes every picture it is sent.
[[nodiscard]] std::shared_ptr<const ImageDescriber> make_image_describer(
    std::shared_ptr<Engine> engine);

}  // namespace tavro
