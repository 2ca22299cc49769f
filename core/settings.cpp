#include "core/settings.hpp"

#include "core/store.hpp"

namespace tavro {

DbResult<std::optional<std::string>> get_setting(Store& store, std::string_view key) {
  auto stmt = TAVRO_TRY(store.db().prepare("SELECT value FROM settings WHERE key = ?1"));
  stmt.bind(1, key);
  if (!TAVRO_TRY(stmt.step())) return std::nullopt;
  return stmt.column_text(0);
}

DbResult<void> set_setting(Store& store, std::string_view key, std::string_view value) {
  return store.db().execute(
      "INSERT INTO settings(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = ?2",
      key, value);
}

}  // namespace tavro
