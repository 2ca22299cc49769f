/*
 * Passes document requests to the inner client, failing them once the countdown is spent and
 * trimming the vectors of marked texts.
 */
#include "tests/support/flaky_embeddings.hpp"

namespace tavro::testing {

std::expected<std::vector<Vector>, RuntimeError> FlakyEmbeddings::embed_documents(
    const std::vector<std::string>& texts) const {
  int remaining = remaining_.load();
  // Decrements only while the count is positive, so -1 never changes. With fail_after(2), two
  // calls are answered (2→1, then 1→0) and the third sees 0 and fails.
  while (remaining > 0 && !remaining_.compare_exchange_weak(remaining, remaining - 1)) {
  }
  if (remaining == 0) return std::unexpected(RuntimeError(RuntimeError::Http{"nere"}));
  auto vectors = inner_->embed_documents(texts);
  for (std::size_t i = 0; vectors && i < texts.size(); ++i) {
    if (texts[i].find("KORT") != std::string::npos) (*vectors)[i].resize(3);
  }
  return vectors;
}

}  // namespace tavro::testing
