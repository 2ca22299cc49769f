// The vision pass of indexing: the images a reader left waiting in a document become
// "Beskrivning av bild: …" blocks written by the vision model, each placed after the
// block its image follows, so pictures are searched like text.
//
// Threads: the indexing job's thread; the describer calls the model synchronously.
#pragma once

#include <cstddef>
#include <optional>

#include "core/extract/document.hpp"
#include "core/extract/image_describer.hpp"

namespace tavro {

// At most this many images of one document are described.
inline constexpr std::size_t MAX_DESCRIBED_IMAGES = 30;

// Takes the document's images out and, when there is a describer, puts a description
// block after the block each image follows (at most 30 images, failures included;
// failures, empty answers and "INGEN" add nothing). Null drops the images. The errno
// when the describer's model could not be started for this process's shortage
// (start_shortage), which says nothing of the images: no further image is asked, and the
// caller leaves the document as it was.
[[nodiscard]] std::optional<int> describe_images(const ImageDescriber* describer,
                                                 ExtractedDocument& document);

}  // namespace tavro
