// A machine-wide claim on the main port, so a second Velkora started for a port that one already
// serves (from any directory) refuses to start instead of joining it through SO_REUSEPORT and
// splitting the traffic under other rules.
//
//   static PortClaim claim;
//   port_claim(cfg().port, &claim);
//   if (claim.status == PortClaim::kTaken) -> refuse, naming claim.holder_pid (0: unknown)
//   // keep claim.fd open for the life of the process
#pragma once
#include <sys/types.h>

#include "common/fd.h"

struct PortClaim {
  enum Status { kHeld, kTaken, kUnavailable };
  Status status = kUnavailable;
  Fd fd;                 // held: the claim lasts while this stays open
  pid_t holder_pid = 0;  // taken: the process holding it, when it could be learnt
};

// The claim is an abstract-namespace Unix socket named "velkora-port-<port>" (`tag` lets tests use
// names of their own). The kernel releases the name when the last descriptor of it closes, which
// includes any end of the process, so a crash never leaves a stale claim, and nothing is written
// to the file system. kUnavailable: the socket itself could not be made (the caller goes on).
void port_claim(int port, PortClaim* out, const char* tag = "velkora-port-");
