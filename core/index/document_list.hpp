// The document list as the page receives it: the rows of list_document_rows turned into
// one JSON array (members id, rel_path, title, status, error,
// availability, size, chunks in that order; size null when unknown), and the changes of
// the list since an earlier answer as one object {mark, full, rows, removed}.
//
// Threads: any. The caller owns the returned value.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <span>

#include "core/index/documents.hpp"

namespace tavro {

nlohmann::ordered_json document_list_json(std::span<const DocumentListRow> rows);

nlohmann::ordered_json document_changes_json(const DocumentListChanges& changes);

}  // namespace tavro
