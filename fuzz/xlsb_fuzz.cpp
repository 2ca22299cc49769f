// The XLSB back-end: the input is the sheet part, the shared-string part and the styles
// part of one workbook at once (each parser takes the records it knows), packed with a
// fixed workbook part and read through the spreadsheet reader.
#include <string>

#include "core/extract/sheet.hpp"
#include "fuzz/fuzz_target.hpp"
#include "platform/zip/writer.hpp"

namespace {

// BrtWbProp, then BrtBundleSh: visible, tab 1, relationship "r", name "S".
const std::string WORKBOOK(
    "\x99\x01\x04\x00\x00\x00\x00"
    "\x9c\x01\x12\x00\x00\x00\x00\x01\x00\x00\x00\x01\x00\x00\x00r\x00\x01\x00\x00\x00S\x00",
    29);
const std::string RELS =
    "<Relationships><Relationship Id=\"r\" Type=\"x/worksheet\" Target=\"s.bin\"/>"
    "</Relationships>";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const tavro::platform::ZipEntry entries[] = {{"xl/workbook.bin", WORKBOOK},
                                               {"xl/_rels/workbook.bin.rels", RELS},
                                               {"xl/sharedStrings.bin", input},
                                               {"xl/styles.bin", input},
                                               {"xl/s.bin", input}};
  const auto archive = tavro::platform::write_zip(entries, {.level = 1});
  if (archive) (void)tavro::extract_spreadsheet(*archive, "fuzz");
  return 0;
}
