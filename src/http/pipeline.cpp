// Connection handler. Stages in order: read (per-thread buffers, no allocation per request; refused
// framing answered at once), request line checks, the decoded and normalised path, counters, DDoS
// protection, rule match; a "deny" rule answers for every method; then POST goes to the backend;
// every other method tries the response cache (GET and HEAD without a body only), "file" rules,
// static-looking paths (backend), per-rule pinning, the rule's action, non-GET methods (backend),
// the built-in API routes and finally the backend. An unsafe method the backend accepted drops the
// entry under its key. Stages whose subsystems are not built yet fall through to the next one.
#include "http/pipeline.h"

#include "http/conn_loop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string_view>

#include "cache/cache_key.h"
#include "proxy/proxy.h"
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
  char* large = nullptr;  // mapped only while a large request is being served
  char path[kDecodeCap];
  char cache_key[kCacheKeyCap];
  char host_line[kHostLineCap];
  RuleMatch match;  // too large for a worker's stack frame next to the callees' buffers
  StaticOptions static_options;
  Answer answer;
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
  send_answer(fd, tb->answer);
  stats_add_status(code);
}

std::atomic<bool> g_ddos_enabled{true};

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
};

struct ReadResult {
  char* buf;
  size_t got;
  size_t header_end;  // 0: the blank line never arrived
  size_t want;        // the announced body length
  ReadEnd end;
  bool no_memory;
};

constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Reads one request: until the head and the announced body arrived, the peer closed or timed out,
// the size cap was reached, or the head is refused. A body is never cut: one announced larger than
// the buffer is refused before it is read. `exact` (kept connections): only this request's bytes are
// taken from the socket (the head found by peeking first), so the next request stays there whole.
ReadResult read_request(int fd, ThreadBuffers* tb, bool exact) {
  ReadResult r{tb->small, 0, 0, 0, ReadEnd::kComplete, false};
  size_t limit = kSmallReadLimit;
  int64_t deadline = 0;
  for (;;) {
    if (r.got == limit) {
      if (r.buf != tb->small) {
        r.end = ReadEnd::kCapReached;
        break;
      }
      void* m = mmap(nullptr, kLargeBufSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (m == MAP_FAILED) {
        r.no_memory = true;
        return r;
      }
      tb->large = static_cast<char*>(m);
      memcpy(tb->large, tb->small, r.got);
      r.buf = tb->large;
      limit = kMaxRequestBytes;
    }
    size_t room = limit - r.got;
    if (room > kSmallReadLimit) room = kSmallReadLimit;
    if (exact) {
      size_t need = room;
      if (r.header_end != 0) {
        need = r.header_end + r.want - r.got;
      } else if (ssize_t pk = recv(fd, r.buf + r.got, room, r.got ? MSG_PEEK | MSG_DONTWAIT : MSG_PEEK);
                 pk > 0) {
        // Bytes without the blank line all belong to this head; past it, the head and its body.
        size_t he = find_header_end(r.buf, r.got + static_cast<size_t>(pk), r.got);
        HeadInfo info;
        if (he != 0 && check_head(r.buf, he, &info) == HeadStatus::kOk)
          need = he - r.got + (info.body_length < kMaxRequestBytes ? info.body_length : kMaxRequestBytes);
      }
      if (need < room) room = need;
    }
    // The first read waits up to the socket's time-out; later ones share one deadline for the whole
    // request, so a client trickling a large head or body cannot stretch it read by read.
    ssize_t n;
    if (r.got == 0) {
      n = recv(fd, r.buf, room, 0);
      deadline = now_ms() + cfg().client_timeout_ms;
    } else {
      n = recv(fd, r.buf + r.got, room, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        const int64_t left = deadline - now_ms();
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
      if (info.expect_continue && r.got - he < r.want) send_all(fd, kContinue, sizeof kContinue - 1);
    }
    if (r.got - r.header_end >= r.want) {
      r.got = r.header_end + r.want;  // a pipelined next request is not part of this body
      break;
    }
  }
  r.buf[r.got] = '\0';
  return r;
}

// After answering a request that was cut at the size cap, the client may still be sending: read and
// drop what follows so that closing does not reset the connection before the answer is read. Bounded
// to about 2 s and 20 MiB, so a client that never stops sending cannot hold the worker.
void drain_input(int fd) {
  shutdown(fd, SHUT_WR);
  char sink[16384];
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
  return (req.method == "GET" || req.method == "HEAD") && req.body.empty();
}

bool is_safe_method(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE";
}

// The backend answers; a stored answer the request may have changed (an unsafe method that the
// backend accepted) is dropped so that the next GET refetches it. `path` is the decoded path without
// its query: the cache rules judge it by its name, and "/keys?.css" is no style sheet.
void forward(int fd, SSL* tls, const ParsedRequest& req, std::string_view path, size_t header_end,
             const char* host_line, const char* cache_key) {
  int status = proxy_forward(fd, tls,
                             {req.method, req.target, path, proxy_header_text(req, header_end), req.body,
                              host_line, uses_cache(req) ? cache_key : nullptr});
  if (wire_persist() != Persist::kKeep) shutdown(fd, SHUT_WR);
  if (status >= 200 && status < 400 && cache_key != nullptr && !is_safe_method(req.method))
    cache_delete(cache_key);
}

// Set by the cache-hit route for the telemetry stage of handle_connection.
thread_local bool t_answered_from_cache = false;

void route(int fd, SSL* tls, ThreadBuffers* tb, const ParsedRequest& req, std::string_view path,
           size_t path_len, size_t header_end) {
  // Header values and the host line.
  const char* host_line = nullptr;
  const HeaderValues& h = req.headers;
  if (!h.host.empty() && h.host.size() <= 254) {
    memcpy(tb->host_line, "Host: ", 6);
    memcpy(tb->host_line + 6, h.host.data(), h.host.size());
    tb->host_line[6 + h.host.size()] = '\0';
    host_line = tb->host_line;
  }

  // The path is decoded and normalised and shorter than kRulePathMax (make_request_path), so the
  // rules see what the backend and the static files will.
  const std::string_view path_only = path.substr(0, path_len);
  MatchInput in{path, req.method, req.header_block};
  RuleMatch& m = tb->match;
  rules_match(in, &m);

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
    send_answer(fd, tb->answer);
    return;
  }

  // POST: "lua" rules and "/lua/" paths go to the Lua handler, every other POST to the backend.
  const bool to_lua = m.kind == RuleAction::kLua || path.substr(0, 5) == "/lua/";
  if (req.method == "POST" && to_lua) {
    lua_serve(fd, path, req.method, req.raw, true, &tb->answer);
    return;
  }
  if (req.method == "POST") {
    forward(fd, tls, req, path_only, header_end, host_line, key);
    return;
  }

  CacheLease lease = uses_cache(req) ? cache_lookup(key) : CacheLease{};
  if (lease.valid) {
    // The key does not carry the coding: a compressed body goes only to clients that asked for it.
    // Others are answered by the backend, and its plain answer replaces the entry.
    if (const char* coding = cache_encoding_name(lease.meta.encoding);
        coding && !accepts_coding(req.header_block, coding)) {
      cache_release(&lease);
      stats_add_miss();
      forward(fd, tls, req, path_only, header_end, host_line, key);
      return;
    }
    if (lease.length < 10) {
      // Too short to be a real answer: drop it and refetch.
      cache_release(&lease);
      cache_delete(key);
      forward(fd, tls, req, path_only, header_end, host_line, key);
      return;
    }
    stats_add_hit();
    t_answered_from_cache = true;
    const bool head_only = req.method == "HEAD";
    Answer answer;
    std::string_view if_none_match;
    find_header(req.header_block, "If-None-Match", &if_none_match);
    cache_hit_answer(lease, {head_only, if_none_match, 0}, &answer);
    if (send_answer(fd, answer) != 0 && !head_only) vk_log("[CACHE] Failed to send cached body");
    if (wire_persist() != Persist::kKeep) shutdown(fd, SHUT_WR);
    cache_release(&lease);
    return;
  }
  if (uses_cache(req)) stats_add_miss();

  if (to_lua) {
    lua_serve(fd, path, req.method, req.raw, false, &tb->answer);
    return;
  }
  if (m.kind == RuleAction::kFile) {
    StaticOptions& o = tb->static_options;
    static_assert(sizeof o.root == sizeof m.root && sizeof o.index == sizeof m.index &&
                  sizeof o.mime_override == sizeof m.mime_override &&
                  sizeof o.disposition == sizeof m.disposition);
    memcpy(o.root, m.root, sizeof o.root);
    memcpy(o.index, m.index, sizeof o.index);
    memcpy(o.mime_override, m.mime_override, sizeof o.mime_override);
    memcpy(o.disposition, m.disposition, sizeof o.disposition);
    o.ttl = m.ttl;
    o.force_download = m.force_download;
    o.range = m.range;
    o.gzip = m.gzip;
    o.directory_listing = m.directory_listing;
    o.allow_hidden = m.allow_hidden;
    stats_add_file();
    serve_file(fd, tls, path, req.method, o, req.header_block);
    return;
  }
  if (rules_is_static_path(path_only)) {
    forward(fd, tls, req, path_only, header_end, host_line, key);
    return;
  }
  apply_rule_affinity(m);
  if (rules_run_action(ActionContext{path, req.method, key, &m}, &tb->answer)) {
    stats_add_action();
    send_answer(fd, tb->answer);
    return;
  }
  if (req.method != "GET") {
    forward(fd, tls, req, path_only, header_end, host_line, key);
    return;
  }
  // The engines' public routes (full-text, auto-complete, documents, graph …), in table order.
  for (const PublicRoute& r : g_public_routes) {
    std::string_view seen = r.raw_target ? req.target : path;
    if (!starts_with(seen, r.prefix) || (r.method[0] != '*' && req.method != r.method)) continue;
    Answer& a = tb->answer;
    EndpointRequest er{req.method, seen, proxy_header_text(req, header_end), req.body, header_end != 0};
    a.server_headers = false;
    a.omit_body = false;
    if (r.handler(er, &a) == 0 && !a.empty()) {
      send_answer(fd, a);
      return;
    }
  }
  if (starts_with(path, "/api/")) {
    if (path.find('?') != std::string_view::npos) {
      // The catch-all API answer: constant, no server lines.
      Answer& a = tb->answer;
      a.server_headers = false;
      a.omit_body = false;
      a.status(200);
      a.type("application/json");
      a.line("X-Cache: SEARCH");
      a.content_length();
      a.body_view(kEmptySearchAnswer);
      send_answer(fd, a);
      return;
    }
    // No built-in route serves it: the backend may (an empty reply would be a failure).
  }
  forward(fd, tls, req, path_only, header_end, host_line, key);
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

// Serves one request of the connection; true when the connection stays open for the next one.
bool serve_request(int fd, ThreadBuffers* tb, bool keepalive) {
  const ConfigPin config_pin;  // what this request reads of the record stays valid until it ends
  SSL* tls = nullptr;          // the TLS layer enters its connection here once it exists
  // Until the request is known to allow more, every answer of a kept connection announces the close.
  wire_set_persist(keepalive ? Persist::kClose : Persist::kOff);

  ReadResult rr = read_request(fd, tb, keepalive);
  // Refused before the body was read: the client may still be sending it.
  bool drain = rr.end != ReadEnd::kComplete && rr.end != ReadEnd::kClosedEarly;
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
      st = make_request_path(req.target, tb->path, sizeof tb->path, kRulePathMax, &path, &path_len);
    if (st == ParseStatus::kBadRequest) {
      send_refusal(fd, tb, 400, "Bad Request");
    } else if (st == ParseStatus::kUriTooLong) {
      send_refusal(fd, tb, 414, "URI Too Long");
    } else {
      stats_add_request();
      char addr[INET_ADDRSTRLEN] = "unknown";
      const bool protect = g_ddos_enabled.load(std::memory_order_relaxed);
      if (protect) client_address(fd, addr, sizeof addr);
      if (protect && ddos_is_blacklisted(addr)) {
        stats_add_ddos_banned();
        send_refusal(fd, tb, 403, "Forbidden");
      } else if (protect && ddos_track(addr, req.target, 0)) {
        stats_add_ddos_rate();
        send_refusal(fd, tb, 429, "Too Many Requests");
      } else {
        if (bool http10 = false; keepalive && may_keep(fd, req, &http10))
          wire_set_persist(Persist::kKeep, http10);
        // Telemetry, after every route (never after the refusals above). Both off: two relaxed
        // loads and no clock read. The status is the one the send operations saw leave.
        const bool profile = cfg().profiler_enabled == 1;
        if (profile != profiler_is_enabled()) profiler_set_enabled(profile);  // follows a reload
        const bool analytics = analytics_ready();
        timespec t0{}, t1{};
        if (profile || analytics) clock_gettime(CLOCK_MONOTONIC, &t0);
        t_answered_from_cache = false;
        wire_reset_sent_status();
        route(fd, tls, tb, req, path, path_len, rr.header_end);
        const int sent = wire_sent_status();  // the proxy relay's status too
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
      }
    }
  }
  if (drain) drain_input(fd);
  release_large(tb);
  if (tls != nullptr) wire_set_tls(fd, nullptr);
  // A request taken whole and answered with a length: the next one starts with the next byte.
  return keepalive && !drain && rr.end == ReadEnd::kComplete && wire_persist() == Persist::kKeep;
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
  const bool keepalive = cfg().keepalive_timeout > 0;
  while (serve_request(fd, tb, keepalive)) {
    conn_set_requests(fd, conn_requests(fd) + 1);
    // A pipelined request already here is served at once; otherwise the idle connection goes back
    // to a connection loop and this worker is free.
    ssize_t n = recv(fd, tb->small, kSmallReadLimit, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0 && conn_head_ready(tb->small, static_cast<size_t>(n), kSmallReadLimit)) continue;
    wire_set_persist(Persist::kOff);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
      conn_close(fd);
    else
      conn_admit(fd, -1, true);
    return;
  }
  wire_set_persist(Persist::kOff);
  conn_close(fd);
}
