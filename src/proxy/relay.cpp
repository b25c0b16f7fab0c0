// The relay's state machine. Steps: kSend (the request head and body go out, a new connection's
// connect completing on the way), kHead (the answer's head, 1xx heads dropped), kBody (the body
// passes through one buffer: a read from the backend only after the client took the last one).
// Every step runs until the socket says EAGAIN; the edge-triggered registration (in and out on the
// backend, out on the client while it is full) brings the relay back when there is more.
//
// Ownership: a relay is made by the thread that starts it, pushed to its loop's inbox and only then
// registered with the loop's epoll set, so an event can only reach a relay the loop has adopted.
// From then on only the loop touches it; it is freed after the batch of events it ended in.
#include "proxy/relay.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cache/shm_cache.h"
#include "common/clock.h"
#include "core/config.h"
#include "core/logger.h"
#include "proxy/proxy_detail.h"
#include "tls/tls.h"
#include "upstream/upstream.h"
#include "wire/answer.h"

using namespace proxy_detail;

namespace {

// The relay buffer: the request head (up to kHeadCap) until the answer begins, then the answer's
// head (at most this size) and the body as it passes. Slack: room to insert the client hop's
// Connection line into the head in place.
constexpr size_t kBufSize = 16384;
constexpr size_t kSlack = 64;
constexpr size_t kHeadCap = 8192;
constexpr size_t kTextInline = 240;  // key, path and user agent copies up to this share the record

// A lock-free pool of fixed-size slots in one lazily touched region: taken on any thread, freed on
// the loops, with no allocator lock between them. Beyond the region, malloc. Freed slots past
// `keep_touched` are given back to the kernel, so a burst does not stay resident.
template <size_t kSlot, uint32_t kSlots>
class SlotPool {
 public:
  void* take() {
    if (init()) {
      uint64_t top = top_.load(std::memory_order_acquire);
      while (static_cast<uint32_t>(top) != 0) {
        const uint32_t i = static_cast<uint32_t>(top) - 1;
        const uint64_t next = (((top >> 32) + 1) << 32) | next_[i].load(std::memory_order_relaxed);
        if (top_.compare_exchange_weak(top, next, std::memory_order_acquire, std::memory_order_acquire)) {
          free_count_.fetch_sub(1, std::memory_order_relaxed);
          return mem_ + size_t{i} * kSlot;
        }
      }
      uint32_t f = fresh_.load(std::memory_order_relaxed);
      while (f < kSlots && !fresh_.compare_exchange_weak(f, f + 1, std::memory_order_relaxed)) {
      }
      if (f < kSlots) return mem_ + size_t{f} * kSlot;
    }
    return malloc(kSlot);
  }
  void give(void* raw, uint32_t keep_touched) {
    char* p = static_cast<char*>(raw);
    if (mem_ == nullptr || p < mem_ || p >= mem_ + kSlot * size_t{kSlots}) {
      free(p);
      return;
    }
    if (free_count_.load(std::memory_order_relaxed) >= keep_touched) {
      // Only the pages wholly inside this slot: madvise rounds its range out to pages, which would
      // zero the neighbouring slots that are in use.
      const uintptr_t page = 4096;
      const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
      const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + kSlot) & ~(page - 1);
      if (from < to) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
    }
    const auto i = static_cast<uint32_t>(static_cast<size_t>(p - mem_) / kSlot);
    uint64_t top = top_.load(std::memory_order_relaxed);
    do {
      next_[i].store(static_cast<uint32_t>(top), std::memory_order_relaxed);
    } while (!top_.compare_exchange_weak(top, (((top >> 32) + 1) << 32) | (i + 1), std::memory_order_release,
                                         std::memory_order_relaxed));
    free_count_.fetch_add(1, std::memory_order_relaxed);
  }

 private:
  bool init() {
    if (ready_.load(std::memory_order_acquire)) return mem_ != nullptr;
    static std::atomic_flag busy = ATOMIC_FLAG_INIT;
    while (busy.test_and_set(std::memory_order_acquire)) {
    }
    if (!ready_.load(std::memory_order_relaxed)) {
      void* m = mmap(nullptr, kSlot * size_t{kSlots}, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      mem_ = m == MAP_FAILED ? nullptr : static_cast<char*>(m);
      ready_.store(true, std::memory_order_release);
    }
    busy.clear(std::memory_order_release);
    return mem_ != nullptr;
  }
  char* mem_ = nullptr;
  std::atomic<bool> ready_{false};
  std::atomic<uint32_t> next_[kSlots];
  std::atomic<uint64_t> top_{0};  // (tag << 32) | (slot + 1); the tag defeats ABA
  std::atomic<uint32_t> fresh_{0};
  std::atomic<uint32_t> free_count_{0};
};

enum class State : unsigned char { kSend, kHead, kBody, kEnded };

}  // namespace

struct Relay {
  // Links: the inbox (a stack pushed by other threads) and the loop's list.
  Relay* next_in = nullptr;
  Relay* prev = nullptr;
  Relay* next = nullptr;
  RelayHost* host = nullptr;

  int client = -1;
  SSL* tls = nullptr;
  int be = -1;
  Backend* backend = nullptr;
  State state = State::kSend;
  bool reused = false;    // the backend connection came from the pool
  bool retry_ok = false;  // may be sent once more on a new connection (no answer byte yet)
  bool be_registered = false;
  bool client_armed = false;    // the relay registered the client (or switched it) for its events
  uint32_t client_events = 0;   // what the client is registered for while armed
  bool client_watched = false;  // the client was in the loop's set before the relay
  bool head_only = false;       // HEAD: the answer has no body
  bool unsafe = false;          // the method may change the resource: a stored entry goes on success
  bool store = false;           // a cacheable GET: the answer may be kept
  bool searchable = false, sortable = false, credentials = false;
  bool telemetry = false;
  bool http10 = false;
  bool be_close = false;  // the answer said Connection: close (or is framed by the close)
  bool cut = false;       // the client connection was cut short (a broken or unfinished answer)
  bool client_gone = false;
  Persist persist = Persist::kOff;
  bool kept_mode = false;

  char* buf = nullptr;
  size_t req_len = 0;     // request bytes in buf[0, req_len) (head and a small body)
  size_t req_sent = 0;    // of req_len, then of extra
  char* extra = nullptr;  // a body that did not fit the buffer, still to be sent
  size_t extra_len = 0;
  size_t extra_sent = 0;
  size_t body_left = 0;  // request body still on the client socket
  size_t pump_at = 0;    // a streamed chunk in buf[pump_at, pump_end) on its way to the backend
  size_t pump_end = 0;
  int64_t body_deadline_ms = 0;  // the client's whole request (client_timeout_ms)
  size_t got = 0;                // answer bytes in buf while the head is read
  size_t out_at = 0;             // client bytes to send: buf[out_at, out_end)
  size_t out_end = 0;
  bool head_sent = false;
  int status = 0;  // the answer's status (the one sent to the client)
  BodyTracker body;

  int64_t started_ms = 0;
  int64_t deadline_ms = 0;  // the whole backend exchange (backend_timeout_ms)
  int64_t stall_since = 0;  // client output blocked since (0: not blocked)
  timespec t0{};

  StorePlan* plan = nullptr;  // only for an answer being stored
  char* stored = nullptr;     // its body so far
  size_t stored_len = 0;
  size_t stored_cap = 0;

  // Texts copied from the request: the key, the path (cache rules) and the user agent (telemetry).
  char* key = nullptr;
  char* path = nullptr;   // without the query, for the cache rules
  char* shown = nullptr;  // with it, for telemetry
  size_t shown_len = 0;
  char* ua = nullptr;
  size_t ua_len = 0;
  char* text_heap = nullptr;
  char text[kTextInline];
};

namespace {

SlotPool<sizeof(Relay), 65536> g_relays;
SlotPool<kBufSize + kSlack, 65536> g_buffers;
std::atomic<int> g_active{0};

// Kept touched in the pools after a burst: enough for a steady load, not for every peak.
constexpr uint32_t kKeepRelays = 4096;
constexpr uint32_t kKeepBuffers = 1024;

bool safe_method(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE";
}
bool idempotent(std::string_view m) {
  return safe_method(m) || m == "PUT" || m == "DELETE";
}

Relay* relay_new() {
  void* p = g_relays.take();
  if (p == nullptr) return nullptr;
  g_active.fetch_add(1, std::memory_order_relaxed);
  return new (p) Relay();
}

void relay_delete(Relay* r) {
  if (r->buf != nullptr) g_buffers.give(r->buf, kKeepBuffers);
  free(r->extra);
  free(r->stored);
  free(r->plan);
  free(r->text_heap);
  r->~Relay();
  g_relays.give(r, kKeepRelays);
  g_active.fetch_sub(1, std::memory_order_relaxed);
}

// Copies the texts the relay needs after the request's buffer is gone: one block, in the record
// when it fits.
bool copy_texts(Relay* r, std::string_view key, std::string_view path, std::string_view shown,
                std::string_view ua) {
  const size_t need = key.size() + 1 + path.size() + 1 + shown.size() + 1 + ua.size() + 1;
  char* p = r->text;
  if (need > sizeof r->text) {
    r->text_heap = static_cast<char*>(malloc(need));
    if (r->text_heap == nullptr) return false;
    p = r->text_heap;
  }
  auto put = [&](std::string_view v) {
    char* at = p;
    if (!v.empty()) memcpy(p, v.data(), v.size());
    p[v.size()] = '\0';
    p += v.size() + 1;
    return at;
  };
  r->key = put(key);
  r->path = put(path);
  r->shown = put(shown);
  r->shown_len = shown.size();
  r->ua = put(ua);
  r->ua_len = ua.size();
  return true;
}

// The proxy's own error for a relay that sent nothing to its client yet.
void answer_error(Relay* r, int code, const char* text) {
  // Framed by its length: sent as the relay settled the client hop.
  Conn& c = conn_at(r->client);
  c.set_persist(r->persist, r->http10);
  r->status = send_fixed_error(c, code, text);
  r->head_sent = true;
}

// Ends the exchange with the backend: the connection goes back to the pool only when the answer was
// read to its end, its framing was sound, and neither side asked to close.
void drop_backend(Relay* r, bool reusable, UpstreamResult result) {
  if (r->be < 0) return;
  if (r->be_registered) epoll_ctl(r->host->ep, EPOLL_CTL_DEL, r->be, nullptr);
  r->be_registered = false;
  upstream_report(r->backend, result);
  upstream_release(r->backend, r->be, reusable);
  r->be = -1;
}

// The client's registration back to what the loop expects: watched connections wait for input again
// with their number as data; one the relay added leaves the set.
void settle_client(Relay* r) {
  if (!r->client_armed) return;
  r->client_armed = false;
  if (r->client_watched) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.fd = r->client;
    epoll_ctl(r->host->ep, EPOLL_CTL_MOD, r->client, &ev);
  } else {
    epoll_ctl(r->host->ep, EPOLL_CTL_DEL, r->client, nullptr);
  }
}

void finish(Relay* r, UpstreamResult result) {
  if (r->state == State::kEnded) return;
  const bool complete = r->body.complete && !r->body.broken && r->head_sent && !r->client_gone;
  if (r->plan != nullptr && r->body.complete && !r->body.broken && r->stored != nullptr) {
    long len = static_cast<long>(r->stored_len);
    if (r->body.f.chunked) len = proxy_dechunk(r->stored, r->stored_len);
    const size_t max_object = static_cast<size_t>(cfg().cache_max_object_size_mb) * 1048576u;
    if (len > 0 && static_cast<size_t>(len) <= max_object)
      cache_store(r->key, r->stored, static_cast<size_t>(len), r->plan->ttl, &r->plan->meta, &r->plan->head);
  }
  if (r->unsafe && r->key != nullptr && r->key[0] && r->status >= 200 && r->status < 400)
    cache_delete(r->key);
  const bool reusable = r->state == State::kBody && r->body.complete && !r->body.broken && !r->be_close &&
                        r->extra_sent == r->extra_len && r->req_sent >= r->req_len && r->body_left == 0 &&
                        r->pump_at == r->pump_end;
  drop_backend(r, reusable && result == UpstreamResult::kOk, result);
  settle_client(r);
  if (!complete || r->cut) r->persist = r->persist == Persist::kOff ? Persist::kOff : Persist::kClose;
  r->state = State::kEnded;
}

// The relay waits on its client: for room (EPOLLOUT, the send queue is full) or for the rest of a
// streamed request body (EPOLLIN). Edge-triggered, registered once per kind of wait.
void arm_client(Relay* r, uint32_t what) {
  if (what == EPOLLOUT && r->stall_since == 0) r->stall_since = monotonic_ms();
  if (r->client_armed && r->client_events == what) return;
  epoll_event ev{};
  ev.events = what | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = reinterpret_cast<uint64_t>(r) | kRelayClientTag;
  const int op = r->client_watched || r->client_armed ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (epoll_ctl(r->host->ep, op, r->client, &ev) == 0) {
    r->client_armed = true;
    r->client_events = what;
  }
}

// Writes buf[out_at, out_end) to the client. 1: all gone; 0: the socket is full; -1: the client failed.
int flush_client(Relay* r) {
  while (r->out_at < r->out_end) {
    const size_t n = r->out_end - r->out_at;
    ssize_t w = r->tls != nullptr ? tls_write_some(r->tls, r->buf + r->out_at, n)
                                  : send(r->client, r->buf + r->out_at, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      r->out_at += static_cast<size_t>(w);
      r->stall_since = 0;
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      arm_client(r, EPOLLOUT);
      return 0;
    }
    return -1;
  }
  return 1;
}

// A new connection for a request that may be sent again: the reused one was closed by the backend
// before any byte of the answer.
bool retry(Relay* r) {
  r->retry_ok = false;
  if (r->be_registered) epoll_ctl(r->host->ep, EPOLL_CTL_DEL, r->be, nullptr);
  r->be_registered = false;
  upstream_release(r->backend, r->be, false);
  r->be = -1;
  r->be = upstream_connect_new(r->backend);
  if (r->be < 0) return false;
  r->reused = false;
  r->req_sent = 0;
  r->got = 0;
  r->state = State::kSend;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = reinterpret_cast<uint64_t>(r) | kRelayBackendTag;
  if (epoll_ctl(r->host->ep, EPOLL_CTL_ADD, r->be, &ev) != 0) return false;
  r->be_registered = true;
  return true;
}

// The backend failed before the client got anything: 502 (the exchange is over either way).
void fail_before_answer(Relay* r, UpstreamResult result) {
  if (!r->head_sent) answer_error(r, 502, "Bad Gateway");
  r->cut = true;
  finish(r, result);
}

// Sends what is left of the request. true when it all went out.
bool send_request(Relay* r, bool* failed) {
  *failed = false;
  while (r->req_sent < r->req_len || r->extra_sent < r->extra_len) {
    iovec iov[2];
    int cnt = 0;
    if (r->req_sent < r->req_len) iov[cnt++] = {r->buf + r->req_sent, r->req_len - r->req_sent};
    if (r->extra_sent < r->extra_len) iov[cnt++] = {r->extra + r->extra_sent, r->extra_len - r->extra_sent};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(cnt);
    ssize_t w = sendmsg(r->be, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (w <= 0) {
      *failed = true;
      return false;
    }
    size_t k = static_cast<size_t>(w);
    const size_t a = r->req_len - r->req_sent < k ? r->req_len - r->req_sent : k;
    r->req_sent += a;
    r->extra_sent += k - a;
  }
  return true;
}

// Streams the request body still on the client socket to the backend, one buffer at a time: the
// client is read only once the backend took the chunk before. 1: all of it went; 0: a socket said
// EAGAIN; -1: the backend failed; -2: the client ended or failed before the whole body came.
int pump_body(Relay* r) {
  for (;;) {
    while (r->pump_at < r->pump_end) {
      ssize_t w = send(r->be, r->buf + r->pump_at, r->pump_end - r->pump_at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) {
        r->pump_at += static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
      return -1;
    }
    if (r->body_left == 0) return 1;
    const size_t want = r->body_left < kBufSize ? r->body_left : kBufSize;
    ssize_t n = r->tls != nullptr ? tls_read_until(r->tls, r->client, r->buf, want, 0, false)
                                  : recv(r->client, r->buf, want, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      arm_client(r, EPOLLIN);
      return 0;
    }
    if (n <= 0) return -2;
    r->body_left -= static_cast<size_t>(n);
    r->pump_at = 0;
    r->pump_end = static_cast<size_t>(n);
  }
}

// The answer's head is in buf[0, head_end) with body bytes up to r->got: decides storing, rewrites
// the head for the client and queues it with the body bytes that came with it. False: refused head.
bool take_head(Relay* r, size_t head_end) {
  const std::string_view head(r->buf, head_end);
  if (!proxy_answer_head_ok(head)) return false;
  r->status = answer_status(head);
  r->body.f = parse_framing(head, r->head_only ? "HEAD" : "GET");
  const std::string_view lines = answer_headers(head);
  r->be_close =
      connection_has(lines, "close") || !(r->body.f.has_length || r->body.f.chunked || r->body.f.no_body);
  if (r->store && !r->body.f.no_body) {
    int ttl = answer_ttl(head, r->path, r->credentials);
    if (ttl > 0 && strlen(r->key) >= static_cast<size_t>(cfg().cache_key_max_len)) {
      vk_log("[CACHE] Key too long, skipping cache");
      ttl = 0;
    }
    const size_t max_object = static_cast<size_t>(cfg().cache_max_object_size_mb) * 1048576u;
    if (ttl > 0 && !(r->body.f.has_length && r->body.f.length > max_object)) {
      r->plan = static_cast<StorePlan*>(malloc(sizeof(StorePlan)));
      if (r->plan != nullptr) {
        new (r->plan) StorePlan();
        if (!plan_store(head, r->searchable, r->sortable, ttl, r->plan)) {
          free(r->plan);
          r->plan = nullptr;
        }
      }
    }
  }
  // A kept client connection needs an answer whose end it can find: a length, no body, or chunks
  // (HTTP/1.1 clients only). One framed by the backend's close ends the client connection too.
  if (r->persist == Persist::kKeep &&
      !(r->body.f.has_length || r->body.f.no_body || (r->body.f.chunked && !r->http10)))
    r->persist = Persist::kClose;
  const std::string_view ending = r->persist != Persist::kKeep ? "Connection: close\r\n\r\n"
                                  : r->http10                  ? "Connection: keep-alive\r\n\r\n"
                                                               : "\r\n";
  size_t total = r->got;
  const size_t body_at = rewrite_head(r->buf, head_end, r->body.f.chunked, ending, &total);
  const size_t kept = r->body.take(r->buf + body_at, total - body_at);
  if (total - body_at > kept) r->be_close = true;  // bytes beyond the answer: the connection is out of step
  r->out_at = 0;
  r->out_end = body_at + kept;
  r->head_sent = true;
  return true;
}

// Keeps the body bytes buf[from, from + n) for the cache, while the answer stays storable.
void keep_for_store(Relay* r, size_t from, size_t n) {
  if (r->plan == nullptr || n == 0) return;
  const size_t max_object = static_cast<size_t>(cfg().cache_max_object_size_mb) * 1048576u;
  if (r->stored_len + n > max_object + (r->body.f.chunked ? 65536 : 0)) {
    free(r->plan);
    r->plan = nullptr;
    free(r->stored);
    r->stored = nullptr;
    return;
  }
  if (r->stored_len + n > r->stored_cap) {
    size_t cap = r->stored_cap ? r->stored_cap * 2 : 16384;
    while (cap < r->stored_len + n) cap *= 2;
    char* p = static_cast<char*>(realloc(r->stored, cap));
    if (p == nullptr) {
      free(r->plan);
      r->plan = nullptr;
      return;
    }
    r->stored = p;
    r->stored_cap = cap;
  }
  memcpy(r->stored + r->stored_len, r->buf + from, n);
  r->stored_len += n;
}

// Runs the relay until a socket says EAGAIN or the exchange ends. True once it ended.
bool drive(Relay* r) {
  for (;;) {
    switch (r->state) {
      case State::kEnded:
        return true;
      case State::kSend: {
        bool failed = false;
        if (!send_request(r, &failed)) {
          if (!failed) return false;
          // Nothing of the answer came yet: a kept connection the backend closed may be retried.
          if (r->reused && r->retry_ok && retry(r)) continue;
          fail_before_answer(r, r->reused ? UpstreamResult::kBadAnswer : UpstreamResult::kConnectFailed);
          return true;
        }
        if (r->body_left > 0 || r->pump_at < r->pump_end) {
          const int p = pump_body(r);
          if (p == 0) return false;
          if (p == -2) {
            // The client stopped before its body was whole: never forwarded as if it were.
            if (!r->head_sent) answer_error(r, 400, "Bad Request");
            r->cut = true;
            r->client_gone = true;
            finish(r, UpstreamResult::kOk);
            return true;
          }
          if (p < 0) {
            fail_before_answer(r, UpstreamResult::kBadAnswer);
            return true;
          }
        }
        r->state = State::kHead;
        break;
      }
      case State::kHead: {
        // While the request may be sent again its bytes stay at the start of the buffer.
        const size_t base = r->retry_ok ? r->req_len : 0;
        const size_t room = kBufSize - base - r->got;
        if (room == 0) {  // no end of the head within the buffer
          vk_log("[PROXY] answer head over %zu bytes", kBufSize - base);
          fail_before_answer(r, UpstreamResult::kBadAnswer);
          return true;
        }
        ssize_t n = recv(r->be, r->buf + base + r->got, room, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        if (n <= 0) {
          if (r->got == 0 && r->reused && r->retry_ok && retry(r)) continue;
          fail_before_answer(r, r->got == 0 && !r->reused && n < 0 ? UpstreamResult::kConnectFailed
                                                                   : UpstreamResult::kBadAnswer);
          return true;
        }
        if (base != 0) {  // the answer began: the request will not be sent again
          memmove(r->buf, r->buf + base, r->got + static_cast<size_t>(n));
          r->retry_ok = false;
        }
        r->got += static_cast<size_t>(n);
        // Interim 1xx heads (other than 101) are dropped: the client's hop had its own.
        for (;;) {
          const char* sep = static_cast<const char*>(memmem(r->buf, r->got, "\r\n\r\n", 4));
          if (sep == nullptr) break;
          const size_t end = static_cast<size_t>(sep - r->buf) + 4;
          const int status = answer_status({r->buf, end});
          if (status >= 100 && status < 200 && status != 101) {
            memmove(r->buf, r->buf + end, r->got - end);
            r->got -= end;
            continue;
          }
          if (!take_head(r, end)) {
            vk_log("[PROXY] malformed answer head from %s", upstream_name(r->backend));
            fail_before_answer(r, UpstreamResult::kBadAnswer);
            return true;
          }
          keep_for_store(r, r->out_end - r->body.seen, r->body.seen);
          r->state = State::kBody;
          break;
        }
        break;
      }
      case State::kBody: {
        const int f = flush_client(r);
        if (f < 0) {
          r->client_gone = true;
          r->cut = true;
          finish(r, UpstreamResult::kOk);
          return true;
        }
        if (f == 0) return false;  // the client's room brings the relay back
        if (r->body.complete || r->body.broken) {
          if (r->body.broken) r->cut = true;
          finish(r, UpstreamResult::kOk);
          return true;
        }
        ssize_t n = recv(r->be, r->buf, kBufSize, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        if (n <= 0) {
          // A body framed by the close is whole when the backend closes; any other is cut.
          if (n == 0 && !r->body.f.chunked && !r->body.f.has_length) {
            r->body.complete = true;
          } else {
            r->cut = true;
            vk_log("[PROXY] answer from %s cut after %zu body bytes", upstream_name(r->backend),
                   r->body.seen);
          }
          r->be_close = true;
          finish(r, UpstreamResult::kOk);
          return true;
        }
        const size_t k = r->body.take(r->buf, static_cast<size_t>(n));
        keep_for_store(r, 0, k);
        r->out_at = 0;
        r->out_end = k;
        if (static_cast<size_t>(n) > k && !r->body.broken) r->be_close = true;  // bytes beyond the answer
        break;
      }
    }
  }
}

}  // namespace

RelayStart relay_start(RelayHost* host, const RelayRequest& q, int* status) {
  *status = 0;
  if (!is_token(q.method)) {
    *status = send_fixed_error(conn_at(q.client), 400, "Bad Request");
    return RelayStart::kAnswered;
  }
  // The reader frames request bodies by Content-Length only; a body framed otherwise is refused
  // rather than forwarded half-framed.
  if (has_header(q.header_block, "Transfer-Encoding")) {
    *status = send_fixed_error(conn_at(q.client), 411, "Length Required");
    return RelayStart::kAnswered;
  }
  Backend* b = upstream_pick();
  if (b == nullptr) {  // every backend is down: no connect attempts pile up
    *status = send_fixed_error(conn_at(q.client), 502, "Bad Gateway");
    return RelayStart::kAnswered;
  }
  Relay* r = relay_new();
  char* buf = r != nullptr ? static_cast<char*>(g_buffers.take()) : nullptr;
  if (buf == nullptr) {
    if (r != nullptr) relay_delete(r);
    *status = send_fixed_error(conn_at(q.client), 502, "Bad Gateway");
    return RelayStart::kAnswered;
  }
  r->buf = buf;
  r->host = host;
  r->client = q.client;
  r->tls = q.tls;
  r->backend = b;
  r->body_left = q.body_left;
  r->persist = q.persist;
  r->kept_mode = q.persist != Persist::kOff;
  r->http10 = q.http10;
  r->client_watched = q.client_watched;
  r->head_only = q.method == "HEAD";
  r->unsafe = !safe_method(q.method);
  r->store = q.store && q.cache_key != nullptr;
  r->telemetry = q.telemetry;
  r->credentials = has_header(q.header_block, "Authorization") || has_header(q.header_block, "Cookie");
  r->searchable = flag_header(q.header_block, "X-Searchable-Fields:");
  r->sortable = flag_header(q.header_block, "X-Sortable-Fields:");
  r->started_ms = monotonic_ms();
  if (r->telemetry) clock_gettime(CLOCK_MONOTONIC, &r->t0);
  const bool want_key = (r->store || r->unsafe) && q.cache_key != nullptr;
  if (!copy_texts(r, want_key ? std::string_view(q.cache_key) : std::string_view(),
                  r->store ? q.path : std::string_view(),
                  r->telemetry ? q.telemetry_path : std::string_view(),
                  r->telemetry ? q.user_agent : std::string_view())) {
    relay_delete(r);
    *status = send_fixed_error(conn_at(q.client), 502, "Bad Gateway");
    return RelayStart::kAnswered;
  }
  const bool keep_backend = upstream_keepalive();
  const size_t body_len = q.body.data() != nullptr ? q.body.size() : 0;
  const ProxyRequest pr{q.method, q.target, q.path, q.header_block, q.body, q.host_line, nullptr};
  const size_t head_len =
      build_head(buf, kHeadCap, pr, body_len + q.body_left, upstream_name(b), keep_backend);
  if (head_len == SIZE_MAX) {
    relay_delete(r);
    *status = send_fixed_error(conn_at(q.client), 431, "Request Header Fields Too Large");
    return RelayStart::kAnswered;
  }
  r->req_len = head_len;
  if (body_len > 0 && body_len <= kBufSize - head_len) {
    memcpy(buf + head_len, q.body.data(), body_len);
    r->req_len += body_len;
  } else if (body_len > 0) {
    // A large body is kept aside until it went out (the reader's buffer belongs to its thread).
    r->extra = static_cast<char*>(malloc(body_len));
    if (r->extra == nullptr) {
      relay_delete(r);
      *status = send_fixed_error(conn_at(q.client), 502, "Bad Gateway");
      return RelayStart::kAnswered;
    }
    memcpy(r->extra, q.body.data(), body_len);
    r->extra_len = body_len;
  }
  r->be = upstream_connect(b, &r->reused);
  if (r->be < 0) {
    relay_delete(r);
    *status = send_fixed_error(conn_at(q.client), 502, "Bad Gateway");
    return RelayStart::kAnswered;
  }
  // Sent again only when no byte of it can have been acted upon: a request without a body, whose
  // method may be repeated, on a kept connection that turns out to be closed.
  r->retry_ok = r->reused && body_len == 0 && q.body_left == 0 && idempotent(q.method);
  // The first attempt goes out from here: most requests leave whole and the loop only waits for the
  // answer.
  bool failed = false;
  if (send_request(r, &failed) && r->body_left == 0) r->state = State::kHead;
  if (failed && r->reused) {
    // Nothing was taken by the closed connection: any method may go on a new one.
    upstream_release(b, r->be, false);
    r->be = upstream_connect_new(b);
    r->reused = false;
    r->retry_ok = false;
    if (r->be >= 0 && send_request(r, &failed) && r->body_left == 0) r->state = State::kHead;
  }
  if (r->be < 0 || failed) {
    if (r->be >= 0) {
      upstream_report(b, UpstreamResult::kConnectFailed);
      upstream_release(b, r->be, false);
    }
    relay_delete(r);
    *status = send_fixed_error(conn_at(q.client), 502, "Bad Gateway");
    return RelayStart::kAnswered;
  }
  r->deadline_ms = r->started_ms + cfg().backend_timeout_ms;
  r->body_deadline_ms = r->started_ms + cfg().client_timeout_ms;
  // Posted first, registered second: the loop adopts the relay before any of its events.
  Relay* top = host->inbox.load(std::memory_order_relaxed);
  do {
    r->next_in = top;
  } while (!host->inbox.compare_exchange_weak(top, r, std::memory_order_release, std::memory_order_relaxed));
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = reinterpret_cast<uint64_t>(r) | kRelayBackendTag;
  r->be_registered = true;
  if (epoll_ctl(host->ep, EPOLL_CTL_ADD, r->be, &ev) != 0) {
    // Never registered: the loop's sweep ends it at once (502, nothing was sent to the client).
    r->be_registered = false;
    __atomic_store_n(&r->deadline_ms, int64_t{0}, __ATOMIC_RELEASE);
  }
  return RelayStart::kStarted;
}

void relay_adopt(RelayHost* host) {
  Relay* r = host->inbox.exchange(nullptr, std::memory_order_acquire);
  while (r != nullptr) {
    Relay* next = r->next_in;
    r->prev = nullptr;
    r->next = host->head;
    if (host->head != nullptr) host->head->prev = r;
    host->head = r;
    ++host->count;
    r = next;
  }
}

bool relay_event(Relay* r, uint32_t events, bool client_side) {
  if (r->state == State::kEnded) return false;
  if (client_side && (events & (EPOLLERR | EPOLLHUP)) && r->out_at < r->out_end) {
    r->client_gone = true;
    r->cut = true;
    finish(r, UpstreamResult::kOk);
    return true;
  }
  return drive(r);
}

void relay_sweep(RelayHost* host, int64_t now, void (*on_end)(Relay*, void*), void* ctx) {
  const int64_t stall_limit = cfg().client_timeout_ms;
  for (Relay* r = host->head; r != nullptr;) {
    Relay* next = r->next;
    if (r->state != State::kEnded) {
      const int64_t deadline = __atomic_load_n(&r->deadline_ms, __ATOMIC_ACQUIRE);
      if (now >= deadline) {
        vk_log("[PROXY] %s did not finish the exchange within backend_timeout_ms", upstream_name(r->backend));
        fail_before_answer(r, UpstreamResult::kTimeout);
        on_end(r, ctx);
      } else if (r->state == State::kSend && r->body_left > 0 && now >= r->body_deadline_ms) {
        // The client's body did not come within the client time-out: never forwarded cut.
        answer_error(r, 400, "Bad Request");
        r->cut = true;
        finish(r, UpstreamResult::kOk);
        on_end(r, ctx);
      } else if (r->stall_since != 0 && now - r->stall_since >= stall_limit) {
        r->client_gone = true;
        r->cut = true;
        finish(r, UpstreamResult::kOk);
        on_end(r, ctx);
      }
    }
    r = next;
  }
}

RelayOutcome relay_outcome(const Relay* r) {
  RelayOutcome o{};
  o.client = r->client;
  o.tls = r->tls;
  o.status = r->status;
  o.keep = r->persist == Persist::kKeep && !r->cut && !r->client_gone;
  o.kept_mode = r->kept_mode;
  o.client_watched = r->client_watched;
  o.telemetry = r->telemetry;
  if (r->telemetry) {
    timespec t1{};
    clock_gettime(CLOCK_MONOTONIC, &t1);
    o.duration_us =
        static_cast<uint64_t>((t1.tv_sec - r->t0.tv_sec) * 1000000L + (t1.tv_nsec - r->t0.tv_nsec) / 1000);
    o.path = std::string_view(r->shown, r->shown_len);
    o.user_agent = std::string_view(r->ua, r->ua_len);
  }
  return o;
}

bool relay_ended(const Relay* r) {
  return r->state == State::kEnded;
}

void relay_free(RelayHost* host, Relay* r) {
  if (r->prev != nullptr) r->prev->next = r->next;
  if (r->next != nullptr) r->next->prev = r->prev;
  if (host->head == r) host->head = r->next;
  --host->count;
  if (r->state != State::kEnded) {  // the loop stops: the client is cut off
    r->cut = true;
    finish(r, UpstreamResult::kOk);
  }
  relay_delete(r);
}

int relay_active() {
  return g_active.load(std::memory_order_relaxed);
}
