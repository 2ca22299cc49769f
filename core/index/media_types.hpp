// The file extensions the library reads and the media type each one stands for.
//
// Threads: any. The media type text lives in a constant table for the whole process.
#pragma once

#include <optional>
#include <string_view>

namespace tavro {

struct MediaType {
  std::string_view media_type;  // static storage
  bool supported = false;

  bool operator==(const MediaType&) const = default;
};

// The media type of a file extension (without the dot, any case), or none for an
// extension the library does not know. "msg" is known but not supported.
std::optional<MediaType> media_type_for_extension(std::string_view extension);

}  // namespace tavro
