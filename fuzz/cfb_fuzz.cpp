// Opens the input as a compound file and reads every stream a reader would ask for.
#include "fuzz/fuzz_target.hpp"
#include "platform/cfb/compound_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto file = tavro::platform::CompoundFile::open({data, size});
  if (!file) return 0;
  std::uint8_t buffer[4096];
  for (const char* path : {"/WordDocument", "/0Table", "/1Table", "/PowerPoint Document",
                           "/Workbook", "/", "/ObjectPool"}) {
    if (!file->exists(path)) continue;
    auto stream = file->open_stream(path);
    if (!stream) continue;
    while (true) {
      auto got = stream->read(buffer);
      if (!got || *got == 0) break;
    }
  }
  return 0;
}
