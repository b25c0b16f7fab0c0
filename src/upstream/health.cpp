// Active health checks: `GET <health_check_path> HTTP/1.1` to each backend every interval, on
// non-blocking sockets that each tick advances (connect, send, read) after one zero-time-out poll.
// Any complete answer head with a status below 500 passes (a backend without the route answers
// 404 and is up); a refused connect, a time-out, a close before the head, something that is not
// HTTP or a 5xx status fails. One failure marks the backend down, one pass brings it back.
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/clock.h"
#include "upstream/upstream_internal.h"

namespace {

using upstream_detail::CheckSettings;

std::mutex g_tick_mu;                // one tick at a time; guards g_settings and every Backend::probe
CheckSettings g_settings;            // GUARDED_BY(g_tick_mu)
std::atomic<bool> g_enabled{false};  // g_settings.enabled, for picks

std::mutex g_thread_mu;  // guards the three below
std::condition_variable g_thread_cv;
std::thread* g_thread = nullptr;
bool g_thread_stop = false;
thread_local bool t_health_thread = false;
// Set once a thread other than "vkr-health" ticks (a connection loop): the thread then ends, so
// exactly one caller drives the checks.
std::atomic<bool> g_loop_ticks{false};

int64_t wall_ms() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// REQUIRES: g_tick_mu held.
void close_probe(Probe& p) {
  if (p.fd >= 0) close(p.fd);
  p.fd = -1;
  p.connected = false;
  p.sent = p.got = 0;
}

// REQUIRES: g_tick_mu held.
void finish(Backend* b, bool ok, const char* text, int64_t now) {
  Probe& p = b->probe;
  close_probe(p);
  p.next_ms = now + g_settings.interval_ms;
  {
    std::lock_guard<std::mutex> lock(b->check_mu);
    b->last_check_wall_ms = wall_ms();
    b->last_check_ok = ok;
    std::snprintf(b->last_check_text, sizeof b->last_check_text, "%s", text);
  }
  char why[96];
  std::snprintf(why, sizeof why, "health check %s", text);
  if (ok) {
    upstream_detail::mark_up(b, why);
  } else {
    b->failures.fetch_add(1, std::memory_order_relaxed);
    upstream_detail::mark_down(b, why);
  }
}

size_t request_text(const Backend* b, char* out, size_t cap) {
  int n = std::snprintf(
      out, cap,
      "GET %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: velkora-health-check\r\nConnection: close\r\n\r\n",
      g_settings.path, b->name);
  return n < 0 ? 0 : (static_cast<size_t>(n) < cap ? static_cast<size_t>(n) : cap - 1);
}

// REQUIRES: g_tick_mu held.
void start(Backend* b, int64_t now) {
  Probe& p = b->probe;
  p.started_ms = now;
  p.connected = false;
  p.sent = p.got = 0;
  p.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (p.fd < 0) {
    p.next_ms = now + g_settings.interval_ms;  // no descriptor: this host's shortage, try later
    return;
  }
  if (connect(p.fd, reinterpret_cast<const sockaddr*>(&b->addr), sizeof b->addr) == 0)
    p.connected = true;
  else if (errno != EINPROGRESS && errno != EINTR)
    finish(b, false, std::strerror(errno), now);
}

// Advances one check after the poll said `revents`. REQUIRES: g_tick_mu held.
void advance(Backend* b, short revents, int64_t now) {
  Probe& p = b->probe;
  if (!p.connected) {
    if (!(revents & (POLLOUT | POLLERR | POLLHUP))) return;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return finish(b, false, std::strerror(err), now);
    p.connected = true;
  }
  char req[256];
  size_t want = request_text(b, req, sizeof req);
  while (p.sent < want) {
    ssize_t n = send(p.fd, req + p.sent, want - p.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return finish(b, false, std::strerror(errno), now);
    p.sent += static_cast<size_t>(n);
  }
  for (;;) {
    if (p.got == sizeof p.buf) break;
    ssize_t n = recv(p.fd, p.buf + p.got, sizeof p.buf - p.got, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return finish(b, false, std::strerror(errno), now);
    if (n == 0) {
      int status = 0;
      CheckVerdict v = upstream_check_verdict(p.buf, p.got, &status);
      if (v == CheckVerdict::kMore) return finish(b, false, "closed before a complete answer", now);
      break;
    }
    p.got += static_cast<size_t>(n);
  }
  int status = 0;
  CheckVerdict v = upstream_check_verdict(p.buf, p.got, &status);
  // A head that fills the buffer is judged by its status line.
  if (v == CheckVerdict::kMore && p.got == sizeof p.buf && status != 0)
    v = status < 500 ? CheckVerdict::kPass : CheckVerdict::kFail;
  if (v == CheckVerdict::kMore) {
    if (p.got == sizeof p.buf) finish(b, false, "answer head too long", now);
    return;
  }
  char text[48];
  if (status != 0)
    std::snprintf(text, sizeof text, "HTTP %d", status);
  else
    std::snprintf(text, sizeof text, "not an HTTP answer");
  finish(b, v == CheckVerdict::kPass, text, now);
}

void thread_main() {
  pthread_setname_np(pthread_self(), "vkr-health");
  t_health_thread = true;
  std::unique_lock<std::mutex> lock(g_thread_mu);
  while (!g_thread_stop && !g_loop_ticks.load(std::memory_order_relaxed)) {
    lock.unlock();
    upstream_health_tick(monotonic_ms());
    lock.lock();
    g_thread_cv.wait_for(lock, std::chrono::milliseconds(100), [] { return g_thread_stop; });
  }
}

}  // namespace

CheckVerdict upstream_check_verdict(const char* data, size_t len, int* status) {
  *status = 0;
  // "HTTP/1.x NNN" then a blank or the line end.
  static const char kPrefix[] = "HTTP/1.";
  size_t k = 0;
  for (; k < len && k < 7; ++k)
    if (data[k] != kPrefix[k]) return CheckVerdict::kFail;
  if (len < 13) return CheckVerdict::kMore;
  bool digits = data[7] >= '0' && data[7] <= '9' && data[8] == ' ';
  for (int i = 9; i < 12; ++i) digits = digits && data[i] >= '0' && data[i] <= '9';
  if (!digits || (data[12] != ' ' && data[12] != '\r' && data[12] != '\n')) return CheckVerdict::kFail;
  int code = (data[9] - '0') * 100 + (data[10] - '0') * 10 + (data[11] - '0');
  if (code < 100 || code > 599) return CheckVerdict::kFail;
  *status = code;
  if (code >= 500) return CheckVerdict::kFail;
  for (size_t i = 12; i + 1 < len; ++i) {
    if (data[i] == '\n' && data[i + 1] == '\n') return CheckVerdict::kPass;
    if (i + 3 < len && data[i] == '\r' && data[i + 1] == '\n' && data[i + 2] == '\r' && data[i + 3] == '\n')
      return CheckVerdict::kPass;
  }
  return CheckVerdict::kMore;
}

void upstream_health_tick(int64_t now_ms) {
  if (!t_health_thread && !g_loop_ticks.load(std::memory_order_relaxed))
    g_loop_ticks.store(true, std::memory_order_relaxed);
  std::unique_lock<std::mutex> lock(g_tick_mu, std::try_to_lock);
  if (!lock.owns_lock()) return;  // another thread is ticking
  upstream_detail::sweep_idle(upstream_detail::now_ms());
  if (!g_settings.enabled) return;

  pollfd fds[kMaxBackends];
  Backend* who[kMaxBackends];
  int m = 0;
  const int n = upstream_detail::table_count();
  for (int i = 0; i < n; ++i) {
    Backend* b = upstream_detail::table_at(i);
    if (!b) continue;
    Probe& p = b->probe;
    if (p.fd < 0 && now_ms >= p.next_ms) start(b, now_ms);
    if (p.fd < 0) continue;
    if (now_ms - p.started_ms >= g_settings.timeout_ms) {
      finish(b, false, "timed out", now_ms);
      continue;
    }
    fds[m] = pollfd{p.fd, static_cast<short>(p.connected && p.sent > 0 ? POLLIN : POLLOUT), 0};
    who[m++] = b;
  }
  if (m == 0 || poll(fds, static_cast<nfds_t>(m), 0) <= 0) return;
  for (int k = 0; k < m; ++k)
    if (fds[k].revents) advance(who[k], fds[k].revents, now_ms);
}

namespace upstream_detail {

void health_configure(const CheckSettings& s) {
  std::lock_guard<std::mutex> lock(g_tick_mu);
  bool was = g_settings.enabled;
  bool path_changed = std::strcmp(g_settings.path, s.path) != 0;
  g_settings = s;
  g_enabled.store(s.enabled, std::memory_order_relaxed);
  // Checks in flight end when checks go off; a changed path or checks turned on start afresh at
  // the next tick.
  for (int i = 0; i < table_count(); ++i) {
    Backend* b = table_at(i);
    if (b && (!s.enabled || path_changed || !was)) {
      close_probe(b->probe);
      b->probe.next_ms = 0;
    }
  }
}

void health_forget(Backend* b) {
  std::lock_guard<std::mutex> lock(g_tick_mu);
  close_probe(b->probe);
  b->probe.next_ms = 0;
}

CheckSettings health_settings() {
  std::lock_guard<std::mutex> lock(g_tick_mu);
  return g_settings;
}

bool health_enabled() {
  return g_enabled.load(std::memory_order_relaxed);
}

void health_stop() {
  {
    std::lock_guard<std::mutex> lock(g_thread_mu);
    g_thread_stop = true;
  }
  g_thread_cv.notify_all();
  std::thread* t = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_thread_mu);
    t = g_thread;
    g_thread = nullptr;
  }
  if (t) {
    t->join();
    delete t;
  }
  std::lock_guard<std::mutex> lock(g_tick_mu);
  for (int i = 0; i < table_count(); ++i)
    if (Backend* b = table_at(i)) close_probe(b->probe);
}

}  // namespace upstream_detail

void upstream_health_thread_start() {
  std::lock_guard<std::mutex> lock(g_thread_mu);
  if (g_thread) return;
  g_thread_stop = false;
  g_thread = new std::thread(thread_main);
}
