// Listening sockets for the main port and the admin port.
//
//   int fd = open_listener(INADDR_ANY, 8080, 50000, {.reuseport = true}, "");
//   if (fd < 0) return 1;   // the failing step was reported with perror
#pragma once
#include <cstdint>

struct ListenOptions {
  bool reuseport = false;
  // Called on the socket before bind (options that accepted connections inherit).
  void (*prepare)(int fd) = nullptr;
};

// Creates an IPv4 stream socket with SO_REUSEADDR (and SO_REUSEPORT when asked), binds it to
// `host_addr` (host byte order) and `port` and listens. Returns the descriptor, or -1 after a perror
// naming the failed step, prefixed by `label` ("admin " gives "admin bind: …").
int open_listener(uint32_t host_addr, int port, int backlog, ListenOptions opt, const char* label);

// Binds and listens on an existing socket (the single-socket mode keeps the one made at start-up).
int bind_and_listen(int fd, uint32_t host_addr, int port, int backlog, const char* label);
