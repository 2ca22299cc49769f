// The loopback download server as a program, for the download benchmark and for trying
// a client by hand: serves FILE at http://127.0.0.1:PORT/file (and the /redirect/N
// chain), prints PORT on its own line once it listens, and stops when its standard
// input closes.
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "testing/download-server/download_server.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: download-server FILE\n");
    return 2;
  }
  try {
    tavro::testing::DownloadServer server(tavro::testing::DownloadContent::file(argv[1]), {});
    std::cout << server.port() << std::endl;
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "download-server: %s\n", error.what());
    return 1;
  }
  return 0;
}
