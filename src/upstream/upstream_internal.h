// The backend record and the state shared by the table (upstream.cpp) and the active checks
// (health.cpp). Not for callers outside upstream/.
#pragma once
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/config.h"
#include "upstream/upstream.h"

struct IdleConn {
  int fd;
  int64_t since_ms;  // when it was handed back
};

// One active check in flight. Touched only by the thread running upstream_health_tick (it holds
// the tick lock), so no field here needs more.
struct Probe {
  int fd = -1;
  bool connected = false;
  int64_t started_ms = 0;
  int64_t next_ms = 0;  // when the next check starts (0: at the next tick)
  size_t sent = 0;
  size_t got = 0;
  char buf[4096];
};

struct Backend {
  // Constant after creation.
  sockaddr_in addr{};
  char name[24] = {};  // "a.b.c.d:port"

  // Written by upstream_configure, read anywhere.
  std::atomic<int> weight{1};
  std::atomic<bool> listed{false};  // in the current table; a removed backend gets no new traffic

  // Figures, updated per request; each counter publishes nothing but itself (relaxed).
  alignas(64) std::atomic<int> active{0};
  std::atomic<uint64_t> picks{0};
  std::atomic<uint64_t> failures{0};

  // Health. `up` is read by every pick; the rest only on failures and transitions.
  alignas(64) std::atomic<bool> up{true};
  std::atomic<int> fails{0};              // consecutive connect failures/time-outs in the period
  std::atomic<int64_t> fail_start_ms{0};  // start of that period
  std::atomic<int64_t> down_ms{0};        // when marked down (a passive trial waits a period from it)
  std::atomic<int64_t> trial_ms{0};       // when a trial request was granted; 0 = none out

  // Kept-alive idle connections: a ring whose top (youngest) is reused first and whose bottom
  // (oldest) is evicted or expired first.
  alignas(64) std::mutex pool_mu;  // guards ring, cap, head, count
  IdleConn* ring = nullptr;
  int cap = 0;
  int head = 0;  // oldest entry
  int count = 0;
  std::atomic<int> idle{0};  // == count, readable without the lock

  // Active checks.
  Probe probe;          // tick thread only
  std::mutex check_mu;  // guards the three figures of the last check below
  int64_t last_check_wall_ms = 0;
  bool last_check_ok = false;
  char last_check_text[48] = {};
};

namespace upstream_detail {

int64_t now_ms();
// The table as published: slots [0, count) hold the current backends.
int table_count();
Backend* table_at(int i);
// Health transitions (rebuild the balancing schedule; print one line).
void mark_down(Backend* b, const char* why);
void mark_up(Backend* b, const char* why);
// Closes idle connections older than the keep-alive time-out; recounts the backends down.
void sweep_idle(int64_t now);
// Active-check settings, guarded by the tick lock.
struct CheckSettings {
  bool enabled = false;
  char path[128] = "/health";
  int64_t interval_ms = 30000;
  int64_t timeout_ms = 5000;
};
// Applies new check settings (takes the tick lock; closes checks in flight when disabled).
void health_configure(const CheckSettings& s);
CheckSettings health_settings();
// Ends the check in flight of a backend that left the table.
void health_forget(Backend* b);
bool health_enabled();
// Closes the check in flight of every known backend and stops the thread (shutdown).
void health_stop();

}  // namespace upstream_detail
