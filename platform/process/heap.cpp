/*
 * Wraps glibc's malloc tuning: capping the number of arenas, handing free heap back to the system,
 * and counting arenas by searching the XML report that malloc_info writes.
 */
#include "platform/process/heap.hpp"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tavro::platform {

bool cap_heap_arenas(int count) { return ::mallopt(M_ARENA_MAX, count) == 1; }

void release_free_heap() { ::malloc_trim(0); }

std::size_t heap_arena_count() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* report = ::open_memstream(&text, &size);
  if (report == nullptr) return 0;
  const bool written = ::malloc_info(0, report) == 0;
  // Closing the stream first makes text and size final; the count is 0 whenever the report could
  // not be made.
  std::fclose(report);
  std::size_t count = 0;
  if (written) {
    // One <heap nr="…"> element per arena.
    const std::string_view xml(text, size);
    for (auto at = xml.find("<heap nr="); at != std::string_view::npos;
         at = xml.find("<heap nr=", at + 1)) {
      ++count;
    }
  }
  std::free(text);
  return count;
}

}  // namespace tavro::platform
