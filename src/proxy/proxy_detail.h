// The proxy's head handling shared by the relay (proxy.cpp): parsing and rewriting answer heads,
// building the forwarded request head, and the store plan. Internal to proxy/.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cache/shm_cache.h"
#include "cache/shm_format.h"
#include "proxy/proxy.h"
#include "wire/conn.h"

namespace proxy_detail {

bool has_header(std::string_view lines, std::string_view name);
std::string_view header_value(std::string_view lines, std::string_view name);
bool is_token(std::string_view s);
// The status code of the status line ("HTTP/1.1 200 OK"); 0 when the answer does not start with one.
int answer_status(std::string_view answer);
// An answer's header lines after the status line, up to the blank line.
std::string_view answer_headers(std::string_view answer);
// Whether a Connection line of `lines` carries the token `token` (any letter case).
bool connection_has(std::string_view lines, std::string_view token);
// Value of a request header marker (exact case) up to CR LF, 1..511 characters, contains "true".
bool flag_header(std::string_view block, const char* name);

// proxy_answer_ttl with the request's credentials (an Authorization or Cookie line) already known.
int answer_ttl(std::string_view answer, const char* path, bool credentials);

// Builds the forwarded head into out[0, cap); SIZE_MAX when it does not fit. `default_host`: the
// Host line's value when the client sent none; `keep`: the backend connection may carry another
// request (else the head asks the backend to close it).
size_t build_head(char* out, size_t cap, const ProxyRequest& req, size_t body_len, const char* default_host,
                  bool keep);

// The proxy's own answers (400, 411, 431 and 502 "Bad Gateway") in the fixed error form; the code
// sent, 0 when it could not be.
int send_fixed_error(Conn& client, int code, const char* text);

// Framing of the answer body, from its head.
struct Framing {
  bool chunked = false;
  bool has_length = false;
  size_t length = 0;
  bool no_body = false;
};
Framing parse_framing(std::string_view head, std::string_view method);

// What storing the answer needs, taken from its head before the head is rewritten for the client.
struct StorePlan {
  bool wanted = false;
  int ttl = 0;
  CacheMeta meta{};
  StoredHead head;
  char lines[shm_format::kMaxHeadLines];
};
// Decides whether the answer may be stored and prepares its metadata; false leaves it relay-only.
bool plan_store(std::string_view head, bool searchable, bool sortable, int ttl, StorePlan* plan);

// Rewrites the head in place for the client: hop-by-hop lines out (and a Content-Length beside
// chunked framing), `ending` (the client hop's Connection line and the blank line) in. The body
// bytes already read follow the new head directly. Returns the new head length; *total moves with it.
// The buffer needs room for `ending` beyond *total.
size_t rewrite_head(char* p, size_t head_end, bool chunked, std::string_view ending, size_t* total);

// How many of `n` new body bytes belong to the answer, and whether they complete it.
struct BodyTracker {
  Framing f;
  size_t seen = 0;
  ChunkedEnd chunks;
  bool complete = false;
  bool broken = false;  // the framing went wrong: relay what came and do not store

  size_t take(const char* p, size_t n) {
    if (f.no_body) {
      complete = true;
      return 0;
    }
    if (f.chunked) {
      size_t k = chunks.feed(p, n);
      complete = chunks.done();
      broken = chunks.failed();
      seen += k;
      return k;
    }
    if (f.has_length) {
      size_t k = f.length - seen < n ? f.length - seen : n;
      seen += k;
      complete = seen == f.length;
      return k;
    }
    seen += n;
    return n;
  }
};

}  // namespace proxy_detail
