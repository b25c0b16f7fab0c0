#include "app/port_lock.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

// The abstract address: a leading NUL, then the name (no terminator counts).
socklen_t claim_address(int port, const char* tag, sockaddr_un* addr) {
  *addr = sockaddr_un{};
  addr->sun_family = AF_UNIX;
  int n = snprintf(addr->sun_path + 1, sizeof(addr->sun_path) - 1, "%s%d", tag, port);
  if (n < 0) n = 0;
  size_t len = static_cast<size_t>(n) < sizeof(addr->sun_path) - 1 ? static_cast<size_t>(n)
                                                                   : sizeof(addr->sun_path) - 1;
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len);
}

// The holder listens on its claim, so a connection reports its process id. The holder never
// accepts: a full backlog leaves the id unknown, and the connect does not wait for room.
pid_t holder_of(const sockaddr_un& addr, socklen_t len) {
  Fd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (probe.get() < 0 || connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) return 0;
  ucred cred{};
  socklen_t cred_len = sizeof cred;
  if (getsockopt(probe.get(), SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) != 0) return 0;
  return cred.pid;
}

}  // namespace

void port_claim(int port, PortClaim* out, const char* tag) {
  PortClaim& claim = *out;
  claim.status = PortClaim::kUnavailable;
  claim.fd.reset();
  claim.holder_pid = 0;
  sockaddr_un addr;
  socklen_t len = claim_address(port, tag, &addr);
  claim.fd.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (claim.fd.get() < 0) return;
  if (bind(claim.fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    int e = errno;
    claim.fd.reset();
    errno = e;
    if (e != EADDRINUSE) return;
    claim.status = PortClaim::kTaken;
    claim.holder_pid = holder_of(addr, len);
    return;
  }
  listen(claim.fd.get(), 8);
  claim.status = PortClaim::kHeld;
}
