// The request reader and parser: pure functions over a byte range, so the connection handler,
// the unit tests and the fuzzer drive the same code. Every text of a parsed request is a view
// into the caller's buffer; nothing here allocates.
//
//   size_t end = find_header_end(buf, got, prev_got);       // 0 until CR LF CR LF arrived
//   ParsedRequest req;
//   if (parse_request(buf, got, end, &req) == ParseStatus::kOk) use(req.method, req.target);
//
//   char v[256];
//   query_param("key=abc&x=1", "key", v, sizeof v);        // v == "abc"; each caller owns its buffer
#pragma once
#include <cstddef>
#include <string_view>

// Reader limits: the per-thread read buffer holds 16 KiB (reads take at most 16383 bytes so one byte
// stays for the terminating NUL); larger requests move to the 10 MiB buffer, and reading stops at
// 10485759 bytes.
constexpr size_t kSmallBufSize = 16 * 1024;
constexpr size_t kSmallReadLimit = kSmallBufSize - 1;
constexpr size_t kLargeBufSize = 10 * 1024 * 1024;
constexpr size_t kMaxRequestBytes = kLargeBufSize - 1;
constexpr size_t kMaxMethodLen = 15;
constexpr size_t kMaxTargetLen = 4095;
constexpr size_t kHeaderBlockMax = 8191;
constexpr size_t kRulePathMax = 512;  // rules see paths shorter than this, others as ""

// Offset just after the first CR LF CR LF in buf[0, len), or 0 when there is none yet.
// `prev_len` is how many of those bytes were already searched: the scan restarts 3 bytes before
// them so a terminator split across reads is found, without rescanning the whole request.
size_t find_header_end(const char* buf, size_t len, size_t prev_len);

// Body length announced by the first header line named Content-Length (any letter case) before
// `header_end`: blanks and tabs after the colon are skipped, the decimal digits that follow are the
// value (saturating); 0 without one. check_head is the validating form the reader uses.
size_t announced_body_length(const char* buf, size_t header_end);

// True when buf[from, to) holds a line feed not preceded by a carriage return (buf[0, from) gives
// the byte before `from`). The reader runs it on each read until the head is complete, so a request
// with bare LF line endings is refused at once instead of waiting for a CR LF CR LF that never comes.
bool has_bare_lf(const char* buf, size_t from, size_t to);

// What the reader needs from a complete head, and whether the head is framed soundly.
enum class HeadStatus {
  kOk,
  kBadRequest,         // malformed line, see check_head
  kLengthRequired,     // Transfer-Encoding: bodies are framed by Content-Length only
  kExpectationFailed,  // an Expect other than 100-continue
};
struct HeadInfo {
  size_t body_length = 0;        // Content-Length, 0 without one
  bool expect_continue = false;  // "Expect: 100-continue"
};

// Validates buf[0, header_end) (header_end from find_header_end) and reads its framing. Refused,
// because a proxy that reads them differently from its backend can be made to smuggle requests:
// a NUL or bare CR/LF anywhere in the head, a header line starting with a blank (obs-fold), a line
// without a colon, a name that is not a token (so also blanks before the colon), a Content-Length
// that is not plain digits or that differs between its lines.
HeadStatus check_head(const char* buf, size_t header_end, HeadInfo* out);

// True when a header line before `header_end` is named Transfer-Encoding (any letter case). Such a
// request is refused: the reader frames bodies by Content-Length only.
bool has_transfer_encoding(const char* buf, size_t header_end);

enum class ParseStatus { kOk, kBadRequest, kUriTooLong };

struct RequestLine {
  std::string_view method;  // 1..15 characters
  std::string_view target;  // 1..4095 characters, query string included
};

// Request line: ends at the first CR (or the end of `raw`); method before the first blank, target
// up to the next blank or the line end. The protocol version is not examined.
ParseStatus parse_request_line(std::string_view raw, RequestLine* out);

// Whether the request's Accept-Encoding lists `coding` (or "*") with a non-zero weight. Without the
// header only the identity coding is taken as acceptable: that is what clients which never ask for
// compression (curl without --compressed, scripts) can read.
bool accepts_coding(std::string_view headers, std::string_view coding);

// Trimmed values of the first header line of each name (case-insensitive name, colon right after).
struct HeaderValues {
  std::string_view authorization;
  std::string_view cookie;
  std::string_view host;
  std::string_view user_agent;
  std::string_view content_length;
};

// `headers` is the text after the request line (header lines and possibly a body); scanning stops
// at the blank line.
void parse_header_values(std::string_view headers, HeaderValues* out);

// The trimmed value of the first header line named `name` (any letter case, colon right after) in
// `head`, a block of header lines; the search stops at the blank line, so a body is never read as
// headers. False when there is no such line.
bool find_header(std::string_view head, std::string_view name, std::string_view* value);

// What decides whether a connection may carry another request after this one.
struct RequestFraming {
  int version_minor = -1;   // HTTP/1.<n> of the request line; -1 for anything else
  bool close = false;       // a Connection line lists "close"
  bool keep_alive = false;  // a Connection line lists "keep-alive"
  int length_lines = 0;     // Content-Length lines (two, even equal, make the framing ambiguous)
};
// `request_line` without its CR LF; `head` the header lines after it (scanning stops at the blank line).
RequestFraming request_framing(std::string_view request_line, std::string_view head);

// The parsed request record. Views point into the read buffer (or the caller's decode buffer for
// `path`) and live as long as it does.
struct ParsedRequest {
  std::string_view method;
  std::string_view target;        // as received; an absolute-form target reduced to its path
  std::string_view authority;     // the host of an absolute-form target (then also headers.host)
  std::string_view header_block;  // header lines after the request line, up to the blank line, cut to
                                  // 8191 bytes (rule matching)
  std::string_view body;          // after the blank line
  std::string_view raw;           // everything received
  HeaderValues headers;
};

// Parses a complete request held in buf[0, len). `header_end` is find_header_end's result (0 when the
// request ended without one; the body is then empty). Never reads outside the range. An
// absolute-form target ("http://host/path?q") becomes its path and query, and its host replaces the
// Host header's value, so rules, cache keys and routing see the same request either way; one
// without a path, with user information or without a host is refused.
ParseStatus parse_request(const char* buf, size_t len, size_t header_end, ParsedRequest* out);

// The path rules, the cache and static files see, written into out[0, cap) (NUL-terminated):
// the part before "?" is percent-decoded ("+" stays "+"), repeated slashes are merged and "." and
// ".." segments removed; the query is percent-decoded with "+" as a blank. In the path part "%25" and
// "%3F" stay encoded (hex in upper case): decoded they would let "/a%3Fb" share a cache key with
// "/a?b". `path_len` receives the length of the part before "?".
// kBadRequest: a target that does not start with "/" (other than "*"), an escape without two hex
// digits in the path part, or a NUL byte anywhere after decoding. kUriTooLong: the result does not
// fit `cap` or is `max_len` characters or longer (the rule matcher cannot see it whole).
ParseStatus make_request_path(std::string_view target, char* out, size_t cap, size_t max_len,
                              std::string_view* path, size_t* path_len);

// Percent-decoding: "%" with at least two more characters becomes the byte those two characters give
// read as base 16 (reading stops at the first non-hex digit; no digits give 0); "+" becomes a blank;
// anything else is copied. Writes at most cap-1 bytes and a NUL; returns the decoded length.
size_t percent_decode(std::string_view in, char* out, size_t cap);

// Value of the first occurrence of `name` in `text`: skips the name and one more character (the "="),
// copies up to the next "&" or the end, at most 255 characters and cap-1 bytes, NUL-terminated.
// Returns the value's length (0 and "" when the name does not occur). Each call writes only into
// `out`, so concurrent callers never see each other's values.
size_t query_param(std::string_view text, const char* name, char* out, size_t cap);

// The fixed answer of the catch-all API search route.
constexpr std::string_view kEmptySearchAnswer = "{\"data\":[],\"total\":0,\"page\":1,\"per_page\":20}";
