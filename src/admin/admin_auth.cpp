#include "admin/admin_auth.h"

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
