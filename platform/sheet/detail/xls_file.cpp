// XLS: the workbook stream taken out of its compound file, then read by xls.cpp. The
// stream is "Workbook", or "Book" in a file without one: some programs write a BIFF8
// workbook under the older name. xls.cpp opens only BIFF8, so a "Book" stream of BIFF5
// or older still does not open.
#include <algorithm>

#include "platform/cfb/compound_file.hpp"
#include "platform/sheet/detail/backend.hpp"

namespace tavro::platform::detail {

Opened open_xls(std::span<const std::uint8_t> bytes, const WorkbookLimits& limits) {
  const auto file = CompoundFile::open(bytes);
  if (!file) return nullptr;
  const char* const name = file->exists("/Workbook") ? "/Workbook" : "/Book";
  auto stream = file->open_stream(name);
  if (!stream) return nullptr;
  // The compound file checked the stream's length against its chain: it is no longer
  // than the file.
  std::vector<std::uint8_t> workbook(static_cast<std::size_t>(stream->size()));
  std::size_t filled = 0;
  while (filled < workbook.size()) {
    const auto got = stream->read(std::span(workbook).subspan(filled));
    if (!got || *got == 0) break;
    filled += *got;
  }
  workbook.resize(filled);
  return open_xls_stream(std::move(workbook), limits);
}

}  // namespace tavro::platform::detail
