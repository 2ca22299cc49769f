// Process entry. Started with "--extract-pdf" as its first argument the program is the
// PDF child process, decided before anything else is set up (no window, no service, no
// database). The desktop window arrives with the web-view layer; until then the
// program only says so.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/extract/pdf_child/run_pdf_helper.hpp"

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--extract-pdf") {
    const std::vector<std::string> args(argv + 2, argv + argc);
    return tavro::pdf_child::run_pdf_helper(args);
  }
  std::puts("Tavro 0.3.0: fönstret finns inte ännu i den här versionen.");
  return 0;
}
