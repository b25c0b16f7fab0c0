#include "ddos/endpoints.h"

#include <json-c/json.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "wire/wire.h"
#include "ddos/ddos.h"

namespace {

constexpr size_t kMaxAddress = 15;       // what the tables hold
constexpr size_t kMaxQueryAddress = 63;  // what the unban route reads from the target

struct JsonPut {
  void operator()(json_object* o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

// `s` (at most `n` bytes) as the inside of a JSON string.
void json_escape(const char* s, size_t n, char* out, size_t cap) {
  size_t o = 0;
  for (size_t i = 0; i < n && s[i] && o + 7 < cap; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out[o++] = '\\';
      out[o++] = static_cast<char>(c);
    } else if (c < 0x20) {
      o += static_cast<size_t>(snprintf(out + o, cap - o, "\\u%04x", c));
    } else {
      out[o++] = static_cast<char>(c);
    }
  }
  out[o] = '\0';
}

void send_text(int fd, const char* text, int n) {
  if (n < 0) return;
  send_all(fd, text, static_cast<size_t>(n));
}

// Parses the body of a POST route and takes its "ip" member. Answers the 400s itself and returns
// nullptr then; otherwise the parsed document (ip stays valid while it lives).
JsonPtr parse_ip_body(const AdminRequest& req, const char** ip) {
  if (!req.has_body || req.body.empty()) {
    send_error(req.fd, 400, "No body");
    return nullptr;
  }
  json_tokener* tok = json_tokener_new();
  if (!tok) {
    send_error(req.fd, 500, "Memory error");
    return nullptr;
  }
  JsonPtr doc(json_tokener_parse_ex(tok, req.body.data(), static_cast<int>(req.body.size())));
  bool complete = json_tokener_get_error(tok) == json_tokener_success;
  json_tokener_free(tok);
  if (!doc || !complete) {
    send_error(req.fd, 400, "Invalid JSON");
    return nullptr;
  }
  json_object* v = nullptr;
  if (!json_object_object_get_ex(doc.get(), "ip", &v) || !json_object_is_type(v, json_type_string) ||
      json_object_get_string_len(v) == 0) {
    send_error(req.fd, 400, "Missing ip");
    return nullptr;
  }
  // The tables hold 15 characters; cutting a longer text would ban or whitelist some other address.
  if (static_cast<size_t>(json_object_get_string_len(v)) > kMaxAddress) {
    send_error(req.fd, 400, "Invalid ip");
    return nullptr;
  }
  *ip = json_object_get_string(v);
  return doc;
}

void answer_whitelisted(int fd, const char* ip, size_t ip_len) {
  char esc[kMaxQueryAddress * 6 + 1];
  json_escape(ip, ip_len, esc, sizeof(esc));
  char buf[768];
  int n = snprintf(buf, sizeof(buf),
                   "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n"
                   "{\"status\":\"ok\",\"ip\":\"%s\",\"action\":\"whitelisted\"}\n",
                   esc);
  send_text(fd, buf, n);
}

}  // namespace

void ddos_admin_stats(const AdminRequest& req) {
  char* text = ddos_stats_json();
  if (!text) {
    send_error(req.fd, 500, "Failed to get DDoS stats");
    return;
  }
  send_json_ok(req.fd, text, strlen(text));
  free(text);
}

void ddos_admin_blacklist(const AdminRequest& req) {
  const char* ip = nullptr;
  JsonPtr doc = parse_ip_body(req, &ip);
  if (!doc) return;
  char reason[64] = "manual block";
  int duration = 3600;
  json_object* v = nullptr;
  if (json_object_object_get_ex(doc.get(), "reason", &v) && v)
    snprintf(reason, sizeof(reason), "%s", json_object_get_string(v));
  if (json_object_object_get_ex(doc.get(), "duration", &v) && v) duration = json_object_get_int(v);

  ddos_ban(ip, reason, duration);

  char ip_esc[kMaxAddress * 6 + 1], reason_esc[sizeof(reason) * 6];
  json_escape(ip, kMaxAddress, ip_esc, sizeof(ip_esc));
  json_escape(reason, sizeof(reason), reason_esc, sizeof(reason_esc));
  char buf[1024];
  int n = snprintf(buf, sizeof(buf),
                   "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n"
                   "{\"status\":\"ok\",\"ip\":\"%s\",\"reason\":\"%s\",\"duration\":%d}\n",
                   ip_esc, reason_esc, duration);
  send_text(req.fd, buf, n);
}

void ddos_admin_whitelist(const AdminRequest& req) {
  const char* ip = nullptr;
  JsonPtr doc = parse_ip_body(req, &ip);
  if (!doc) return;
  ddos_whitelist_add(ip);  // a full whitelist ignores the address; the answer is the same
  answer_whitelisted(req.fd, ip, strlen(ip));
}

void ddos_admin_unban(const AdminRequest& req) {
  size_t at = req.path.find("?ip=");
  if (at == std::string_view::npos) {
    send_error(req.fd, 400, "Missing ip parameter");
    return;
  }
  std::string_view rest = req.path.substr(at + 4);
  size_t len = rest.find_first_of(" &");
  if (len == std::string_view::npos) len = rest.size();
  if (len > kMaxQueryAddress) len = kMaxQueryAddress;
  if (len == 0) {
    send_error(req.fd, 400, "Missing ip parameter");
    return;
  }
  char ip[kMaxQueryAddress + 1];
  memcpy(ip, rest.data(), len);
  ip[len] = '\0';
  // Longer than the tables hold: it cannot be listed (and must not match a cut prefix).
  if (len > kMaxAddress || ddos_unban(ip) != 0) {
    send_error(req.fd, 404, "IP not found in blacklist");
    return;
  }
  answer_whitelisted(req.fd, ip, len);
}
