// Matching against the published rule set, the per-thread match cache across reloads, the
// listings and the admin endpoint. Each test runs in its own process (ctest), so the process-wide
// rule set starts empty.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "rules/endpoints.h"
#include "rules/rules.h"

namespace {

class TempRules {
 public:
  TempRules() {
    char tmpl[] = "/tmp/vk_rules_XXXXXX";
    int fd = mkstemp(tmpl);
    close(fd);
    path_ = tmpl;
  }
  ~TempRules() { unlink(path_.c_str()); }
  const char* write(const std::string& text) {
    FILE* f = fopen(path_.c_str(), "wb");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    return path_.c_str();
  }
  const char* path() const { return path_.c_str(); }

 private:
  std::string path_;
};

std::string action_for(std::string_view path, std::string_view headers = "",
                       std::string_view method = "GET") {
  RuleMatch m;
  rules_match({path, method, headers}, &m);
  return m.action;
}

TEST(RulesMatch, NoSetGivesTheDefaultMatch) {
  RuleMatch m;
  rules_match({"/x", "GET", ""}, &m);
  EXPECT_STREQ(m.action, "proxy");
  EXPECT_EQ(m.status, 200);
  EXPECT_STREQ(m.disposition, "inline");
  EXPECT_EQ(m.range, 1);
  EXPECT_EQ(m.gzip, 1);
  EXPECT_STREQ(m.index, "index.html,index.htm");
  EXPECT_EQ(m.ttl, 0);
  EXPECT_STREQ(m.root, "");
}

TEST(RulesMatch, PatternsHostsAndFirstMatch) {
  TempRules f;
  ASSERT_EQ(rules_reload(f.write("RULE:\n  PATTERN: /health\n  ACTION: allow\n"
                                 "RULE:\n  PATTERN: /api/*\n  ACTION: deny\n"
                                 "RULE:\n  PATTERN: /api/*\n  ACTION: redirect\n"
                                 "RULE:\n  PATTERN: /site\n  HOST: example.com\n  ACTION: file\n"
                                 "RULE:\n  PATTERN: /site\n  ACTION: exec\n"
                                 "RULE:\n  PATTERN: /f?o/[ab]\n  ACTION: cache\n"
                                 "RULE:\n  PATTERN: /lit\\*\n  ACTION: query\n")),
            0);
  struct {
    const char* path;
    const char* headers;
    const char* want;
  } cases[] = {
      {"/health", "", "allow"},
      {"/health?x=1", "", "proxy"},          // exact patterns match only the identical path
      {"/api/users/list?id=3", "", "deny"},  // "*" crosses "/" and "?"; the earlier rule wins
      {"/api", "", "proxy"},
      {"/site", "Host: example.com\r\n", "file"},
      {"/site", "Host: example.com:8080\r\n", "file"},  // port removed
      {"/site", "Host:example.com\r\n", "file"},
      {"/site", "Host: Example.com\r\n", "exec"},  // case-sensitive
      {"/site", "Host: other.org\r\n", "exec"},
      {"/site", "", "exec"},                   // no host: host rules are skipped
      {"/site", "Host: example.com", "exec"},  // no CR LF after the value: no host
      {"/site", "X-Forwarded-For: a\r\nHost: example.com\r\n", "file"},
      {"/foo/a", "", "cache"},
      {"/fxo/b", "", "cache"},
      {"/foo/c", "", "proxy"},
      {"/lit*", "", "query"},  // a backslash quotes the next character
      {"/litx", "", "proxy"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " | " + c.headers);
    EXPECT_EQ(action_for(c.path, c.headers), c.want);
  }
}

TEST(RulesMatch, CopiesTheRuleSettings) {
  TempRules f;
  ASSERT_EQ(rules_reload(f.write("RULE:\n  PATTERN: /m\n  ACTION: multi_query\n  QUERY: a | SELECT 1\n"
                                 "  QUERY: b | SELECT 2\n  TARGET: " +
                                 std::string(400, 't') + "\n  COMMAND: " + std::string(300, 'c') +
                                 "\n  CPU_CORES: 1,2\n  ROOT: /srv\n  TTL: 30\n  STATUS: 418\n  GZIP: 0\n")),
            0);
  RuleMatch m;
  rules_match({"/m", "GET", ""}, &m);
  EXPECT_STREQ(m.action, "multi_query");
  EXPECT_EQ(m.multi_query_count, 2);
  EXPECT_STREQ(m.multi_query_labels[1], "b");
  EXPECT_STREQ(m.multi_queries[1], "SELECT 2");
  EXPECT_EQ(m.multi_queries[2][0], '\0');
  // Long targets and commands are kept whole, never cut into something else.
  EXPECT_EQ(strlen(m.target), 400u);
  EXPECT_EQ(strlen(m.command), 300u);
  EXPECT_EQ(m.cpu_core_count, 2);
  EXPECT_EQ(m.cpu_cores[1], 2);
  EXPECT_EQ(m.affinity_set, 1);
  EXPECT_STREQ(m.root, "/srv");
  EXPECT_EQ(m.ttl, 30);
  EXPECT_EQ(m.status, 418);
  EXPECT_EQ(m.gzip, 0);
  // A repeat is served by the thread's cache and gives the same settings.
  RuleMatch again;
  rules_match({"/m", "GET", ""}, &again);
  EXPECT_STREQ(again.multi_queries[1], "SELECT 2");
  EXPECT_EQ(strlen(again.target), 400u);
  EXPECT_EQ(again.status, 418);
}

TEST(RulesMatch, CacheKeysOnPathMethodAndHost) {
  TempRules f;
  ASSERT_EQ(rules_reload(f.write("RULE:\n  PATTERN: /h\n  HOST: a.test\n  ACTION: deny\n")), 0);
  EXPECT_EQ(action_for("/h", "Host: a.test\r\n"), "deny");
  EXPECT_EQ(action_for("/h", "Host: b.test\r\n"), "proxy");  // same path and method, other host
  EXPECT_EQ(action_for("/h", ""), "proxy");
  EXPECT_EQ(action_for("/h", "Host: a.test\r\n", "HEAD"), "deny");
  EXPECT_EQ(action_for("/h", "Host: a.test\r\n"), "deny");
}

TEST(RulesMatch, ReloadInvalidatesTheMatchCache) {
  TempRules f;
  ASSERT_EQ(rules_reload(f.write("RULE:\n  PATTERN: /gone\n  ACTION: deny\n")), 0);
  uint64_t g1 = rules_generation();
  EXPECT_EQ(action_for("/gone"), "deny");
  EXPECT_EQ(action_for("/gone"), "deny");  // now cached on this thread
  ASSERT_EQ(rules_reload(f.write("# nothing\n")), 0);
  EXPECT_GT(rules_generation(), g1);
  EXPECT_EQ(rules_count(), 0);
  EXPECT_EQ(action_for("/gone"), "proxy");

  // Another thread that cached the old match sees the new set too.
  ASSERT_EQ(rules_reload(f.write("RULE:\n  PATTERN: /gone\n  ACTION: deny\n")), 0);
  std::atomic<int> step{0};
  std::string before, after;
  std::thread t([&] {
    before = action_for("/gone");
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
    after = action_for("/gone");
  });
  while (step.load() != 1) std::this_thread::yield();
  ASSERT_EQ(rules_reload(f.write("RULE:\n  PATTERN: /gone\n  ACTION: redirect\n")), 0);
  step = 2;
  t.join();
  EXPECT_EQ(before, "deny");
  EXPECT_EQ(after, "redirect");
}

TEST(RulesMatch, FailedReloadKeepsTheCurrentSet) {
  TempRules f;
  ASSERT_EQ(rules_reload(f.write("RULE:\n  PATTERN: /x\n  ACTION: deny\n")), 0);
  EXPECT_EQ(rules_reload("/nonexistent/rules.logic"), -1);
  EXPECT_EQ(rules_count(), 1);
  EXPECT_EQ(action_for("/x"), "deny");
}

TEST(RulesMatch, LoadFallsBackToTheDefaultSet) {
  EXPECT_EQ(rules_load("/nonexistent/rules.logic"), 0);
  EXPECT_EQ(rules_count(), 1);
  EXPECT_EQ(action_for("/anything"), "proxy");
  RuleMatch m;
  rules_match({"/anything", "GET", ""}, &m);
  EXPECT_STREQ(m.index, "");  // the default set's rule has no index list
}

// Readers match continuously while the set is replaced; every result must come from a complete
// set (ASan/TSan catch a set released under a reader), and the last reload must be seen by all.
TEST(RulesMatch, ConcurrencyReloadWhileMatching) {
  TempRules a, b;
  std::string ta = "RULE:\n  PATTERN: /p*\n  ACTION: deny\n", tb = "RULE:\n  PATTERN: /p*\n  ACTION: allow\n";
  for (int i = 0; i < 40; ++i) {
    ta = "RULE:\n  PATTERN: /never" + std::to_string(i) + "\n" + ta;
    tb = "RULE:\n  PATTERN: /never" + std::to_string(i) + "\n" + tb;
  }
  a.write(ta);
  b.write(tb);
  ASSERT_EQ(rules_reload(a.path()), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<int> stale{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      char path[32];
      unsigned n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        snprintf(path, sizeof path, "/p%u", (n++ + t) % 5);  // mix cache hits and misses
        RuleMatch m;
        rules_match({path, "GET", ""}, &m);
        if (strcmp(m.action, "deny") != 0 && strcmp(m.action, "allow") != 0) bad++;
      }
      // `stop` is set after the last reload: the path this thread just cached must see it.
      RuleMatch m;
      rules_match({path, "GET", ""}, &m);
      if (strcmp(m.action, "allow") != 0) stale++;
    });
  }
  std::thread second_reloader([&] {
    for (int i = 0; i < 30; ++i) rules_reload(i % 2 ? a.path() : b.path());
  });
  for (int i = 0; i < 30; ++i) rules_reload(i % 2 ? b.path() : a.path());
  second_reloader.join();
  ASSERT_EQ(rules_reload(b.path()), 0);
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(stale.load(), 0);
}

TEST(RulesListing, JsonDocument) {
  TempRules f;
  ASSERT_EQ(rules_reload(f.write("# no rules yet\n")), 0);
  char* empty = rules_json();
  ASSERT_NE(empty, nullptr);
  json_object* e = json_tokener_parse(empty);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(json_object_to_json_string_ext(e, JSON_C_TO_STRING_PLAIN),
               "{\"status\":\"success\",\"rules\":[],\"total\":0}");
  json_object_put(e);
  free(empty);

  ASSERT_EQ(
      rules_reload(f.write("RULE:\n  PATTERN: /a\n  ACTION: deny\n  MESSAGE: no \"way\"\n  STATUS: 403\n"
                           "RULE:\n  PATTERN: /b\n  ACTION: redirect\n  TARGET: /c\n  TTL: 4\n")),
      0);
  char* doc = rules_json();
  ASSERT_NE(doc, nullptr);
  json_object* o = json_tokener_parse(doc);
  ASSERT_NE(o, nullptr);
  EXPECT_STREQ(
      json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN),
      "{\"status\":\"success\",\"total\":2,\"rules\":["
      "{\"pattern\":\"\\/a\",\"action\":\"deny\",\"target\":\"\",\"message\":\"no "
      "\\\"way\\\"\",\"status\":403,"
      "\"ttl\":0},"
      "{\"pattern\":\"\\/b\",\"action\":\"redirect\",\"target\":\"\\/c\",\"message\":\"\",\"status\":200,"
      "\"ttl\":4}]}");
  json_object_put(o);
  free(doc);
}

std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, n);
  return out;
}

TEST(RulesListing, AdminAnswerIsSizedToTheDocument) {
  std::string text;
  for (int i = 0; i < 64; ++i)
    text += "RULE:\n  PATTERN: /" + std::string(200, 'a' + i % 26) + "\n  MESSAGE: m\n";
  TempRules f;
  ASSERT_EQ(rules_reload(f.write(text)), 0);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::string got;
  std::thread reader([&] { got = read_all(sv[1]); });
  AdminRequest req{sv[0], "GET", "/rules", "", true, ""};
  rules_admin_get(req);
  close(sv[0]);
  reader.join();
  close(sv[1]);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
  ASSERT_EQ(got.compare(0, head.size(), head), 0) << got.substr(0, 200);
  std::string body = got.substr(head.size());
  EXPECT_GT(body.size(), 4096u * 3);
  json_object* o = json_tokener_parse(body.c_str());
  ASSERT_NE(o, nullptr) << "document was cut";
  json_object* rules;
  ASSERT_TRUE(json_object_object_get_ex(o, "rules", &rules));
  EXPECT_EQ(json_object_array_length(rules), 64u);
  json_object_put(o);
}

TEST(RulesStatic, PathsThatGoToTheBackendFirst) {
  struct {
    const char* path;
    bool want;
  } cases[] = {
      {"/", true},           {"/style.css", true},   {"/APP.JS", true},  {"/a/b.WOFF2", true},
      {"/x.webp", true},     {"/index.html", true},  {"/a.htm/x", true}, {"/style.css?v=2", false},
      {"/api/users", false}, {"/x.json", false},     {"/a.jsx", false},  {"//", false},
      {"", false},           {"/dir.d/file", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(rules_is_static_path(c.path), c.want);
  }
}

}  // namespace
