// Process entry. The desktop window arrives with the web-view layer; until then the
// program only says so.
#include <cstdio>

int main() {
  std::puts("Tavro 0.3.0: fönstret finns inte ännu i den här versionen.");
  return 0;
}
