#include "shell/desktop_library.hpp"

#include <dlfcn.h>

#include <cstdio>

namespace tavro::shell {

// Loads the desktop library from the program's folder and calls its exported entry; every failure
// prints a message on standard error and returns 1.
int run_desktop_library(const std::optional<std::filesystem::path>& program_dir, int argc,
                        char** argv) {
  if (!program_dir) {
    std::fprintf(stderr, "fel vid start av Tavro: programmets mapp kunde inte hittas\n");
    return 1;
  }
  const auto path = *program_dir / DESKTOP_LIBRARY_NAME;
  // Never closed: the application runs inside it until the process ends.
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "fel vid start av Tavro: %s\n", ::dlerror());
    return 1;
  }
  using Entry = int (*)(int, char**);
  // dlsym returns an untyped pointer, which is cast to the entry's signature, int(int, char**).
  auto* entry = reinterpret_cast<Entry>(::dlsym(library, DESKTOP_ENTRY_NAME));
  if (entry == nullptr) {
    std::fprintf(stderr, "fel vid start av Tavro: %s saknar %s\n", path.c_str(),
                 DESKTOP_ENTRY_NAME);
    return 1;
  }
  // The entry's result becomes the exit code, which main passes to _exit.
  return entry(argc, argv);
}

}  // namespace tavro::shell
