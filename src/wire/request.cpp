/*
 * Reads HTTP/1.x request heads straight from the receive buffer and keeps no state between calls.
 * find_header_end() gives the offset just past the blank line, and check_head() and
 * parse_request() use it to keep head and body apart. Header values come back as views into the
 * caller's buffer, so that buffer must outlive them. make_request_path() is the step that writes:
 * it decodes and normalises a target into a buffer of the caller's.
 */
#include "wire/request.h"

#include <strings.h>

#include <cstring>

namespace {

// Folds ASCII letters only, whatever the locale; other bytes pass unchanged.
inline char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// Case-insensitive "name:" at the start of `line` (the colon must follow the name at once); `name`
// may be written in any case too.
bool header_named(std::string_view line, std::string_view name) {
  // The size test also guarantees that line[name.size()] exists.
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (lower(line[i]) != lower(name[i])) return false;
  return true;
}

// A trailing CR is stripped as well, because several callers split lines at the LF alone.
std::string_view trim_value(std::string_view v) {
  size_t b = 0;
  while (b < v.size() && (v[b] == ' ' || v[b] == '\t')) ++b;
  size_t e = v.size();
  while (e > b && (v[e - 1] == ' ' || v[e - 1] == '\t' || v[e - 1] == '\r')) --e;
  return v.substr(b, e - b);
}

// Sizes are compared first: views are not NUL-terminated, and strncasecmp must not run past the
// shorter one.
bool equals_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Returns 0 to 15, or -1 for a character that is no hex digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

size_t find_header_end(const char* buf, size_t len, size_t prev_len) {
  // The blank line may straddle two reads, so the search backs up 3 bytes. With prev_len 100 it
  // starts at 97: a terminator starting at 96 would have ended at 100 and been found by the
  // previous call.
  size_t from = prev_len > 3 ? prev_len - 3 : 0;
  if (len < 4 || from > len - 4) return 0;
  const void* hit = memmem(buf + from, len - from, "\r\n\r\n", 4);
  return hit ? static_cast<size_t>(static_cast<const char*>(hit) - buf) + 4 : 0;
}

// Quick look at the length before the full check. The first Content-Length line decides, reading
// stops at the first non-digit, and 0 stands for both no such line and a line without digits.
size_t announced_body_length(const char* buf, size_t header_end) {
  std::string_view text(buf, header_end);
  // Starting at the first LF skips the request line.
  size_t pos = text.find('\n');
  while (pos != std::string_view::npos && pos + 1 < text.size()) {
    std::string_view line = text.substr(pos + 1);
    if (header_named(line, "content-length")) {
      // sizeof counts the NUL, which stands in for the colon: 14 letters + 1 = 15, the offset of
      // the value.
      size_t i = sizeof("content-length");
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      size_t value = 0;
      for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        size_t d = static_cast<size_t>(line[i] - '0');
        // The division tests for overflow before multiplying. A number too large becomes the
        // greatest size_t and stays there for further digits, so it cannot wrap round to a small
        // length.
        value = value > (static_cast<size_t>(-1) - d) / 10 ? static_cast<size_t>(-1) : value * 10 + d;
      }
      return value;
    }
    pos = text.find('\n', pos + 1);
  }
  return 0;
}

// Tells whether an LF in [from, to) lacks a CR before it. The byte before may lie below `from`, so
// a pair split across two ranges is still seen as a pair.
bool has_bare_lf(const char* buf, size_t from, size_t to) {
  while (from < to) {
    const void* hit = memchr(buf + from, '\n', to - from);
    if (hit == nullptr) return false;
    size_t i = static_cast<size_t>(static_cast<const char*>(hit) - buf);
    if (i == 0 || buf[i - 1] != '\r') return true;
    from = i + 1;
  }
  return false;
}

namespace {

// RFC 9110 token characters: what a header name may hold.
bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // strchr also matches the terminating NUL of its string, so a zero byte has to be excluded
  // first.
  return c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Only `a` is folded; lower_b must already be lower-case.
bool equals_lower(std::string_view a, std::string_view lower_b) {
  if (a.size() != lower_b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower_b[i]) return false;
  return true;
}

}  // namespace

// Strict check of a complete head. `header_end` must be the offset just past the blank line, as
// find_header_end() returns it: the scans below count on each line ending in CR LF. A malformed
// line returns kBadRequest at once, while the two refusals for unsupported features wait until the
// whole head has been read, so kBadRequest takes precedence over them.
HeadStatus check_head(const char* buf, size_t header_end, HeadInfo* out) {
  *out = HeadInfo{};
  if (header_end < 4) return HeadStatus::kBadRequest;
  // Control bytes: only CR LF pairs and tabs may occur in a head.
  for (size_t i = 0; i < header_end; ++i) {
    unsigned char c = static_cast<unsigned char>(buf[i]);
    if (c >= 0x20 && c != 0x7f) continue;
    if (c == '\t') continue;
    // A CR counts only together with its LF, and both are stepped over here; a CR or LF on its own
    // falls through to the refusal.
    if (c == '\r' && i + 1 < header_end && buf[i + 1] == '\n') {
      ++i;
      continue;
    }
    return HeadStatus::kBadRequest;
  }
  std::string_view head(buf, header_end - 2);  // ends with the last line's CR LF
  // For a head with no header lines, pos equals head.size() and the loop does not run.
  size_t pos = head.find("\r\n") + 2;          // after the request line
  bool have_length = false, transfer_encoding = false, expect_other = false;
  while (pos < head.size()) {
    size_t eol = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, eol - pos);
    pos = eol + 2;
    size_t colon = line.find(':');
    // A continuation line starts with a space or tab. Without a colon it fails here, with one it
    // fails the name check below, as does a space before the colon ("Host : x").
    if (colon == 0 || colon == std::string_view::npos) return HeadStatus::kBadRequest;  // also obs-fold
    for (size_t i = 0; i < colon; ++i)
      if (!is_tchar(static_cast<unsigned char>(line[i]))) return HeadStatus::kBadRequest;
    std::string_view name = line.substr(0, colon);
    std::string_view value = trim_value(line.substr(colon + 1));
    if (equals_lower(name, "content-length")) {
      if (value.empty()) return HeadStatus::kBadRequest;
      size_t n = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return HeadStatus::kBadRequest;
        size_t d = static_cast<size_t>(c - '0');
        // Same saturation as in announced_body_length(): an overflowing length becomes the
        // greatest size_t.
        n = n > (static_cast<size_t>(-1) - d) / 10 ? static_cast<size_t>(-1) : n * 10 + d;
      }
      // Repeated lengths must agree as numbers, so "5" and "005" pass together while "5" and "6"
      // do not. A list such as "5, 5" in one line already failed on its comma.
      if (have_length && n != out->body_length) return HeadStatus::kBadRequest;
      have_length = true;
      out->body_length = n;
    } else if (equals_lower(name, "transfer-encoding")) {
      transfer_encoding = true;
    } else if (equals_lower(name, "expect")) {
      if (equals_nocase(value, "100-continue"))
        out->expect_continue = true;
      else
        expect_other = true;
    }
  }
  // A transfer coding is refused even when a Content-Length is present, and it wins over an
  // unknown expectation.
  if (transfer_encoding) return HeadStatus::kLengthRequired;
  if (expect_other) return HeadStatus::kExpectationFailed;
  return HeadStatus::kOk;
}

// Skips the request line and looks only at line starts before header_end, so the same words inside
// a value or the body do not count.
bool has_transfer_encoding(const char* buf, size_t header_end) {
  std::string_view text(buf, header_end);
  size_t pos = text.find('\n');
  while (pos != std::string_view::npos && pos + 1 < text.size()) {
    std::string_view line = text.substr(pos + 1);
    if (header_named(line, "transfer-encoding")) return true;
    pos = text.find('\n', pos + 1);
  }
  return false;
}

// Splits at the first two spaces: "GET /a HTTP/1.1" gives method "GET" and target "/a". The
// version is not checked here; request_framing() reads it.
ParseStatus parse_request_line(std::string_view raw, RequestLine* out) {
  size_t cr = raw.find('\r');
  std::string_view line = cr == std::string_view::npos ? raw : raw.substr(0, cr);
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos || sp == 0 || sp > kMaxMethodLen) return ParseStatus::kBadRequest;
  std::string_view rest = line.substr(sp + 1);
  size_t tend = rest.find(' ');
  std::string_view target = tend == std::string_view::npos ? rest : rest.substr(0, tend);
  if (target.empty() || target.size() > kMaxTargetLen) return ParseStatus::kUriTooLong;
  out->method = line.substr(0, sp);
  out->target = target;
  return ParseStatus::kOk;
}

void parse_header_values(std::string_view headers, HeaderValues* out) {
  *out = HeaderValues{};
  size_t pos = 0;
  while (pos < headers.size()) {
    size_t nl = headers.find('\n', pos);
    std::string_view line =
        headers.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.empty() || line == "\r") break;  // blank line: the body follows
    struct Slot {
      std::string_view name;
      std::string_view* value;
    };
    const Slot slots[] = {{"authorization", &out->authorization},
                          {"cookie", &out->cookie},
                          {"host", &out->host},
                          {"user-agent", &out->user_agent},
                          {"content-length", &out->content_length}};
    for (const Slot& s : slots) {
      // A null data pointer means not seen yet, so the first line of a name wins and later repeats
      // are ignored.
      if (s.value->data() == nullptr && header_named(line, s.name)) {
        *s.value = trim_value(line.substr(s.name.size() + 1));
        // A header that is present but empty must keep a non-null pointer, or it would look
        // absent.
        if (s.value->data() == nullptr) *s.value = std::string_view(line.data() + line.size(), 0);
        break;
      }
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

// Finds the first line with this name. An empty value still returns true, with a non-null view of
// length zero, so callers can tell it from a missing header.
bool find_header(std::string_view head, std::string_view name, std::string_view* value) {
  size_t pos = 0;
  while (pos < head.size()) {
    size_t nl = head.find('\n', pos);
    std::string_view line =
        head.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.empty() || line == "\r") return false;  // blank line: the body follows
    if (header_named(line, name)) {
      std::string_view v = trim_value(line.substr(name.size() + 1));
      *value = v.data() ? v : std::string_view(line.data() + line.size(), 0);
      return true;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return false;
}

// Collects what decides where a request ends and whether the connection stays open. Repeated
// Connection lines add up, and `close` and `keep_alive` can both be set; the choice between them
// is left to the caller.
RequestFraming request_framing(std::string_view request_line, std::string_view head) {
  RequestFraming f;
  // The version follows the last space; any text other than the two below leaves version_minor at
  // its default.
  size_t sp = request_line.rfind(' ');
  std::string_view version = sp == std::string_view::npos ? std::string_view() : request_line.substr(sp + 1);
  if (version == "HTTP/1.1")
    f.version_minor = 1;
  else if (version == "HTTP/1.0")
    f.version_minor = 0;
  size_t pos = 0;
  while (pos < head.size()) {
    size_t nl = head.find('\n', pos);
    std::string_view line =
        head.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.empty() || line == "\r") break;
    // Lines are counted, not compared, so a repeat shows up even when the values are equal.
    if (header_named(line, "Content-Length")) ++f.length_lines;
    if (header_named(line, "Connection")) {
      // 10 letters plus the colon: the list starts at offset 11.
      std::string_view list = line.substr(sizeof "Connection" - 1 + 1);
      while (!list.empty()) {
        size_t comma = list.find(',');
        // Without a comma the count is npos and the item is the rest of the list. "Keep-Alive,
        // Upgrade" gives two items, of which the first sets keep_alive.
        std::string_view item = trim_value(list.substr(0, comma));
        if (item.size() == 5 && strncasecmp(item.data(), "close", 5) == 0) f.close = true;
        if (item.size() == 10 && strncasecmp(item.data(), "keep-alive", 10) == 0) f.keep_alive = true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return f;
}

namespace {

// "q=0", "q=0.0", "q=0.000" refuse; any other weight accepts.
bool weight_refuses(std::string_view params) {
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view p = trim_value(params.substr(0, semi));
    if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
      std::string_view v = p.substr(2);
      // The first q parameter decides. "q=0.001" starts with 0 but its 1 makes it an acceptance;
      // an empty "q=" accepts too.
      if (v.empty() || v[0] != '0') return false;
      for (size_t i = 1; i < v.size(); ++i)
        if (v[i] != '.' && v[i] != '0') return false;
      return true;
    }
    if (semi == std::string_view::npos) break;
    params.remove_prefix(semi + 1);
  }
  return false;
}

}  // namespace

// Only the first Accept-Encoding line is used. An entry naming the coding outranks "*" wherever it
// stands: for gzip, "gzip;q=0, *" refuses and "*;q=0, gzip" accepts.
bool accepts_coding(std::string_view headers, std::string_view coding) {
  bool identity = equals_nocase(coding, "identity");
  size_t pos = 0;
  while (pos < headers.size()) {
    size_t nl = headers.find('\n', pos);
    std::string_view line =
        headers.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.empty() || line == "\r") break;
    if (header_named(line, "accept-encoding")) {
      std::string_view list = line.substr(sizeof("accept-encoding"));
      bool star = false, named = false, named_refused = false;
      while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        size_t semi = item.find(';');
        std::string_view name = trim_value(item.substr(0, semi));
        bool refused = semi != std::string_view::npos && weight_refuses(item.substr(semi + 1));
        // "x-gzip" counts as gzip. If the coding is named twice, the later weight replaces the
        // earlier one.
        if (equals_nocase(name, coding) || (equals_nocase(coding, "gzip") && equals_nocase(name, "x-gzip"))) {
          named = true;
          named_refused = refused;
        } else if (name == "*") {
          star = !refused;
        }
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
      if (named) return !named_refused;
      return star || identity;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  // Without the header, only the unencoded form is assumed to be acceptable.
  return identity;
}

// Splits a received request into its parts. `header_end` may be 0 or beyond `len`; the body is
// then empty and the header block runs to the end of the data.
ParseStatus parse_request(const char* buf, size_t len, size_t header_end, ParsedRequest* out) {
  *out = ParsedRequest{};
  std::string_view raw(buf, len);
  out->raw = raw;
  RequestLine rl;
  ParseStatus st = parse_request_line(raw, &rl);
  if (st != ParseStatus::kOk) return st;
  out->method = rl.method;
  out->target = rl.target;
  std::string_view t = rl.target;
  size_t scheme = t.size() > 7 && strncasecmp(t.data(), "http://", 7) == 0    ? 7
                  : t.size() > 8 && strncasecmp(t.data(), "https://", 8) == 0 ? 8
                                                                              : 0;
  if (scheme > 0) {
    size_t slash = t.find('/', scheme);
    std::string_view authority = t.substr(scheme, slash == std::string_view::npos ? slash : slash - scheme);
    // Without a path the target has no view of "/" to give; user information has no place here.
    if (slash == std::string_view::npos || authority.empty() ||
        authority.find_first_of("@?#") != std::string_view::npos)
      return ParseStatus::kBadRequest;
    out->authority = authority;
    out->target = t.substr(slash);
  }

  size_t nl = raw.find('\n');
  std::string_view after = nl == std::string_view::npos ? raw.substr(len) : raw.substr(nl + 1);
  // The header lines end at the blank line: a body is never read as headers (a "Host:" in a POST body
  // must not steer the rule match). The last line keeps its CR LF.
  std::string_view head = after;
  // The smallest head passes: in "GET / HTTP/1.1" plus two CR LF the LF is at 15 and header_end is
  // 18, which gives an empty view instead of a negative length.
  if (nl != std::string_view::npos && header_end >= nl + 3 && header_end <= len)
    head = raw.substr(nl + 1, header_end - 2 - (nl + 1));
  out->header_block = head.substr(0, head.size() < kHeaderBlockMax ? head.size() : kHeaderBlockMax);
  out->body = raw.substr(header_end > 0 && header_end <= len ? header_end : len);
  // Takes the uncapped text, so a header beyond kHeaderBlockMax is still found; the parser stops
  // at the blank line by itself.
  parse_header_values(after, &out->headers);
  // The authority of an absolute target replaces the Host line, so both cannot name different
  // hosts further on.
  if (!out->authority.empty()) out->headers.host = out->authority;
  return ParseStatus::kOk;
}

// Writes the path the rules match: decoded, normalised, then "?" and the decoded query. On success
// `path` covers all of it and `path_len` only the part before "?". Decoding comes before
// normalising, so "/a/%2e%2e/b" ends up as "/b" just like "/a/../b".
ParseStatus make_request_path(std::string_view target, char* out, size_t cap, size_t max_len,
                              std::string_view* path, size_t* path_len) {
  *path = {};
  *path_len = 0;
  // Leaves room for the final NUL and is what lets the path loops below write without bounds
  // checks.
  if (target.size() >= cap) return ParseStatus::kUriTooLong;
  if (target == "*") {  // OPTIONS * HTTP/1.1
    out[0] = '*';
    out[1] = '\0';
    *path = std::string_view(out, 1);
    *path_len = 1;
    return max_len > 1 ? ParseStatus::kOk : ParseStatus::kUriTooLong;
  }
  // Anything else not starting with "/" could reach the backend as a path the rules never saw.
  if (target.empty() || target[0] != '/') return ParseStatus::kBadRequest;
  size_t q = target.find('?');
  std::string_view raw_path = target.substr(0, q);

  // Decode: the output is never longer than the input, so it fits (checked above).
  size_t n = 0;
  for (size_t i = 0; i < raw_path.size(); ++i) {
    char c = raw_path[i];
    if (c == '%') {
      int hi = i + 1 < raw_path.size() ? hex_value(raw_path[i + 1]) : -1;
      int lo = i + 2 < raw_path.size() ? hex_value(raw_path[i + 2]) : -1;
      if (hi < 0 || lo < 0) return ParseStatus::kBadRequest;
      char d = static_cast<char>(hi * 16 + lo);
      // A zero byte would end the path early for code that reads it as a C string.
      if (d == '\0') return ParseStatus::kBadRequest;
      // These two stay encoded: a bare "?" would look like the start of the query, and a bare "%"
      // could form a new escape, as "%2541" would turn into "%41".
      if (d == '%' || d == '?') {
        out[n++] = '%';
        out[n++] = d == '%' ? '2' : '3';
        out[n++] = d == '%' ? '5' : 'F';
      } else {
        out[n++] = d;
      }
      i += 2;
    } else if (c == '\0') {
      return ParseStatus::kBadRequest;
    } else {
      out[n++] = c;
    }
  }

  // Normalise in place: merge repeated slashes, drop "." and resolve ".." segments. The write
  // position never passes the read position, since each "/segment" written was read whole.
  size_t w = 0, r = 0;
  bool trailing = false;
  while (r < n) {
    while (r < n && out[r] == '/') ++r;
    size_t e = r;
    while (e < n && out[e] != '/') ++e;
    std::string_view seg(out + r, e - r);
    // Only the last segment can set this. It keeps the closing slash of a directory form:
    // "/a/b/.." shrinks to "/a" and then becomes "/a/".
    trailing = e == n ? seg.empty() || seg == "." || seg == ".." : false;
    if (seg == "..") {
      while (w > 0 && out[w - 1] != '/') --w;
      // At the root w is already 0, so extra ".." segments have no effect.
      if (w > 0) --w;  // the unit's slash
    } else if (!seg.empty() && seg != ".") {
      out[w] = '/';
      // Source and target share the buffer and may overlap, which memcpy does not allow.
      memmove(out + w + 1, out + r, seg.size());
      w += 1 + seg.size();
    }
    r = e;
  }
  if (w == 0 || trailing) out[w++] = '/';
  *path_len = w;

  if (q != std::string_view::npos) {
    std::string_view query = target.substr(q + 1);
    out[w++] = '?';
    // percent_decode() stops silently when its buffer is full, so the room is checked here;
    // decoded text is never longer than its input.
    if (cap - w <= query.size()) return ParseStatus::kUriTooLong;
    size_t qn = percent_decode(query, out + w, cap - w);
    // Uses the returned length because a decoded query can contain a zero byte, which would hide
    // what follows it.
    if (memchr(out + w, '\0', qn) != nullptr) return ParseStatus::kBadRequest;
    w += qn;
  }
  out[w] = '\0';
  if (w >= max_len) return ParseStatus::kUriTooLong;
  *path = std::string_view(out, w);
  return ParseStatus::kOk;
}

// Form-style decoding: "+" becomes a space. Output stops at cap - 1 bytes and is NUL-terminated
// unless cap is 0; the result is the length without that NUL.
size_t percent_decode(std::string_view in, char* out, size_t cap) {
  if (cap == 0) return 0;
  size_t o = 0;
  for (size_t i = 0; i < in.size() && o + 1 < cap; ++i) {
    char c = in[i];
    // An escape cut off by the end of the input stays as text: "a%4" comes out unchanged.
    if (c == '%' && i + 2 < in.size()) {  // two more characters follow
      int hi = hex_value(in[i + 1]);
      int v = 0;
      if (hi >= 0) {
        v = hi;
        int lo = hex_value(in[i + 2]);
        if (lo >= 0) v = v * 16 + lo;
      }
      out[o++] = static_cast<char>(v);
      i += 2;
    } else if (c == '+') {
      out[o++] = ' ';
    } else {
      out[o++] = c;
    }
  }
  out[o] = '\0';
  return o;
}

// Copies the value as it stands, without decoding it. Returns 0 for a missing parameter and for an
// empty value alike, with `out` set to an empty string if cap is not 0.
size_t query_param(std::string_view text, const char* name, char* out, size_t cap) {
  if (cap == 0) return 0;
  out[0] = '\0';
  if (name == nullptr || *name == '\0') return 0;
  size_t at = text.find(name);
  if (at == std::string_view::npos) return 0;
  size_t i = at + strlen(name) + 1;  // the name and its "="
  // A name at the very end has no "=" after it: for "key" in "a=1&key", i is 4 + 3 + 1 = 8, past
  // the 7 bytes of text.
  if (i > text.size()) return 0;
  // At most 255 bytes are copied even into a larger buffer; a longer value is cut, not refused.
  size_t limit = cap - 1 < 255 ? cap - 1 : 255;
  size_t n = 0;
  while (i + n < text.size() && text[i + n] != '&' && n < limit) ++n;
  memcpy(out, text.data() + i, n);
  out[n] = '\0';
  return n;
}
