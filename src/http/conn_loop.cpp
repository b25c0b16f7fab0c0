// Connection loops. Each loop owns an epoll set (edge-triggered: a new segment wakes it even while
// older bytes still wait unread), a watch list and an inbox that other threads post descriptors to.
// Bytes are only peeked, never consumed: a worker reads the request exactly as before, so the reader
// and its framing checks stay in one place and a waiting connection costs no buffer.
#include "http/conn_loop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <vector>

#include "common/clock.h"
#include "core/config.h"
#include "core/logger.h"
#include "core/runtime.h"
#include "http/pipeline.h"
#include "http/pool.h"
#include "proxy/relay.h"
#include "upstream/upstream.h"
#include "tls/tls.h"
#include "wire/answer.h"
#include "wire/request.h"
#include "wire/wire.h"

namespace {

constexpr int kSweepMs = 100;            // deadline resolution
constexpr int64_t kStopGraceMs = 10000;  // how long a stopping loop lets its exchanges finish
constexpr int kMaxEvents = 256;
constexpr size_t kMaxTable = size_t{1} << 22;
// Requests one connection may have answered inline per round before the loop turns to others.
constexpr int kInlineRound = 16;

// One entry per descriptor number. `deadline_ms`, `index`, `idle` and `loop` belong to the loop
// watching the descriptor; `requests` to whoever holds it (the hand-over through a loop's inbox or a
// pool's ring orders the accesses).
// Relaxed access: a descriptor number passes between threads through the kernel (closed by one,
// returned by accept to another), an ordering the thread sanitizer cannot see. Plain moves on x86.
template <class T>
struct Relaxed {
  T v;
  T get() const { return std::atomic_ref<T>(const_cast<T&>(v)).load(std::memory_order_relaxed); }
  void set(T x) { std::atomic_ref<T>(v).store(x, std::memory_order_relaxed); }
};

struct ConnEntry {
  Relaxed<int64_t> deadline_ms;
  Relaxed<int32_t> index;  // place in the loop's watch list; -1 while not watched
  Relaxed<int32_t> slot;
  Relaxed<uint32_t> requests;
  Relaxed<int64_t> admitted_ms;  // TLS only: the handshake's budget runs from here
  Relaxed<char*> stash;          // bytes a close-mode first read took (see conn_stash)
  Relaxed<uint32_t> stash_len;
  Relaxed<bool> idle;
};

ConnEntry* g_table = nullptr;  // calloc'ed once: untouched pages cost nothing
size_t g_table_size = 0;

// What a descriptor posted to a loop waits for.
enum class Post : unsigned char {
  kHead,   // its (next) request's head
  kIdle,   // kept between requests: the keep-alive time-out applies
  kAgain,  // TLS, stopped at a round's limit: input may already wait decrypted in the session
};

struct Loop {
  int ep = -1;
  int wake = -1;
  pthread_t thread{};
  bool started = false;
  std::atomic<bool> stop{false};
  // Guarded by mu: descriptors posted by accept paths and workers, and the closed flag.
  std::mutex mu;
  std::vector<std::pair<int, Post>> inbox;
  bool closed = false;
  // Loop thread only.
  std::vector<int> watched;
  // TLS connections stopped at a round's limit: their input may wait decrypted in the session,
  // where no epoll edge announces it, so they are looked at again after the others.
  std::vector<int> again;
  // Backend exchanges this loop runs (their epoll set is the loop's), and those that ended in the
  // current batch of events, freed after it.
  RelayHost relays;
  std::vector<Relay*> ended;
};

// The loop the current thread runs, if it is a loop thread.
thread_local Loop* t_loop = nullptr;

// Stashed bytes live in fixed blocks of one lazily touched region, handed out through a lock-free
// stack: taken on an accept thread, freed on a worker, with no allocator lock between them. Larger
// stashes, and any beyond the region, come from malloc.
constexpr size_t kStashBlock = 2048;
constexpr uint32_t kStashBlocks = 8192;  // 16 MiB of address space; pages are touched as used
char* g_stash_mem = nullptr;
std::atomic<uint32_t> g_stash_next[kStashBlocks];
std::atomic<uint64_t> g_stash_top{0};    // (tag << 32) | (block + 1); the tag defeats ABA
std::atomic<uint32_t> g_stash_fresh{0};  // blocks never handed out yet start here

char* stash_alloc(size_t len) {
  if (len <= kStashBlock && g_stash_mem != nullptr) {
    uint64_t top = g_stash_top.load(std::memory_order_acquire);
    while (static_cast<uint32_t>(top) != 0) {
      const uint32_t i = static_cast<uint32_t>(top) - 1;
      const uint64_t next = (((top >> 32) + 1) << 32) | g_stash_next[i].load(std::memory_order_relaxed);
      if (g_stash_top.compare_exchange_weak(top, next, std::memory_order_acquire, std::memory_order_acquire))
        return g_stash_mem + size_t{i} * kStashBlock;
    }
    uint32_t f = g_stash_fresh.load(std::memory_order_relaxed);
    while (f < kStashBlocks && !g_stash_fresh.compare_exchange_weak(f, f + 1, std::memory_order_relaxed)) {
    }
    if (f < kStashBlocks) return g_stash_mem + size_t{f} * kStashBlock;
  }
  return static_cast<char*>(malloc(len));
}

void stash_free(char* p) {
  if (g_stash_mem != nullptr && p >= g_stash_mem && p < g_stash_mem + kStashBlock * kStashBlocks) {
    const auto i = static_cast<uint32_t>(static_cast<size_t>(p - g_stash_mem) / kStashBlock);
    uint64_t top = g_stash_top.load(std::memory_order_relaxed);
    do {
      g_stash_next[i].store(static_cast<uint32_t>(top), std::memory_order_relaxed);
    } while (!g_stash_top.compare_exchange_weak(top, (((top >> 32) + 1) << 32) | (i + 1),
                                                std::memory_order_release, std::memory_order_relaxed));
    return;
  }
  free(p);
}

bool tracked(int fd) {
  return g_table != nullptr && fd >= 0 && static_cast<size_t>(fd) < g_table_size;
}

// Copies the stash of `fd` to `dst` (room for kSmallReadLimit bytes); its length, 0 without one.
size_t stash_copy(int fd, char* dst) {
  if (!tracked(fd)) return 0;
  const ConnEntry& e = g_table[fd];
  const char* p = e.stash.get();
  if (p == nullptr) return 0;
  const size_t len = e.stash_len.get();
  memcpy(dst, p, len);
  return len;
}

// Loops live for the process: a worker finishing a kept request may post to a loop while it stops.
Loop g_loops[kMaxPools];
std::atomic<int> g_loop_count{0};
std::atomic<int> g_watched{0};

void submit_or_close(int fd, int slot) {
  if (pool_submit(slot, fd) != 0) {
    vk_log("[POOL] submit failed for fd=%d", fd);
    conn_close(fd);
  }
}

// Where a connection stands after the requests it had complete were answered on this thread.
enum class Ready {
  kHandOff,  // the next request needs a worker
  kClosed,   // answered with a close, or the peer went away: the caller closes
  kIdle,     // kept, and nothing more arrived
  kPartial,  // the next request has begun
  kMore,     // the round's limit was reached with a complete request waiting
  kRelayed,  // the request went to the backend: the relay owns the connection now
};

// `n` bytes just peeked into `buf` (this thread's pipeline buffer) hold a complete head. Answers
// what needs no worker, in order, re-peeking after each answer; a pipelined request that needs a
// worker is handed over only after the ones before it were answered, so the order holds.
// `taken`: the first bytes of `buf` that are no longer on the socket (a close-mode first read or its
// stash).
Ready serve_ready(int fd, char* buf, ssize_t n, bool fresh, size_t taken) {
  if (!pipeline_inline_enabled()) return Ready::kHandOff;
  for (int served = 0;; ++served, taken = 0) {
    if (served == kInlineRound) return Ready::kMore;
    const InlineStep s = pipeline_serve_inline(fd, static_cast<size_t>(n), fresh, nullptr, taken);
    if (s == InlineStep::kHandOff) return Ready::kHandOff;
    if (s == InlineStep::kRelayed) return Ready::kRelayed;
    if (s == InlineStep::kClose) return Ready::kClosed;
    conn_set_requests(fd, conn_requests(fd) + 1);
    fresh = false;
    n = recv(fd, buf, kSmallReadLimit, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return Ready::kClosed;
    if (n < 0) return errno == EINTR ? Ready::kMore : Ready::kIdle;
    if (!conn_head_ready(buf, static_cast<size_t>(n), kSmallReadLimit)) return Ready::kPartial;
  }
}

// Where a TLS connection goes once its session advanced as far as the input allows.
enum class TlsNext {
  kWatch,   // waits for the client's next bytes
  kIdle,    // kept: every request that came was answered here and nothing more is decrypted
  kMore,    // the round's limit was reached with input waiting
  kWorker,  // a worker takes the session and the request begun in it
  kClose,
  kRelayed,  // the request went to the backend: the relay owns the connection now
};

// Decrypted requests of an established session, answered here while they need no worker, as on a
// plain connection. A peek shows one record at most: a head that is not whole in it goes to a
// worker. The handshake's last flight may still be queued: the send-queue rule judges every answer
// (`fresh` false).
TlsNext tls_serve(int fd, SSL* ssl) {
  char* buf = pipeline_peek_buffer();
  for (int served = 0;; ++served) {
    if (served == kInlineRound) return TlsNext::kMore;
    char first;
    // With keep-alive off every TLS request ends its session, which measured cheaper on a worker:
    // the request is not parsed here only to be handed over.
    const bool judge = buf != nullptr && pipeline_inline_enabled() && cfg().keepalive_timeout > 0;
    const ssize_t n = judge ? tls_read_until(ssl, fd, buf, kSmallReadLimit, 0, true)
                            : tls_read_until(ssl, fd, &first, 1, 0, true);
    if (n <= 0) {
      if (n < 0 && errno == EAGAIN) return served > 0 ? TlsNext::kIdle : TlsNext::kWatch;
      return TlsNext::kClose;
    }
    if (!judge || !conn_head_ready(buf, static_cast<size_t>(n), kSmallReadLimit)) return TlsNext::kWorker;
    const InlineStep s = pipeline_serve_inline(fd, static_cast<size_t>(n), false, ssl);
    if (s == InlineStep::kHandOff) return TlsNext::kWorker;
    if (s == InlineStep::kRelayed) return TlsNext::kRelayed;
    if (s == InlineStep::kClose) return TlsNext::kClose;
    conn_set_requests(fd, conn_requests(fd) + 1);
  }
}

// Steps the handshake and, once the session is established, serves what was decrypted.
// `established` is set when this call finished the handshake.
TlsNext tls_next(int fd, SSL* ssl, bool* established) {
  const bool was = tls_established(ssl);
  switch (tls_handshake_step(ssl)) {
    case TlsStep::kFailed:
      return TlsNext::kClose;
    case TlsStep::kWantRead:
      return TlsNext::kWatch;
    case TlsStep::kWantWrite:
      return TlsNext::kWorker;  // a full socket (rare): the worker waits for room with poll
    case TlsStep::kDone:
      break;
  }
  *established = !was;
  return tls_serve(fd, ssl);
}

// The connection's TLS session, or null.
SSL* tls_of(int fd) {
  return conn_in_table(fd) ? conn_at(fd).tls : nullptr;
}

// A fresh connection gets its session with its first bytes: a silent one costs no TLS state, and
// one that goes away without a byte is closed without a failure line. The table holds the session
// from then on, so conn_close frees it on every path.
TlsNext tls_begin(int fd, bool* established) {
  char first;
  const ssize_t n = recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return TlsNext::kWatch;
  if (n <= 0) return TlsNext::kClose;
  SSL* ssl = tls_session_new(tls_context(), fd);
  if (ssl == nullptr || !conn_in_table(fd)) {
    tls_release(ssl);
    return TlsNext::kClose;
  }
  conn_at(fd).tls = ssl;
  return tls_next(fd, ssl, established);
}

void watch(Loop& l, int fd, bool idle, int slot, int64_t now, bool registered = false) {
  ConnEntry& e = g_table[fd];
  int64_t deadline = now + (idle ? int64_t{cfg().keepalive_timeout} * 1000 : cfg().client_timeout_ms);
  if (!idle && tls_active()) {
    // A handshake's budget runs from the admission, not from each wait.
    SSL* ssl = tls_of(fd);
    if (ssl == nullptr || !tls_established(ssl)) deadline = e.admitted_ms.get() + cfg().client_timeout_ms;
  }
  e.deadline_ms.set(deadline);
  e.idle.set(idle);
  e.slot.set(slot);
  e.index.set(static_cast<int32_t>(l.watched.size()));
  l.watched.push_back(fd);
  g_watched.fetch_add(1, std::memory_order_relaxed);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  ev.data.fd = fd;
  if (!registered && epoll_ctl(l.ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
    // Not watchable (no memory for the registration): nothing would ever time it out.
    l.watched.pop_back();
    e.index.set(-1);
    g_watched.fetch_sub(1, std::memory_order_relaxed);
    conn_close(fd);
  }
}

// Leaves the watch list; `registered` keeps the epoll registration (a relay took the connection and
// gives it back registered).
void unwatch(Loop& l, int fd, bool registered = false) {
  ConnEntry& e = g_table[fd];
  if (e.index.get() < 0) return;
  if (!registered) epoll_ctl(l.ep, EPOLL_CTL_DEL, fd, nullptr);
  const int last = l.watched.back();
  l.watched[static_cast<size_t>(e.index.get())] = last;
  g_table[last].index.set(e.index.get());
  l.watched.pop_back();
  e.index.set(-1);
  g_watched.fetch_sub(1, std::memory_order_relaxed);
}

// A head that did not complete within client_timeout_ms: the documented 400 when bytes arrived,
// silence otherwise. One non-blocking attempt; the client is not waited for.
void expire(int fd, bool idle, char* scratch) {
  // The peeked bytes are taken first: closing with unread input would reset the connection and
  // could destroy the answer before the client reads it.
  ssize_t got = 0;
  for (ssize_t n; (n = recv(fd, scratch, kSmallBufSize, MSG_DONTWAIT)) > 0 && got < (1 << 20);) got += n;
  if (!idle && tls_active()) tls_handshake_expired(tls_of(fd));
  if (!idle && (got > 0 || conn_stashed(fd) > 0) && !tls_active()) {  // never a plain answer on a TLS port
    Answer a;
    a.error(400, "Bad Request");
    std::string_view h = a.head();
    char buf[Answer::kHeadCap + Answer::kInlineBody + 64];
    // The fixed form rendered in place: send_answer would retry a full socket for seconds.
    int n = snprintf(buf, sizeof buf, "%.*sContent-Length: %zu\r\n%s\r\n%.*s", static_cast<int>(h.size()),
                     h.data(), a.body().size(), cfg().keepalive_timeout > 0 ? "Connection: close\r\n" : "",
                     static_cast<int>(a.body().size()), a.body().data());
    if (n > 0) send(fd, buf, static_cast<size_t>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
    stats_add_status(400);
    shutdown(fd, SHUT_WR);
  }
  conn_close(fd);
}

void check(Loop& l, int fd, uint32_t events, char* buf, int64_t now) {
  ConnEntry& e = g_table[fd];
  if (e.index.get() < 0) return;
  if (tls_active()) {
    // Handshakes advance here as their flights arrive; a connection reaches a worker once its
    // first request's bytes are decrypted (a kept one: its next request's).
    SSL* ssl = tls_of(fd);
    bool established = false;
    TlsNext next = ssl != nullptr ? tls_next(fd, ssl, &established)
                   : e.idle.get() ? TlsNext::kWorker
                                  : tls_begin(fd, &established);
    if (next == TlsNext::kWatch && !(events & (EPOLLHUP | EPOLLERR))) {
      // The request has the client time-out of its own, as after a handshake on a worker.
      if (established) e.deadline_ms.set(now + cfg().client_timeout_ms);
      return;
    }
    if (next == TlsNext::kIdle && !(events & (EPOLLHUP | EPOLLERR))) {
      // Answered here and kept: still registered, the next record's edge wakes the loop.
      e.idle.set(true);
      e.deadline_ms.set(now + int64_t{cfg().keepalive_timeout} * 1000);
      return;
    }
    if (next == TlsNext::kMore && !(events & (EPOLLHUP | EPOLLERR))) {
      l.again.push_back(fd);
      return;
    }
    if (next == TlsNext::kRelayed) {
      unwatch(l, fd, true);
      return;
    }
    if (next == TlsNext::kWatch || next == TlsNext::kIdle || next == TlsNext::kMore) next = TlsNext::kClose;
    const int slot = e.slot.get();
    unwatch(l, fd);
    if (next == TlsNext::kClose)
      conn_close(fd);
    else
      submit_or_close(fd, slot);
    return;
  }
  // What the admission's read took is in front of what the socket holds now.
  const size_t kept = stash_copy(fd, buf);
  ssize_t n =
      kept < kSmallReadLimit ? recv(fd, buf + kept, kSmallReadLimit - kept, MSG_PEEK | MSG_DONTWAIT) : 0;
  bool ended = false;  // the peer stopped sending after a stashed beginning
  if (kept > 0) {
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      unwatch(l, fd);
      conn_close(fd);  // reset
      return;
    }
    ended = n == 0 && kept < kSmallReadLimit;
    if (n < 0 && !(events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) return;  // nothing new
    n = static_cast<ssize_t>(kept) + (n > 0 ? n : 0);
  }
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    unwatch(l, fd);
    conn_close(fd);  // gone before a request started
    return;
  }
  if (n < 0) {
    if (events & (EPOLLHUP | EPOLLERR)) {
      unwatch(l, fd);
      conn_close(fd);
    }
    return;
  }
  if (e.idle.get()) {
    // The next request began: from here the head has the client time-out as a whole.
    e.idle.set(false);
    e.deadline_ms.set(now + cfg().client_timeout_ms);
  }
  const bool hangup = ended || (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR));
  if (conn_head_ready(buf, static_cast<size_t>(n), kSmallReadLimit)) {
    // Nothing was sent on a connection before its first request was answered.
    switch (serve_ready(fd, buf, n, conn_requests(fd) == 0, kept)) {
      case Ready::kHandOff:
        break;
      case Ready::kRelayed:
        unwatch(l, fd, true);
        return;
      case Ready::kClosed:
        unwatch(l, fd);
        conn_close(fd);
        return;
      case Ready::kIdle:
        // Still registered: the edge of the next segment wakes the loop.
        e.idle.set(true);
        e.deadline_ms.set(now + int64_t{cfg().keepalive_timeout} * 1000);
        return;
      case Ready::kPartial:
        e.deadline_ms.set(now + cfg().client_timeout_ms);
        if (hangup) break;
        return;
      case Ready::kMore: {
        // Re-armed: a modification reports input that is already waiting, after the other connections.
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
        ev.data.fd = fd;
        epoll_ctl(l.ep, EPOLL_CTL_MOD, fd, &ev);
        return;
      }
    }
  } else if (!hangup) {
    return;
  }
  // A peer that stopped sending mid-head is handed over too: the worker reads what came and answers
  // the documented 400 without waiting.
  const int slot = e.slot.get();
  unwatch(l, fd);
  submit_or_close(fd, slot);
}

void sweep(Loop& l, int64_t now, char* scratch) {
  for (size_t i = l.watched.size(); i-- > 0;) {
    const int fd = l.watched[i];
    const ConnEntry& e = g_table[fd];
    if (e.deadline_ms.get() > now && vk_running()) continue;
    const bool idle = e.idle.get() || !vk_running();
    unwatch(l, fd);
    expire(fd, idle, scratch);
  }
}

// A relay ended: its status and telemetry are recorded, and its client closes or, kept, waits in
// this loop for its next request (one that already came is served at once).
void relay_done(Loop& l, Relay* r, int64_t now) {
  const RelayOutcome o = relay_outcome(r);
  l.ended.push_back(r);
  pipeline_relay_done(o);
  const int fd = o.client;
  if (!o.keep || !vk_running() || !tracked(fd)) {
    // A kept connection may hold input after its last request: the FIN goes first, so closing with
    // unread input (a reset) cannot destroy the answer before the client reads it.
    if (o.kept_mode && o.tls == nullptr) shutdown(fd, SHUT_WR);
    conn_close(fd);
    return;
  }
  conn_set_requests(fd, conn_requests(fd) + 1);
  watch(l, fd, true, g_table[fd].slot.get(), now, o.client_watched);
  // An edge that came while the relay ran was not looked at: look now.
  if (g_table[fd].index.get() >= 0) check(l, fd, 0, pipeline_peek_buffer(), now);
}

void* loop_main(void* arg) {
  Loop& l = *static_cast<Loop*>(arg);
  pthread_setname_np(pthread_self(), "vkr-conn");
  // Peeked heads land in the pipeline's buffer of this thread, where an inline answer reads them.
  char* buf = pipeline_peek_buffer();
  std::vector<std::pair<int, Post>> posted;
  posted.reserve(256);
  std::vector<int> again;
  again.reserve(256);
  l.again.reserve(256);
  epoll_event evs[kMaxEvents];
  int64_t next_sweep = monotonic_ms() + kSweepMs;
  t_loop = &l;
  int64_t stop_by = 0;
  while (buf != nullptr) {
    if (l.stop.load(std::memory_order_acquire)) {
      // Stopping: exchanges in flight finish first (their clients get whole answers), up to a bound.
      const int64_t at = monotonic_ms();
      if (stop_by == 0) stop_by = at + kStopGraceMs;
      if ((l.relays.head == nullptr && l.relays.inbox.load(std::memory_order_acquire) == nullptr) ||
          at >= stop_by)
        break;
    }
    int n = epoll_wait(l.ep, evs, kMaxEvents, l.again.empty() ? kSweepMs : 0);
    const int64_t now = monotonic_ms();
    relay_adopt(&l.relays);
    for (int i = 0; i < n; ++i) {
      if (relay_tagged(evs[i].data.u64)) {
        Relay* r = relay_untag(evs[i].data.u64);
        if (relay_event(r, evs[i].events, (evs[i].data.u64 & kRelayClientTag) != 0)) relay_done(l, r, now);
        continue;
      }
      const int fd = evs[i].data.fd;
      if (fd == l.wake) {
        uint64_t v;
        if (read(l.wake, &v, sizeof v) < 0) {
        }
        {
          std::lock_guard<std::mutex> lk(l.mu);
          posted.swap(l.inbox);
        }
        for (auto [pfd, post] : posted) {
          watch(l, pfd, post == Post::kIdle, g_table[pfd].slot.get(), now);
          // No epoll edge will announce what the session already holds.
          if (post == Post::kAgain && g_table[pfd].index.get() >= 0) l.again.push_back(pfd);
        }
        posted.clear();
        continue;
      }
      check(l, fd, evs[i].events, buf, now);
    }
    // A descriptor closed meanwhile is no longer watched (check skips it); one reused by a new
    // connection is only peeked once more.
    again.swap(l.again);
    for (int fd : again) check(l, fd, 0, buf, now);
    again.clear();
    if (now >= next_sweep || !vk_running()) {
      sweep(l, now, buf);
      relay_sweep(
          &l.relays, now,
          [](Relay* r, void* ctx) { relay_done(*static_cast<Loop*>(ctx), r, monotonic_ms()); }, &l);
      if (&l == &g_loops[0]) upstream_health_tick(now);
      next_sweep = now + kSweepMs;
    }
    // Ended relays go only now: a later event of the same batch may still have named them.
    for (Relay* r : l.ended) relay_free(&l.relays, r);
    l.ended.clear();
  }
  t_loop = nullptr;
  return nullptr;
}

}  // namespace

bool conn_head_ready(const char* buf, size_t len, size_t cap) {
  if (len >= cap) return true;
  size_t he = find_header_end(buf, len, 0);
  if (he == 0) return has_bare_lf(buf, 0, len);
  HeadInfo info;
  if (check_head(buf, he, &info) != HeadStatus::kOk) return true;
  if (info.expect_continue) return true;  // the client waits for the worker's "100 Continue"
  // A body larger than the read buffer is the worker's to read (or to refuse on its length at once).
  if (info.body_length > cap - he) return true;
  return len - he >= info.body_length;
}

int conn_loops_start(int count) {
  if (g_table == nullptr) {
    rlimit rl{};
    size_t size = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? rl.rlim_cur : 65536;
    if (size > kMaxTable) size = kMaxTable;
    if (size < 1024) size = 1024;
    g_table = static_cast<ConnEntry*>(calloc(size, sizeof(ConnEntry)));
    if (g_table == nullptr) return -1;
    for (size_t i = 0; i < size; ++i) g_table[i].index.set(-1);
    g_table_size = size;
  }
  if (g_stash_mem == nullptr) {
    void* m = mmap(nullptr, kStashBlock * kStashBlocks, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m != MAP_FAILED) g_stash_mem = static_cast<char*>(m);  // else every stash comes from malloc
  }
  if (count < 1) count = 1;
  if (count > kMaxPools) count = kMaxPools;
  int started = 0;
  for (int i = 0; i < count; ++i) {
    Loop& l = g_loops[i];
    {
      std::lock_guard<std::mutex> lk(l.mu);
      l.inbox.clear();
      l.inbox.reserve(256);
      l.closed = false;
    }
    l.watched.clear();
    l.again.clear();
    l.started = false;
    l.stop.store(false);
    l.ep = epoll_create1(EPOLL_CLOEXEC);
    l.relays.ep = l.ep;
    l.ended.reserve(256);
    l.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = l.wake;
    if (l.ep < 0 || l.wake < 0 || epoll_ctl(l.ep, EPOLL_CTL_ADD, l.wake, &ev) != 0 ||
        pthread_create(&l.thread, nullptr, loop_main, &l) != 0) {
      std::lock_guard<std::mutex> lk(l.mu);
      l.closed = true;
      continue;
    }
    l.started = true;
    ++started;
  }
  g_loop_count.store(count, std::memory_order_release);
  return started > 0 ? 0 : -1;
}

void conn_loops_stop() {
  const int count = g_loop_count.exchange(0);
  for (int i = 0; i < count; ++i) {
    Loop& l = g_loops[i];
    {
      std::lock_guard<std::mutex> lk(l.mu);
      l.closed = true;
    }
    l.stop.store(true, std::memory_order_release);
    uint64_t one = 1;
    if (l.wake >= 0 && write(l.wake, &one, sizeof one) < 0) {
    }
  }
  for (int i = 0; i < count; ++i) {
    Loop& l = g_loops[i];
    if (l.started) pthread_join(l.thread, nullptr);
    l.started = false;
    for (int fd : l.watched) {
      g_table[fd].index.set(-1);
      conn_close(fd);
    }
    // Exchanges still running are cut off with their clients.
    relay_adopt(&l.relays);
    while (l.relays.head != nullptr) {
      Relay* r = l.relays.head;
      const int client = relay_outcome(r).client;
      relay_free(&l.relays, r);
      conn_close(client);
    }
    g_watched.fetch_sub(static_cast<int>(l.watched.size()), std::memory_order_relaxed);
    l.watched.clear();
    std::lock_guard<std::mutex> lk(l.mu);
    for (auto [fd, post] : l.inbox) conn_close(fd);
    l.inbox.clear();
    if (l.ep >= 0) close(l.ep);
    if (l.wake >= 0) close(l.wake);
    l.ep = l.wake = -1;
  }
}

void conn_admit(int fd, int slot, bool idle) {
  const int loops = g_loop_count.load(std::memory_order_acquire);
  const bool tracked = loops > 0 && fd >= 0 && static_cast<size_t>(fd) < g_table_size;
  if (!tracked) {
    // No loops (unit tests, a loop start failure): the worker waits for the request itself.
    if (idle)
      conn_close(fd);
    else
      submit_or_close(fd, slot);
    return;
  }
  Post post = Post::kHead;
  if (!idle && tls_active()) {
    // The handshake starts here when the hello is already in, and goes on in a loop as the
    // client's flights arrive: only a connection with its request decrypted takes a worker.
    g_table[fd].requests.set(0);
    g_table[fd].admitted_ms.set(monotonic_ms());
    bool established = false;
    switch (tls_begin(fd, &established)) {
      case TlsNext::kClose:
        conn_close(fd);
        return;
      case TlsNext::kWorker:
        submit_or_close(fd, slot);
        return;
      case TlsNext::kRelayed:
        return;  // a relay owns the connection
      case TlsNext::kIdle:
        idle = true;  // kept between requests: the keep-alive time-out applies
        break;
      case TlsNext::kMore:  // the loop looks again at once, after its other connections
        post = Post::kAgain;
        break;
      case TlsNext::kWatch:
        break;
    }
  } else if (!idle) {
    g_table[fd].requests.set(0);
    // Most clients send the request with or right after the connect: one peek spares the loop round,
    // and a request that needs no worker is answered here. (A kept connection's worker has just
    // looked itself.)
    char* buf = pipeline_peek_buffer();
    if (buf == nullptr) {
      submit_or_close(fd, slot);  // no memory for the peek: the worker waits for the request
      return;
    }
    // With one request per connection the first read takes the bytes (a peek and a read would cost
    // a system call more): a request answered here is done with them, anything else gets them
    // stashed beside the descriptor for the loop or the worker that goes on.
    const bool take = cfg().keepalive_timeout == 0 && pipeline_inline_enabled();
    ssize_t n = recv(fd, buf, kSmallReadLimit, take ? MSG_DONTWAIT : MSG_PEEK | MSG_DONTWAIT);
    const size_t taken = take && n > 0 ? static_cast<size_t>(n) : 0;
    if (n > 0 && conn_head_ready(buf, static_cast<size_t>(n), kSmallReadLimit)) {
      switch (serve_ready(fd, buf, n, true, taken)) {
        case Ready::kHandOff:
          if (taken > 0 && !conn_stash(fd, buf, taken)) {
            conn_close(fd);  // no memory to keep the request
            return;
          }
          submit_or_close(fd, slot);
          return;
        case Ready::kRelayed:
          return;  // a relay owns the connection
        case Ready::kClosed:
          conn_close(fd);
          return;
        case Ready::kIdle:
          idle = true;  // kept between requests: the keep-alive time-out applies
          break;
        case Ready::kPartial:
        case Ready::kMore:
          break;
      }
    } else if (taken > 0) {
      if (!conn_stash(fd, buf, taken)) {
        conn_close(fd);
        return;
      }
    } else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      conn_close(fd);
      return;
    }
  }
  Loop& l = g_loops[static_cast<unsigned>(slot >= 0 ? slot : fd) % static_cast<unsigned>(loops)];
  g_table[fd].slot.set(slot);
  std::lock_guard<std::mutex> lk(l.mu);
  if (l.closed) {
    conn_close(fd);
    return;
  }
  // The loop drains the whole inbox per wake, so one pending wake covers every later post. Written
  // under the lock: stopping closes the eventfd only after marking the loop closed.
  const bool wake = l.inbox.empty();
  l.inbox.emplace_back(fd, idle && post == Post::kHead ? Post::kIdle : post);
  uint64_t one = 1;
  if (wake && write(l.wake, &one, sizeof one) < 0) {
  }
}

void conn_close(int fd) {
  conn_drop_stash(fd);
  pipeline_forget(fd);  // a cache lookup carried for a worker that will not run
  // A TLS session ends with its close notification (never waited for) before the descriptor goes.
  if (conn_in_table(fd)) {
    Conn& c = conn_at(fd);
    tls_release(c.tls);
    conn_reset(c);
  }
  if (tls_active()) {
    if (g_table != nullptr && fd >= 0 && static_cast<size_t>(fd) < g_table_size)
      g_table[fd].admitted_ms.set(0);
  }
  close(fd);
}

int64_t conn_admitted_ms(int fd) {
  const bool tracked = g_table != nullptr && fd >= 0 && static_cast<size_t>(fd) < g_table_size;
  const int64_t at = tracked ? g_table[fd].admitted_ms.get() : 0;
  return at > 0 ? at : monotonic_ms();
}

uint32_t conn_requests(int fd) {
  return g_table != nullptr && fd >= 0 && static_cast<size_t>(fd) < g_table_size ? g_table[fd].requests.get()
                                                                                 : 0;
}

void conn_set_requests(int fd, uint32_t n) {
  if (g_table != nullptr && fd >= 0 && static_cast<size_t>(fd) < g_table_size) g_table[fd].requests.set(n);
}

bool conn_stash(int fd, const char* data, size_t len) {
  if (!tracked(fd) || len == 0 || len > kSmallReadLimit) return false;
  conn_drop_stash(fd);
  char* p = stash_alloc(len);
  if (p == nullptr) return false;
  memcpy(p, data, len);
  g_table[fd].stash_len.set(static_cast<uint32_t>(len));
  g_table[fd].stash.set(p);
  return true;
}

size_t conn_stashed(int fd) {
  return tracked(fd) && g_table[fd].stash.get() != nullptr ? g_table[fd].stash_len.get() : 0;
}

size_t conn_take_stash(int fd, char* dst) {
  const size_t len = stash_copy(fd, dst);
  conn_drop_stash(fd);
  return len;
}

void conn_drop_stash(int fd) {
  if (!tracked(fd)) return;
  char* p = g_table[fd].stash.get();
  if (p == nullptr) return;
  g_table[fd].stash.set(nullptr);
  g_table[fd].stash_len.set(0);
  stash_free(p);
}

int conn_watched() {
  return g_watched.load(std::memory_order_relaxed);
}

RelayHost* conn_relay_host(int fd, bool* registered) {
  *registered = false;
  if (t_loop != nullptr) {
    // A loop thread serves only connections registered in its own set.
    *registered = tracked(fd) && g_table[fd].index.get() >= 0;
    return &t_loop->relays;
  }
  const int loops = g_loop_count.load(std::memory_order_acquire);
  if (loops <= 0 || !tracked(fd)) return nullptr;
  return &g_loops[static_cast<unsigned>(fd) % static_cast<unsigned>(loops)].relays;
}
