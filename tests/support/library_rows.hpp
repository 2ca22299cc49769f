// LibraryRows: reads back what indexing stored, for tests that check the library after
// a job. Each read opens a Store of its own, so it sees every committed transaction.
//
// Threads: any thread; holds a reference to the Service, which must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/service/service.hpp"

namespace tavro::testing {

// A documents row as the tests compare it.
struct DocumentRow {
  std::string status;
  std::string error;
  std::string availability;
  std::string title;
  std::optional<std::string> hash;
};

class LibraryRows {
 public:
  explicit LibraryRows(const Service& service) : service_(service) {}

  // The row of `rel_path` in any source, or none.
  std::optional<DocumentRow> document(std::string_view rel_path) const;
  // The one number a query such as "SELECT COUNT(*) ..." gives.
  std::int64_t count(const std::string& sql) const;
  // The same with one text bound to ?1, so a stored text is compared as it is.
  std::int64_t count(const std::string& sql, std::string_view text) const;
  // The number of chunks of the document at `rel_path`.
  std::int64_t chunks_of(std::string_view rel_path) const;
  // The chunks of the document at `rel_path` in order: text and locator JSON.
  std::vector<std::pair<std::string, std::string>> chunk_texts_of(std::string_view rel_path) const;
  // The stored vectors of the document at `rel_path`, in chunk order.
  std::vector<std::vector<std::byte>> vectors_of(std::string_view rel_path) const;

 private:
  const Service& service_;
};

}  // namespace tavro::testing
