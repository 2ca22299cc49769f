// The library database's schema: eight ordered migration scripts. Script n takes a
// file from version n - 1 to version n (PRAGMA user_version). The tables are
// described column by column in docs/formats/library-schema.md.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tavro {

inline constexpr std::uint32_t SCHEMA_VERSION = 8;

extern const std::array<std::string_view, SCHEMA_VERSION> MIGRATIONS;

}  // namespace tavro
