// The origin side: configured backends, their health and weights, and per-backend pools of kept-alive
// connections. Callers (the proxy relay) pick a backend, take a connection, and hand it back with
// whether it may carry another request; every exchange's outcome feeds passive health.
//
//   Backend* b = upstream_pick();                 // nullptr: every backend is down -> 502 at once
//   bool reused = false;
//   int fd = upstream_connect(b, &reused);        // non-blocking; connect may still be in progress
//   ... exchange ...
//   upstream_report(b, UpstreamResult::kOk);
//   upstream_release(b, fd, /*reusable=*/true);   // kept idle, or closed when no room / reuse off
#pragma once
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

struct Backend;  // one configured backend; lives for the process (never freed, so holders stay valid
                 // across a reload; a backend a reload removed gets no new traffic)

// (Re)builds the backend table from the configuration record: every `backend = host:port [weight=N]`
// line, `backend_balance`, `backend_keepalive`, `backend_keepalive_timeout`, the health-check keys
// and the passive-check keys. Keeps the state (health, pools, counters) of backends that stay.
// Start-up and every configuration reload call it. 0, or -1 when no backend is usable.
int upstream_configure();
// Closes every idle connection (shutdown).
void upstream_stop();

// The backend for the next request: weighted round-robin, or least connections with
// `backend_balance = least_conn`, among those up. nullptr when every backend is down (the caller
// answers 502 without a connect attempt). Thread-safe, lock-free or a short lock; called per request.
Backend* upstream_pick();

// A connection to `b`, counted active: a kept idle one when there is one that is still open and
// younger than backend_keepalive_timeout (*reused = true), else a new non-blocking TCP socket
// (TCP_NODELAY, close-on-exec) whose connect was started (it may still be in progress: the caller
// waits for writability). -1 when no socket could be made or connect failed at once (counted as a
// connect failure for passive health).
int upstream_connect(Backend* b, bool* reused);

// A new connection to `b`, never a kept one (a retry after a kept connection turned out closed).
int upstream_connect_new(Backend* b);
// Whether backend connections are kept for reuse (backend_keepalive > 0): the forwarded head asks
// the backend to close them otherwise.
bool upstream_keepalive();

// Gives a connection back: `reusable` keeps it idle (when reuse is on and the pool has room), else it
// is closed. Active count drops either way. Thread-safe.
void upstream_release(Backend* b, int fd, bool reusable);

// Passive health: the outcome of one exchange. Consecutive kConnectFailed / kTimeout results
// (backend_max_fails within backend_fail_timeout seconds) mark the backend down; kOk resets the count.
enum class UpstreamResult { kOk, kConnectFailed, kTimeout, kBadAnswer };
void upstream_report(Backend* b, UpstreamResult r);

// The backend's address (for connect) and its "host:port" text (the Host line when the client
// sent none).
const sockaddr_in& upstream_address(const Backend* b);
const char* upstream_name(const Backend* b);

// Active health checks (health_check_enabled, _path, _interval seconds, _timeout seconds): driven by
// a connection-loop thread calling this about every 100 ms; it never blocks (non-blocking sockets,
// polled with a zero time-out on each tick).
void upstream_health_tick(int64_t now_ms);

// The admin route and /metrics: one JSON document with every backend (address, weight, state,
// active and idle connections, failures, last check), and the same figures for metrics.
std::string upstream_report_json();

// ---- Beyond the relay's calls.

// Starts the "vkr-health" thread that calls upstream_health_tick() every 100 ms (idempotent). It
// ends by itself once another thread (a connection loop) calls the tick, so start-up may always
// start it; upstream_stop() ends it too.
void upstream_health_thread_start();

// One backend's figures at one moment (the admin route and /metrics).
struct UpstreamStat {
  char name[24];  // "a.b.c.d:port"
  int weight;
  bool up;
  int active;
  int idle;
  uint64_t failures;         // connect failures and time-outs reported, plus failed checks
  uint64_t picks;            // times upstream_pick() chose it
  int64_t last_check_ms;     // wall clock (ms since the epoch) of the last finished check; 0: none yet
  bool last_check_ok;        // its result
  char last_check_text[48];  // "HTTP 200", "connection refused", "timed out" …
};
// Fills at most `cap` entries in table order; returns the number of configured backends.
int upstream_stats(UpstreamStat* out, int cap);

// Tests: the millisecond clock used for pool ages and passive periods (nullptr: the monotonic one).
void upstream_set_clock(int64_t (*now_ms)());

// Active checks: what an answer read so far says. kPass/kFail once decided, kMore while the head
// is not complete.
enum class CheckVerdict { kMore, kPass, kFail };
CheckVerdict upstream_check_verdict(const char* data, size_t len, int* status);
