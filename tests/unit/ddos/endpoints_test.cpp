// The DDoS admin endpoints, written to a socket pair with send_answer so the bytes are what a client
// receives. They act on the process's guard, so each case uses addresses of its own.
#include "ddos/endpoints.h"

#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "ddos/ddos.h"
#include "wire/wire.h"

namespace {

std::string wire_bytes(Endpoint e, std::string_view path, std::string_view body, bool has_body) {
  EndpointRequest req;
  req.path = path;
  req.body = body;
  req.has_body = has_body;
  Answer a;
  EXPECT_EQ(e(req, &a), 0);
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  EXPECT_EQ(send_answer(conn_at(sv[0]), a), 0);
  close(sv[0]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = read(sv[1], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(sv[1]);
  return got;
}

const std::string kJsonHead = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";

// The documented JSON answer: one line of JSON after the head, no length.
std::string json_ok(const std::string& line) {
  return kJsonHead + line + "\n";
}

std::string error(int code, const std::string& text) {
  return "HTTP/1.1 " + std::to_string(code) + " " + text +
         "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(text.size() + 1) + "\r\n\r\n" +
         text + "\n";
}

TEST(DdosEndpoints, AnswersByteForByte) {
  const std::string long_reason(70, 'r');
  struct {
    const char* name;
    Endpoint endpoint;
    std::string path, body;
    bool has_body;
    std::string want;
  } cases[] = {
      {"ban with defaults", ddos_admin_blacklist, "/ddos/blacklist", R"({"ip":"10.9.0.1"})", true,
       json_ok(R"({"status":"ok","ip":"10.9.0.1","reason":"manual block","duration":3600})")},
      {"ban texts escaped, reason cut to 63", ddos_admin_blacklist, "/ddos/blacklist",
       R"({"ip":"100.100.100.100","reason":"say \"no\")" + long_reason + R"(","duration":60})", true,
       json_ok(R"({"status":"ok","ip":"100.100.100.100","reason":"say \"no\")" + long_reason.substr(0, 55) +
               R"(","duration":60})")},
      {"whitelist", ddos_admin_whitelist, "/ddos/whitelist", R"({"ip":"10.9.0.3"})", true,
       json_ok(R"({"status":"ok","ip":"10.9.0.3","action":"whitelisted"})")},
      {"unban ends at &", ddos_admin_unban, "/ddos/whitelist?ip=10.9.0.1&x=1", "", false,
       json_ok(R"({"status":"ok","ip":"10.9.0.1","action":"whitelisted"})")},
      {"unban of an address not listed", ddos_admin_unban, "/ddos/whitelist?ip=10.9.0.1", "", false,
       error(404, "IP not found in blacklist")},
      // Cut to the 15 characters the tables hold, it would name the address banned above.
      {"unban longer than the tables hold", ddos_admin_unban, "/ddos/whitelist?ip=100.100.100.1001", "",
       false, error(400, "Invalid ip")},
      {"unban of a name", ddos_admin_unban, "/ddos/whitelist?ip=evil.example", "", false,
       error(400, "Invalid ip")},
      {"unban without the parameter", ddos_admin_unban, "/ddos/whitelist", "", false,
       error(400, "Missing ip parameter")},
      {"unban with an empty address", ddos_admin_unban, "/ddos/whitelist?ip=&x", "", false,
       error(400, "Missing ip parameter")},
      {"no blank line", ddos_admin_blacklist, "/ddos/blacklist", "", false, error(400, "No body")},
      {"empty body", ddos_admin_whitelist, "/ddos/whitelist", "", true, error(400, "No body")},
      {"not JSON", ddos_admin_blacklist, "/ddos/blacklist", "{\"ip\":", true, error(400, "Invalid JSON")},
      {"ip not a text", ddos_admin_blacklist, "/ddos/blacklist", R"({"ip":1})", true,
       error(400, "Missing ip")},
      {"ip over 15 characters", ddos_admin_whitelist, "/ddos/whitelist", R"({"ip":"1234567890123456"})", true,
       error(400, "Invalid ip")},
  };
  // Only the dotted quads a peer address prints as: anything else could never match a client, and
  // would reach the console as it was sent.
  for (const char* bad : {"not-an-ip", "1.2.3", "1.2.3.256", "01.2.3.4", " 1.2.3.4", "1.2.3.4\\n", "::1",
                          "1.2.3.4/24", "\\u001b[2J"}) {
    SCOPED_TRACE(bad);
    std::string body = std::string(R"({"ip":")") + bad + "\"}";
    EXPECT_EQ(wire_bytes(ddos_admin_blacklist, "/ddos/blacklist", body, true), error(400, "Invalid ip"));
    EXPECT_EQ(wire_bytes(ddos_admin_whitelist, "/ddos/whitelist", body, true), error(400, "Invalid ip"));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wire_bytes(c.endpoint, c.path, c.body, c.has_body), c.want);
  }
  EXPECT_EQ(ddos_is_blacklisted("10.9.0.1"), 0);
  EXPECT_EQ(ddos_is_blacklisted("100.100.100.100"), 1);
  EXPECT_EQ(ddos_unban("100.100.100.100"), 0);
}

// The reason is client text that the ban prints on the console: control characters are kept as
// "\xNN", and the 63-byte cut never splits one.
TEST(DdosEndpoints, ReasonControlCharactersAreEscaped) {
  struct {
    std::string reason_json;
    std::string want;
  } cases[] = {
      {R"(a\u001b[2J\nFAKE)", R"(a\\x1b[2J\\x0aFAKE)"},
      {std::string(62, 'r') + R"(\u0001)", std::string(62, 'r')},
      {std::string(59, 'r') + R"(\u0001)", std::string(59, 'r') + R"(\\x01)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason_json);
    std::string got =
        wire_bytes(ddos_admin_blacklist, "/ddos/blacklist",
                   R"({"ip":"10.9.2.1","reason":")" + c.reason_json + R"(","duration":60})", true);
    EXPECT_EQ(got, json_ok(R"({"status":"ok","ip":"10.9.2.1","reason":")" + c.want + R"(","duration":60})"));
  }
  EXPECT_EQ(ddos_unban("10.9.2.1"), 0);
}

TEST(DdosEndpoints, StatsCarriesItsLength) {
  ddos_ban("10.9.1.1", "stats", 60);
  std::string doc = ddos_stats_json();
  ASSERT_FALSE(doc.empty());
  EXPECT_EQ(wire_bytes(ddos_admin_stats, "/ddos/stats", "", false),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(doc.size()) + "\r\n\r\n" + doc);
  EXPECT_EQ(ddos_unban("10.9.1.1"), 0);
}

}  // namespace
