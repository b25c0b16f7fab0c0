#include "wire/request.h"

#include <strings.h>

#include <cstring>

namespace {

inline char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// Case-insensitive "name:" at the start of `line` (the colon must follow the name at once).
bool header_named(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (lower(line[i]) != name[i]) return false;
  return true;
}

std::string_view trim_value(std::string_view v) {
  size_t b = 0;
  while (b < v.size() && (v[b] == ' ' || v[b] == '\t')) ++b;
  size_t e = v.size();
  while (e > b && (v[e - 1] == ' ' || v[e - 1] == '\t' || v[e - 1] == '\r')) --e;
  return v.substr(b, e - b);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

size_t find_header_end(const char* buf, size_t len, size_t prev_len) {
  size_t from = prev_len > 3 ? prev_len - 3 : 0;
  if (len < 4 || from > len - 4) return 0;
  const void* hit = memmem(buf + from, len - from, "\r\n\r\n", 4);
  return hit ? static_cast<size_t>(static_cast<const char*>(hit) - buf) + 4 : 0;
}

size_t announced_body_length(const char* buf, size_t header_end) {
  static constexpr char kName[] = "Content-Length:";
  constexpr size_t kNameLen = sizeof(kName) - 1;
  const void* hit = memmem(buf, header_end, kName, kNameLen);
  if (hit == nullptr) return 0;
  size_t i = static_cast<size_t>(static_cast<const char*>(hit) - buf) + kNameLen;
  while (i < header_end && (buf[i] == ' ' || buf[i] == '\t')) ++i;
  size_t value = 0;
  for (; i < header_end && buf[i] >= '0' && buf[i] <= '9'; ++i) {
    size_t d = static_cast<size_t>(buf[i] - '0');
    value = value > (static_cast<size_t>(-1) - d) / 10 ? static_cast<size_t>(-1) : value * 10 + d;
  }
  return value;
}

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
      if (s.value->data() == nullptr && header_named(line, s.name)) {
        *s.value = trim_value(line.substr(s.name.size() + 1));
        if (s.value->data() == nullptr) *s.value = std::string_view(line.data() + line.size(), 0);
        break;
      }
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

bool find_header(std::string_view head, std::string_view name, std::string_view* value) {
  size_t pos = 0;
  while (pos < head.size()) {
    size_t nl = head.find('\n', pos);
    std::string_view line = head.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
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

namespace {

bool equals_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// "q=0", "q=0.0", "q=0.000" refuse; any other weight accepts.
bool weight_refuses(std::string_view params) {
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view p = trim_value(params.substr(0, semi));
    if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
      std::string_view v = p.substr(2);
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
  return identity;
}

ParseStatus parse_request(const char* buf, size_t len, size_t header_end, ParsedRequest* out) {
  *out = ParsedRequest{};
  std::string_view raw(buf, len);
  out->raw = raw;
  RequestLine rl;
  ParseStatus st = parse_request_line(raw, &rl);
  if (st != ParseStatus::kOk) return st;
  out->method = rl.method;
  out->target = rl.target;

  size_t nl = raw.find('\n');
  std::string_view after = nl == std::string_view::npos ? raw.substr(len) : raw.substr(nl + 1);
  // The header lines end at the blank line: a body is never read as headers (a "Host:" in a POST body
  // must not steer the rule match). The last line keeps its CR LF.
  std::string_view head = after;
  if (nl != std::string_view::npos && header_end >= nl + 3 && header_end <= len)
    head = raw.substr(nl + 1, header_end - 2 - (nl + 1));
  out->header_block = head.substr(0, head.size() < kHeaderBlockMax ? head.size() : kHeaderBlockMax);
  out->body = raw.substr(header_end > 0 && header_end <= len ? header_end : len);
  parse_header_values(after, &out->headers);
  return ParseStatus::kOk;
}

size_t percent_decode(std::string_view in, char* out, size_t cap) {
  if (cap == 0) return 0;
  size_t o = 0;
  for (size_t i = 0; i < in.size() && o + 1 < cap; ++i) {
    char c = in[i];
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

size_t query_param(std::string_view text, const char* name, char* out, size_t cap) {
  if (cap == 0) return 0;
  out[0] = '\0';
  if (name == nullptr || *name == '\0') return 0;
  size_t at = text.find(name);
  if (at == std::string_view::npos) return 0;
  size_t i = at + strlen(name) + 1;  // the name and its "="
  if (i > text.size()) return 0;
  size_t limit = cap - 1 < 255 ? cap - 1 : 255;
  size_t n = 0;
  while (i + n < text.size() && text[i + n] != '&' && n < limit) ++n;
  memcpy(out, text.data() + i, n);
  out[n] = '\0';
  return n;
}
