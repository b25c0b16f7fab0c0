#include "admin/admin_auth.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstddef>
#include <cstring>

#include "core/config.h"
#include "wire/request.h"

namespace {

constexpr size_t kMaxCredential = 254;

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Copies `in` without blanks into `out` (capacity `cap`); returns the length written.
size_t cleaned(std::string_view in, char* out, size_t cap) {
  size_t n = 0;
  for (char c : in)
    if (!blank(c) && n < cap) out[n++] = c;
  return n;
}

// Runs over every byte of the secret whatever the given text holds, so the time taken does not
// tell how many leading bytes were right.
bool equal_constant_time(std::string_view given, std::string_view secret) {
  unsigned char diff = given.size() != secret.size();
  for (size_t i = 0; i < secret.size(); ++i) {
    unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(secret[i]));
  }
  return diff == 0;
}

struct Credential {
  bool found;       // a line with that name exists
  bool terminated;  // the value ends with CRLF (a request cut inside the value has none)
  std::string_view value;
};

// The header `name` (lower case) of `head`: its value runs from the first byte after the blanks
// that follow the colon up to the next CRLF, trailing blanks included (they count towards the
// length limit, and are cleaned away before the comparison).
Credential credential(std::string_view head, std::string_view name) {
  std::string_view trimmed;
  if (!find_header(head, name, &trimmed)) return {false, false, {}};
  size_t start = static_cast<size_t>(trimmed.data() - head.data());
  size_t end = head.find("\r\n", start);
  if (end == std::string_view::npos) return {true, false, head.substr(start)};
  return {true, true, head.substr(start, end - start)};
}

bool usable(const Credential& c) {
  return c.found && c.terminated && !c.value.empty() && c.value.size() <= kMaxCredential;
}

bool matches(std::string_view value, std::string_view secret) {
  char buf[kMaxCredential];
  size_t n = cleaned(value, buf, sizeof(buf));
  return equal_constant_time(std::string_view(buf, n), secret);
}

bool equal_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// "" or ":" followed by 1..5 digits.
bool port_suffix(std::string_view s) {
  if (s.empty()) return true;
  if (s[0] != ':' || s.size() < 2 || s.size() > 6) return false;
  for (size_t i = 1; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// The host of a Host value ("name", "name:port", "[v6]:port"); false when the value is not of
// that form. `literal` tells whether it is an IPv4 or bracketed IPv6 address.
bool split_host(std::string_view v, std::string_view* host, bool* literal) {
  char buf[64];
  if (!v.empty() && v[0] == '[') {
    size_t close = v.find(']');
    if (close == std::string_view::npos || close - 1 >= sizeof(buf) || !port_suffix(v.substr(close + 1)))
      return false;
    memcpy(buf, v.data() + 1, close - 1);
    buf[close - 1] = '\0';
    in6_addr a6;
    *host = v.substr(1, close - 1);
    *literal = inet_pton(AF_INET6, buf, &a6) == 1;
    return true;
  }
  size_t colon = v.find(':');
  *host = v.substr(0, colon);
  if (host->empty() || (colon != std::string_view::npos && !port_suffix(v.substr(colon)))) return false;
  *literal = false;
  if (host->size() < sizeof(buf)) {
    memcpy(buf, host->data(), host->size());
    buf[host->size()] = '\0';
    in_addr a4;
    *literal = inet_pton(AF_INET, buf, &a4) == 1;  // dotted quad only: "127.1" is a name
  }
  return true;
}

}  // namespace

int admin_ip_allowed(const char* address) {
  if (!address) return 0;
  if (strcmp(address, "127.0.0.1") == 0) return 1;
  const char* list = cfg().admin_allowed_ips;
  size_t alen = strlen(address);
  if (alen == 0) return 0;  // an empty item ("a,,b") must not admit an unknown peer
  while (*list) {
    while (*list == ' ') ++list;
    size_t n = strcspn(list, ",");
    if (n == alen && memcmp(list, address, n) == 0) return 1;
    list += n;
    if (*list == ',') ++list;
  }
  return 0;
}

bool admin_authorized(std::string_view request, const char* configured) {
  char secret_buf[256];
  size_t secret_len = 0;
  if (configured) secret_len = cleaned(configured, secret_buf, sizeof(secret_buf));
  if (secret_len == 0) return true;
  std::string_view secret(secret_buf, secret_len);

  // The header lines: after the request line, up to and including the CRLF that ends the last one
  // (so that line counts as terminated), never the body.
  size_t line_end = request.find("\r\n");
  if (line_end == std::string_view::npos) return false;
  size_t head_end = request.find("\r\n\r\n");
  std::string_view head =
      request.substr(0, head_end == std::string_view::npos ? request.size() : head_end + 2);
  head.remove_prefix(line_end + 2 < head.size() ? line_end + 2 : head.size());

  Credential x = credential(head, "x-admin-secret");
  if (usable(x)) return matches(x.value, secret);

  Credential auth = credential(head, "authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (!auth.found || auth.value.size() < kBearer.size() ||
      strncasecmp(auth.value.data(), kBearer.data(), kBearer.size()) != 0)
    return false;
  Credential token{true, auth.terminated, auth.value.substr(kBearer.size())};
  return usable(token) && matches(token.value, secret);
}

bool admin_host_allowed(std::string_view head, const char* admin_host) {
  std::string_view v;
  if (!find_header(head, "host", &v)) return true;
  std::string_view host;
  bool literal = false;
  if (!split_host(v, &host, &literal)) return false;
  if (literal || equal_nocase(host, "localhost")) return true;
  return admin_host && admin_host[0] && equal_nocase(host, admin_host);
}

bool admin_same_origin(std::string_view method, std::string_view head) {
  if (method != "POST" && method != "PUT" && method != "PATCH" && method != "DELETE") return true;
  std::string_view origin;
  if (find_header(head, "origin", &origin)) {
    // "scheme://host[:port]": its authority must be the one the request was sent to. The scheme is
    // not compared: the admin port speaks plain HTTP, a front end may add TLS.
    size_t sep = origin.find("://");
    std::string_view host;
    if (sep == std::string_view::npos || !find_header(head, "host", &host)) return false;
    std::string_view authority = origin.substr(sep + 3);
    authority = authority.substr(0, authority.find('/'));
    return !authority.empty() && equal_nocase(authority, host);
  }
  std::string_view site;
  if (find_header(head, "sec-fetch-site", &site))
    return equal_nocase(site, "same-origin") || equal_nocase(site, "none");
  return true;
}
