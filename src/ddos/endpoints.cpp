#include "ddos/endpoints.h"

#include <arpa/inet.h>
#include <json-c/json.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "common/c_ptr.h"
#include "common/json_text.h"
#include "ddos/ddos.h"
#include "wire/json_body.h"

namespace {

constexpr size_t kMaxAddress = 15;       // what the tables hold
constexpr size_t kMaxQueryAddress = 63;  // what the unban route reads from the target

// A dotted-quad IPv4 literal in the form the server prints peers in ("10.0.0.1", no leading zeros):
// only such a text can ever equal a client address, and it carries nothing to a console.
bool ipv4_literal(const char* text) {
  in_addr a;
  char back[INET_ADDRSTRLEN];
  return inet_pton(AF_INET, text, &a) == 1 && inet_ntop(AF_INET, &a, back, sizeof back) &&
         strcmp(back, text) == 0;
}

// The reason as kept and printed: control characters become "\xNN" (a reason is client text that
// reaches the console), cut to the table's 63 bytes without splitting an escape.
void printable_reason(const char* in, char* out, size_t cap) {
  size_t n = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(in); *p; ++p) {
    if (*p < 0x20 || *p == 0x7f) {
      if (n + 4 >= cap) break;
      n += static_cast<size_t>(snprintf(out + n, cap - n, "\\x%02x", *p));
    } else {
      if (n + 1 >= cap) break;
      out[n++] = static_cast<char>(*p);
    }
  }
  out[n] = '\0';
}

void answer_whitelisted(const char* ip, Answer* a) {
  JsonText t(128);
  t.add("{\"status\":\"ok\",\"ip\":\"");
  t.escaped(ip);
  t.add("\",\"action\":\"whitelisted\"}\n");
  a->json_document(t.str(), false, "Memory error");  // documented without a length
}

// Parses the body of a POST route and takes its "ip" member. Fills the 400 answers itself and
// returns nullptr then; otherwise the parsed document (ip stays valid while it lives).
JsonPtr parse_ip_body(const EndpointRequest& req, Answer* a, const char** ip) {
  JsonPtr doc = json_body(req, a, false);
  if (!doc) return nullptr;
  json_object* v = nullptr;
  if (!json_object_object_get_ex(doc.get(), "ip", &v) || !json_object_is_type(v, json_type_string) ||
      json_object_get_string_len(v) == 0) {
    a->error(400, "Missing ip");
    return nullptr;
  }
  // The tables hold 15 characters; cutting a longer text would ban or whitelist some other address.
  if (static_cast<size_t>(json_object_get_string_len(v)) > kMaxAddress ||
      !ipv4_literal(json_object_get_string(v))) {
    a->error(400, "Invalid ip");
    return nullptr;
  }
  *ip = json_object_get_string(v);
  return doc;
}

}  // namespace

int ddos_admin_stats(const EndpointRequest&, Answer* a) {
  a->json_document(ddos_stats_json(), true, "Failed to get DDoS stats");
  return 0;
}

int ddos_admin_blacklist(const EndpointRequest& req, Answer* a) {
  const char* ip = nullptr;
  JsonPtr doc = parse_ip_body(req, a, &ip);
  if (!doc) return 0;
  char reason[64] = "manual block";  // cut like the table's field, so the answer shows what is kept
  int duration = 3600;
  json_object* v = nullptr;
  if (json_object_object_get_ex(doc.get(), "reason", &v) && v)
    printable_reason(json_object_get_string(v), reason, sizeof(reason));
  if (json_object_object_get_ex(doc.get(), "duration", &v) && v) duration = json_object_get_int(v);

  ddos_ban(ip, reason, duration);

  JsonText t(256);
  t.add("{\"status\":\"ok\",\"ip\":\"");
  t.escaped(ip);
  t.add("\",\"reason\":\"");
  t.escaped(reason);
  t.add("\",\"duration\":%d}\n", duration);
  a->json_document(t.str(), false, "Memory error");  // documented without a length
  return 0;
}

int ddos_admin_whitelist(const EndpointRequest& req, Answer* a) {
  const char* ip = nullptr;
  JsonPtr doc = parse_ip_body(req, a, &ip);
  if (!doc) return 0;
  ddos_whitelist_add(ip);  // a full whitelist ignores the address; the answer is the same
  answer_whitelisted(ip, a);
  return 0;
}

int ddos_admin_unban(const EndpointRequest& req, Answer* a) {
  size_t at = req.path.find("?ip=");
  if (at == std::string_view::npos) {
    a->error(400, "Missing ip parameter");
    return 0;
  }
  std::string_view rest = req.path.substr(at + 4);
  size_t len = rest.find_first_of(" &");
  if (len == std::string_view::npos) len = rest.size();
  if (len > kMaxQueryAddress) len = kMaxQueryAddress;
  if (len == 0) {
    a->error(400, "Missing ip parameter");
    return 0;
  }
  char ip[kMaxQueryAddress + 1];
  memcpy(ip, rest.data(), len);
  ip[len] = '\0';
  if (len > kMaxAddress || !ipv4_literal(ip)) {
    a->error(400, "Invalid ip");
    return 0;
  }
  if (ddos_unban(ip) != 0) {
    a->error(404, "IP not found in blacklist");
    return 0;
  }
  answer_whitelisted(ip, a);
  return 0;
}
