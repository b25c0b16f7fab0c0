#include "autocomplete/endpoints.h"

#include <json-c/json.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "autocomplete/autocomplete.h"
#include "common/c_ptr.h"
#include "common/utf8.h"
#include "wire/json_body.h"
#include "wire/request.h"

namespace {

constexpr size_t kMaxQueryValue = 255;  // the q value is read up to this many bytes
constexpr int kDefaultLimit = 20;

// The largest suggestion body: every word of 63 bytes escaped at 6 bytes a byte, quoted, with
// commas, between the fixed head and tail.
constexpr size_t kBodyCap = 64 + AcWords::kCap * (trie_format::kMaxWord * 6 + 3);

// Each worker builds its answer in its own buffer, made on its first suggestion and kept: the body
// is sent from it right after the endpoint returns, on the same thread.
thread_local std::unique_ptr<char[]> t_body;

char* body_buffer() {
  if (!t_body) t_body.reset(new (std::nothrow) char[kBodyCap]);
  return t_body.get();
}

// {"suggestions":[…],"total":N}\n into buf (kBodyCap bytes); returns its length.
size_t build_body(const AcWords& w, char* buf) {
  size_t n = 0;
  auto put = [&](std::string_view s) {
    std::memcpy(buf + n, s.data(), s.size());
    n += s.size();
  };
  put("{\"suggestions\":[");
  for (int i = 0; i < w.count; ++i) {
    if (i) put(",");
    put("\"");
    n += ac_json_escape(w.word(i), buf + n);
    put("\"");
  }
  n += static_cast<size_t>(std::snprintf(buf + n, kBodyCap - n, "],\"total\":%d}\n", w.count));
  return n;
}

// Value of the parameter `name` ("limit=") among the &-separated parameters of `params`.
std::string_view param_value(std::string_view params, std::string_view name) {
  for (size_t at = 0; at < params.size();) {
    size_t end = params.find('&', at);
    std::string_view p = params.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (p.substr(0, name.size()) == name) return p.substr(name.size());
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return {};
}

// limit=N: 0 < N and N != 20 takes min(N, 100); anything else (absent, 0, negative, garbage) 20.
int parse_limit(std::string_view v) {
  char digits[24];
  size_t n = v.size() < sizeof digits - 1 ? v.size() : sizeof digits - 1;
  std::memcpy(digits, v.data(), n);
  digits[n] = '\0';
  long long x = std::strtoll(digits, nullptr, 10);
  if (x <= 0 || x == kDefaultLimit) return kDefaultLimit;
  return x > AcWords::kCap ? AcWords::kCap : static_cast<int>(x);
}

// True when every "%" starts an escape of two hex digits and none of them gives a NUL: anything else
// would be read as some other prefix.
bool decodes_cleanly(std::string_view v) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '%') continue;
    if (i + 2 >= v.size() || !hex(v[i + 1]) || !hex(v[i + 2])) return false;
    if (v[i + 1] == '0' && v[i + 2] == '0') return false;
    i += 2;
  }
  return true;
}

}  // namespace

size_t ac_json_escape(std::string_view s, char* out) {
  static const char kHex[] = "0123456789abcdef";
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out[n++] = '\\';
        out[n++] = static_cast<char>(c);
      } else if (c < 0x20) {
        std::memcpy(out + n, "\\u00", 4);
        out[n + 4] = kHex[c >> 4];
        out[n + 5] = kHex[c & 15];
        n += 6;
      } else {
        out[n++] = static_cast<char>(c);
      }
      ++i;
      continue;
    }
    size_t len = utf8_seq(s, i);
    if (len == 0) {
      std::memcpy(out + n, "\\ufffd", 6);
      n += 6;
      ++i;
    } else {
      std::memcpy(out + n, s.data() + i, len);
      n += len;
      i += len;
    }
  }
  return n;
}

int ac_public_suggest(const EndpointRequest& req, Answer* a) {
  std::string_view target = req.path;
  size_t q = target.find("?q=");
  if (q == std::string_view::npos) {
    a->error(400, "Missing q parameter");
    return 0;
  }
  std::string_view rest = target.substr(q + 3);
  size_t amp = rest.find('&');
  std::string_view value = rest.substr(0, amp);
  if (value.size() > kMaxQueryValue) value = value.substr(0, kMaxQueryValue);
  int limit = kDefaultLimit;
  if (amp != std::string_view::npos) {
    std::string_view v = param_value(rest.substr(amp + 1), "limit=");
    if (v.data() != nullptr) limit = parse_limit(v);
  }
  char prefix[kMaxQueryValue + 1];
  size_t plen = percent_decode(value, prefix, sizeof prefix);
  char* buf = body_buffer();
  if (buf == nullptr) {
    a->error(500, "Memory error");
    return 0;
  }
  AcWords words;
  ac_suggest(std::string_view(prefix, plen), limit, &words);
  a->json(std::string_view(buf, build_body(words, buf)));
  return 0;
}

int ac_admin_suggest(const EndpointRequest& req, Answer* a) {
  size_t p = req.path.find("?prefix=");
  if (p == std::string_view::npos) {
    a->error(400, "Missing prefix parameter");
    return 0;
  }
  std::string_view value = req.path.substr(p + 8);
  if (!decodes_cleanly(value)) {
    a->error(400, "Invalid prefix");
    return 0;
  }
  std::string decoded(value.size() + 1, '\0');
  decoded.resize(percent_decode(value, decoded.data(), decoded.size()));
  char* buf = body_buffer();
  if (buf == nullptr) {
    a->error(500, "Memory error");
    return 0;
  }
  AcWords words;
  ac_suggest(decoded, kDefaultLimit, &words);
  a->status(200);
  a->type("application/json");
  a->body_view(std::string_view(buf, build_body(words, buf)));
  return 0;
}

int ac_admin_add(const EndpointRequest& req, Answer* a) {
  JsonPtr doc = json_body(req, a, true);
  if (!doc) return 0;
  json_object* w = nullptr;
  if (!json_object_object_get_ex(doc.get(), "word", &w) || !json_object_is_type(w, json_type_string)) {
    a->error(400, "Missing word");
    return 0;
  }
  uint32_t frequency = 1;
  json_object* f = nullptr;
  if (json_object_object_get_ex(doc.get(), "frequency", &f) && !json_object_is_type(f, json_type_null)) {
    // A count of occurrences: a negative or fractional value is a client error, not a silent 1.
    int64_t v = json_object_is_type(f, json_type_int) ? json_object_get_int64(f) : -1;
    if (v < 0) {
      a->error(400, "Invalid frequency");
      return 0;
    }
    frequency = v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
  }
  std::string_view word(json_object_get_string(w), static_cast<size_t>(json_object_get_string_len(w)));
  if (word.size() < 2) {  // the trie keeps words of two bytes or more: a client error, not a fault
    a->error(400, "Invalid word");
    return 0;
  }
  if (ac_add(word, frequency) != 0) {
    a->error(500, "Failed to add word");
    return 0;
  }
  std::string body(32 + word.size() * 6, '\0');
  size_t n = 0;
  auto put = [&](std::string_view s) {
    std::memcpy(body.data() + n, s.data(), s.size());
    n += s.size();
  };
  put("{\"status\":\"ok\",\"word\":\"");
  n += ac_json_escape(word, body.data() + n);
  put("\"}\n");
  body.resize(n);
  a->status(200);
  a->type("application/json");
  a->body_string(std::move(body));
  return 0;
}

int ac_admin_stats(const EndpointRequest&, Answer* a) {
  char text[256];
  int n = ac_stats(text, sizeof text);
  if (n < 0) {
    a->json("{\"node_count\":0,\"max_nodes\":0,\"hits\":0,\"misses\":0}");
    return 0;
  }
  a->status(200);
  a->type("application/json");
  a->content_length();
  a->body_copy(std::string_view(text, static_cast<size_t>(n)));
  return 0;
}
