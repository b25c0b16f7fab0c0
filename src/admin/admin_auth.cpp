#include "admin/admin_auth.h"

#include <cstddef>
#include <strings.h>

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

struct HeaderValue {
  bool found;       // a line with that name exists
  bool terminated;  // the value ends with CRLF (a request cut inside the value has none)
  std::string_view value;
};

// First header line named `name` (ending with ':'), case-insensitive, in the head of `req`; the
// value starts after the spaces and tabs that follow the colon.
HeaderValue find_header(std::string_view head, std::string_view name) {
  size_t pos = head.find("\r\n");  // skip the request line
  while (pos != std::string_view::npos) {
    size_t start = pos + 2;
    size_t end = head.find("\r\n", start);
    std::string_view line =
        head.substr(start, end == std::string_view::npos ? head.size() - start : end - start);
    if (line.size() >= name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string_view v = line.substr(name.size());
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      return {true, end != std::string_view::npos, v};
    }
    pos = end;
  }
  return {false, false, {}};
}

bool credential_usable(const HeaderValue& h) {
  return h.found && h.terminated && !h.value.empty() && h.value.size() <= kMaxCredential;
}

bool matches(std::string_view value, std::string_view secret) {
  char buf[kMaxCredential];
  size_t n = cleaned(value, buf, sizeof(buf));
  return equal_constant_time(std::string_view(buf, n), secret);
}

}  // namespace

bool admin_authorized(std::string_view request, const char* configured) {
  char secret_buf[256];
  size_t secret_len = 0;
  if (configured) {
    std::string_view raw(configured);
    secret_len = cleaned(raw, secret_buf, sizeof(secret_buf));
  }
  if (secret_len == 0) return true;
  std::string_view secret(secret_buf, secret_len);

  size_t head_end = request.find("\r\n\r\n");
  // Keep the CRLF that ends the last header line, so that line counts as terminated.
  std::string_view head = head_end == std::string_view::npos ? request : request.substr(0, head_end + 2);

  HeaderValue x = find_header(head, "X-Admin-Secret:");
  if (credential_usable(x)) return matches(x.value, secret);

  HeaderValue auth = find_header(head, "Authorization:");
  constexpr std::string_view kBearer = "Bearer ";
  if (!auth.found || auth.value.size() < kBearer.size() ||
      strncasecmp(auth.value.data(), kBearer.data(), kBearer.size()) != 0)
    return false;
  HeaderValue token{true, auth.terminated, auth.value.substr(kBearer.size())};
  return credential_usable(token) && matches(token.value, secret);
}
