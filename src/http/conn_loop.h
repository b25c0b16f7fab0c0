// Connection loops: connections still waiting for a complete request head, and idle keep-alive
// connections, are watched by epoll loops instead of holding a worker. A connection reaches a pool
// only once its head (and the announced body, up to the read buffer) has arrived, so slow or silent
// clients cost a table entry and an epoll registration, never a thread.
//
//   conn_loops_start(pool_count());   // before the accept paths open
//   conn_admit(fd, slot, false);      // accept path: fd is owned by the loops from here on
//   conn_loops_stop();                // closes every connection still waiting
#pragma once
#include <cstddef>
#include <cstdint>

// Starts `count` loop threads (at least 1). -1 when none could be started: admissions then go to the
// pools at once, as before.
int conn_loops_start(int count);
// Stops the loops and closes the connections they watch (idle keep-alive ones at once).
void conn_loops_stop();

// Takes over `fd`. A request that is already complete goes to the pool `slot` (negative: pools in
// turn) without a loop round; otherwise the connection waits in a loop until it is complete (then
// it is submitted), its deadline passes or the peer goes away. `idle`: a kept connection between
// requests (deadline keepalive_timeout until its next request starts, then client_timeout_ms).
void conn_admit(int fd, int slot, bool idle);

// Ends a client connection: every path that closes an accepted descriptor goes through here, so
// per-connection state kept beside the descriptor is released with it.
void conn_close(int fd);

// When a fresh connection was admitted (CLOCK_MONOTONIC ms; now when unknown): a TLS handshake's
// budget counts from there.
int64_t conn_admitted_ms(int fd);

// Requests served on a kept connection so far, for the keep-alive limit. Owned by whoever holds the
// descriptor (a worker or a loop); 0 for a new connection.
uint32_t conn_requests(int fd);
void conn_set_requests(int fd, uint32_t n);

// How a loop judges the bytes waiting on a connection (buf[0, len) as peeked), exposed for tests.
// True once a worker should take the request: the head and the announced body arrived; or the read
// buffer (`cap` bytes) is full or cannot hold the announced body (large uploads are read by the
// worker); or the head is refused as it stands (bare LF, bad framing); or the client waits for
// "100 Continue".
bool conn_head_ready(const char* buf, size_t len, size_t cap);

// Close mode: a fresh connection's first read takes its bytes from the socket (a peek and a read
// would cost a system call more). Bytes taken for a request that is not answered at once wait here,
// beside the descriptor, for the loop or the worker that goes on with it; conn_close drops them.
// conn_stash: false without memory (or for an untracked descriptor). conn_take_stash copies them
// to `dst` (room for kSmallReadLimit bytes) and drops them; both return the length, 0 without any.
bool conn_stash(int fd, const char* data, size_t len);
size_t conn_stashed(int fd);
size_t conn_take_stash(int fd, char* dst);
void conn_drop_stash(int fd);

// The loop that runs a backend exchange for the request on `fd`: this thread's loop when it is a
// loop thread (`registered`: the connection is in its epoll set), else the loop `fd` maps to.
// nullptr without loops (the caller runs the exchange itself).
struct RelayHost;
RelayHost* conn_relay_host(int fd, bool* registered);

// Connections currently watched by the loops (fresh ones waiting for their head and idle ones).
int conn_watched();
