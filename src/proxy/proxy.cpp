// Reverse proxy: one backend connection per request. proxy_forward reads as its steps: build the
// request head, connect, send, read the answer's head, then relay the body as it arrives and (when
// cacheable) store it. Whatever the proxy learns about the answer comes from the answer's head; the
// body is only relayed, bounded by its own framing, and kept for the cache.
//
// Memory: each worker keeps one 64 KiB relay buffer. An answer being stored grows a buffer up to
// cache_max_object_size_mb; anything above the relay size is given back when the request ends, so
// large answers never stay resident per thread.
#include "proxy/proxy.h"
#include "proxy/proxy_detail.h"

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

#include "common/clock.h"
#include "cache/cache_key.h"
#include "cache/shm_cache.h"
#include "common/fd.h"
#include "common/printable.h"
#include "core/config.h"
#include "core/logger.h"
#include "wire/answer.h"
#include "wire/wire.h"

namespace proxy_detail {

int64_t wall_now() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return ts.tv_sec;
}

bool equals_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool name_is(std::string_view line, std::string_view name) {
  return line.size() > name.size() && line[name.size()] == ':' &&
         strncasecmp(line.data(), name.data(), name.size()) == 0;
}

std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// Calls fn(line) for each line of a header block; lines end at LF (a CR before it is dropped).
template <class Fn>
void for_each_line(std::string_view lines, Fn&& fn) {
  size_t i = 0;
  while (i < lines.size()) {
    size_t j = lines.find('\n', i);
    if (j == std::string_view::npos) j = lines.size();
    std::string_view line = lines.substr(i, j - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && fn(line)) return;
    i = j + 1;
  }
}

// The one header walker: calls fn(value) for each line of `lines` named `name` (any letter case,
// colon right after), the value trimmed, until fn returns true; returns whether it did. Callers hand
// it a head only, so a body is never read as headers, whatever it looks like.
template <class Fn>
bool for_each_header(std::string_view lines, std::string_view name, Fn&& fn) {
  bool stopped = false;
  for_each_line(lines, [&](std::string_view line) {
    if (!name_is(line, name)) return false;
    stopped = fn(trim(line.substr(name.size() + 1)));
    return stopped;
  });
  return stopped;
}

bool has_header(std::string_view lines, std::string_view name) {
  return for_each_header(lines, name, [](std::string_view) { return true; });
}

// First value of a header, trimmed; empty when absent.
std::string_view header_value(std::string_view lines, std::string_view name) {
  std::string_view out;
  for_each_header(lines, name, [&](std::string_view v) {
    out = v;
    return true;
  });
  return out;
}

// Calls fn(element) for each comma-separated element of the values of every `name` line, trimmed,
// empty elements skipped; stops when fn returns true and says whether it did.
template <class Fn>
bool for_each_element(std::string_view lines, std::string_view name, Fn&& fn) {
  return for_each_header(lines, name, [&](std::string_view v) {
    while (!v.empty()) {
      size_t c = v.find(',');
      std::string_view e = trim(v.substr(0, c));
      if (!e.empty() && fn(e)) return true;
      if (c == std::string_view::npos) break;
      v.remove_prefix(c + 1);
    }
    return false;
  });
}

// Whether the Connection lines of `lines` name the header `name` (it then belongs to that hop).
bool named_by_connection(std::string_view lines, std::string_view name) {
  return for_each_element(lines, "Connection", [&](std::string_view e) { return equals_ci(e, name); });
}

bool connection_has(std::string_view lines, std::string_view token) {
  return named_by_connection(lines, token);
}

std::string_view line_name(std::string_view line) {
  size_t c = line.find(':');
  return c == std::string_view::npos ? std::string_view() : line.substr(0, c);
}

// Lines that belong to one connection, in a request or an answer.
bool hop_by_hop(std::string_view line, std::string_view all_lines) {
  static const char* const kNames[] = {"Connection", "Keep-Alive", "Proxy-Connection", "Upgrade", "TE"};
  for (const char* n : kNames)
    if (name_is(line, n)) return true;
  std::string_view name = line_name(line);
  return !name.empty() && named_by_connection(all_lines, name);
}

// An answer's header lines: after the status line, up to the first CR LF CR LF, or to the end when
// the head never ended.
std::string_view answer_headers(std::string_view answer) {
  size_t nl = answer.find('\n');
  if (nl == std::string_view::npos) return {};
  size_t from = nl + 1;
  size_t blank = answer.find("\r\n\r\n");
  if (blank == std::string_view::npos) return answer.substr(from);
  // A blank line right after the status line: no header lines, but still a view into the answer
  // (callers take offsets from its data()).
  return blank < from ? answer.substr(from, 0) : answer.substr(from, blank - from);
}

// Leading decimal number after optional blanks and a sign, saturating, 0 without digits.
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

// A delta-seconds value: digits only, saturating; -1 when it is anything else.
long parse_seconds(std::string_view v) {
  if (v.empty()) return -1;
  long n = 0;
  for (char ch : v) {
    if (ch < '0' || ch > '9') return -1;
    int d = ch - '0';
    n = n > (LONG_MAX - d) / 10 ? LONG_MAX : n * 10 + d;
  }
  return n;
}

int clamp_int(long v) {
  return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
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

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c <= 0x20 || c >= 0x7F || strchr("()<>@,;:\\\"/[]?={}", c)) return false;
  return true;
}

// ---- Cache-Control ----

constexpr long kAbsent = -2;  // directive not given; -1 = given with an unusable value

struct CacheDirectives {
  bool no_store = false, no_cache = false, is_private = false;
  long s_maxage = kAbsent, max_age = kAbsent;
};

// Reads every Cache-Control line as a list of directives: name [= token | quoted-string]. Names
// match in any case; a quoted value is one value whatever it holds, so `foo="max-age=1"` is no
// max-age. The first occurrence of a lifetime wins.
CacheDirectives parse_cache_control(std::string_view lines) {
  CacheDirectives d;
  auto apply = [&](std::string_view name, std::string_view value, bool has_value) {
    auto seconds = [&](long* slot) {
      if (*slot == kAbsent) *slot = has_value ? parse_seconds(value) : -1;
    };
    if (equals_ci(name, "no-store"))
      d.no_store = true;
    else if (equals_ci(name, "no-cache"))
      d.no_cache = true;
    else if (equals_ci(name, "private"))
      d.is_private = true;
    else if (equals_ci(name, "s-maxage"))
      seconds(&d.s_maxage);
    else if (equals_ci(name, "max-age"))
      seconds(&d.max_age);
  };
  for_each_header(lines, "Cache-Control", [&](std::string_view v) {
    size_t i = 0;
    while (i < v.size()) {
      while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == ',')) ++i;
      size_t ns = i;
      while (i < v.size() && v[i] != '=' && v[i] != ',' && v[i] != ' ' && v[i] != '\t') ++i;
      std::string_view name = v.substr(ns, i - ns);
      while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
      std::string_view value;
      bool has_value = false;
      if (i < v.size() && v[i] == '=') {
        has_value = true;
        ++i;
        while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
        if (i < v.size() && v[i] == '"') {
          size_t vs = ++i;
          while (i < v.size() && v[i] != '"') i += v[i] == '\\' ? 2 : 1;
          value = v.substr(vs, (i < v.size() ? i : v.size()) - vs);
          if (i < v.size()) ++i;
        } else {
          size_t vs = i;
          while (i < v.size() && v[i] != ',' && v[i] != ' ' && v[i] != '\t') ++i;
          value = v.substr(vs, i - vs);
        }
      }
      // Anything up to the next comma is not part of this directive.
      while (i < v.size() && v[i] != ',') ++i;
      if (!name.empty()) apply(name, value, has_value);
    }
    return false;
  });
  return d;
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

// ---- The request head ----

// The target as received, made safe for a request line: bytes that cannot appear there are written
// as %XX; everything else ("%", "+", "&" …) goes unchanged, so the backend decodes what the client
// sent. An absolute-form target is reduced to its path.
size_t put_target(std::string_view target, char* out, size_t cap) {
  static const char kHex[] = "0123456789ABCDEF";
  if (size_t s = target.find("://"); s != std::string_view::npos && target[0] != '/') {
    size_t slash = target.find('/', s + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (target.empty()) target = "/";
  size_t n = 0;
  for (unsigned char c : target) {
    bool enc = c <= 0x20 || c >= 0x7F || c == '#';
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

// Request headers the proxy drops: the client's hop (with what its Connection line names), the
// framing it writes itself, and Expect (the body goes with the head in one piece).
bool dropped_request_header(std::string_view line, std::string_view block) {
  static const char* const kNames[] = {"Host", "Transfer-Encoding", "Content-Length", "Expect"};
  for (const char* n : kNames)
    if (name_is(line, n)) return true;
  return hop_by_hop(line, block);
}

// Builds the forwarded head into out[0, cap); SIZE_MAX when it does not fit. `default_host`: the
// Host line's value when the client sent none; `keep`: the backend connection may carry another
// request (else the head asks the backend to close it).
size_t build_head(char* out, size_t cap, const ProxyRequest& req, size_t body_len, const char* default_host,
                  bool keep) {
  size_t n = 0;
  auto put = [&](const char* p, size_t len) {
    if (n == SIZE_MAX || n + len >= cap) {
      n = SIZE_MAX;
      return;
    }
    memcpy(out + n, p, len);
    n += len;
  };
  put(req.method.data(), req.method.size());
  put(" ", 1);
  if (n != SIZE_MAX) {
    size_t t = put_target(req.target, out + n, cap - n);
    n = t == SIZE_MAX ? SIZE_MAX : n + t;
  }
  put(" HTTP/1.1\r\n", 11);
  if (req.host_line) {
    size_t hl = strcspn(req.host_line, "\r\n");
    put(req.host_line, hl);
    put("\r\n", 2);
  } else {
    char tmp[300];
    int k = snprintf(tmp, sizeof tmp, "Host: %s\r\n", default_host);
    put(tmp, static_cast<size_t>(k));
  }
  const std::string_view block = req.header_block;
  bool skipping = false;  // continuation lines of a dropped header go with it
  size_t i = 0;
  while (i < block.size()) {
    size_t j = i;
    while (j < block.size() && block[j] != '\r' && block[j] != '\n') ++j;
    std::string_view line = block.substr(i, j - i);
    i = j + 1;
    if (line.empty()) continue;
    if (line[0] == ' ' || line[0] == '\t') {
      if (skipping) continue;
    } else {
      skipping = dropped_request_header(line, block);
      if (skipping) continue;
    }
    put(line.data(), line.size());
    put("\r\n", 2);
  }
  if (!keep) put("Connection: close\r\n", 19);
  if (body_len > 0 || has_header(block, "Content-Length")) {
    char tmp[48];
    int k = snprintf(tmp, sizeof tmp, "Content-Length: %zu\r\n", body_len);
    put(tmp, static_cast<size_t>(k));
  }
  put("\r\n", 2);
  return n;
}

// The proxy's own answers (400, 411, 431 and 502 "Bad Gateway", 66 bytes) are the fixed error form
// and carry no server header lines.
int send_fixed_error(Conn& client, int code, const char* text) {
  Answer a;
  a.error(code, text);
  return send_answer(client, a) == 0 ? code : 0;
}

Framing parse_framing(std::string_view head, std::string_view method) {
  Framing f;
  std::string_view lines = answer_headers(head);
  int status = answer_status(head);
  f.chunked = for_each_element(lines, "Transfer-Encoding",
                               [](std::string_view e) { return equals_ci(e, "chunked"); });
  std::string_view cl = header_value(lines, "Content-Length");
  if (!f.chunked && !cl.empty() && isdigit(static_cast<unsigned char>(cl[0]))) {
    f.has_length = true;
    f.length = parse_size(cl);
  }
  f.no_body = method == "HEAD" || status == 204 || status == 304 || (status >= 100 && status < 200);
  return f;
}

// Decides whether the answer may be stored and prepares its metadata; false leaves it relay-only.
bool plan_store(std::string_view head, bool searchable, bool sortable, int ttl, StorePlan* plan) {
  const std::string_view lines = answer_headers(head);
  bool enc_ok = false;
  uint8_t enc = encoding_code(header_value(lines, "Content-Encoding"), &enc_ok);
  if (!enc_ok) return false;  // a hit could not describe this coding
  long n = proxy_stored_lines(lines, plan->lines, sizeof plan->lines);
  if (n < 0) return false;  // a hit could not replay this head
  plan->head.lines = std::string_view(plan->lines, static_cast<size_t>(n));
  long age = parse_seconds(header_value(lines, "Age"));
  plan->head.age = age > 0 ? static_cast<uint32_t>(age > INT_MAX ? INT_MAX : age) : 0;

  const int status = answer_status(head);
  // The content type without parameters, for the metadata; the full line is among the stored lines.
  char ctype[127] = "unknown";
  std::string_view ct = header_value(lines, "Content-Type");
  size_t ctn = 0;
  while (ctn < ct.size() && ct[ctn] != ';') ++ctn;
  while (ctn > 0 && (ct[ctn - 1] == ' ' || ct[ctn - 1] == '\t')) --ctn;
  if (ctn >= 1 && ctn <= 126) {
    memcpy(ctype, ct.data(), ctn);
    ctype[ctn] = 0;
  }
  CacheMeta& meta = plan->meta;
  if (strstr(ctype, "application/json")) {
    meta = cache_meta_json(status);
    meta.searchable = searchable ? 1 : 0;
    meta.sortable = sortable ? 1 : 0;
  } else {
    snprintf(meta.content_type, sizeof meta.content_type, "%s", ctype);
    meta.status = static_cast<uint32_t>(status);
  }
  meta.ttl = static_cast<uint32_t>(ttl);
  meta.encoding = enc;
  plan->ttl = ttl;
  plan->wanted = true;
  return true;
}

// Rewrites the head in place for the client: hop-by-hop lines out (and a Content-Length beside
// chunked framing, which the client must not trust), `ending` (the client hop's Connection line and
// the blank line) in. The body bytes already read follow the new head directly. Returns the new head
// length; *total moves with it.
size_t rewrite_head(char* p, size_t head_end, bool chunked, std::string_view ending, size_t* total) {
  const std::string_view lines = answer_headers({p, head_end});
  // Which lines go is decided on the original text before anything moves.
  bool drop[256];
  size_t count = 0;
  for_each_line(lines, [&](std::string_view line) {
    if (count < sizeof drop)
      drop[count] = hop_by_hop(line, lines) || (chunked && name_is(line, "Content-Length"));
    ++count;
    return false;
  });
  size_t w = static_cast<size_t>(lines.data() - p);  // after the status line
  size_t idx = 0, i = w;
  const size_t lines_end = w + lines.size();
  while (i < lines_end) {
    size_t j = i;
    while (j < lines_end && p[j] != '\n') ++j;
    size_t next = j < lines_end ? j + 1 : lines_end;
    size_t len = j - i;
    if (len && p[i + len - 1] == '\r') --len;
    if (len) {
      // Past the table (an absurd head), only the fixed hop-by-hop names are dropped.
      bool d = idx < sizeof drop ? drop[idx] : hop_by_hop({p + i, len}, {});
      ++idx;
      if (!d) {
        memmove(p + w, p + i, len);
        memcpy(p + w + len, "\r\n", 2);
        w += len + 2;
      }
    }
    i = next;
  }
  const size_t body_have = *total - head_end;
  const size_t new_head = w + ending.size();
  memmove(p + new_head, p + head_end, body_have);
  memcpy(p + w, ending.data(), ending.size());
  *total = new_head + body_have;
  return new_head;
}

}  // namespace proxy_detail

using namespace proxy_detail;

size_t ChunkedEnd::feed(const char* p, size_t n) {
  size_t i = 0;
  while (i < n && state_ != kDone && state_ != kFailed) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    switch (state_) {
      case kSize:
        if (isxdigit(c)) {
          if (++digits_ > 15) {
            state_ = kFailed;
            break;
          }
          left_ = left_ * 16 + static_cast<uint64_t>(isdigit(c) ? c - '0' : tolower(c) - 'a' + 10);
        } else if (digits_ && (c == ';' || c == ' ' || c == '\t')) {
          state_ = kExt;
        } else if (digits_ && c == '\r') {
          state_ = kSizeLf;
        } else {
          state_ = kFailed;
          break;
        }
        ++i;
        break;
      case kExt:
        if (c == '\r')
          state_ = kSizeLf;
        else if (c == '\n')
          state_ = kFailed;
        ++i;
        break;
      case kSizeLf:
        if (c != '\n') {
          state_ = kFailed;
          break;
        }
        ++i;
        digits_ = 0;
        state_ = left_ ? kData : kTrailerStart;
        break;
      case kData: {
        size_t k = static_cast<size_t>(left_ < n - i ? left_ : n - i);
        left_ -= k;
        i += k;
        if (!left_) state_ = kDataCr;
        break;
      }
      case kDataCr:
        state_ = c == '\r' ? kDataLf : kFailed;
        if (state_ == kDataLf) ++i;
        break;
      case kDataLf:
        state_ = c == '\n' ? kSize : kFailed;
        if (state_ == kSize) ++i;
        break;
      case kTrailerStart:
        ++i;
        state_ = c == '\r' ? kEndLf : kTrailer;
        break;
      case kTrailer:
        ++i;
        if (c == '\n') state_ = kTrailerStart;
        break;
      case kEndLf:
        if (c != '\n') {
          state_ = kFailed;
          break;
        }
        ++i;
        state_ = kDone;
        break;
      case kDone:
      case kFailed:
        break;
    }
  }
  return i;
}

long proxy_dechunk(char* body, size_t len) {
  return chunked_scan<true>(body, len);
}
bool proxy_chunked_complete(const char* body, size_t len) {
  return chunked_scan<false>(const_cast<char*>(body), len) >= 0;
}

bool proxy_parse_http_date(std::string_view text, int64_t* out) {
  char buf[64];
  text = trim(text);
  if (text.empty() || text.size() >= sizeof buf) return false;
  memcpy(buf, text.data(), text.size());
  buf[text.size()] = 0;
  // IMF-fixdate first, then the two obsolete forms recipients still accept.
  static const char* const kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                       "%a %b %e %H:%M:%S %Y"};
  for (const char* form : kForms) {
    tm t{};
    const char* end = strptime(buf, form, &t);
    if (end && *end == 0) {
      *out = static_cast<int64_t>(timegm(&t));
      return true;
    }
  }
  return false;
}

long proxy_stored_lines(std::string_view lines, char* out, size_t cap) {
  static const char* const kNotReplayed[] = {
      "Content-Length", "Transfer-Encoding", "Trailer",          "Set-Cookie", "Set-Cookie2", "Date", "Age",
      "X-Cache-TTL",    "X-Powered-By",      "X-Velkora-Version"};
  size_t n = 0;
  bool fits = true;
  for_each_line(lines, [&](std::string_view line) {
    if (line[0] == ' ' || line[0] == '\t' || line.find('\r') != std::string_view::npos ||
        line.find(':') == std::string_view::npos) {
      fits = false;
      return true;
    }
    if (hop_by_hop(line, lines)) return false;
    for (const char* name : kNotReplayed)
      if (name_is(line, name)) return false;
    if (n + line.size() + 2 > cap) {
      fits = false;
      return true;
    }
    memcpy(out + n, line.data(), line.size());
    memcpy(out + n + line.size(), "\r\n", 2);
    n += line.size() + 2;
    return false;
  });
  return fits ? static_cast<long>(n) : -1;
}

bool proxy_answer_head_ok(std::string_view head) {
  if (head.size() > 65536) return false;
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.size() == head.size()) return false;  // no status line end
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // "HTTP/1.x" SP three digits, then SP and a reason, or nothing.
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || !digit(line[7]) || line[8] != ' ') return false;
  if (!digit(line[9]) || !digit(line[10]) || !digit(line[11])) return false;
  if (line.size() > 12 && line[12] != ' ') return false;
  const int status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  if (status < 100 || status > 599) return false;
  // Content-Length: digits only (a value read as its leading number would frame a guess) and one
  // length however often it is given.
  bool ok = true, seen = false;
  uint64_t first = 0;
  for_each_header(answer_headers(head), "Content-Length", [&](std::string_view v) {
    uint64_t n = 0;
    ok = !v.empty() && v.size() <= 18;
    for (size_t i = 0; ok && i < v.size(); ++i) {
      ok = digit(v[i]);
      n = n * 10 + static_cast<uint64_t>(v[i] - '0');
    }
    ok = ok && (!seen || n == first);
    seen = true;
    first = n;
    return !ok;
  });
  return ok;
}

int proxy_answer_ttl(std::string_view answer, const char* path, std::string_view header_block) {
  return proxy_detail::answer_ttl(
      answer, path, has_header(header_block, "Authorization") || has_header(header_block, "Cookie"));
}

int proxy_detail::answer_ttl(std::string_view answer, const char* path, bool credentials) {
  const Config& c = cfg();
  int ttl = 0, max_size = 0, storage = 0;
  int t = 0;
  if (is_cachable(path, "GET", &ttl, &max_size, &storage)) {
    t = ttl;
    char shown[256];
    vk_log("[CACHE] is_cachable matched: path=%s ttl=%d storage=%s", printable(path, shown, sizeof shown), t,
           storage == 1 ? "DISK" : "SHM");
  }
  // Only the answer's head is read: a body that quotes header lines changes nothing.
  const std::string_view lines = answer_headers(answer);
  const int status = answer_status(answer);
  for_each_header(lines, "X-Cache-TTL", [&](std::string_view v) {
    long n = parse_long(v);
    if (n >= 0) t = clamp_int(n);
    return true;
  });
  if (credentials && c.auth_cache_mode == 0) return 0;
  // The rules (or X-Cache-TTL) decide whether this path is kept at all.
  if (t <= 0) return 0;

  const CacheDirectives cc = parse_cache_control(lines);
  if (cc.no_store || cc.is_private || cc.no_cache) return 0;
  if (for_each_element(lines, "Pragma", [](std::string_view e) { return equals_ci(e, "no-cache"); }))
    return 0;
  if (has_header(lines, "Set-Cookie")) return 0;
  // The key carries no request header but the coding (handled at the hit), so an answer that varies
  // on anything else would reach clients it was not made for.
  if (for_each_element(lines, "Vary", [](std::string_view e) { return !equals_ci(e, "Accept-Encoding"); }))
    return 0;
  if (!status_storable(status)) return 0;

  // The backend's own lifetime replaces the rule's: a shared cache keeps an answer no longer than
  // its origin allows.
  bool spoke = true;
  const long given = cc.s_maxage != kAbsent ? cc.s_maxage : cc.max_age;
  if (given != kAbsent) {
    if (given <= 0) return 0;  // 0, negative or unreadable
    t = clamp_int(given);
  } else if (std::string_view ex = header_value(lines, "Expires"); has_header(lines, "Expires")) {
    int64_t expires = 0, date = 0;
    if (!proxy_parse_http_date(ex, &expires)) return 0;  // an unreadable date means already expired
    if (!proxy_parse_http_date(header_value(lines, "Date"), &date)) date = wall_now();
    if (expires <= date) return 0;
    t = clamp_int(static_cast<long>(expires - date));
  } else {
    spoke = false;
  }
  const long age = parse_seconds(header_value(lines, "Age"));
  if (age > 0) {
    if (age >= t) return 0;
    t -= static_cast<int>(age);
  }
  if (credentials && c.auth_cache_ttl > 0) t = spoke && t < c.auth_cache_ttl ? t : c.auth_cache_ttl;
  return t;
}
