// Connection handler. Stages in order: read (per-thread buffers, no allocation per request; refused
// framing answered at once), request line checks, the decoded and normalised path, counters, DDoS
// protection, rule match; a "deny" rule answers for every method; then POST goes to the backend;
// every other method tries the response cache (GET and HEAD without a body only), "file" rules,
// static-looking paths (backend), per-rule pinning, the rule's action, non-GET methods (backend),
// the built-in API routes and finally the backend. An unsafe method the backend accepted drops the
// entry under its key. Stages whose subsystems are not built yet fall through to the next one.
#include "http/pipeline.h"

#include "common/clock.h"
#include "http/conn_loop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <linux/sockios.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string_view>

#include "cache/cache_key.h"
#include "proxy/proxy.h"
#include "proxy/relay.h"
#include "cache/endpoints.h"
#include "cache/shm_cache.h"
#include "core/logger.h"
#include "static/static_file.h"
#include "core/config.h"
#include "core/runtime.h"
#include "wire/request.h"
#include "wire/wire.h"
#include "actions/actions.h"
#include "rules/rules.h"
#include "ddos/ddos.h"
#include "analytics/analytics.h"
#include "profiler/profiler.h"
#include "lua/serve.h"
#include "tls/tls.h"

namespace {

constexpr size_t kDecodeCap = kMaxTargetLen + 1;
constexpr size_t kCacheKeyCap = 4096;
constexpr size_t kHostLineCap = 6 + 254 + 1;

// Per-thread request state. The record and its 16 KiB buffer are made on the thread's first request;
// the key's destructor frees them when the thread ends. The 10 MiB buffer is mapped for the request
// that needs it and unmapped after it: kept per thread, every worker that ever took a large upload
// would pin 10 MiB for its whole life.
struct ThreadBuffers {
  char* small = nullptr;
  char* large = nullptr;      // mapped only while a large request is being served
  char* file_body = nullptr;  // inline file bodies (kInlineAnswerCap), made on the first one
  char path[kDecodeCap];
  char cache_key[kCacheKeyCap];
  char host_line[kHostLineCap];
  RuleMatch match;  // too large for a worker's stack frame next to the callees' buffers
  StaticOptions static_options;
  Answer answer;
  bool relayed = false;  // the request in hand went to a relay, which owns the connection now
  size_t body_left = 0;  // body bytes of the request in hand still on the socket (streamed by a relay)
};

pthread_key_t g_buffers_key;
pthread_once_t g_buffers_once = PTHREAD_ONCE_INIT;
thread_local ThreadBuffers* t_buffers = nullptr;

void release_large(ThreadBuffers* b) {
  if (b->large != nullptr) munmap(b->large, kLargeBufSize);
  b->large = nullptr;
}

void free_buffers(void* raw) {
  auto* b = static_cast<ThreadBuffers*>(raw);
  free(b->small);
  free(b->file_body);
  release_large(b);
  delete b;
}

void make_key() {
  pthread_key_create(&g_buffers_key, free_buffers);
}

ThreadBuffers* thread_buffers() {
  if (t_buffers != nullptr) return t_buffers;
  pthread_once(&g_buffers_once, make_key);
  auto* b = new (std::nothrow) ThreadBuffers();
  if (b == nullptr) return nullptr;
  b->small = static_cast<char*>(malloc(kSmallBufSize));
  if (b->small == nullptr || pthread_setspecific(g_buffers_key, b) != 0) {
    free(b->small);
    delete b;
    return nullptr;
  }
  t_buffers = b;
  return b;
}

// The fixed error form, written at once (the pipeline's own refusals).
void send_refusal(int fd, ThreadBuffers* tb, int code, std::string_view text) {
  tb->answer.server_headers = false;
  tb->answer.omit_body = false;
  tb->answer.error(code, text);
  send_answer(conn_at(fd), tb->answer);
  stats_add_status(code);
}

std::atomic<bool> g_ddos_enabled{true};

// Requests an accept or loop thread began and a worker finishes: their counters, DDoS check and
// cache lookup ran there, so the worker skips them and takes the lookup's lease. One slot per
// descriptor; written before pool_submit and read by the worker after it (the pool's lock orders
// both). Descriptors beyond the table are never answered inline.
struct Carried {
  bool pending;
  CacheLease lease;
};
Carried* g_carried = nullptr;  // calloc'ed once: untouched pages cost nothing
size_t g_carried_size = 0;
pthread_once_t g_carried_once = PTHREAD_ONCE_INIT;

void make_carried() {
  constexpr size_t kMaxCarried = size_t{1} << 20;
  rlimit rl{};
  size_t size = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? rl.rlim_cur : 65536;
  if (size > kMaxCarried) size = kMaxCarried;
  g_carried = static_cast<Carried*>(calloc(size, sizeof(Carried)));
  if (g_carried != nullptr) g_carried_size = size;
}

bool take_carried(int fd, CacheLease* out) {
  if (g_carried == nullptr || fd < 0 || static_cast<size_t>(fd) >= g_carried_size) return false;
  Carried& c = g_carried[fd];
  if (!c.pending) return false;
  c.pending = false;
  *out = c.lease;
  return true;
}

// Set once at start-up before any worker runs; read-only afterwards.
std::span<const PublicRoute> g_public_routes;

enum class ReadEnd {
  kComplete,           // the head and the whole announced body; bytes after it are dropped
  kClosedEarly,        // the peer closed or timed out first
  kCapReached,         // 10485759 bytes and still no end of the head
  kBadHead,            // refused framing (check_head, bare LF)
  kLengthRequired,     // Transfer-Encoding
  kExpectationFailed,  // an Expect the server cannot meet (also 100-continue for a body too large)
  kTooLarge,           // the announced body cannot fit the buffer: refused before it is read
  kBodyPending,        // stopped after the head: a body larger than the small buffer still waits
};

struct ReadResult {
  char* buf;
  size_t got;
  size_t header_end;  // 0: the blank line never arrived
  size_t want;        // the announced body length
  ReadEnd end;
  bool no_memory;
  // Where the reader stands, so that it can go on after kBodyPending.
  size_t limit;
  int64_t deadline;
  size_t stashed;
};

constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

// Reads one request: until the head and the announced body arrived, the peer closed or timed out,
// the size cap was reached, or the head is refused. A body is never cut: one announced larger than
// the buffer is refused before it is read. `exact` (kept connections): only this request's bytes are
// taken from the socket (the head found by peeking first), so the next request stays there whole.
// `tls`: every read and peek goes through the connection's TLS layer (its socket is non-blocking;
// each wait is a poll to the same deadlines).
// `stop_early`: a body that cannot fit the small buffer is left on the socket after the head
// (kBodyPending), for a relay that streams it to the backend; read_rest goes on otherwise.
void read_on(int fd, ThreadBuffers* tb, bool exact, SSL* tls, bool stop_early, ReadResult& r);

ReadResult read_request(int fd, ThreadBuffers* tb, bool exact, SSL* tls, bool stop_early) {
  ReadResult r{tb->small, 0, 0, 0, ReadEnd::kComplete, false, kSmallReadLimit, 0, 0};
  // What the admission's first read took stands for this reader's first read.
  r.stashed = tls == nullptr ? conn_take_stash(fd, r.buf) : 0;
  read_on(fd, tb, exact, tls, stop_early, r);
  return r;
}

// Reads the rest of a request that stopped with kBodyPending.
void read_rest(int fd, ThreadBuffers* tb, bool exact, SSL* tls, ReadResult& r) {
  r.end = ReadEnd::kComplete;
  read_on(fd, tb, exact, tls, false, r);
}

void read_on(int fd, ThreadBuffers* tb, bool exact, SSL* tls, bool stop_early, ReadResult& r) {
  size_t& limit = r.limit;
  int64_t& deadline = r.deadline;
  size_t& stashed = r.stashed;
  if (r.header_end != 0 && r.got - r.header_end >= r.want) {
    r.got = r.header_end + r.want;
    r.buf[r.got] = '\0';
    return;
  }
  for (;;) {
    if (r.got == limit) {
      if (r.buf != tb->small) {
        r.end = ReadEnd::kCapReached;
        break;
      }
      void* m = mmap(nullptr, kLargeBufSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (m == MAP_FAILED) {
        r.no_memory = true;
        return;
      }
      tb->large = static_cast<char*>(m);
      memcpy(tb->large, tb->small, r.got);
      r.buf = tb->large;
      limit = kMaxRequestBytes;
    }
    size_t room = limit - r.got;
    if (room > kSmallReadLimit) room = kSmallReadLimit;
    // Under TLS the first read has its own client_timeout_ms, as the plain socket's time-out gives.
    const int64_t wait_until = tls == nullptr ? 0
                               : r.got == 0   ? monotonic_ms() + cfg().client_timeout_ms
                                              : deadline;
    ssize_t n;
    if (stashed > 0) {
      n = static_cast<ssize_t>(stashed);
      stashed = 0;
      deadline = monotonic_ms() + cfg().client_timeout_ms;
    } else {
      if (exact) {
        size_t need = room;
        if (r.header_end != 0) {
          need = r.header_end + r.want - r.got;
        } else if (ssize_t pk =
                       tls ? tls_read_until(tls, fd, r.buf + r.got, room, wait_until, true)
                           : recv(fd, r.buf + r.got, room, r.got ? MSG_PEEK | MSG_DONTWAIT : MSG_PEEK);
                   pk > 0) {
          // Bytes without the blank line all belong to this head; past it, the head and its body. A
          // TLS peek shows one record at most, so only what it showed is taken.
          size_t he = find_header_end(r.buf, r.got + static_cast<size_t>(pk), r.got);
          HeadInfo info;
          if (he != 0 && check_head(r.buf, he, &info) == HeadStatus::kOk)
            need = he - r.got + (info.body_length < kMaxRequestBytes ? info.body_length : kMaxRequestBytes);
          else if (tls != nullptr)
            need = static_cast<size_t>(pk);
        } else if (tls != nullptr) {
          r.end = ReadEnd::kClosedEarly;
          break;
        }
        if (need < room) room = need;
      }
      // The first read waits up to the socket's time-out; later ones share one deadline for the whole
      // request, so a client trickling a large head or body cannot stretch it read by read.
      if (tls != nullptr) {
        n = tls_read_until(tls, fd, r.buf + r.got, room, wait_until, false);
        if (r.got == 0) deadline = monotonic_ms() + cfg().client_timeout_ms;
      } else if (r.got == 0) {
        n = recv(fd, r.buf, room, 0);
        deadline = monotonic_ms() + cfg().client_timeout_ms;
      } else {
        n = recv(fd, r.buf + r.got, room, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          const int64_t left = deadline - monotonic_ms();
          pollfd pf{fd, POLLIN, 0};
          const int ready = left > 0 ? poll(&pf, 1, static_cast<int>(left)) : 0;
          if (ready < 0 && errno == EINTR) continue;
          if (ready <= 0) {
            r.end = ReadEnd::kClosedEarly;
            break;
          }
          continue;
        }
      }
    }
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      r.end = ReadEnd::kClosedEarly;
      break;
    }
    size_t prev = r.got;
    r.got += static_cast<size_t>(n);
    if (r.header_end == 0) {
      size_t he = find_header_end(r.buf, r.got, prev);
      if (has_bare_lf(r.buf, prev, he != 0 ? he : r.got)) {
        r.end = ReadEnd::kBadHead;
        break;
      }
      if (he == 0) continue;
      r.header_end = he;
      HeadInfo info;
      HeadStatus hs = check_head(r.buf, he, &info);
      if (hs != HeadStatus::kOk) {
        r.end = hs == HeadStatus::kLengthRequired      ? ReadEnd::kLengthRequired
                : hs == HeadStatus::kExpectationFailed ? ReadEnd::kExpectationFailed
                                                       : ReadEnd::kBadHead;
        break;
      }
      r.want = info.body_length;
      if (r.want > kMaxRequestBytes - he) {
        r.end = info.expect_continue ? ReadEnd::kExpectationFailed : ReadEnd::kTooLarge;
        break;
      }
      // The client waits for this before it sends the body.
      if (info.expect_continue && r.got - he < r.want) send_all(conn_at(fd), kContinue, sizeof kContinue - 1);
      if (stop_early && he + r.want > kSmallReadLimit && r.got - he < r.want) {
        r.end = ReadEnd::kBodyPending;
        r.buf[r.got] = '\0';
        return;
      }
    }
    if (r.got - r.header_end >= r.want) {
      r.got = r.header_end + r.want;  // a pipelined next request is not part of this body
      break;
    }
  }
  r.buf[r.got] = '\0';
}

// After answering a request that was cut at the size cap, the client may still be sending: read and
// drop what follows so that closing does not reset the connection before the answer is read. Bounded
// to about 2 s and 20 MiB, so a client that never stops sending cannot hold the worker. Under TLS
// the sending side stays open: the close notification must still go out after this.
void drain_input(int fd, SSL* tls) {
  char sink[16384];
  if (tls != nullptr) {
    const int64_t until = monotonic_ms() + 2000;
    for (size_t got = 0; got < (size_t{20} << 20);) {
      const ssize_t n = tls_read_until(tls, fd, sink, sizeof sink, until, false);
      if (n <= 0) return;
      got += static_cast<size_t>(n);
    }
    return;
  }
  shutdown(fd, SHUT_WR);
  for (int rounds = 0; rounds < 20; ++rounds) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) return;
    ssize_t n = 0;
    for (int reads = 0; reads < 64 && (n = recv(fd, sink, sizeof sink, MSG_DONTWAIT)) > 0; ++reads) {
    }
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
  }
}

void client_address(int fd, char* out, size_t cap) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET ||
      inet_ntop(AF_INET, &addr.sin_addr, out, static_cast<socklen_t>(cap)) == nullptr)
    snprintf(out, cap, "unknown");
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool route_matches(const PublicRoute& r, std::string_view seen) {
  if (!r.anywhere) return starts_with(seen, r.prefix);
  return seen.substr(0, seen.find('?')).find(r.prefix) != std::string_view::npos;
}

// Per-rule pinning: moves this worker to the CPUs the rule names (kept after the request).
void apply_rule_affinity(const RuleMatch& m) {
  const UsableCores& uc = usable_cores();
  if (!uc.affinity_enabled || m.affinity_set != 1) return;
  int chosen[kMaxUsableCores];
  int n = 0;
  if (m.affinity_mode == 1) {
    for (int i = 0; i < m.cpu_core_count && i < kMaxRuleCpus && n < kMaxUsableCores; ++i)
      for (int k = 0; k < uc.count; ++k)
        if (uc.cpus[k] == m.cpu_cores[i]) {
          chosen[n++] = m.cpu_cores[i];
          break;
        }
  } else if (m.affinity_mode == 2) {
    n = m.cpu_count < uc.count ? m.cpu_count : uc.count;
    if (n < 1) return;
    for (int i = 0; i < n; ++i) chosen[i] = uc.cpus[i];
  } else {
    return;
  }
  if (n == 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  char list[kMaxUsableCores * 6] = "";
  size_t used = 0;
  for (int i = 0; i < n; ++i) {
    if (chosen[i] >= 0 && chosen[i] < 1024) CPU_SET(chosen[i], &set);
    int w = snprintf(list + used, sizeof list - used, "%s%d", i ? "," : "", chosen[i]);
    if (w > 0 && used + static_cast<size_t>(w) < sizeof list) used += static_cast<size_t>(w);
  }
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  printf("[%s] Affinity: cores %s\n", m.target, list);
}

// Header text for the proxy: the lines after the request line, up to (not including) the blank line.
std::string_view proxy_header_text(const ParsedRequest& req, size_t header_end) {
  size_t nl = req.raw.find('\n');
  if (nl == std::string_view::npos || header_end < 4) return {};
  size_t from = nl + 1;
  size_t to = header_end - 4;
  return to > from ? req.raw.substr(from, to - from) : std::string_view();
}

// Only a GET or HEAD without a body is answered from the cache or stored into it: a body may change
// the answer, and other methods are not answered the same way twice.
bool uses_cache(const ParsedRequest& req) {
  return (req.method == "GET" || req.method == "HEAD") && req.body.empty() &&
         !cache_unkeyed_inputs(req.raw.substr(0, req.raw.size() - req.body.size()));  // the whole head
}

// Runs an exchange on this thread when there are no connection loops (unit tests, a failed loop
// start): a private epoll set stands in for the loop.
void relay_here(const RelayRequest& rq) {
  RelayHost host;
  host.ep = epoll_create1(EPOLL_CLOEXEC);
  if (host.ep < 0) {
    Answer a;
    a.error(502, "Bad Gateway");
    send_answer(conn_at(rq.client), a);
    return;
  }
  int status = 0;
  if (relay_start(&host, rq, &status) == RelayStart::kStarted) {
    relay_adopt(&host);
    Relay* r = host.head;
    bool ended = false;
    auto on_end = [](Relay*, void* flag) { *static_cast<bool*>(flag) = true; };
    while (!ended) {
      epoll_event evs[4];
      const int n = epoll_wait(host.ep, evs, 4, 100);
      for (int i = 0; i < n && !ended; ++i)
        ended = relay_event(relay_untag(evs[i].data.u64), evs[i].events,
                            (evs[i].data.u64 & kRelayClientTag) != 0);
      if (!ended) relay_sweep(&host, monotonic_ms(), on_end, &ended);
    }
    const RelayOutcome o = relay_outcome(r);
    Conn& c = conn_at(rq.client);
    if (!o.keep) c.must_close();
    c.note_status(o.status);
    relay_free(&host, r);
  }
  close(host.ep);
}

// Set by the cache-hit route for the telemetry stage of handle_connection.
thread_local bool t_answered_from_cache = false;

// A request answered on the thread that already holds its connection (an accept or loop thread)
// instead of a worker: only where nothing can block (an answer built in memory, small, into an
// empty send queue). Its bytes stay on the socket until the answer is certain, so a request handed
// to a worker after all is read there exactly as if it had never been looked at.
struct InlineCtx {
  size_t total = 0;        // the request's bytes (head and body) at the start of the input
  bool keepalive = false;  // take exactly `total` (the next request stays), else what a read takes
  bool consumed = false;
  size_t taken = 0;    // the first bytes, already off the socket (a close-mode first read)
  SSL* tls = nullptr;  // the connection's session: its decrypted bytes are the request's
  CacheLease lease{};  // the lookup's result, carried to the worker that takes over
};

// Larger answers go to a worker: the send of an inline answer must fit an empty send queue at once.
constexpr size_t kInlineAnswerCap = 16 * 1024;

// Whether an inline answer (at most kInlineAnswerCap) fits the send buffer of a kept connection at
// once. Earlier answers may still be queued: on loopback and with delayed ACKs a pipelined client's
// previous answer often is, unacknowledged, so "empty" alone would send most of them to a worker.
// The kernel counts queued memory, not payload (up to about twice it for small segments): half the
// buffer must stay free after the answer.
bool send_queue_has_room(int fd) {
  int queued = 0;
  if (ioctl(fd, SIOCOUTQ, &queued) != 0) return false;
  if (queued == 0) return true;
  int sndbuf = 0;
  socklen_t len = sizeof sndbuf;
  if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len) != 0) return false;
  return static_cast<size_t>(queued) + kInlineAnswerCap <= static_cast<size_t>(sndbuf) / 2;
}

// The request leaves the socket only now that it is answered here, as the worker's read would
// have taken it: exactly its bytes on a kept connection, else what one read returns.
void consume(int fd, ThreadBuffers* tb, InlineCtx* ic) {
  if (ic == nullptr || ic->consumed) return;
  ic->consumed = true;
  size_t got = 0;
  if (ic->tls != nullptr) {
    // Exactly the request: the peek showed it whole in the record at hand, so these reads are
    // served from the session's buffer and never touch the socket. What follows stays there.
    while (got < ic->total) {
      const ssize_t n = tls_read_until(ic->tls, fd, tb->small + got, ic->total - got, 0, false);
      if (n <= 0) break;  // a failed session fails the send below instead
      got += static_cast<size_t>(n);
    }
    tb->small[ic->total] = '\0';
    return;
  }
  const size_t want = ic->keepalive ? ic->total : kSmallReadLimit;
  if (ic->taken > 0) {
    got = ic->taken;
    conn_drop_stash(fd);  // the request's beginning, now in the buffer
  }
  while (got < ic->total) {
    ssize_t n = recv(fd, tb->small + got, want - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // peeked bytes are there; a reset peer fails the send below instead
    }
  }
  tb->small[ic->total] = '\0';  // the read may have brought the next request's first byte
}

// An inline answer never waits on the client: one non-blocking attempt. The cap and the send-queue
// rule leave room for it, so a short write is a surprise: it is finished with a poll bounded by the
// client time-out (as a worker's send would be) and logged once.
int inline_send(int fd, const InlineCtx* ic, const Answer& a) {
  // Under TLS a record that cannot leave at once must be retried as it is: the session's writer
  // waits for room with poll, giving up after the client time-out without progress.
  Conn& c = conn_at(fd);
  if (ic->tls != nullptr) return send_answer(c, a);
  AnswerProgress p;
  if (send_answer_nowait(c, a, &p) != 0) return -1;
  if (p.complete()) return 0;
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true, std::memory_order_relaxed))
    vk_log("[INLINE] short write (%zu of %zu bytes): finished with a bounded wait", p.sent, p.total);
  return send_answer_finish(c, a, &p, cfg().client_timeout_ms);
}

// The answer of the request at hand: without waiting when inline, else the worker's send.
int answer_out(int fd, const InlineCtx* ic, const Answer& a) {
  return ic != nullptr ? inline_send(fd, ic, a) : send_answer(conn_at(fd), a);
}

void emit(int fd, ThreadBuffers* tb, InlineCtx* ic, const Answer& a) {
  consume(fd, tb, ic);
  answer_out(fd, ic, a);
}

// The backend answers, through a relay that runs on a connection loop: the request leaves now and
// the connection belongs to the relay from here on (tb->relayed). An unsafe method the backend
// accepted drops the entry under its key when the relay ends. The cache rules judge the decoded
// path without its query (path_len) by its name: "/keys?.css" is no style sheet.
void forward(int fd, SSL* tls, ThreadBuffers* tb, InlineCtx* ic, const ParsedRequest& req,
             std::string_view path, size_t path_len, size_t header_end, const char* host_line,
             const char* cache_key) {
  consume(fd, tb, ic);
  bool registered = false;
  RelayHost* host = conn_relay_host(fd, &registered);
  RelayRequest rq;
  rq.client = fd;
  rq.tls = tls;
  rq.method = req.method;
  rq.target = req.target;
  rq.path = path.substr(0, path_len);
  rq.telemetry_path = path;
  rq.header_block = proxy_header_text(req, header_end);
  rq.body = req.body;
  rq.body_left = tb->body_left;
  tb->body_left = 0;
  rq.host_line = host_line;
  rq.cache_key = cache_key;
  rq.store = req.method == "GET" && uses_cache(req);
  const Conn& c = conn_at(fd);
  rq.persist = c.persist;
  rq.http10 = c.http10;
  rq.client_watched = registered;
  rq.telemetry = cfg().profiler_enabled == 1 || analytics_ready();
  rq.user_agent = req.headers.user_agent.size() <= 510 ? req.headers.user_agent : std::string_view();
  if (host == nullptr) {
    relay_here(rq);
  } else {
    int status = 0;
    if (relay_start(host, rq, &status) == RelayStart::kStarted) {
      tb->relayed = true;
      return;
    }
  }
  // Answered here: no half-close under TLS, the close notification still has to follow.
  if (!tls && c.persist != Persist::kKeep) shutdown(fd, SHUT_WR);
}

void refuse(int fd, ThreadBuffers* tb, InlineCtx* ic, int code, std::string_view text) {
  if (ic == nullptr) return send_refusal(fd, tb, code, text);
  consume(fd, tb, ic);
  tb->answer.server_headers = false;
  tb->answer.omit_body = false;
  tb->answer.error(code, text);
  inline_send(fd, ic, tb->answer);
  stats_add_status(code);
}

// "*" names the server, not a resource: OPTIONS is answered here (never forwarded, no backend has
// it), any other method is refused.
void asterisk_answer(int fd, ThreadBuffers* tb, InlineCtx* ic, std::string_view method) {
  if (method != "OPTIONS") return refuse(fd, tb, ic, 400, "Bad Request");
  Answer& a = tb->answer;
  a.server_headers = false;
  a.omit_body = false;
  a.status(200);
  a.line("Allow: GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS");
  a.content_length();
  a.body_view({});
  emit(fd, tb, ic, a);
  stats_add_status(200);
}

// What answers a request the cache did not, in the pipeline's order. Pure, so the inline path can
// ask before any counter moves.
enum class Next : uint8_t { kLua, kFile, kStatic, kAction, kForward, kPublic, kApi };

bool action_answers(const RuleMatch& m) {
  switch (m.kind) {
    case RuleAction::kDeny:
    case RuleAction::kRedirect:
    case RuleAction::kQuery:
    case RuleAction::kMultiQuery:
    case RuleAction::kExec:
      return true;
    case RuleAction::kAllow:
      return m.response_body[0] != '\0';  // without a body, allow is proxy
    default:
      return false;
  }
}

bool affinity_applies(const RuleMatch& m) {
  return usable_cores().affinity_enabled && m.affinity_set == 1;
}

bool is_api_answer(std::string_view path) {
  return starts_with(path, "/api/") && path.find('?') != std::string_view::npos;
}

Next plan_after_cache(const ParsedRequest& req, std::string_view path, size_t path_len, const RuleMatch& m,
                      bool to_lua) {
  if (to_lua) return Next::kLua;
  if (m.kind == RuleAction::kFile) return Next::kFile;
  if (rules_is_static_path(path.substr(0, path_len))) return Next::kStatic;
  if (action_answers(m)) return Next::kAction;
  if (req.method != "GET") return Next::kForward;
  for (const PublicRoute& r : g_public_routes) {
    std::string_view seen = r.raw_target ? req.target : path;
    if (route_matches(r, seen) && (r.method[0] == '*' || req.method == r.method)) return Next::kPublic;
  }
  return is_api_answer(path) ? Next::kApi : Next::kForward;
}

// Answers the inline path may give after the cache: constant rule answers (deny, allow with a body,
// redirect: no query, command or Lua), "file" rules (small files; the rest is handed over when the
// file is seen), the built-in API answer and the backend (a relay started here runs on a loop), on
// a thread whose pinning the rule does not change.
bool answers_inline(Next next, const RuleMatch& m) {
  if (affinity_applies(m)) return false;
  return next == Next::kApi || next == Next::kFile || next == Next::kForward || next == Next::kStatic ||
         (next == Next::kAction &&
          (m.kind == RuleAction::kAllow || m.kind == RuleAction::kRedirect || m.kind == RuleAction::kDeny));
}

void fill_static_options(const RuleMatch& m, StaticOptions* o) {
  static_assert(sizeof o->root == sizeof m.root && sizeof o->index == sizeof m.index &&
                sizeof o->mime_override == sizeof m.mime_override &&
                sizeof o->disposition == sizeof m.disposition);
  memcpy(o->root, m.root, sizeof o->root);
  memcpy(o->index, m.index, sizeof o->index);
  memcpy(o->mime_override, m.mime_override, sizeof o->mime_override);
  memcpy(o->disposition, m.disposition, sizeof o->disposition);
  o->ttl = m.ttl;
  o->force_download = m.force_download;
  o->range = m.range;
  o->gzip = m.gzip;
  o->directory_listing = m.directory_listing;
  o->allow_hidden = m.allow_hidden;
}

// The catch-all API answer: constant, no server lines.
void api_answer(int fd, ThreadBuffers* tb, InlineCtx* ic) {
  Answer& a = tb->answer;
  a.server_headers = false;
  a.omit_body = false;
  a.status(200);
  a.type("application/json");
  a.line("X-Cache: SEARCH");
  a.content_length();
  a.body_view(kEmptySearchAnswer);
  emit(fd, tb, ic, a);
}

void match_rules(ThreadBuffers* tb, const ParsedRequest& req, std::string_view path) {
  // The path is decoded and normalised (make_request_path, at most kMaxTargetLen), so the
  // rules see what the backend and the static files will.
  rules_match(MatchInput{path, req.method, req.header_block}, &tb->match);
}

// Routes a request whose rule match is in tb->match. `carried`: the cache lookup already ran on the
// thread that handed the request over (its lease is taken from there). Inline (`ic`): false when a
// worker must take over, before anything was sent; ic->lease then holds the lookup for it.
bool route(int fd, SSL* tls, ThreadBuffers* tb, const ParsedRequest& req, std::string_view path,
           size_t path_len, size_t header_end, CacheLease* carried, InlineCtx* ic) {
  // Header values and the host line.
  const char* host_line = nullptr;
  const HeaderValues& h = req.headers;
  if (!h.host.empty() && h.host.size() <= 254) {
    memcpy(tb->host_line, "Host: ", 6);
    memcpy(tb->host_line + 6, h.host.data(), h.host.size());
    tb->host_line[6 + h.host.size()] = '\0';
    host_line = tb->host_line;
  }
  RuleMatch& m = tb->match;

  // Every method's key: lookups, stores and the removal after an unsafe request use the same one.
  size_t key_cap = static_cast<size_t>(cfg().cache_key_max_len) + 1;
  if (key_cap > kCacheKeyCap || key_cap < 2) key_cap = kCacheKeyCap;
  cache_key_build(tb->cache_key, key_cap, {h.host, path, h.authorization, h.cookie});
  const char* key = tb->cache_key;

  // "deny" holds for every method and before the cache and the static route: nothing reaches the
  // backend or a stored answer around it.
  if (m.kind == RuleAction::kDeny &&
      rules_run_action(ActionContext{path, req.method, key, &m}, &tb->answer)) {
    stats_add_action();
    emit(fd, tb, ic, tb->answer);
    return true;
  }

  // POST: "lua" rules and "/lua/" paths go to the Lua handler, every other POST to the backend.
  const bool to_lua = m.kind == RuleAction::kLua || path.substr(0, 5) == "/lua/";
  if (req.method == "POST" && to_lua && ic != nullptr) return false;
  if (req.method == "POST" && to_lua) {
    lua_serve(conn_at(fd), path, req.method, req.raw, true, &tb->answer);
    return true;
  }
  if (req.method == "POST") {
    forward(fd, tls, tb, ic, req, path, path_len, header_end, host_line, key);
    return true;
  }

  CacheLease lease{};
  if (carried != nullptr) {
    lease = *carried;
    carried->valid = false;  // owned here from now on
  } else if (uses_cache(req)) {
    lease = cache_lookup(key);
  }
  // A worker takes over from here with the lookup's result: nothing is counted twice.
  auto hand_over = [&] {
    ic->lease = lease;
    return false;
  };
  if (lease.valid) {
    // The key does not carry the coding: a compressed body goes only to clients that asked for it.
    // Others are answered by the backend, and its plain answer replaces the entry.
    if (const char* coding = cache_encoding_name(lease.meta.encoding);
        coding && !accepts_coding(req.header_block, coding)) {
      cache_release(&lease);
      stats_add_miss();
      forward(fd, tls, tb, ic, req, path, path_len, header_end, host_line, key);
      return true;
    }
    if (lease.length < 10) {
      // Too short to be a real answer: drop it and refetch.
      cache_release(&lease);
      cache_delete(key);
      forward(fd, tls, tb, ic, req, path, path_len, header_end, host_line, key);
      return true;
    }
    const bool head_only = req.method == "HEAD";
    Answer answer;
    std::string_view if_none_match;
    find_header(req.header_block, "If-None-Match", &if_none_match);
    cache_hit_answer(lease, {head_only, if_none_match, 0}, &answer);
    // Head, body and the lines the send adds (length, connection, server lines).
    if (ic != nullptr &&
        answer.head().size() + (answer.omit_body ? 0 : answer.body().size()) + 256 > kInlineAnswerCap)
      return hand_over();
    stats_add_hit();
    t_answered_from_cache = true;
    consume(fd, tb, ic);
    // No half-close before the close that follows: the answer has its length, and a FIN sent by
    // shutdown would only cost a system call per hit.
    if (answer_out(fd, ic, answer) != 0 && !head_only) vk_log("[CACHE] Failed to send cached body");
    cache_release(&lease);
    return true;
  }
  const Next next = plan_after_cache(req, path, path_len, m, to_lua);
  if (ic != nullptr && !answers_inline(next, m)) return hand_over();
  if (next == Next::kFile) {
    fill_static_options(m, &tb->static_options);
    if (ic != nullptr) {
      // A small file is read and sent here; whatever may block goes to a worker before any count.
      if (tb->file_body == nullptr) tb->file_body = static_cast<char*>(malloc(kInlineAnswerCap));
      if (tb->file_body == nullptr ||
          static_file_inline(path, req.method, tb->static_options, req.header_block, &tb->answer,
                             tb->file_body, kInlineAnswerCap) != StaticInline::kAnswer)
        return hand_over();
      if (uses_cache(req)) stats_add_miss();
      stats_add_file();
      emit(fd, tb, ic, tb->answer);
      return true;
    }
  }
  if (uses_cache(req)) stats_add_miss();

  switch (next) {
    case Next::kLua:
      lua_serve(conn_at(fd), path, req.method, req.raw, false, &tb->answer);
      return true;
    case Next::kFile: {
      const StaticOptions& o = tb->static_options;
      stats_add_file();
      serve_file(conn_at(fd), path, req.method, o, req.header_block);
      return true;
    }
    case Next::kStatic:
      forward(fd, tls, tb, ic, req, path, path_len, header_end, host_line, key);
      return true;
    default:
      break;
  }
  apply_rule_affinity(m);
  if (next == Next::kAction && rules_run_action(ActionContext{path, req.method, key, &m}, &tb->answer)) {
    stats_add_action();
    emit(fd, tb, ic, tb->answer);
    return true;
  }
  if (next == Next::kPublic) {
    // The engines' public routes (full-text, auto-complete, documents, graph …), in table order.
    for (const PublicRoute& r : g_public_routes) {
      std::string_view seen = r.raw_target ? req.target : path;
      if (!route_matches(r, seen) || (r.method[0] != '*' && req.method != r.method)) continue;
      Answer& a = tb->answer;
      EndpointRequest er{req.method, seen, proxy_header_text(req, header_end), req.body, header_end != 0};
      a.server_headers = false;
      a.omit_body = false;
      if (r.handler(er, &a) == 0 && !a.empty()) {
        send_answer(conn_at(fd), a);
        return true;
      }
    }
  }
  // No public route answered: the built-in API answer, else the backend (an empty reply from a
  // path without a built-in route would be a failure).
  if (req.method == "GET" && is_api_answer(path)) {
    api_answer(fd, tb, ic);
    return true;
  }
  forward(fd, tls, tb, ic, req, path, path_len, header_end, host_line, key);
  return true;
}

}  // namespace

std::atomic<bool> g_listener_options_inherited{false};

timeval client_io_timeout() {
  int ms = cfg().client_timeout_ms;
  return timeval{ms / 1000, (ms % 1000) * 1000};
}

void pipeline_set_public_routes(std::span<const PublicRoute> routes) {
  g_public_routes = routes;
}

void pipeline_configure(bool ddos_enabled) {
  g_ddos_enabled.store(ddos_enabled);
}

namespace {

// Whether the connection may carry another request after this one (keep-alive on): the client asks
// for it (HTTP/1.1 without "close", HTTP/1.0 with "keep-alive"), the framing is unambiguous (two
// Content-Length lines, even equal, may be read differently by another hop) and the limit is not
// reached. The answer's own framing is judged when it is sent.
bool may_keep(int fd, const ParsedRequest& req, bool* http10) {
  const std::string_view line = req.raw.substr(0, req.raw.find_first_of("\r\n"));
  const RequestFraming f = request_framing(line, req.header_block);
  *http10 = f.version_minor == 0;
  const bool asked = f.version_minor == 1 ? !f.close : (f.version_minor == 0 && f.keep_alive && !f.close);
  return asked && f.length_lines <= 1 && vk_running() &&
         conn_requests(fd) + 1 < static_cast<uint32_t>(cfg().keepalive_requests);
}

// Counters, DDoS protection, keep-alive, the route and telemetry of a parsed request whose rule
// match is in tb->match. `carried`: the counters, the protection and the cache lookup already ran on
// the thread that handed the request over. Inline (`ic`): false when a worker must take over;
// nothing was sent and no telemetry recorded then.
bool dispatch(int fd, SSL* tls, ThreadBuffers* tb, const ParsedRequest& req, std::string_view path,
              size_t path_len, size_t header_end, bool keepalive, CacheLease* carried, InlineCtx* ic) {
  tb->relayed = false;
  if (carried == nullptr) {
    stats_add_request();
    char addr[INET_ADDRSTRLEN] = "unknown";
    const bool protect = g_ddos_enabled.load(std::memory_order_relaxed);
    if (protect) client_address(fd, addr, sizeof addr);
    if (protect && ddos_is_blacklisted(addr)) {
      stats_add_ddos_banned();
      refuse(fd, tb, ic, 403, "Forbidden");
      return true;
    }
    if (protect && ddos_track(addr, req.target, 0)) {
      stats_add_ddos_rate();
      refuse(fd, tb, ic, 429, "Too Many Requests");
      return true;
    }
  }
  Conn& c = conn_at(fd);
  if (bool http10 = false; keepalive && may_keep(fd, req, &http10)) c.set_persist(Persist::kKeep, http10);
  // Telemetry, after every route (never after the refusals above). Both off: two relaxed loads and
  // no clock read. The status is the one the send operations saw leave.
  const bool profile = cfg().profiler_enabled == 1;
  if (profile != profiler_is_enabled()) profiler_set_enabled(profile);  // follows a reload
  const bool analytics = analytics_ready();
  timespec t0{}, t1{};
  if (profile || analytics) clock_gettime(CLOCK_MONOTONIC, &t0);
  t_answered_from_cache = false;
  c.sent_status = 0;
  if (!route(fd, tls, tb, req, path, path_len, header_end, carried, ic)) return false;
  if (tb->relayed) return true;    // the relay records the status and telemetry when it ends
  const int sent = c.sent_status;  // the proxy relay's status too
  stats_add_status(sent);
  if (profile || analytics) {
    clock_gettime(CLOCK_MONOTONIC, &t1);
    const uint64_t us =
        static_cast<uint64_t>((t1.tv_sec - t0.tv_sec) * 1000000L + (t1.tv_nsec - t0.tv_nsec) / 1000);
    if (profile) profiler_record(path, us, t_answered_from_cache);
    const std::string_view ua = req.headers.user_agent;
    if (analytics)
      analytics_record(path, nullptr, sent, us, t_answered_from_cache,
                       ua.size() <= 510 ? ua : std::string_view());
  }
  return true;
}

// Whether a request whose body still waits on the socket goes to the backend (so the relay streams
// the body): a POST that no "deny" or Lua route takes, or another method the route order sends to
// the backend. Decided on the head alone, before anything is counted.
bool body_streams(ThreadBuffers* tb, const ReadResult& rr) {
  ParsedRequest req;
  if (parse_request(rr.buf, rr.got, rr.header_end, &req) != ParseStatus::kOk) return false;
  std::string_view path;
  size_t path_len = 0;
  if (make_request_path(req.target, tb->path, sizeof tb->path, kRulePathMax, &path, &path_len) !=
      ParseStatus::kOk)
    return false;
  match_rules(tb, req, path);
  const RuleMatch& m = tb->match;
  if (m.kind == RuleAction::kDeny) return false;
  const bool to_lua = m.kind == RuleAction::kLua || path.substr(0, 5) == "/lua/";
  if (req.method == "POST") return !to_lua;
  const Next next = plan_after_cache(req, path, path_len, m, to_lua);
  return next == Next::kForward || next == Next::kStatic;
}

enum class Served : unsigned char {
  kNext,     // the connection stays open for the next request
  kClose,    // the caller closes it
  kRelayed,  // a relay owns it now
};

// Serves one request of the connection.
// `tls`: the connection's TLS session (its entry in the per-descriptor table), or null.
Served serve_request(int fd, ThreadBuffers* tb, bool keepalive, SSL* tls) {
  tb->relayed = false;
  const ConfigPin config_pin;  // what this request reads of the record stays valid until it ends
  CacheLease carried{};
  const bool resumed = take_carried(fd, &carried);
  // Until the request is known to allow more, every answer of a kept connection announces the close.
  Conn& c = conn_at(fd);
  c.set_persist(keepalive ? Persist::kClose : Persist::kOff);

  ReadResult rr = read_request(fd, tb, keepalive, tls, true);
  tb->body_left = 0;
  if (rr.end == ReadEnd::kBodyPending) {
    // A large body goes to the backend as it arrives, never read whole first; every other route
    // reads it here as before.
    if (body_streams(tb, rr))
      tb->body_left = rr.header_end + rr.want - rr.got;
    else
      read_rest(fd, tb, keepalive, tls, rr);
  }
  // Refused before the body was read: the client may still be sending it.
  bool drain =
      rr.end != ReadEnd::kComplete && rr.end != ReadEnd::kClosedEarly && rr.end != ReadEnd::kBodyPending;
  if (rr.no_memory) {
    send_refusal(fd, tb, 413, "Payload Too Large");
    drain = true;
  } else if (rr.got == 0) {
    // Nothing arrived: close silently.
  } else if (rr.end == ReadEnd::kLengthRequired) {
    send_refusal(fd, tb, 411, "Length Required");
  } else if (rr.end == ReadEnd::kExpectationFailed) {
    send_refusal(fd, tb, 417, "Expectation Failed");
  } else if (rr.end == ReadEnd::kTooLarge) {
    send_refusal(fd, tb, 413, "Payload Too Large");
  } else if (rr.header_end == 0 || rr.end == ReadEnd::kBadHead) {
    send_refusal(fd, tb, 400, "Bad Request");
  } else if (rr.end == ReadEnd::kClosedEarly && rr.got - rr.header_end < rr.want) {
    // A cut body is never forwarded as if it were whole.
    send_refusal(fd, tb, 400, "Bad Request");
  } else {
    ParsedRequest req;
    ParseStatus st = parse_request(rr.buf, rr.got, rr.header_end, &req);
    std::string_view path;
    size_t path_len = 0;
    if (st == ParseStatus::kOk)
      st = make_request_path(req.target, tb->path, sizeof tb->path, kDecodeCap, &path, &path_len);
    if (st == ParseStatus::kBadRequest) {
      send_refusal(fd, tb, 400, "Bad Request");
    } else if (st == ParseStatus::kUriTooLong) {
      send_refusal(fd, tb, 414, "URI Too Long");
    } else if (path == "*") {
      asterisk_answer(fd, tb, nullptr, req.method);
    } else {
      match_rules(tb, req, path);
      dispatch(fd, tls, tb, req, path, path_len, rr.header_end, keepalive, resumed ? &carried : nullptr,
               nullptr);
    }
  }
  cache_release(&carried);  // a lookup handed over for a request that did not get that far
  if (drain) drain_input(fd, tls);
  release_large(tb);
  // A request taken whole and answered with a length: the next one starts with the next byte.
  if (tb->relayed) return Served::kRelayed;
  return keepalive && !drain && rr.end == ReadEnd::kComplete && c.persist == Persist::kKeep ? Served::kNext
                                                                                            : Served::kClose;
}

}  // namespace

void handle_connection(int fd) {
  if (!g_listener_options_inherited.load(std::memory_order_relaxed)) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv = client_io_timeout();
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

  ThreadBuffers* tb = thread_buffers();
  if (tb == nullptr) {
    conn_close(fd);
    return;
  }
  // TLS: the connection loops ran the handshake and the session is in the per-descriptor table,
  // which owns it (conn_close releases it on every path). One handed over on a full socket
  // finishes here, and without loops the whole handshake runs here; both within client_timeout_ms
  // of the admission.
  if (!conn_in_table(fd)) {  // beyond the kernel's default ceiling: no record to serve it with
    conn_close(fd);
    return;
  }
  Conn& c = conn_at(fd);
  SSL* tls = nullptr;
  if (tls_active()) {
    tls = c.tls;
    if (tls != nullptr && !tls_established(tls) &&
        tls_handshake_until(tls, fd, conn_admitted_ms(fd) + cfg().client_timeout_ms) != 0) {
      conn_close(fd);
      return;
    }
    if (tls == nullptr) {
      TlsConn conn;
      if (conn.accept_until(tls_context(), fd, conn_admitted_ms(fd) + cfg().client_timeout_ms) != 0) {
        conn_close(fd);
        return;
      }
      tls = conn.release();
      // A descriptor beyond the table could not be found by the send operations: refused, never
      // answered in clear text.
      c.tls = tls;
    }
  }
  // A connection admitted with one request per connection stays so (its first read took what came).
  const bool keepalive = cfg().keepalive_timeout > 0 && conn_stashed(fd) == 0;
  for (;;) {
    const Served served = serve_request(fd, tb, keepalive, tls);
    if (served == Served::kRelayed) return;  // the relay's loop owns the connection now
    if (served == Served::kClose) break;
    conn_set_requests(fd, conn_requests(fd) + 1);
    // A pipelined request already here is served at once; otherwise the idle connection goes back
    // to a connection loop and this worker is free. Under TLS the kernel's bytes are records that
    // cannot be judged, and a request may already sit decrypted in the session: either is served
    // here, the reader waiting for the rest with its deadline.
    if (tls != nullptr && tls_has_pending(tls)) continue;
    ssize_t n = recv(fd, tb->small, kSmallReadLimit, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0 && (tls != nullptr || conn_head_ready(tb->small, static_cast<size_t>(n), kSmallReadLimit)))
      continue;
    c.set_persist(Persist::kOff);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
      conn_close(fd);
    else
      conn_admit(fd, -1, true);
    return;
  }
  conn_close(fd);
}

char* pipeline_peek_buffer() {
  ThreadBuffers* tb = thread_buffers();
  return tb != nullptr ? tb->small : nullptr;
}

bool pipeline_inline_enabled() {
  // Without the listener options the worker sets them.
  return g_listener_options_inherited.load(std::memory_order_relaxed);
}

InlineStep pipeline_serve_inline(int fd, size_t len, bool fresh, SSL* tls, size_t taken) {
  ThreadBuffers* tb = t_buffers;
  pthread_once(&g_carried_once, make_carried);
  if (tb == nullptr || fd < 0 || static_cast<size_t>(fd) >= g_carried_size || !conn_in_table(fd) ||
      len > kSmallReadLimit)
    return InlineStep::kHandOff;
  char* buf = tb->small;
  // Only a request complete in the peeked bytes, with framing the reader would take as it is: every
  // refusal that leaves input to drain, and "100 Continue", stay the worker's.
  const size_t he = find_header_end(buf, len, 0);
  if (he == 0 || has_bare_lf(buf, 0, he)) return InlineStep::kHandOff;
  HeadInfo info;
  if (check_head(buf, he, &info) != HeadStatus::kOk || info.expect_continue || info.body_length > len - he)
    return InlineStep::kHandOff;
  InlineCtx ic;
  ic.total = he + info.body_length;
  ic.tls = tls;
  ic.taken = taken;
  const ConfigPin config_pin;
  // A connection admitted with one request per connection stays so (its first read took what came).
  ic.keepalive = cfg().keepalive_timeout > 0 && taken == 0;
  buf[ic.total] = '\0';

  ParsedRequest req;
  ParseStatus st = parse_request(buf, ic.total, he, &req);
  std::string_view path;
  size_t path_len = 0;
  if (st == ParseStatus::kOk)
    st = make_request_path(req.target, tb->path, sizeof tb->path, kDecodeCap, &path, &path_len);
  InlineStep step = InlineStep::kClose;
  Conn& c = conn_at(fd);
  c.set_persist(ic.keepalive ? Persist::kClose : Persist::kOff);
  if (st == ParseStatus::kBadRequest) {
    refuse(fd, tb, &ic, 400, "Bad Request");
  } else if (st == ParseStatus::kUriTooLong) {
    refuse(fd, tb, &ic, 414, "URI Too Long");
  } else if (path == "*") {
    asterisk_answer(fd, tb, &ic, req.method);
  } else if (bool http10 = false; tls != nullptr && !(ic.keepalive && may_keep(fd, req, &http10))) {
    // A TLS request that ends its connection is left to a worker: measured, answering and closing
    // on the loop (close notification, teardown) slows the handshakes queued behind it more than
    // the hand-off costs.
    step = InlineStep::kHandOff;
  } else {
    // Decided before any counter moves: a request that can only end on a worker goes there untouched.
    match_rules(tb, req, path);
    const RuleMatch& m = tb->match;
    const bool to_lua = m.kind == RuleAction::kLua || path.substr(0, 5) == "/lua/";
    bool candidate = m.kind == RuleAction::kDeny;
    bool forwards = false;  // goes to the backend: a relay writes the answer, never blocking here
    if (!candidate && req.method == "POST") {
      candidate = forwards = !to_lua;
    } else if (!candidate) {
      const Next next = plan_after_cache(req, path, path_len, m, to_lua);
      forwards = next == Next::kForward || next == Next::kStatic;
      candidate = uses_cache(req) || answers_inline(next, m);
    }
    if (candidate && !fresh && !(forwards && !uses_cache(req))) candidate = send_queue_has_room(fd);
    if (!candidate) {
      step = InlineStep::kHandOff;
    } else if (!dispatch(fd, tls, tb, req, path, path_len, he, ic.keepalive, nullptr, &ic)) {
      g_carried[fd].lease = ic.lease;
      g_carried[fd].pending = true;
      step = InlineStep::kHandOff;
    } else if (tb->relayed) {
      step = InlineStep::kRelayed;
    } else if (ic.keepalive && c.persist == Persist::kKeep) {
      step = InlineStep::kKeep;
    }
  }
  // A relay owns the connection from its start: its record is no longer this thread's to touch.
  if (step != InlineStep::kRelayed) c.set_persist(Persist::kOff);
  return step;
}

void pipeline_forget(int fd) {
  CacheLease lease{};
  if (take_carried(fd, &lease)) cache_release(&lease);
}

void pipeline_relay_done(const RelayOutcome& o) {
  stats_add_status(o.status);
  if (!o.telemetry) return;
  if (cfg().profiler_enabled == 1) profiler_record(o.path, o.duration_us, false);
  if (analytics_ready()) analytics_record(o.path, nullptr, o.status, o.duration_us, false, o.user_agent);
}
