// XLS: the "Workbook" stream taken out of its compound file, then read by xls.cpp. A
// file with only a "Book" stream (BIFF5 and older) does not open.
#include <algorithm>

#include "platform/cfb/compound_file.hpp"
#include "platform/sheet/detail/backend.hpp"

namespace tavro::platform::detail {

Opened open_xls(std::span<const std::uint8_t> bytes, const WorkbookLimits& limits) {
  const auto file = CompoundFile::open(bytes);
  if (!file || !file->exists("/Workbook")) return nullptr;
  auto stream = file->open_stream("/Workbook");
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
