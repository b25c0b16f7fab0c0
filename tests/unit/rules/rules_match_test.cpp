// Matching against the published rule set, the per-thread match cache across reloads and
// instances, the watcher, the listings and the admin endpoint. Tests make their own engines; the
// rules_* functions are checked against the process's engine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "rules/endpoints.h"
#include "rules/rules.h"
#include "wire/wire.h"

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

std::string action_for(const RulesEngine& e, std::string_view path, std::string_view headers = "",
                       std::string_view method = "GET") {
  RuleMatch m;
  e.match({path, method, headers}, &m);
  return m.action;
}

TEST(RulesMatch, NoSetGivesTheDefaultMatch) {
  RulesEngine e;
  RuleMatch m;
  e.match({"/x", "GET", ""}, &m);
  EXPECT_STREQ(m.action, "proxy");
  EXPECT_EQ(m.kind, RuleAction::kProxy);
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
  RulesEngine e;
  ASSERT_EQ(e.reload(f.write("RULE:\n  PATTERN: /health\n  ACTION: allow\n"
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
      {"/health?x=1", "", "allow"},          // patterns see the path without its query
      {"/health/", "", "proxy"},             // exact patterns match only the identical path
      {"/api/users/list?id=3", "", "deny"},  // "*" crosses "/"; the earlier rule wins
      {"/API/x/", "", "deny"},               // deny: any letter case, trailing "/" removed
      {"/api;v=1/x", "", "deny"},            // deny: ";params" removed from segments
      {"/Site", "", "proxy"},                // other actions keep the exact letter case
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
    EXPECT_EQ(action_for(e, c.path, c.headers), c.want);
  }
}

TEST(RulesMatch, CopiesTheRuleSettings) {
  TempRules f;
  RulesEngine e;
  ASSERT_EQ(e.reload(f.write("RULE:\n  PATTERN: /m\n  ACTION: multi_query\n  QUERY: a | SELECT 1\n"
                             "  QUERY: b | SELECT 2\n  TARGET: " +
                             std::string(400, 't') + "\n  COMMAND: " + std::string(300, 'c') +
                             "\n  CPU_CORES: 1,2\n  ROOT: /srv\n  TTL: 30\n  STATUS: 418\n  GZIP: 0\n")),
            0);
  RuleMatch m;
  e.match({"/m", "GET", ""}, &m);
  EXPECT_STREQ(m.action, "multi_query");
  EXPECT_EQ(m.kind, RuleAction::kMultiQuery);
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
  e.match({"/m", "GET", ""}, &again);
  EXPECT_EQ(again.kind, RuleAction::kMultiQuery);
  EXPECT_STREQ(again.multi_queries[1], "SELECT 2");
  EXPECT_EQ(strlen(again.target), 400u);
  EXPECT_EQ(again.status, 418);
}

TEST(RulesMatch, CacheKeysOnPathMethodAndHost) {
  TempRules f;
  RulesEngine e;
  ASSERT_EQ(e.reload(f.write("RULE:\n  PATTERN: /h\n  HOST: a.test\n  ACTION: deny\n")), 0);
  EXPECT_EQ(action_for(e, "/h", "Host: a.test\r\n"), "deny");
  EXPECT_EQ(action_for(e, "/h", "Host: b.test\r\n"), "proxy");  // same path and method, other host
  EXPECT_EQ(action_for(e, "/h", ""), "proxy");
  EXPECT_EQ(action_for(e, "/h", "Host: a.test\r\n", "HEAD"), "deny");
  EXPECT_EQ(action_for(e, "/h", "Host: a.test\r\n"), "deny");
}

// The thread's cache holds one match of any engine: a repeat of the same request against another
// engine, or against a new engine built where a destroyed one lived, must not be answered from it.
TEST(RulesMatch, CacheNeverCrossesEngines) {
  TempRules deny, allow;
  deny.write("RULE:\n  PATTERN: /p\n  ACTION: deny\n");
  allow.write("RULE:\n  PATTERN: /p\n  ACTION: allow\n");
  RulesEngine a, b;
  ASSERT_EQ(a.reload(deny.path()), 0);
  ASSERT_EQ(b.reload(allow.path()), 0);
  ASSERT_EQ(a.generation(), b.generation());  // equal generations: only the engine tells them apart
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(action_for(a, "/p"), "deny");
    EXPECT_EQ(action_for(a, "/p"), "deny");
    EXPECT_EQ(action_for(b, "/p"), "allow");
  }
  for (int round = 0; round < 3; ++round) {
    auto e = std::make_unique<RulesEngine>();
    ASSERT_EQ(e->reload(round % 2 ? deny.path() : allow.path()), 0);
    EXPECT_EQ(action_for(*e, "/p"), round % 2 ? "deny" : "allow");
  }
}

// The rules_* functions act on one process-wide engine that other engines leave alone.
TEST(RulesMatch, FreeFunctionsUseTheProcessEngine) {
  TempRules f, other;
  ASSERT_EQ(rules_reload(f.write("RULE:\n  PATTERN: /g\n  ACTION: redirect\n")), 0);
  uint64_t gen = rules_generation();
  EXPECT_EQ(&rules_engine(), &rules_engine());
  EXPECT_EQ(rules_engine().generation(), gen);

  RulesEngine separate;
  ASSERT_EQ(separate.reload(other.write("RULE:\n  PATTERN: /g\n  ACTION: deny\n")), 0);
  RuleMatch m;
  rules_match({"/g", "GET", ""}, &m);
  EXPECT_EQ(m.kind, RuleAction::kRedirect);
  EXPECT_EQ(rules_count(), 1);
  EXPECT_EQ(rules_generation(), gen);
  EXPECT_NE(rules_json().find("\"redirect\""), std::string::npos);
}

TEST(RulesMatch, ReloadInvalidatesTheMatchCache) {
  TempRules f;
  RulesEngine e;
  ASSERT_EQ(e.reload(f.write("RULE:\n  PATTERN: /gone\n  ACTION: deny\n")), 0);
  uint64_t g1 = e.generation();
  EXPECT_EQ(action_for(e, "/gone"), "deny");
  EXPECT_EQ(action_for(e, "/gone"), "deny");  // now cached on this thread
  ASSERT_EQ(e.reload(f.write("# nothing\n")), 0);
  EXPECT_GT(e.generation(), g1);
  EXPECT_EQ(e.count(), 0);
  EXPECT_EQ(action_for(e, "/gone"), "proxy");

  // Another thread that cached the old match sees the new set too.
  ASSERT_EQ(e.reload(f.write("RULE:\n  PATTERN: /gone\n  ACTION: deny\n")), 0);
  std::atomic<int> step{0};
  std::string before, after;
  std::thread t([&] {
    before = action_for(e, "/gone");
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
    after = action_for(e, "/gone");
  });
  while (step.load() != 1) std::this_thread::yield();
  ASSERT_EQ(e.reload(f.write("RULE:\n  PATTERN: /gone\n  ACTION: redirect\n")), 0);
  step = 2;
  t.join();
  EXPECT_EQ(before, "deny");
  EXPECT_EQ(after, "redirect");
}

TEST(RulesMatch, FailedReloadKeepsTheCurrentSet) {
  TempRules f;
  RulesEngine e;
  ASSERT_EQ(e.reload(f.write("RULE:\n  PATTERN: /x\n  ACTION: deny\n")), 0);
  EXPECT_EQ(e.reload("/nonexistent/rules.logic"), -1);
  EXPECT_EQ(e.count(), 1);
  EXPECT_EQ(action_for(e, "/x"), "deny");
}

TEST(RulesMatch, LoadFallsBackToTheDefaultSet) {
  RulesEngine e;
  EXPECT_EQ(e.load("/nonexistent/rules.logic"), 0);
  EXPECT_EQ(e.count(), 1);
  EXPECT_EQ(action_for(e, "/anything"), "proxy");
  RuleMatch m;
  e.match({"/anything", "GET", ""}, &m);
  EXPECT_EQ(m.kind, RuleAction::kProxy);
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
  RulesEngine e;
  ASSERT_EQ(e.reload(a.path()), 0);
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
        e.match({path, "GET", ""}, &m);
        if (strcmp(m.action, "deny") != 0 && strcmp(m.action, "allow") != 0) bad++;
      }
      // `stop` is set after the last reload: the path this thread just cached must see it.
      RuleMatch m;
      e.match({path, "GET", ""}, &m);
      if (strcmp(m.action, "allow") != 0) stale++;
    });
  }
  std::thread second_reloader([&] {
    for (int i = 0; i < 30; ++i) e.reload(i % 2 ? a.path() : b.path());
  });
  for (int i = 0; i < 30; ++i) e.reload(i % 2 ? b.path() : a.path());
  second_reloader.join();
  ASSERT_EQ(e.reload(b.path()), 0);
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(stale.load(), 0);
}

template <class Pred>
bool wait_until(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void set_mtime(const char* path, time_t sec, long nsec) {
  timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, path, times, 0), 0);
}

// The watcher calls back on its first poll, on any change of the modification time (a step
// backwards or within the same second included), never for an unchanged or missing file, starts
// once, and stops with its engine.
TEST(RulesWatch, CallsBackOnChangesAndStopsWithTheEngine) {
  TempRules f;
  f.write("RULE:\n");
  set_mtime(f.path(), 1000000, 0);
  std::atomic<int> calls{0};
  auto poll = std::chrono::milliseconds(10);
  auto e = std::make_unique<RulesEngine>();
  auto count_call = [&] { calls++; };
  ASSERT_EQ(e->watch_start(f.path(), count_call, poll), 0);
  EXPECT_EQ(e->watch_start(f.path(), count_call, poll), -1);
  ASSERT_TRUE(wait_until([&] { return calls.load() == 1; }));

  struct {
    time_t sec;
    long nsec;
  } steps[] = {{1000000, 500}, {999999, 500}};  // same second, then an older copy
  for (auto& step : steps) {
    int before = calls.load();
    set_mtime(f.path(), step.sec, step.nsec);
    EXPECT_TRUE(wait_until([&] { return calls.load() == before + 1; }));
  }
  std::this_thread::sleep_for(poll * 5);
  EXPECT_EQ(calls.load(), 3);  // unchanged: no call

  std::string moved = std::string(f.path()) + ".moved";
  ASSERT_EQ(rename(f.path(), moved.c_str()), 0);
  std::this_thread::sleep_for(poll * 5);
  EXPECT_EQ(calls.load(), 3);  // missing: polled again later, no call
  ASSERT_EQ(rename(moved.c_str(), f.path()), 0);

  auto t0 = std::chrono::steady_clock::now();
  e.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  int after = calls.load();
  set_mtime(f.path(), 2000000, 0);
  std::this_thread::sleep_for(poll * 5);
  EXPECT_EQ(calls.load(), after);
}

TEST(RulesListing, JsonDocument) {
  TempRules f;
  RulesEngine engine;
  ASSERT_EQ(engine.reload(f.write("# no rules yet\n")), 0);
  std::string empty = engine.json();
  ASSERT_FALSE(empty.empty());
  json_object* e = json_tokener_parse(empty.c_str());
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(json_object_to_json_string_ext(e, JSON_C_TO_STRING_PLAIN),
               "{\"status\":\"success\",\"rules\":[],\"total\":0}");
  json_object_put(e);

  ASSERT_EQ(
      engine.reload(f.write("RULE:\n  PATTERN: /a\n  ACTION: deny\n  MESSAGE: no \"way\"\n  STATUS: 403\n"
                            "RULE:\n  PATTERN: /b\n  ACTION: redirect\n  TARGET: /c\n  TTL: 4\n")),
      0);
  std::string doc = engine.json();
  ASSERT_FALSE(doc.empty());
  json_object* o = json_tokener_parse(doc.c_str());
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
  Answer a;
  EXPECT_EQ(rules_admin_get(EndpointRequest{"GET", "/rules", "", "", true}, &a), 0);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::string got;
  std::thread reader([&] { got = read_all(sv[1]); });
  EXPECT_EQ(send_answer(conn_at(sv[0]), a), 0);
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

// One table line per rule: the action text follows the parsed action, the loaded text shows for
// the others.
TEST(RulesListing, ConsoleTableActionTexts) {
  struct {
    const char* rule;
    const char* want;
  } cases[] = {
      {"  ACTION: deny\n", "🚫 ACTION: deny"},
      {"  ACTION: allow\n", "✅ ACTION: allow"},
      {"  ACTION: redirect\n  TARGET: /to\n", "🔄 ACTION: redirect → /to"},
      {"  TARGET: http://b\n", "🚀 ACTION: proxy → http://b"},
      {"  ACTION: cache\n  TTL: 9\n", "💾 ACTION: cache (TTL: 9s)"},
      {"  ACTION: query\n  DB: main\n", "🗄️ ACTION: query → main"},
      {"  ACTION: exec\n  COMMAND: true\n", "⚡ ACTION: exec → true"},
      {"  ACTION: mysql_direct\n  DIRECT_DB: d\n  TABLE: t\n  KEY_POSITION: 2\n",
       "🗄️ DIRECT: d.t (pos:2)"},
      {"  ACTION: file\n  ROOT: /srv\n  TTL: 5\n", "📁 FILE: /srv (TTL: 5s)"},
      {"  ACTION: multi_query\n", "⚡ ACTION: multi_query"},
      {"  ACTION: lua\n", "⚡ ACTION: lua"},
      {"  ACTION: Deny\n", "⚡ ACTION: Deny"},
  };
  std::string text;
  for (auto& c : cases) text += "RULE:\n  PATTERN: /p\n" + std::string(c.rule);
  TempRules f;
  RulesEngine e;
  testing::internal::CaptureStdout();
  e.reload(f.write(text));
  testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  e.print();
  std::string out = testing::internal::GetCapturedStdout();
  size_t at = 0;
  int n = 0;
  for (auto& c : cases) {
    char line[256];
    snprintf(line, sizeof line, "║  %2d. 📌 Pattern: %-30s %s\n", ++n, "/p", c.want);
    SCOPED_TRACE(line);
    size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos);
    at = found;
  }
  EXPECT_NE(out.find("║  Total Rules: 12 "), std::string::npos);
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
