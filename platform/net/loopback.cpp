#include "platform/net/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tavro::platform {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

std::expected<LoopbackListener, std::error_code> listen_on_loopback(std::uint16_t port,
                                                                   int backlog,
                                                                   bool reuse_address) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_error());
  if (reuse_address) {
    const int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // getsockname overwrites addr with the bound address, so for port 0 the port returned is the one
  // the kernel chose rather than 0.
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // errno is saved before close, because close may change errno and the bind, listen or
    // getsockname cause would be lost.
    const std::error_code error = last_error();
    ::close(fd);
    return std::unexpected(error);
  }
  return LoopbackListener{fd, ntohs(addr.sin_port)};
}

std::expected<std::uint16_t, std::error_code> free_loopback_port() {
  auto listener = listen_on_loopback(0, 128);
  if (!listener) return std::unexpected(listener.error());
  ::close(listener->fd);
  return listener->port;
}

}  // namespace tavro::platform
