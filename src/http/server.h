// Listeners and worker pools of the main port, driven by start-up:
//
//   if (pools_start(n_cores, cfg().pool_prewarm) != 0) return 1;      // prints its own lines
//   int rc = http_listen_and_wait(first_fd, reuseport_ok, n_cores, admin_server_start);
//   pools_stop();                                                       // first step of shutdown
#pragma once

struct PoolStat;

// Creates `pool_count` pools (pool i serves listener slot i) sharing `prewarm_total` prewarmed
// workers, waits briefly for the workers' pinning and prints the pool lines. -1 when a pool cannot
// be created (fatal for start-up).
int pools_start(int pool_count, int prewarm_total);

// Stops every pool: refuses new work, wakes and ends idle workers, waits up to 10 s for busy ones,
// closes still-queued descriptors. A pool whose workers did not all end is kept (never freed) so a
// late worker never touches released memory.
void pools_stop();

// Opens the listeners and blocks while the server runs. Multi-socket mode (`reuseport`): closes
// `first_fd`, opens `listener_count` SO_REUSEPORT sockets with one accept thread each. Single-socket
// mode: binds and listens on `first_fd`, then accepts through io_uring or a blocking loop. Installs
// the SIGINT handler and calls `start_admin` once the listeners exist. Returns 0 after the running
// flag dropped, 1 when single-socket bind or listen fails.
int http_listen_and_wait(int first_fd, bool reuseport, int listener_count, void (*start_admin)());

// Workers and busy workers of each pool (a PoolStatsFn for set_pool_stats_provider): busy is
// workers minus those blocked waiting for work, a snapshot of relaxed counters. Returns 0 entries
// once pools_stop began.
int pool_stats_snapshot(PoolStat* out, int cap);
