// The answering actions: the exact bytes their answers put on the wire, and the caching of
// generated answers under the request's cache key.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "actions/actions.h"
#include "cache/shm_cache.h"
#include "rules/rules.h"
#include "wire/wire.h"

namespace {

// Starting from the defaults lets a test set just the fields it is about. The kind is parsed from
// the same text as the action, so a misspelt name such as "Deny" reaches the code under test just
// as it would from a rule.
RuleMatch match_with(const char* action) {
  RuleMatch m;
  rules_default_match(&m);
  snprintf(m.action, sizeof m.action, "%s", action);
  m.kind = rule_action_parse(action);
  return m;
}

// The bytes send_answer writes for `a` (the answers here fit a socket buffer).
std::string wire_bytes(const Answer& a) {
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  EXPECT_EQ(send_answer(conn_at(sv[0]), a), 0);
  // The writing end has to be closed before the loop: read returns 0 only once the buffer is
  // drained and no writer is left. With it open, the loop would block after the last byte.
  close(sv[0]);
  std::string got;
  char buf[65536];
  ssize_t n;
  while ((n = read(sv[1], buf, sizeof buf)) > 0) got.append(buf, n);
  close(sv[1]);
  return got;
}

// An action that does not answer leaves text empty, so tests check answered first and do not take
// an empty text for an empty answer.
struct Result {
  bool answered;
  bool left_untouched;  // the answer was not written to
  std::string text;     // what it sends, when answered
};

// Each call gets a fresh Answer, so left_untouched speaks of this action alone. The default null
// key keeps the cache out of tests that are not about it.
Result run(const RuleMatch& m, const char* path = "/x", const char* key = nullptr) {
  Answer a;
  bool answered = rules_run_action({path, "GET", key, &m}, &a);
  return {answered, a.empty(), answered ? wire_bytes(a) : ""};
}

// The body starts 4 bytes after the start of the first blank-line sequence. An answer without one
// gives "", the same as an empty body, so head checks must be made separately.
std::string body_of(const std::string& answer) {
  size_t p = answer.find("\r\n\r\n");
  return p == std::string::npos ? "" : answer.substr(p + 4);
}

// The message of a deny serves twice, as the reason phrase and as the body with a newline added:
// "Blocked" is 7 characters, so the Content-Length is 8. No database is set up here, which is why
// the query case ends in its 500 answer.
TEST(RulesAction, Answers) {
  RuleMatch deny = match_with("deny");
  snprintf(deny.message, sizeof deny.message, "Blocked");
  deny.status = 403;
  RuleMatch deny_default = match_with("deny");  // no STATUS: answers 200
  snprintf(deny_default.message, sizeof deny_default.message, "nope");
  RuleMatch redirect = match_with("redirect");
  snprintf(redirect.target, sizeof redirect.target, "https://example.com/new");
  redirect.status = 301;  // not used: a redirect is always 302
  RuleMatch query = match_with("query");
  snprintf(query.db, sizeof query.db, "main");
  snprintf(query.query, sizeof query.query, "SELECT 1");
  RuleMatch exec_empty = match_with("exec");

  struct {
    const char* name;
    const RuleMatch* m;
    std::string want;
  } cases[] = {
      {"deny", &deny,
       "HTTP/1.1 403 Blocked\r\nContent-Type: text/plain\r\nContent-Length: 8\r\n\r\nBlocked\n"},
      {"deny without status", &deny_default,
       "HTTP/1.1 200 nope\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nnope\n"},
      {"query without a database", &query,
       "HTTP/1.1 500 Query execution failed\r\nContent-Type: text/plain\r\nContent-Length: 23\r\n\r\nQuery "
       "execution failed\n"},
      {"exec without command", &exec_empty,
       "HTTP/1.1 500 Command execution failed\r\nContent-Type: text/plain\r\nContent-Length: "
       "25\r\n\r\nCommand execution failed\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result a = run(*c.m);
    EXPECT_TRUE(a.answered);
    EXPECT_EQ(a.text, c.want);
  }

  Result r = run(redirect);
  EXPECT_TRUE(r.answered);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means
  // "starts with". The single checks come before the whole comparison so that a failure names the
  // part that differs.
  EXPECT_EQ(r.text.rfind("HTTP/1.1 302 Found\r\n", 0), 0u) << r.text;
  EXPECT_NE(r.text.find("\r\nLocation: https://example.com/new\r\n"), std::string::npos);
  EXPECT_NE(r.text.find("\r\nContent-Length: 0\r\n"), std::string::npos);
  EXPECT_NE(r.text.find("\r\nConnection: close\r\n"), std::string::npos);
  EXPECT_EQ(body_of(r.text), "");
  EXPECT_EQ(r.text,
            "HTTP/1.1 302 Found\r\nLocation: https://example.com/new\r\nContent-Length: 0\r\n"
            "Connection: close\r\nX-Powered-By: Velkora\r\nX-Velkora-Version: 3.0.0\r\n\r\n");
}

// A worker reuses one Answer for every request: each action must set all of it, whatever an earlier
// answer left (a long body, the server lines, a HEAD's omitted body).
TEST(RulesAction, ReusedAnswerCarriesNothingOver) {
  RuleMatch deny = match_with("deny");
  snprintf(deny.message, sizeof deny.message, "Blocked");
  deny.status = 403;
  RuleMatch redirect = match_with("redirect");
  snprintf(redirect.target, sizeof redirect.target, "/new");
  RuleMatch allow = match_with("allow");
  snprintf(allow.response_body, sizeof allow.response_body, "{\"ok\":true}");
  RuleMatch exec = match_with("exec");
  snprintf(exec.command, sizeof exec.command, "exit 0");
  // Each of the four kinds runs twice, never after the same predecessor: deny, for instance,
  // follows redirect once and allow once. A field that one action forgets to set then shows up
  // after at least one of them.
  const RuleMatch* order[] = {&exec, &redirect, &deny, &allow, &deny, &exec, &allow, &redirect};
  Answer reused;
  for (const RuleMatch* m : order) {
    SCOPED_TRACE(m->action);
    reused.body_string(std::string(2000, 'x'));
    // The flag gets the opposite of what the deny, redirect and exec answers need: true before a
    // deny, which sends no server lines, and false before the redirect and exec, which do.
    reused.server_headers = m->kind == RuleAction::kDeny;
    reused.omit_body = true;
    ASSERT_TRUE(rules_run_action({"/x", "GET", nullptr, m}, &reused));
    // The reference comes from run, which uses a new Answer, so the two texts can differ only by
    // what the reused one carried over. The exec command runs twice for this, so it must have no
    // lasting effect.
    EXPECT_EQ(wire_bytes(reused), run(*m).text);
  }
}

// Action names are compared exactly: a trailing carriage return or a capital letter makes "deny" a
// name that does not answer, and the request goes on as if no denial were configured.
TEST(RulesAction, NonAnsweringActionsGoOn) {
  for (const char* action : {"proxy", "cache", "mysql_direct", "file", "lua", "allow", "deny\r", "Deny"}) {
    SCOPED_TRACE(action);
    Result a = run(match_with(action));  // "allow" without a body behaves like proxy
    EXPECT_FALSE(a.answered);
    EXPECT_TRUE(a.left_untouched);
  }
}

TEST(RulesAction, ExecReportsTheExitStatus) {
  RuleMatch m = match_with("exec");
  // The redirection and the semicolon work only if a shell runs the command. The slashes also show
  // the JSON escaping, as each "/" of the command comes back as "\/".
  snprintf(m.command, sizeof m.command, "echo hello >/dev/null; exit 3");
  Result a = run(m);
  ASSERT_TRUE(a.answered);
  EXPECT_EQ(a.text.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(a.text.find("Content-Type: application/json\r\n"), std::string::npos);
  std::string body = body_of(a.text);
  // The length is compared with the body actually received, so a miscount of the escaped
  // characters would show.
  EXPECT_NE(a.text.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
  EXPECT_EQ(
      body,
      "{ \"status\": \"executed\", \"command\": \"echo hello >\\/dev\\/null; exit 3\", \"exit_code\": 3 }");
  EXPECT_EQ(
      a.text,
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\nX-Powered-By: Velkora\r\nX-Velkora-Version: 3.0.0\r\n\r\n" + body);
}

TEST(RulesAction, ExecCommandGetsDefaultSignals) {
  // Worker threads block SIGPIPE while sending files; the command must not inherit that.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  RuleMatch m = match_with("exec");
  snprintf(m.command, sizeof m.command, "kill -PIPE $$; exit 7");
  Result a = run(m);
  // 141 is 128 + 13, the shell convention for death by SIGPIPE. Had the command inherited the
  // blocked mask, the signal would stay pending, the shell would go on to its exit 7 and the code
  // would be 7.
  EXPECT_NE(a.text.find("\"exit_code\": 141"), std::string::npos) << a.text;
}

TEST(RulesAction, ExecDoesNotKeepTheClientOpen) {
  // A command that leaves a background process behind must not hold the connection (open in this
  // process while the command runs, as in a worker): the peer sees the end as soon as the server
  // closes its end.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  RuleMatch m = match_with("exec");
  // The shell puts the sleep in the background and exits at once, hence the exit code 0 below. If
  // the sleep had inherited a copy of sv[0], closing it here would not end the stream and the read
  // loop would wait for about 5 seconds.
  snprintf(m.command, sizeof m.command, "sleep 5 >/dev/null 2>&1 &");
  auto t0 = std::chrono::steady_clock::now();
  Answer a;
  EXPECT_TRUE(rules_run_action({"/x", "GET", nullptr, &m}, &a));
  EXPECT_EQ(send_answer(conn_at(sv[0]), a), 0);
  close(sv[0]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = read(sv[1], buf, sizeof buf)) > 0) got.append(buf, n);
  close(sv[1]);
  auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_NE(got.find("\"exit_code\": 0"), std::string::npos);
  // The bound lies below the 5 seconds of the sleep, so waiting for the background process fails
  // the test, while a slow machine still has room.
  EXPECT_LT(secs, 4.0);
}

// Slot two is left empty and is skipped, so the count is 2 although three slots are in use. The
// unlabelled query is named after its slot, query_3, not after its place in the results. A failing
// member leaves the overall status at "success".
TEST(RulesAction, MultiQueryMembersFailIndividually) {
  RuleMatch m = match_with("multi_query");
  snprintf(m.multi_query_labels[0], sizeof m.multi_query_labels[0], "users");
  snprintf(m.multi_queries[0], sizeof m.multi_queries[0], "SELECT 1");
  snprintf(m.multi_queries[2], sizeof m.multi_queries[2], "SELECT 3");  // unlabelled, third slot
  m.multi_query_count = 3;
  Result a = run(m);
  ASSERT_TRUE(a.answered);
  EXPECT_EQ(body_of(a.text),
            "{ \"status\": \"success\", \"results\": { \"users\": \"error\", \"query_3\": \"error\" }, "
            "\"count\": 2 }");
}

class RulesActionCache : public ::testing::Test {
 protected:
  // The low 16 bits of the process id go into the cache key, so test processes running side by
  // side normally work on different segments.
  void SetUp() override { ASSERT_EQ(cache_init_with_key(0x5E1F0000 + (getpid() & 0xFFFF), 4, 100), 0); }
  void TearDown() override { cache_detach(); }
};

TEST_F(RulesActionCache, GeneratedAnswersAreCachedOnlyWithATtl) {
  RuleMatch allow = match_with("allow");
  snprintf(allow.response_body, sizeof allow.response_body, "{\"ok\":true}");
  Result a = run(allow, "/a", "key-no-ttl");
  ASSERT_TRUE(a.answered);
  EXPECT_EQ(body_of(a.text), "{\"ok\":true}");
  // The configured body is sent as it is, without the newline a deny adds: {"ok":true} is 11
  // bytes.
  EXPECT_NE(a.text.find("Content-Length: 11\r\n"), std::string::npos);
  CacheLease miss = cache_lookup("key-no-ttl");
  EXPECT_FALSE(miss.valid);

  // The same match is used again under another key, so the ttl is what turns the miss above into a
  // hit, and the earlier request cannot have left the entry.
  allow.ttl = 30;
  run(allow, "/a", "key-ttl");
  CacheLease hit = cache_lookup("key-ttl");
  ASSERT_TRUE(hit.valid);
  EXPECT_EQ(std::string(hit.data, hit.length), "{\"ok\":true}");
  EXPECT_EQ(hit.meta.status, 200u);
  EXPECT_STREQ(hit.meta.content_type, "application/json");
  // The lease is given back only after the last use of its data and meta, which belong to the
  // cache.
  cache_release(&hit);

  RuleMatch exec = match_with("exec");
  snprintf(exec.command, sizeof exec.command, "true");
  exec.ttl = 5;
  Result e = run(exec, "/e", "key-exec");
  CacheLease eh = cache_lookup("key-exec");
  ASSERT_TRUE(eh.valid);
  // What is stored is the generated body alone, without the head, and byte for byte what the
  // client got.
  EXPECT_EQ(std::string(eh.data, eh.length), body_of(e.text));
  cache_release(&eh);

  // Without a cache key nothing is stored (and nothing breaks).
  Result n = run(allow, "/a", nullptr);
  // The match still has its ttl of 30 here, so the null key is all that keeps this answer out of
  // the cache.
  EXPECT_TRUE(n.answered);
}

}  // namespace
