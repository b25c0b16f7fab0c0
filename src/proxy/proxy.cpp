// Reverse proxy: one backend connection per request, the whole answer buffered in a per-thread
// buffer, relayed unchanged, then (when cacheable) its body stored. proxy_forward reads as its steps:
// build the request head, connect, exchange (send, receive), relay and store. Whatever the proxy
// learns about the answer comes from the answer's head; the body is only relayed and stored.
#include "proxy/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "common/fd.h"
#include "cache/cache_key.h"
#include "cache/shm_cache.h"
#include "core/config.h"
#include "core/logger.h"
#include "wire/answer.h"
#include "wire/wire.h"

namespace {

constexpr size_t kHeadCap = 8192;
constexpr size_t kInitialBuf = 1048576;
constexpr size_t kGrowStep = 1048576;
constexpr size_t kKeepBuf = 4 * 1048576;  // larger buffers are given back after the request

// The answer buffer of this worker thread: made on first use, reused by every later request, so a
// proxied request costs no allocation unless its answer outgrows the buffer.
struct RecvBuffer {
  char* p = nullptr;
  size_t cap = 0;
  ~RecvBuffer() { free(p); }
  bool reserve(size_t want) {
    if (want <= cap) return true;
    char* np = static_cast<char*>(realloc(p, want));
    if (!np) return false;
    p = np;
    cap = want;
    return true;
  }
  void trim() {
    if (cap > kKeepBuf) {
      free(p);
      p = nullptr;
      cap = 0;
    }
  }
};
thread_local RecvBuffer t_recv;

// Gives an outgrown buffer back when the request ends, whichever way it ends.
struct TrimAtExit {
  explicit TrimAtExit(RecvBuffer* rb) : rb_(rb) {}
  ~TrimAtExit() { rb_->trim(); }
  TrimAtExit(const TrimAtExit&) = delete;
  TrimAtExit& operator=(const TrimAtExit&) = delete;
  RecvBuffer* rb_;
};

long monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Case-insensitive search in a byte range.
const char* ci_find(const char* p, size_t n, const char* needle) {
  size_t m = strlen(needle);
  if (m == 0 || n < m) return nullptr;
  for (size_t i = 0; i + m <= n; ++i)
    if (strncasecmp(p + i, needle, m) == 0) return p + i;
  return nullptr;
}
bool ci_contains(std::string_view v, const char* needle) {
  return ci_find(v.data(), v.size(), needle) != nullptr;
}

bool name_is(std::string_view line, const char* name) {
  size_t n = strlen(name);
  return line.size() > n && line[n] == ':' && strncasecmp(line.data(), name, n) == 0;
}

// Request headers that belong to the client's hop, or that the proxy writes itself.
bool dropped_header(std::string_view line) {
  static const char* const kNames[] = {"Host", "Connection", "Keep-Alive",       "Transfer-Encoding",
                                       "TE",   "Upgrade",    "Proxy-Connection", "Content-Length"};
  for (const char* n : kNames)
    if (name_is(line, n)) return true;
  return false;
}

// The one header walker: calls fn(value) for each line of `lines` named `name` (any letter case,
// colon right after), the value trimmed of blanks and tabs, until fn returns true; returns whether it
// did. Lines end at CR, LF or CR LF. Callers hand it a head only (answer_headers, or the request's
// header block), so a body is never read as headers, whatever it looks like.
template <class Fn>
bool for_each_header(std::string_view lines, const char* name, Fn&& fn) {
  size_t i = 0;
  while (i < lines.size()) {
    size_t j = i;
    while (j < lines.size() && lines[j] != '\r' && lines[j] != '\n') ++j;
    std::string_view line = lines.substr(i, j - i);
    if (name_is(line, name)) {
      std::string_view v = line.substr(strlen(name) + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      if (fn(v)) return true;
    }
    i = j + 1;
    if (j < lines.size() && lines[j] == '\r' && i < lines.size() && lines[i] == '\n') ++i;
  }
  return false;
}

bool has_header(std::string_view lines, const char* name) {
  return for_each_header(lines, name, [](std::string_view) { return true; });
}

// First value of a header, trimmed; empty when absent.
std::string_view header_value(std::string_view lines, const char* name) {
  std::string_view out;
  for_each_header(lines, name, [&](std::string_view v) {
    out = v;
    return true;
  });
  return out;
}

// An answer's header lines: after the status line, up to the first CR LF CR LF (the same end of head
// that framing and storing use), or to the end when the head never ended.
std::string_view answer_headers(std::string_view answer) {
  size_t nl = answer.find('\n');
  if (nl == std::string_view::npos) return {};
  size_t from = nl + 1;
  size_t blank = answer.find("\r\n\r\n");
  if (blank == std::string_view::npos) return answer.substr(from);
  return blank < from ? std::string_view() : answer.substr(from, blank - from);
}

// Leading decimal number after optional blanks and a sign, saturating, 0 without digits (strtol's
// reading, without needing a NUL after the value).
long parse_long(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  bool neg = i < v.size() && v[i] == '-';
  if (i < v.size() && (v[i] == '-' || v[i] == '+')) ++i;
  long n = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    int d = v[i] - '0';
    n = n > (LONG_MAX - d) / 10 ? LONG_MAX : n * 10 + d;
  }
  return neg ? -n : n;
}

int clamp_int(long v) {
  return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

// The status code of the status line ("HTTP/1.1 200 OK"); 0 when the answer does not start with one.
int answer_status(std::string_view answer) {
  if (answer.substr(0, 5) != "HTTP/") return 0;
  std::string_view line = answer.substr(0, answer.find_first_of("\r\n"));
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return 0;
  long v = parse_long(line.substr(sp + 1));
  return v < 0 ? 0 : clamp_int(v);
}

size_t parse_size(std::string_view v) {
  size_t n = 0;
  for (char ch : v) {
    if (ch < '0' || ch > '9') break;
    n = n > (SIZE_MAX - 9) / 10 ? SIZE_MAX : n * 10 + static_cast<size_t>(ch - '0');
  }
  return n;
}

bool equals_ci(std::string_view a, const char* b) {
  return a.size() == strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

// Target bytes that cannot appear in a request line are written as %XX. The path arrives
// percent-decoded, so this also keeps a decoded CR LF or blank from splitting the forwarded request;
// "%" and "+" are re-encoded so the backend decodes the same text the client sent.
size_t encode_target(std::string_view path, char* out, size_t cap) {
  static const char kHex[] = "0123456789ABCDEF";
  size_t n = 0;
  for (unsigned char c : path) {
    bool enc = c <= 0x20 || c >= 0x7F || c == '%' || c == '+' || c == '#';
    size_t need = enc ? 3 : 1;
    if (n + need >= cap) return SIZE_MAX;
    if (enc) {
      out[n++] = '%';
      out[n++] = kHex[c >> 4];
      out[n++] = kHex[c & 15];
    } else {
      out[n++] = static_cast<char>(c);
    }
  }
  return n;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c <= 0x20 || c >= 0x7F || strchr("()<>@,;:\\\"/[]?={}", c)) return false;
  return true;
}

// Builds the forwarded head; SIZE_MAX when it does not fit.
size_t build_head(char* out, std::string_view path, std::string_view method, std::string_view header_block,
                  const char* host_line, size_t body_len) {
  size_t n = 0;
  auto put = [&](const char* p, size_t len) {
    if (n == SIZE_MAX || n + len >= kHeadCap) {
      n = SIZE_MAX;
      return;
    }
    memcpy(out + n, p, len);
    n += len;
  };
  put(method.data(), method.size());
  put(" ", 1);
  if (n != SIZE_MAX) {
    size_t t = encode_target(path, out + n, kHeadCap - n);
    n = t == SIZE_MAX ? SIZE_MAX : n + t;
  }
  put(" HTTP/1.1\r\n", 11);
  if (host_line) {
    size_t hl = strcspn(host_line, "\r\n");
    put(host_line, hl);
    put("\r\n", 2);
  } else {
    char tmp[300];
    int k = snprintf(tmp, sizeof tmp, "Host: %s:%d\r\n", cfg().backend_host, cfg().backend_port);
    put(tmp, static_cast<size_t>(k));
  }
  bool skipping = false;  // continuation lines of a dropped header go with it
  size_t i = 0;
  while (i < header_block.size()) {
    size_t j = i;
    while (j < header_block.size() && header_block[j] != '\r' && header_block[j] != '\n') ++j;
    std::string_view line = header_block.substr(i, j - i);
    i = j + 1;
    if (line.empty()) continue;
    if (line[0] == ' ' || line[0] == '\t') {
      if (skipping) continue;
    } else {
      skipping = dropped_header(line);
      if (skipping) continue;
    }
    put(line.data(), line.size());
    put("\r\n", 2);
  }
  put("Connection: close\r\n", 19);
  if (body_len > 0) {
    char tmp[48];
    int k = snprintf(tmp, sizeof tmp, "Content-Length: %zu\r\n", body_len);
    put(tmp, static_cast<size_t>(k));
  }
  put("\r\n", 2);
  return n;
}

// Sends head and body with one gathered write where the socket allows; 0, or -1 with
// *head_done telling whether the head went out.
int send_request(int fd, const char* head, size_t head_len, const char* body, size_t body_len, long deadline,
                 bool* head_done) {
  size_t sent = 0, total = head_len + body_len;
  *head_done = false;
  while (sent < total) {
    iovec iov[2];
    int cnt = 0;
    if (sent < head_len) iov[cnt++] = {const_cast<char*>(head + sent), head_len - sent};
    size_t boff = sent > head_len ? sent - head_len : 0;
    if (body_len > boff) iov[cnt++] = {const_cast<char*>(body + boff), body_len - boff};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(cnt);
    ssize_t w = sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (w > 0) {
      sent += static_cast<size_t>(w);
      if (sent >= head_len) *head_done = true;
      continue;
    }
    if (w < 0 && (errno == EAGAIN || errno == EINTR) && monotonic_ms() < deadline) {
      usleep(1000);
      continue;
    }
    if (w == 0) errno = EPIPE;
    return -1;
  }
  *head_done = true;
  return 0;
}

template <bool kWrite>
long chunked_scan(char* p, size_t n) {
  size_t r = 0, w = 0;
  for (;;) {
    size_t size = 0;
    int digits = 0;
    while (r < n && isxdigit(static_cast<unsigned char>(p[r]))) {
      int c = p[r];
      size = size * 16 + static_cast<size_t>(isdigit(c) ? c - '0' : (tolower(c) - 'a' + 10));
      if (size > n) return -1;
      ++r;
      ++digits;
    }
    if (!digits) return -1;
    while (r < n && p[r] != '\r' && p[r] != '\n') ++r;  // chunk extensions
    if (r + 1 >= n || p[r] != '\r' || p[r + 1] != '\n') return -1;
    r += 2;
    if (size == 0) {
      for (;;) {  // trailer lines up to the empty line
        if (r + 1 < n && p[r] == '\r' && p[r + 1] == '\n') return static_cast<long>(w);
        const char* e = static_cast<const char*>(memmem(p + r, n - r, "\r\n", 2));
        if (!e) return -1;
        r = static_cast<size_t>(e - p) + 2;
      }
    }
    if (r + size + 2 > n) return -1;
    if (kWrite) memmove(p + w, p + r, size);
    w += size;
    r += size;
    if (p[r] != '\r' || p[r + 1] != '\n') return -1;
    r += 2;
  }
}

// What the answer head says about framing, once the head is complete.
struct Framing {
  size_t head_end = 0;  // offset after CR LF CR LF, 0 until seen
  bool chunked = false;
  bool has_length = false;
  size_t length = 0;
  bool no_body = false;
};

void parse_framing(const char* p, size_t head_end, std::string_view method, Framing* f) {
  f->head_end = head_end;
  std::string_view head(p, head_end);
  std::string_view lines = answer_headers(head);
  std::string_view te = header_value(lines, "Transfer-Encoding");
  f->chunked = ci_contains(te, "chunked");
  std::string_view cl = header_value(lines, "Content-Length");
  if (!cl.empty() && isdigit(static_cast<unsigned char>(cl[0]))) {
    f->has_length = true;
    f->length = parse_size(cl);
  }
  int status = answer_status(head);
  // An interim 1xx head is followed by the final answer: that one is read until the backend closes.
  f->no_body = status >= 200 && (method == "HEAD" || status == 204 || status == 304);
  if (status < 200) f->has_length = f->chunked = false;
}

bool answer_complete(char* p, size_t total, const Framing& f) {
  if (!f.head_end) return false;
  if (f.no_body) return true;
  size_t body = total - f.head_end;
  if (f.chunked) {
    if (body < 5 || memcmp(p + total - 4, "\r\n\r\n", 4) != 0) return false;
    return chunked_scan<false>(p + f.head_end, body) >= 0;
  }
  return f.has_length && body >= f.length;
}

// Statuses whose whole meaning is the body and its type; others (redirects need Location, 206
// needs Content-Range, 204 has no body, 401/403/5xx/429 are per-client or transient) are not kept.
bool status_storable(int status) {
  switch (status) {
    case 200:
    case 203:
    case 300:
    case 404:
    case 405:
    case 410:
    case 414:
    case 451:
      return true;
    default:
      return false;
  }
}

uint8_t encoding_code(std::string_view v, bool* ok) {
  *ok = true;
  if (v.empty() || equals_ci(v, "identity")) return shm_format::kEncIdentity;
  if (equals_ci(v, "gzip") || equals_ci(v, "x-gzip")) return shm_format::kEncGzip;
  if (equals_ci(v, "deflate")) return shm_format::kEncDeflate;
  if (equals_ci(v, "br")) return shm_format::kEncBr;
  if (equals_ci(v, "zstd")) return shm_format::kEncZstd;
  *ok = false;
  return 0;
}

// Value of a request header marker (exact case) up to CR LF, 1..511 characters, contains "true".
bool flag_header(std::string_view block, const char* name) {
  const char* b = block.data();
  size_t n = strlen(name);
  for (size_t i = 0; i + n <= block.size(); ++i) {
    if (memcmp(b + i, name, n) != 0) continue;
    size_t s = i + n, e = s;
    while (e + 1 < block.size() && !(b[e] == '\r' && b[e + 1] == '\n')) ++e;
    if (e + 1 >= block.size()) e = block.size();
    size_t len = e - s;
    return len >= 1 && len <= 511 && memmem(b + s, len, "true", 4) != nullptr;
  }
  return false;
}

// Keeps the answer's body (framing undone) under `key`; nothing is stored when the body is cut short,
// empty, or in a coding a hit could not describe.
void store_answer(char* buf, size_t total, const char* key, int ttl, std::string_view header_block) {
  const char* sep = static_cast<const char*>(memmem(buf, total, "\r\n\r\n", 4));
  if (!sep) return;
  size_t head_end = static_cast<size_t>(sep - buf) + 4;
  char* body = buf + head_end;
  size_t body_len = total - head_end;
  if (body_len == 0) return;
  const std::string_view head(buf, head_end);
  const std::string_view lines = answer_headers(head);

  std::string_view te = header_value(lines, "Transfer-Encoding");
  if (!te.empty()) {
    // Only plain chunked framing is undone; the cache keeps the payload, never the framing.
    if (!equals_ci(te, "chunked")) return;
    long n = proxy_dechunk(body, body_len);
    if (n <= 0) return;
    body_len = static_cast<size_t>(n);
  } else {
    std::string_view cl = header_value(lines, "Content-Length");
    if (!cl.empty()) {
      size_t want = parse_size(cl);
      if (body_len < want) return;  // cut short: never keep a partial body
      body_len = want;
      if (body_len == 0) return;
    }
  }
  bool enc_ok = false;
  uint8_t enc = encoding_code(header_value(lines, "Content-Encoding"), &enc_ok);
  if (!enc_ok) return;  // a hit could not describe this coding

  int status = answer_status(head);
  // The type the client saw: the answer head's Content-Type, whatever the letter case of its name.
  char ctype[127] = "unknown";
  std::string_view ct = header_value(lines, "Content-Type");
  size_t ctn = 0;
  while (ctn < ct.size() && ct[ctn] != ';') ++ctn;
  while (ctn > 0 && (ct[ctn - 1] == ' ' || ct[ctn - 1] == '\t')) --ctn;
  if (ctn >= 1 && ctn <= 126) {
    memcpy(ctype, ct.data(), ctn);
    ctype[ctn] = 0;
  }
  CacheMeta meta{};
  if (strstr(ctype, "application/json")) {
    meta = cache_meta_json(status);
    meta.searchable = flag_header(header_block, "X-Searchable-Fields:") ? 1 : 0;
    meta.sortable = flag_header(header_block, "X-Sortable-Fields:") ? 1 : 0;
  } else {
    snprintf(meta.content_type, sizeof meta.content_type, "%s", ctype);
    meta.status = static_cast<uint32_t>(status);
  }
  meta.ttl = static_cast<uint32_t>(ttl);
  meta.encoding = enc;
  cache_store(key, body, body_len, ttl, &meta);
}

// ---- The steps of proxy_forward ----

// The proxy's own answers (400, 411, 431 and 502 "Bad Gateway", 66 bytes) are the fixed error form
// and carry no server header lines.
void send_fixed_error(int client, int code, const char* text) {
  Answer a;
  a.error(code, text);
  send_answer(client, a);
}

void send_bad_gateway(int client) {
  send_fixed_error(client, 502, "Bad Gateway");
}

// A connected socket to the configured backend, or -1. The send time-out also bounds the connect.
int connect_backend(int timeout_ms) {
  const Config& c = cfg();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(c.backend_port));
  if (inet_pton(AF_INET, c.backend_host, &addr.sin_addr) != 1) return -1;  // names are not resolved
  Fd be(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (be.get() < 0) return -1;
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(be.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  setsockopt(be.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int one = 1;
  setsockopt(be.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(be.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  return be.release();
}

// Sends the request; on failure says which part did not go out.
bool exchange_send(int be, const char* head, size_t head_len, const char* body, size_t body_len,
                   long deadline) {
  bool head_done = false;
  if (send_request(be, head, head_len, body, body_len, deadline, &head_done) == 0) return true;
  if (!head_done)
    fprintf(stderr, "❌ [PROXY] Failed to send headers: %s\n", strerror(errno));
  else
    fprintf(stderr, "❌ [PROXY] Failed to send body: %s (errno=%d)\n", strerror(errno), errno);
  return false;
}

// Reads the answer into the thread's buffer until the backend closes, the framing says the answer is
// complete, or the deadline passes. False only when the buffer cannot be had or grown.
bool exchange_receive(int be, std::string_view method, long deadline, RecvBuffer* rb, size_t* total_out) {
  size_t total = 0;
  if (!rb->reserve(kInitialBuf)) return false;
  Framing fr;
  for (;;) {
    if (rb->cap - total < 65536 + 1 && !rb->reserve(total + kGrowStep)) return false;
    long left = deadline - monotonic_ms();
    if (left <= 0) break;
    pollfd pfd{be, POLLIN, 0};
    int pr = poll(&pfd, 1, static_cast<int>(left));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) break;
    ssize_t r = recv(be, rb->p + total, rb->cap - total - 1, 0);
    if (r == 0) break;
    if (r < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      break;
    }
    size_t before = total;
    total += static_cast<size_t>(r);
    if (!fr.head_end) {
      size_t from = before > 3 ? before - 3 : 0;
      const char* sep = static_cast<const char*>(memmem(rb->p + from, total - from, "\r\n\r\n", 4));
      if (sep) parse_framing(rb->p, static_cast<size_t>(sep - rb->p) + 4, method, &fr);
    }
    // The backend was asked to close, but an answer whose framing is complete needs no wait for it.
    if (answer_complete(rb->p, total, fr)) break;
  }
  *total_out = total;
  return true;
}

// Relays the answer unchanged, then keeps its body when the request and the answer allow it.
void relay_and_store(int client, SSL* tls, char* answer, size_t total, std::string_view path,
                     std::string_view method, std::string_view header_block, const char* cache_key) {
  int ttl = 0;
  if (method == "GET" && cache_key && cache_key[0]) {
    char cpath[4096];
    size_t pl = path.size() < sizeof cpath - 1 ? path.size() : sizeof cpath - 1;
    memcpy(cpath, path.data(), pl);
    cpath[pl] = 0;
    ttl = proxy_answer_ttl(std::string_view(answer, total), cpath, header_block);
  }
  if (send_all(client, answer, total) != 0) return;
  // Stored before the client sees the end of the answer, so a request that follows it finds the entry.
  if (ttl > 0) {
    if (strlen(cache_key) >= static_cast<size_t>(cfg().cache_key_max_len)) {
      vk_log("[CACHE] Key too long, skipping cache");
    } else {
      store_answer(answer, total, cache_key, ttl, header_block);
    }
  }
  if (!tls) shutdown(client, SHUT_WR);
}

}  // namespace

long proxy_dechunk(char* body, size_t len) {
  return chunked_scan<true>(body, len);
}
bool proxy_chunked_complete(const char* body, size_t len) {
  return chunked_scan<false>(const_cast<char*>(body), len) >= 0;
}

int proxy_answer_ttl(std::string_view answer, const char* path, std::string_view header_block) {
  const Config& c = cfg();
  int ttl = 0, max_size = 0, storage = 0;
  int t = 0;
  if (is_cachable(path, "GET", &ttl, &max_size, &storage)) {
    t = ttl;
    vk_log("[CACHE] is_cachable matched: path=%s ttl=%d storage=%s", path, t, storage == 1 ? "DISK" : "SHM");
  }
  // Only the answer's head is read: a body that quotes header lines changes nothing.
  const std::string_view lines = answer_headers(answer);
  const int status = answer_status(answer);
  for_each_header(lines, "X-Cache-TTL", [&](std::string_view v) {
    long n = parse_long(v);
    if (n >= 0) t = clamp_int(n);
    return true;
  });
  // Every Cache-Control line counts: a refusal on any of them wins, the first max-age sets the time.
  auto refuses = [](std::string_view v) {
    return ci_contains(v, "no-cache") || ci_contains(v, "no-store") || ci_contains(v, "private");
  };
  if (for_each_header(lines, "Cache-Control", refuses)) t = 0;
  for_each_header(lines, "Cache-Control", [&](std::string_view v) {
    const char* ma = ci_find(v.data(), v.size(), "max-age=");
    if (!ma) return false;
    long n = parse_long(v.substr(static_cast<size_t>(ma - v.data()) + 8));
    if (n > 0 && t > 0) t = clamp_int(n);
    return true;
  });
  if (ci_contains(header_block, "authorization:") || ci_contains(header_block, "cookie:")) {
    if (c.auth_cache_mode == 0) return 0;
    if (c.auth_cache_ttl > 0) t = c.auth_cache_ttl;
  }
  if (t <= 0) return 0;
  // Refusals that hold even over a credential lifetime.
  if (has_header(lines, "Set-Cookie")) return 0;
  if (for_each_header(lines, "Cache-Control", [](std::string_view v) {
        return ci_contains(v, "no-store") || ci_contains(v, "private");
      }))
    return 0;
  if (for_each_header(lines, "Pragma", [](std::string_view v) { return ci_contains(v, "no-cache"); }))
    return 0;
  if (for_each_header(lines, "Vary", [](std::string_view v) {
        return ci_contains(v, "Cookie") || ci_contains(v, "Authorization");
      }))
    return 0;
  if (!status_storable(status)) return 0;
  return t;
}

void proxy_forward(int client, SSL* tls, std::string_view path, std::string_view method, const char* body,
                   size_t body_len, std::string_view header_block, const char* host_line,
                   const char* cache_key) {
  if (!is_token(method)) return send_fixed_error(client, 400, "Bad Request");
  // The reader frames request bodies by Content-Length only; a body framed otherwise is refused
  // rather than forwarded half-framed.
  if (has_header(header_block, "Transfer-Encoding")) return send_fixed_error(client, 411, "Length Required");
  if (!body) body_len = 0;
  char head[kHeadCap];
  size_t head_len = build_head(head, path, method, header_block, host_line, body_len);
  if (head_len == SIZE_MAX) return send_fixed_error(client, 431, "Request Header Fields Too Large");

  const int timeout_ms = cfg().backend_timeout_ms;
  Fd be(connect_backend(timeout_ms));
  if (be.get() < 0) return send_bad_gateway(client);
  // One deadline bounds sending and the whole answer: a backend that trickles bytes cannot hold the
  // worker longer than that.
  const long deadline = monotonic_ms() + timeout_ms;
  if (!exchange_send(be.get(), head, head_len, body, body_len, deadline)) return send_bad_gateway(client);

  RecvBuffer& rb = t_recv;
  TrimAtExit trim(&rb);
  size_t total = 0;
  if (!exchange_receive(be.get(), method, deadline, &rb, &total) || total == 0)
    return send_bad_gateway(client);
  relay_and_store(client, tls, rb.p, total, path, method, header_block, cache_key);
}
