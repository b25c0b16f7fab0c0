// The reverse proxy's answer rules: which backend answers may be stored and for how long, the
// header lines a hit replays, and chunked framing. The exchange itself is the relay (proxy/relay.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

typedef struct ssl_st SSL;

struct ProxyRequest {
  std::string_view method;
  std::string_view target;          // as the client sent it: forwarded unchanged on the request line
  std::string_view path;            // the decoded target the cache rules see
  std::string_view header_block;    // the client's header lines after the request line, no blank line
  std::string_view body;            // the request body that was read
  const char* host_line = nullptr;  // "Host: <value>" or nullptr
  const char* cache_key = nullptr;  // the request's key or nullptr (then nothing is stored)
};

// Whether a backend answer head (status line through the blank line) may be relayed: the status
// line is "HTTP/1.x", a space, three digits 100-599, then a space or its end; every Content-Length
// value is digits only and all of them are equal; the head is at most 64 KiB (a relay's buffer bounds it
// lower). Checked before any byte reaches the client, so a refused head becomes a 502 and nothing is stored.
bool proxy_answer_head_ok(std::string_view head);

// Time to live for a backend answer, 0 = do not store. The cache rules or X-Cache-TTL make an answer
// cacheable; the backend's Cache-Control (no-store, private, no-cache refuse; s-maxage over max-age),
// Expires and Age bound the lifetime; credentials, Set-Cookie, Pragma: no-cache, a Vary on anything
// but Accept-Encoding and statuses the cache cannot replay refuse. `answer` is the whole answer or its
// head; only the head (status line and header lines up to the blank line) is read; header names
// match in any letter case.
int proxy_answer_ttl(std::string_view answer, const char* path, std::string_view header_block);

// An HTTP date (IMF-fixdate, RFC 850 or asctime form) as Unix seconds; false when it is none.
bool proxy_parse_http_date(std::string_view text, int64_t* out);

// The end-to-end header lines of an answer head (`lines`: header lines after the status line) as a
// hit replays them, each ending in CR LF: without hop-by-hop lines and those the Connection line
// names, framing (Content-Length, Transfer-Encoding, Trailer), Set-Cookie, Date and Age (a hit
// writes its own), X-Cache-TTL and the server's own lines. Returns the length written, or -1 when
// they do not fit `cap` or a line is folded or holds a bare CR.
long proxy_stored_lines(std::string_view lines, char* out, size_t cap);

// Removes chunked framing in place from a complete chunked body; returns the payload length, or -1
// when the framing is malformed or incomplete.
long proxy_dechunk(char* body, size_t len);
// True when body holds a complete chunked body (nothing is changed).
bool proxy_chunked_complete(const char* body, size_t len);

// Finds the end of a chunked body fed in pieces, without keeping it.
class ChunkedEnd {
 public:
  // Consumes bytes up to the end of the body; returns how many belong to it. After the end (done())
  // or a framing fault (failed()) nothing more is consumed.
  size_t feed(const char* p, size_t n);
  bool done() const { return state_ == kDone; }
  bool failed() const { return state_ == kFailed; }

 private:
  enum State {
    kSize,
    kExt,
    kSizeLf,
    kData,
    kDataCr,
    kDataLf,
    kTrailerStart,
    kTrailer,
    kEndLf,
    kDone,
    kFailed
  };
  State state_ = kSize;
  uint64_t left_ = 0;
  int digits_ = 0;
};
