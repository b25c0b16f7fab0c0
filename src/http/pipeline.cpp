// Connection handler. Stages in order: read (per-thread buffers, no allocation per request), request
// line checks, counters, DDoS protection, rule match; then POST goes to the backend; every other
// method tries the response cache, "file" rules, static-looking paths (backend), per-rule pinning,
// the rule's action, non-GET methods (backend), the built-in API routes and finally the backend.
// Stages whose subsystems are not built yet fall through to the next one.
#include "http/pipeline.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

namespace {

constexpr size_t kDecodeCap = kMaxTargetLen + 1;
constexpr size_t kCacheKeyCap = 4096;
constexpr size_t kHostLineCap = 6 + 254 + 1;

// Per-thread request state. The record and its 16 KiB buffer are made on the thread's first request,
// the 10 MiB buffer on its first large request; the key's destructor frees them when the thread ends.
struct ThreadBuffers {
  char* small = nullptr;
  char* large = nullptr;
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

void free_buffers(void* raw) {
  auto* b = static_cast<ThreadBuffers*>(raw);
  free(b->small);
  free(b->large);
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
}

std::atomic<bool> g_ddos_enabled{true};

// Set once at start-up before any worker runs; read-only afterwards.
std::span<const PublicRoute> g_public_routes;

enum class ReadEnd { kComplete, kClosedEarly, kCapReached };

struct ReadResult {
  char* buf;
  size_t got;
  size_t header_end;  // 0: the blank line never arrived
  ReadEnd end;
  bool no_memory;
  bool transfer_encoding;
};

// Reads one request: until the headers and the announced body arrived, the peer closed or timed
// out, or the size cap was reached.
ReadResult read_request(int fd, ThreadBuffers* tb) {
  ReadResult r{tb->small, 0, 0, ReadEnd::kComplete, false, false};
  size_t limit = kSmallReadLimit;
  size_t want = 0;
  for (;;) {
    if (r.got == limit) {
      if (r.buf != tb->small) {
        r.end = ReadEnd::kCapReached;
        break;
      }
      if (tb->large == nullptr) tb->large = static_cast<char*>(malloc(kLargeBufSize));
      if (tb->large == nullptr) {
        r.no_memory = true;
        return r;
      }
      memcpy(tb->large, tb->small, r.got);
      r.buf = tb->large;
      limit = kMaxRequestBytes;
    }
    size_t room = limit - r.got;
    if (room > kSmallReadLimit) room = kSmallReadLimit;
    ssize_t n = recv(fd, r.buf + r.got, room, 0);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      r.end = ReadEnd::kClosedEarly;
      break;
    }
    size_t prev = r.got;
    r.got += static_cast<size_t>(n);
    if (r.header_end == 0) {
      r.header_end = find_header_end(r.buf, r.got, prev);
      if (r.header_end == 0) continue;
      if (has_transfer_encoding(r.buf, r.header_end)) {
        r.transfer_encoding = true;
        break;
      }
      want = announced_body_length(r.buf, r.header_end);
    }
    if (r.got - r.header_end >= want) break;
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

void forward(int fd, SSL* tls, const ParsedRequest& req, std::string_view path, size_t header_end,
             const char* host_line, const char* cache_key) {
  proxy_forward(fd, tls, path, req.method, req.body.data(), req.body.size(),
                proxy_header_text(req, header_end), host_line, cache_key);
  shutdown(fd, SHUT_WR);
}

void route(int fd, SSL* tls, ThreadBuffers* tb, const ParsedRequest& req, size_t header_end) {
  // Header values and the host line.
  const char* host_line = nullptr;
  const HeaderValues& h = req.headers;
  if (!h.host.empty() && h.host.size() <= 254) {
    memcpy(tb->host_line, "Host: ", 6);
    memcpy(tb->host_line + 6, h.host.data(), h.host.size());
    tb->host_line[6 + h.host.size()] = '\0';
    host_line = tb->host_line;
  }

  std::string_view path = req.target;
  if (path.find_first_of("%+") != std::string_view::npos)
    path = std::string_view(tb->path, percent_decode(req.target, tb->path, sizeof tb->path));

  // Views handed on are never null, even when empty (callees may memcpy from them).
  MatchInput in{path.size() < kRulePathMax ? path : std::string_view(path.data(), 0), req.method,
                req.header_block};
  RuleMatch& m = tb->match;
  rules_match(in, &m);
  const bool is_post = req.method == "POST";

  // POST: the Lua handler would take "lua" rules and "/lua/" paths; without it every POST is proxied.
  if (is_post) {
    forward(fd, tls, req, path, header_end, host_line, nullptr);
    return;
  }

  size_t key_cap = static_cast<size_t>(cfg().cache_key_max_len) + 1;
  if (key_cap > kCacheKeyCap || key_cap < 2) key_cap = kCacheKeyCap;
  cache_key_build(tb->cache_key, key_cap, {h.host, path, h.authorization, h.cookie});
  const char* key = tb->cache_key;
  CacheLease lease = cache_lookup(key);
  if (lease.valid) {
    // The key does not carry the coding: a compressed body goes only to clients that asked for it.
    // Others are answered by the backend, and its plain answer replaces the entry.
    if (const char* coding = cache_encoding_name(lease.meta.encoding);
        coding && !accepts_coding(req.header_block, coding)) {
      cache_release(&lease);
      stats_add_miss();
      forward(fd, tls, req, path, header_end, host_line, key);
      return;
    }
    if (lease.length < 10) {
      // Too short to be a real answer: drop it and refetch.
      cache_release(&lease);
      cache_delete(key);
      forward(fd, tls, req, path, header_end, host_line, key);
      return;
    }
    stats_add_hit();
    const bool head_only = req.method == "HEAD";
    Answer answer;
    cache_hit_answer(lease, head_only, &answer);
    if (send_answer(fd, answer) != 0 && !head_only) vk_log("[CACHE] Failed to send cached body");
    shutdown(fd, SHUT_WR);
    cache_release(&lease);
    return;
  }
  stats_add_miss();

  // RuleAction::kLua rules and "/lua/" paths go on to the next stages until the Lua runtime exists.
  if (m.kind == RuleAction::kFile) {
    StaticOptions& o = tb->static_options;
    static_assert(sizeof o.root == sizeof m.root && sizeof o.index == sizeof m.index &&
                  sizeof o.mime_override == sizeof m.mime_override && sizeof o.disposition == sizeof m.disposition);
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
    serve_file(fd, tls, path, req.method, o, req.header_block);
    return;
  }
  if (rules_is_static_path(path)) {
    forward(fd, tls, req, path, header_end, host_line, key);
    return;
  }
  apply_rule_affinity(m);
  if (rules_run_action(ActionContext{path, req.method, key, &m}, &tb->answer)) {
    send_answer(fd, tb->answer);
    return;
  }
  if (req.method != "GET") {
    forward(fd, tls, req, path, header_end, host_line, key);
    return;
  }
  // The engines' public routes (full-text, auto-complete, documents, graph …), in table order.
  for (const PublicRoute& r : g_public_routes) {
    if (!starts_with(path, r.prefix) || (r.method[0] != '*' && req.method != r.method)) continue;
    Answer& a = tb->answer;
    EndpointRequest er{req.method, path, proxy_header_text(req, header_end), req.body, header_end != 0};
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
  forward(fd, tls, req, path, header_end, host_line, key);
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
    close(fd);
    return;
  }
  SSL* tls = nullptr;  // the TLS layer enters its connection here once it exists

  ReadResult rr = read_request(fd, tb);
  bool drain = rr.end == ReadEnd::kCapReached;
  if (rr.no_memory) {
    send_refusal(fd, tb, 413, "Payload Too Large");
    drain = true;
  } else if (rr.got == 0) {
    // Nothing arrived: close silently.
  } else if (rr.transfer_encoding) {
    send_refusal(fd, tb, 411, "Length Required");
    drain = true;
  } else if (rr.header_end == 0) {
    send_refusal(fd, tb, 400, "Bad Request");
  } else {
    ParsedRequest req;
    ParseStatus st = parse_request(rr.buf, rr.got, rr.header_end, &req);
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
        send_refusal(fd, tb, 403, "Forbidden");
      } else if (protect && ddos_track(addr, req.target, 0)) {
        send_refusal(fd, tb, 429, "Too Many Requests");
      } else {
        route(fd, tls, tb, req, rr.header_end);
      }
    }
  }
  if (drain) drain_input(fd);
  if (tls != nullptr) wire_set_tls(fd, nullptr);
  close(fd);
}
