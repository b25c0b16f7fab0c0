// The backend table, balancing, passive health and the kept-alive pools.
//
// Per-request calls take no process-wide lock: a pick reads the published table and schedule
// (atomics), connect/release take the backend's own pool lock for a push or a pop, and reports
// touch the backend's atomics. Everything that rebuilds (configure, health transitions) is rare
// and serialised by g_configure_mu / g_sched_mu.
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <vector>

#include "common/clock.h"
#include "common/json_text.h"
#include "upstream/upstream_internal.h"

namespace {

using upstream_detail::CheckSettings;

// Settings in force, copied from the record by upstream_configure.
std::atomic<int> g_balance{0};  // 0 smooth weighted round-robin, 1 least connections
std::atomic<int> g_keepalive{32};
std::atomic<int64_t> g_keepalive_timeout_ms{60000};
std::atomic<int> g_max_fails{3};
std::atomic<int64_t> g_fail_timeout_ms{10000};

// The published table. Slots hold backends that live for the process, so a reader that sees a
// mix of an old and a new table during a reload still holds valid records.
std::atomic<Backend*> g_table[kMaxBackends];
std::atomic<int> g_count{0};
std::atomic<int> g_down{0};  // listed backends that are down (a pick looks for trials only then)

// Serialises upstream_configure and upstream_stop; guards g_all. Lock order: g_configure_mu, then
// the tick lock (health.cpp), then g_sched_mu; a backend's pool_mu and check_mu are taken alone.
std::mutex g_configure_mu;
std::vector<Backend*>* g_all = new std::vector<Backend*>;  // every backend ever made (never freed)

// The smooth weighted round-robin order of the backends that are up, as table indexes: a pick
// takes the next slot of its thread's cursor. Rebuilt under g_sched_mu when the table or a
// backend's state changes; a pick that reads it mid-rebuild gets some listed backend and checks
// that it is up.
constexpr int kMaxSchedule = kMaxBackends * kMaxBackendWeight;
std::atomic<uint8_t> g_sched[kMaxSchedule];
std::atomic<uint32_t> g_sched_len{0};
std::mutex g_sched_mu;

std::atomic<int64_t (*)()> g_clock{nullptr};
std::atomic<uint32_t> g_cursor_seed{0};

uint32_t& thread_cursor() {
  // Each thread starts at another place in the order, so a few requests on many threads spread.
  thread_local uint32_t cursor = g_cursor_seed.fetch_add(7, std::memory_order_relaxed);
  return cursor;
}

void rebuild_schedule() {
  std::lock_guard<std::mutex> lock(g_sched_mu);
  int n = g_count.load(std::memory_order_acquire);
  int idx[kMaxBackends], w[kMaxBackends], cur[kMaxBackends];
  int m = 0, g = 0;
  for (int i = 0; i < n; ++i) {
    Backend* b = g_table[i].load(std::memory_order_acquire);
    if (!b || !b->up.load(std::memory_order_acquire)) continue;
    idx[m] = i;
    w[m] = b->weight.load(std::memory_order_relaxed);
    cur[m] = 0;
    g = std::gcd(g, w[m]);
    ++m;
  }
  int total = 0;
  for (int k = 0; k < m; ++k) total += (w[k] /= g);
  // Each step adds every weight to its current value and takes the largest, which then gives
  // back the total: heavy backends are spread through the cycle instead of coming in runs.
  for (int s = 0; s < total; ++s) {
    int best = 0;
    for (int k = 0; k < m; ++k) {
      cur[k] += w[k];
      if (cur[k] > cur[best]) best = k;
    }
    cur[best] -= total;
    g_sched[s].store(static_cast<uint8_t>(idx[best]), std::memory_order_relaxed);
  }
  g_sched_len.store(static_cast<uint32_t>(total), std::memory_order_release);
}

bool usable(const Backend* b) {
  return b && b->up.load(std::memory_order_acquire) && b->listed.load(std::memory_order_relaxed);
}

Backend* first_up(uint32_t from) {
  int n = g_count.load(std::memory_order_acquire);
  for (int k = 0; k < n; ++k) {
    Backend* b = g_table[(from + k) % n].load(std::memory_order_acquire);
    if (usable(b)) return b;
  }
  return nullptr;
}

Backend* pick_round_robin() {
  uint32_t len = g_sched_len.load(std::memory_order_acquire);
  if (len == 0) return nullptr;
  uint32_t slot = thread_cursor()++ % len;
  Backend* b = g_table[g_sched[slot].load(std::memory_order_relaxed)].load(std::memory_order_acquire);
  return usable(b) ? b : first_up(slot);  // a state change raced the schedule
}

// Fewest active connections per unit of weight; ties go round the table.
Backend* pick_least_conn() {
  int n = g_count.load(std::memory_order_acquire);
  if (n == 0) return nullptr;
  uint32_t start = thread_cursor()++;
  Backend* best = nullptr;
  long best_active = 0, best_weight = 1;
  for (int k = 0; k < n; ++k) {
    Backend* b = g_table[(start + k) % n].load(std::memory_order_acquire);
    if (!usable(b)) continue;
    long a = b->active.load(std::memory_order_relaxed), w = b->weight.load(std::memory_order_relaxed);
    if (!best || a * best_weight < best_active * w) {
      best = b;
      best_active = a;
      best_weight = w;
    }
  }
  return best;
}

// Without active checks a backend marked down by failures gets one trial request once a period
// has passed since it went down (or since the last trial, when that one never reported).
Backend* pick_trial() {
  if (g_down.load(std::memory_order_relaxed) == 0 || upstream_detail::health_enabled()) return nullptr;
  const int64_t t = upstream_detail::now_ms();
  const int64_t period = g_fail_timeout_ms.load(std::memory_order_relaxed);
  int n = g_count.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    Backend* b = g_table[i].load(std::memory_order_acquire);
    if (!b || b->up.load(std::memory_order_acquire) || !b->listed.load(std::memory_order_relaxed)) continue;
    int64_t trial = b->trial_ms.load(std::memory_order_acquire);
    int64_t since = trial ? trial : b->down_ms.load(std::memory_order_relaxed);
    if (t - since < period) continue;
    if (b->trial_ms.compare_exchange_strong(trial, t ? t : 1, std::memory_order_acq_rel)) return b;
  }
  return nullptr;
}

void note_failure(Backend* b, const char* why) {
  b->failures.fetch_add(1, std::memory_order_relaxed);
  const int64_t t = upstream_detail::now_ms();
  if (!b->up.load(std::memory_order_acquire)) {
    // A failed trial: down for another period from now.
    if (b->trial_ms.exchange(0, std::memory_order_acq_rel) != 0)
      b->down_ms.store(t, std::memory_order_relaxed);
    return;
  }
  const int max = g_max_fails.load(std::memory_order_relaxed);
  if (max <= 0) return;
  int n;
  if (b->fails.load(std::memory_order_relaxed) == 0 ||
      t - b->fail_start_ms.load(std::memory_order_relaxed) >=
          g_fail_timeout_ms.load(std::memory_order_relaxed)) {
    b->fail_start_ms.store(t, std::memory_order_relaxed);
    b->fails.store(1, std::memory_order_relaxed);
    n = 1;
  } else {
    n = b->fails.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  if (n >= max) upstream_detail::mark_down(b, why);
}

// Pool ring operations. REQUIRES: b->pool_mu held.
IdleConn pop_youngest(Backend* b) {
  --b->count;
  b->idle.store(b->count, std::memory_order_relaxed);
  return b->ring[(b->head + b->count) % b->cap];
}
int evict_oldest(Backend* b) {
  int fd = b->ring[b->head].fd;
  b->head = (b->head + 1) % b->cap;
  --b->count;
  b->idle.store(b->count, std::memory_order_relaxed);
  return fd;
}

// Gives the pool `cap` slots, keeping the youngest connections that fit. Configure only.
void resize_pool(Backend* b, int cap) {
  std::vector<int> closing;
  {
    std::lock_guard<std::mutex> lock(b->pool_mu);
    if (cap == b->cap) return;
    while (b->count > cap) closing.push_back(evict_oldest(b));
    IdleConn* ring = cap > 0 ? new IdleConn[cap] : nullptr;
    for (int k = 0; k < b->count; ++k) ring[k] = b->ring[(b->head + k) % b->cap];
    delete[] b->ring;
    b->ring = ring;
    b->cap = cap;
    b->head = 0;
  }
  for (int fd : closing) close(fd);
}

void close_idle(Backend* b) {
  std::vector<int> closing;
  {
    std::lock_guard<std::mutex> lock(b->pool_mu);
    while (b->count > 0) closing.push_back(evict_oldest(b));
  }
  for (int fd : closing) close(fd);
}

Backend* find_or_make(const sockaddr_in& addr) {
  for (Backend* b : *g_all)
    if (b->addr.sin_addr.s_addr == addr.sin_addr.s_addr && b->addr.sin_port == addr.sin_port) return b;
  Backend* b = new Backend;
  b->addr = addr;
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
  std::snprintf(b->name, sizeof b->name, "%s:%d", ip, ntohs(addr.sin_port));
  g_all->push_back(b);
  return b;
}

struct Wanted {
  sockaddr_in addr;
  int weight;
};

// The backends the record names: its `backend` lines, or backend_host:backend_port while it has
// none (the default, or --backend). That single address must be a dotted IPv4 address too.
int wanted_backends(const Config& c, Wanted* out) {
  int n = 0;
  auto add = [&](const char* host, int port, int weight) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (port < 1 || port > 65535 || inet_pton(AF_INET, host, &a.sin_addr) != 1) {
      std::printf(
          "⚠️ backend %s:%d is not a dotted IPv4 address and port: no backend to send requests to\n",
          host, port);
      return;
    }
    a.sin_port = htons(static_cast<uint16_t>(port));
    out[n++] = Wanted{a, weight};
  };
  if (c.backend_lines == 0)
    add(c.backend_host, c.backend_port, 1);
  else
    for (int i = 0; i < c.backend_count && i < kMaxBackends; ++i)
      add(c.backends[i].host, c.backends[i].port, c.backends[i].weight);
  return n;
}

// The health-check path as a request target: trailing blanks (a CRLF file's carriage return) are
// dropped; a path with other blanks or control bytes could not go on a request line.
void check_path(const char* v, char (&out)[128]) {
  size_t n = strnlen(v, sizeof out - 1);
  while (n > 0 && static_cast<unsigned char>(v[n - 1]) <= ' ') --n;
  bool ok = n > 0 && v[0] == '/';
  for (size_t i = 0; ok && i < n; ++i) ok = static_cast<unsigned char>(v[i]) > ' ' && v[i] != 0x7f;
  if (!ok) {
    std::printf("⚠️ health_check_path '%s' is not a request path: checking /health\n", v);
    std::snprintf(out, sizeof out, "/health");
    return;
  }
  std::memcpy(out, v, n);
  out[n] = '\0';
}

}  // namespace

namespace upstream_detail {

int64_t now_ms() {
  int64_t (*f)() = g_clock.load(std::memory_order_relaxed);
  return f ? f() : monotonic_ms();
}

int table_count() {
  return g_count.load(std::memory_order_acquire);
}
Backend* table_at(int i) {
  return g_table[i].load(std::memory_order_acquire);
}

void mark_down(Backend* b, const char* why) {
  b->down_ms.store(now_ms(), std::memory_order_relaxed);
  b->trial_ms.store(0, std::memory_order_relaxed);
  if (!b->up.exchange(false, std::memory_order_acq_rel)) return;
  b->fails.store(0, std::memory_order_relaxed);
  if (b->listed.load(std::memory_order_relaxed)) g_down.fetch_add(1, std::memory_order_relaxed);
  std::printf("⚠️ Backend %s down: %s\n", b->name, why);
  std::fflush(stdout);
  rebuild_schedule();
}

void mark_up(Backend* b, const char* why) {
  b->trial_ms.store(0, std::memory_order_relaxed);
  b->fails.store(0, std::memory_order_relaxed);
  if (b->up.exchange(true, std::memory_order_acq_rel)) return;
  if (b->listed.load(std::memory_order_relaxed)) g_down.fetch_sub(1, std::memory_order_relaxed);
  std::printf("✅ Backend %s up: %s\n", b->name, why);
  std::fflush(stdout);
  rebuild_schedule();
}

void sweep_idle(int64_t now) {
  const int64_t ttl = g_keepalive_timeout_ms.load(std::memory_order_relaxed);
  int n = g_count.load(std::memory_order_acquire);
  // The down count only tells picks whether to look for a trial; a transition racing a reload can
  // leave it wrong, so it is counted again here.
  int down = 0;
  for (int i = 0; i < n; ++i) {
    Backend* b = g_table[i].load(std::memory_order_acquire);
    down += b && !b->up.load(std::memory_order_acquire);
  }
  g_down.store(down, std::memory_order_relaxed);
  for (int i = 0; i < n; ++i) {
    Backend* b = g_table[i].load(std::memory_order_acquire);
    if (!b || b->idle.load(std::memory_order_relaxed) == 0) continue;
    int closing[64];
    int k = 0;
    {
      std::lock_guard<std::mutex> lock(b->pool_mu);
      while (b->count > 0 && k < 64 && now - b->ring[b->head].since_ms >= ttl) closing[k++] = evict_oldest(b);
    }
    for (int j = 0; j < k; ++j) close(closing[j]);
  }
}

}  // namespace upstream_detail

int upstream_configure() {
  ConfigPin pin;
  const Config& c = cfg();
  std::lock_guard<std::mutex> lock(g_configure_mu);

  g_balance.store(c.backend_balance == 1 ? 1 : 0, std::memory_order_relaxed);
  const int keepalive = std::clamp(c.backend_keepalive, 0, 4096);
  g_keepalive.store(keepalive, std::memory_order_relaxed);
  g_keepalive_timeout_ms.store(std::max(c.backend_keepalive_timeout, 1) * 1000LL, std::memory_order_relaxed);
  g_max_fails.store(std::max(c.backend_max_fails, 0), std::memory_order_relaxed);
  g_fail_timeout_ms.store(std::max(c.backend_fail_timeout, 1) * 1000LL, std::memory_order_relaxed);

  Wanted wanted[kMaxBackends];
  const int n = wanted_backends(c, wanted);
  Backend* next[kMaxBackends];
  for (int i = 0; i < n; ++i) {
    Backend* b = find_or_make(wanted[i].addr);
    b->weight.store(std::clamp(wanted[i].weight, 1, kMaxBackendWeight), std::memory_order_relaxed);
    resize_pool(b, keepalive);
    next[i] = b;
  }
  // Backends that leave get no new traffic; connections they still hold close on release.
  int down = 0;
  for (Backend* b : *g_all) {
    bool stays = std::find(next, next + n, b) != next + n;
    if (!stays && b->listed.exchange(false, std::memory_order_acq_rel)) {
      close_idle(b);
      upstream_detail::health_forget(b);
    }
    if (stays) {
      b->listed.store(true, std::memory_order_release);
      down += !b->up.load(std::memory_order_acquire);
    }
  }
  // Shrink first, so a reader never indexes past what is being written; then grow.
  if (n < g_count.load(std::memory_order_relaxed)) g_count.store(n, std::memory_order_release);
  for (int i = 0; i < n; ++i) g_table[i].store(next[i], std::memory_order_release);
  g_count.store(n, std::memory_order_release);
  g_down.store(down, std::memory_order_relaxed);

  CheckSettings hc;
  hc.enabled = c.health_check_enabled != 0;
  check_path(c.health_check_path, hc.path);
  hc.interval_ms = std::max(c.health_check_interval, 1) * 1000LL;
  hc.timeout_ms = std::max(c.health_check_timeout, 1) * 1000LL;
  upstream_detail::health_configure(hc);
  rebuild_schedule();

  std::printf("✅ Backends: %d (%s, keep-alive %d for %d s, checks %s)\n", n,
              c.backend_balance == 1 ? "least_conn" : "round_robin", keepalive,
              std::max(c.backend_keepalive_timeout, 1), hc.enabled ? "on" : "off");
  return n > 0 ? 0 : -1;
}

void upstream_stop() {
  upstream_detail::health_stop();
  std::lock_guard<std::mutex> lock(g_configure_mu);
  for (Backend* b : *g_all) close_idle(b);
}

Backend* upstream_pick() {
  Backend* b = g_balance.load(std::memory_order_relaxed) == 1 ? pick_least_conn() : pick_round_robin();
  if (Backend* t = pick_trial()) b = t;
  if (b) b->picks.fetch_add(1, std::memory_order_relaxed);
  return b;
}

int upstream_connect(Backend* b, bool* reused) {
  *reused = false;
  if (!b) return -1;
  if (b->idle.load(std::memory_order_relaxed) > 0) {
    const int64_t t = upstream_detail::now_ms();
    const int64_t ttl = g_keepalive_timeout_ms.load(std::memory_order_relaxed);
    for (;;) {
      IdleConn c;
      {
        std::lock_guard<std::mutex> lock(b->pool_mu);
        if (b->count == 0) break;
        c = pop_youngest(b);
      }
      // The youngest is too old: so are the rest, and the next pops close them too.
      if (t - c.since_ms >= ttl) {
        close(c.fd);
        continue;
      }
      // Still open and silent? A backend that closed it (or sent bytes nobody asked for) is not
      // handed a request.
      char ch;
      ssize_t got = recv(c.fd, &ch, 1, MSG_PEEK | MSG_DONTWAIT);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        b->active.fetch_add(1, std::memory_order_relaxed);
        *reused = true;
        return c.fd;
      }
      close(c.fd);
    }
  }
  return upstream_connect_new(b);
}

int upstream_connect_new(Backend* b) {
  if (!b) return -1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&b->addr), sizeof b->addr) != 0 && errno != EINPROGRESS &&
      errno != EINTR) {
    int e = errno;
    close(fd);
    // No local port or address left is this host's shortage, not the backend's fault.
    if (e != EAGAIN && e != EADDRNOTAVAIL) note_failure(b, "connect failed");
    errno = e;
    return -1;
  }
  b->active.fetch_add(1, std::memory_order_relaxed);
  return fd;
}

bool upstream_keepalive() {
  return g_keepalive.load(std::memory_order_relaxed) > 0;
}

void upstream_release(Backend* b, int fd, bool reusable) {
  if (!b) {
    if (fd >= 0) close(fd);
    return;
  }
  b->active.fetch_sub(1, std::memory_order_relaxed);
  if (fd < 0) return;
  if (reusable && b->listed.load(std::memory_order_relaxed)) {
    int evicted = -1;
    bool kept = false;
    {
      std::lock_guard<std::mutex> lock(b->pool_mu);
      if (b->cap > 0) {
        if (b->count == b->cap) evicted = evict_oldest(b);
        b->ring[(b->head + b->count) % b->cap] = IdleConn{fd, upstream_detail::now_ms()};
        ++b->count;
        b->idle.store(b->count, std::memory_order_relaxed);
        kept = true;
      }
    }
    if (evicted >= 0) close(evicted);
    if (kept) return;
  }
  close(fd);
}

void upstream_report(Backend* b, UpstreamResult r) {
  if (!b) return;
  switch (r) {
    case UpstreamResult::kOk:
      if (b->fails.load(std::memory_order_relaxed) != 0) b->fails.store(0, std::memory_order_relaxed);
      // Only the trial brings a passively downed backend back; answers of exchanges begun before
      // it went down say nothing about it now.
      if (b->trial_ms.load(std::memory_order_acquire) != 0 && !b->up.load(std::memory_order_acquire))
        upstream_detail::mark_up(b, "trial request answered");
      return;
    case UpstreamResult::kConnectFailed:
      note_failure(b, "connect failures");
      return;
    case UpstreamResult::kTimeout:
      note_failure(b, "time-outs");
      return;
    case UpstreamResult::kBadAnswer:
      return;  // the backend is reachable; the relay decides what the answer is worth
  }
}

const sockaddr_in& upstream_address(const Backend* b) {
  return b->addr;
}

const char* upstream_name(const Backend* b) {
  return b->name;
}

void upstream_set_clock(int64_t (*now_ms)()) {
  g_clock.store(now_ms, std::memory_order_relaxed);
}

int upstream_stats(UpstreamStat* out, int cap) {
  int n = g_count.load(std::memory_order_acquire);
  for (int i = 0; i < n && i < cap; ++i) {
    Backend* b = g_table[i].load(std::memory_order_acquire);
    UpstreamStat& s = out[i];
    std::memcpy(s.name, b->name, sizeof s.name);
    s.weight = b->weight.load(std::memory_order_relaxed);
    s.up = b->up.load(std::memory_order_acquire);
    s.active = b->active.load(std::memory_order_relaxed);
    s.idle = b->idle.load(std::memory_order_relaxed);
    s.failures = b->failures.load(std::memory_order_relaxed);
    s.picks = b->picks.load(std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(b->check_mu);
    s.last_check_ms = b->last_check_wall_ms;
    s.last_check_ok = b->last_check_ok;
    std::memcpy(s.last_check_text, b->last_check_text, sizeof s.last_check_text);
  }
  return n;
}

std::string upstream_report_json() {
  UpstreamStat stats[kMaxBackends];
  int n = upstream_stats(stats, kMaxBackends);
  CheckSettings hc = upstream_detail::health_settings();
  JsonText t(1024);
  t.add("{\n  \"balance\": \"%s\",\n  \"keepalive\": %d,\n  \"keepalive_timeout\": %lld,\n",
        g_balance.load(std::memory_order_relaxed) == 1 ? "least_conn" : "round_robin",
        g_keepalive.load(std::memory_order_relaxed),
        static_cast<long long>(g_keepalive_timeout_ms.load(std::memory_order_relaxed) / 1000));
  t.add("  \"health_checks\": {\"enabled\": %s, \"path\": \"", hc.enabled ? "true" : "false");
  t.escaped(hc.path);
  t.add("\", \"interval\": %lld, \"timeout\": %lld},\n  \"backends\": [",
        static_cast<long long>(hc.interval_ms / 1000), static_cast<long long>(hc.timeout_ms / 1000));
  for (int i = 0; i < n; ++i) {
    const UpstreamStat& s = stats[i];
    t.add(
        "%s\n    {\"address\": \"%s\", \"weight\": %d, \"state\": \"%s\", \"active\": %d, \"idle\": %d, "
        "\"failures\": %llu, \"picks\": %llu, \"last_check\": ",
        i ? "," : "", s.name, s.weight, s.up ? "up" : "down", s.active, s.idle,
        static_cast<unsigned long long>(s.failures), static_cast<unsigned long long>(s.picks));
    if (s.last_check_ms == 0) {
      t.add("null}");
      continue;
    }
    t.add("{\"time\": %lld.%03lld, \"passed\": %s, \"result\": \"",
          static_cast<long long>(s.last_check_ms / 1000), static_cast<long long>(s.last_check_ms % 1000),
          s.last_check_ok ? "true" : "false");
    t.escaped(s.last_check_text);
    t.add("\"}}");
  }
  t.add("%s]\n}\n", n ? "\n  " : "");
  return t.str();
}
