/*
 * Opens IPv4 listening sockets in the order socket, options, bind, listen, and stops at the first
 * failing step of socket, bind or listen after reporting it.
 */
#include "wire/listen.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace {

void report(const char* label, const char* step) {
  char what[64];
  snprintf(what, sizeof what, "%s%s", label, step);
  perror(what);
}

}  // namespace

// On failure the descriptor stays open and remains the caller's to close.
int bind_and_listen(int fd, uint32_t host_addr, int port, int backlog, const char* label) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(host_addr);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    report(label, "bind");
    return -1;
  }
  if (listen(fd, backlog) < 0) {
    report(label, "listen");
    return -1;
  }
  return 0;
}

int open_listener(uint32_t host_addr, int port, int backlog, ListenOptions opt, const char* label) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    report(label, "socket");
    return -1;
  }
  int one = 1;
  // Address and port reuse are checked by bind, so these options have to be set before it.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (opt.reuseport) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  if (opt.prepare) opt.prepare(fd);
  if (bind_and_listen(fd, host_addr, port, backlog, label) != 0) {
    // The failing step was already reported, so close() cannot disturb the errno that perror
    // printed.
    close(fd);
    return -1;
  }
  return fd;
}
