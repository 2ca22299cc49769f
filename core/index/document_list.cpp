/*
 * Turns document rows and list changes into ordered JSON for the page. document_changes_json nests
 * its rows through document_list_json, so both answers share one row shape.
 */
#include "core/index/document_list.hpp"

#include <nlohmann/json.hpp>

namespace tavro {

nlohmann::ordered_json document_list_json(std::span<const DocumentListRow> rows) {
  auto array = nlohmann::ordered_json::array();
  for (const auto& row : rows) {
    // ordered_json keeps the members in insertion order. An unknown size becomes JSON null, not
    // zero.
    array.push_back(nlohmann::ordered_json{
        {"id", row.id},
        {"rel_path", row.rel_path},
        {"title", row.title},
        {"status", row.status},
        {"error", row.error},
        {"availability", row.availability},
        {"size", row.size ? nlohmann::ordered_json(*row.size) : nlohmann::ordered_json(nullptr)},
        {"chunks", row.chunks},
    });
  }
  return array;
}

nlohmann::ordered_json document_changes_json(const DocumentListChanges& changes) {
  return nlohmann::ordered_json{
      {"mark", changes.mark},
      {"full", changes.full},
      {"rows", document_list_json(changes.rows)},
      {"removed", changes.removed},
  };
}

}  // namespace tavro
