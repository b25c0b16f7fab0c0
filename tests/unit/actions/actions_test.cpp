// The answering actions, driven over a socket pair: the exact answers, and the caching of
// generated answers under the request's cache key.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "cache/shm_cache.h"
#include "actions/actions.h"
#include "rules/rules.h"

namespace {

RuleMatch match_with(const char* action) {
  RuleMatch m;
  rules_default_match(&m);
  snprintf(m.action, sizeof m.action, "%s", action);
  return m;
}

struct Answer {
  bool answered;
  std::string text;
};

Answer run(const RuleMatch& m, const char* path = "/x", const char* key = nullptr) {
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(sv[1], buf, sizeof buf)) > 0) got.append(buf, n);
  });
  bool answered = rules_run_action({sv[0], nullptr, path, "GET", key, &m});
  close(sv[0]);
  reader.join();
  close(sv[1]);
  return {answered, got};
}

std::string body_of(const std::string& answer) {
  size_t p = answer.find("\r\n\r\n");
  return p == std::string::npos ? "" : answer.substr(p + 4);
}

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
      {"deny", &deny, "HTTP/1.1 403 Blocked\r\nContent-Type: text/plain\r\n\r\nBlocked\n"},
      {"deny without status", &deny_default, "HTTP/1.1 200 nope\r\nContent-Type: text/plain\r\n\r\nnope\n"},
      {"query without a database", &query,
       "HTTP/1.1 500 Query execution failed\r\nContent-Type: text/plain\r\n\r\nQuery execution failed\n"},
      {"exec without command", &exec_empty,
       "HTTP/1.1 500 Command execution failed\r\nContent-Type: text/plain\r\n\r\nCommand execution failed\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = run(*c.m);
    EXPECT_TRUE(a.answered);
    EXPECT_EQ(a.text, c.want);
  }

  Answer r = run(redirect);
  EXPECT_TRUE(r.answered);
  EXPECT_EQ(r.text.rfind("HTTP/1.1 302 Found\r\n", 0), 0u) << r.text;
  EXPECT_NE(r.text.find("\r\nLocation: https://example.com/new\r\n"), std::string::npos);
  EXPECT_NE(r.text.find("\r\nContent-Length: 0\r\n"), std::string::npos);
  EXPECT_NE(r.text.find("\r\nConnection: close\r\n"), std::string::npos);
  EXPECT_EQ(body_of(r.text), "");
}

TEST(RulesAction, NonAnsweringActionsGoOn) {
  for (const char* action : {"proxy", "cache", "mysql_direct", "file", "lua", "allow", "deny\r", "Deny"}) {
    SCOPED_TRACE(action);
    Answer a = run(match_with(action));  // "allow" without a body behaves like proxy
    EXPECT_FALSE(a.answered);
    EXPECT_EQ(a.text, "");
  }
}

TEST(RulesAction, ExecReportsTheExitStatus) {
  RuleMatch m = match_with("exec");
  snprintf(m.command, sizeof m.command, "echo hello >/dev/null; exit 3");
  Answer a = run(m);
  ASSERT_TRUE(a.answered);
  EXPECT_EQ(a.text.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(a.text.find("Content-Type: application/json\r\n"), std::string::npos);
  std::string body = body_of(a.text);
  EXPECT_NE(a.text.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
  EXPECT_EQ(
      body,
      "{ \"status\": \"executed\", \"command\": \"echo hello >\\/dev\\/null; exit 3\", \"exit_code\": 3 }");
}

TEST(RulesAction, ExecCommandGetsDefaultSignals) {
  // Worker threads block SIGPIPE while sending files; the command must not inherit that.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  RuleMatch m = match_with("exec");
  snprintf(m.command, sizeof m.command, "kill -PIPE $$; exit 7");
  Answer a = run(m);
  EXPECT_NE(a.text.find("\"exit_code\": 141"), std::string::npos) << a.text;
}

TEST(RulesAction, ExecDoesNotKeepTheClientOpen) {
  // A command that leaves a background process behind must not hold the connection: the reader
  // sees the end of the answer as soon as the shell returns.
  RuleMatch m = match_with("exec");
  snprintf(m.command, sizeof m.command, "sleep 5 >/dev/null 2>&1 &");
  auto t0 = std::chrono::steady_clock::now();
  Answer a = run(m);
  auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(a.answered);
  EXPECT_NE(a.text.find("\"exit_code\": 0"), std::string::npos);
  EXPECT_LT(secs, 4.0);
}

TEST(RulesAction, MultiQueryMembersFailIndividually) {
  RuleMatch m = match_with("multi_query");
  snprintf(m.multi_query_labels[0], sizeof m.multi_query_labels[0], "users");
  snprintf(m.multi_queries[0], sizeof m.multi_queries[0], "SELECT 1");
  snprintf(m.multi_queries[2], sizeof m.multi_queries[2], "SELECT 3");  // unlabelled, third slot
  m.multi_query_count = 3;
  Answer a = run(m);
  ASSERT_TRUE(a.answered);
  EXPECT_EQ(body_of(a.text),
            "{ \"status\": \"success\", \"results\": { \"users\": \"error\", \"query_3\": \"error\" }, "
            "\"count\": 2 }");
}

class RulesActionCache : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(cache_init_with_key(0x5E1F0000 + (getpid() & 0xFFFF), 4, 100), 0); }
  void TearDown() override { cache_detach(); }
};

TEST_F(RulesActionCache, GeneratedAnswersAreCachedOnlyWithATtl) {
  RuleMatch allow = match_with("allow");
  snprintf(allow.response_body, sizeof allow.response_body, "{\"ok\":true}");
  Answer a = run(allow, "/a", "key-no-ttl");
  ASSERT_TRUE(a.answered);
  EXPECT_EQ(body_of(a.text), "{\"ok\":true}");
  EXPECT_NE(a.text.find("Content-Length: 11\r\n"), std::string::npos);
  CacheLease miss = cache_lookup("key-no-ttl");
  EXPECT_FALSE(miss.valid);

  allow.ttl = 30;
  run(allow, "/a", "key-ttl");
  CacheLease hit = cache_lookup("key-ttl");
  ASSERT_TRUE(hit.valid);
  EXPECT_EQ(std::string(hit.data, hit.length), "{\"ok\":true}");
  EXPECT_EQ(hit.meta.status, 200u);
  EXPECT_STREQ(hit.meta.content_type, cache_meta_json(200).content_type);
  cache_release(&hit);

  RuleMatch exec = match_with("exec");
  snprintf(exec.command, sizeof exec.command, "true");
  exec.ttl = 5;
  Answer e = run(exec, "/e", "key-exec");
  CacheLease eh = cache_lookup("key-exec");
  ASSERT_TRUE(eh.valid);
  EXPECT_EQ(std::string(eh.data, eh.length), body_of(e.text));
  cache_release(&eh);

  // Without a cache key nothing is stored (and nothing breaks).
  Answer n = run(allow, "/a", nullptr);
  EXPECT_TRUE(n.answered);
}

}  // namespace
