#include "ddos/ddos_guard.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"

namespace {

std::atomic<int64_t> g_now{1'700'000'000};
int64_t fake_now() {
  return g_now.load();
}

struct DdosTest : ::testing::Test {
  std::unique_ptr<Config> conf = std::make_unique<Config>();
  std::unique_ptr<DdosGuard> guard;

  void SetUp() override {
    g_now = 1'700'000'000;
    config_fill_defaults(*conf);
    fresh();
  }

  // A new guard on the fake clock, with the default settings until configure().
  void fresh() { guard = std::make_unique<DdosGuard>(fake_now); }
  void configure() { guard->configure(*conf); }
  std::string stats() const { return guard->stats_json(); }
};

// The summary parsed back, so tests can read the lists.
struct Summary {
  json_object* doc;
  explicit Summary(const std::string& text) : doc(json_tokener_parse(text.c_str())) {}
  ~Summary() { json_object_put(doc); }
  json_object* get(const char* key) const {
    json_object* v = nullptr;
    json_object_object_get_ex(doc, key, &v);
    return v;
  }
  int num(const char* key) const { return json_object_get_int(get(key)); }
  std::string str(const char* list, size_t i, const char* key) const {
    json_object* v = nullptr;
    json_object_object_get_ex(json_object_array_get_idx(get(list), i), key, &v);
    return v ? json_object_get_string(v) : "<missing>";
  }
  int64_t expires(size_t i) const {
    json_object* v = nullptr;
    json_object_object_get_ex(json_object_array_get_idx(get("blacklist"), i), "expires", &v);
    return json_object_get_int64(v);
  }
};

TEST_F(DdosTest, RateLimitBansThe101stRequestUntilTheBanExpires) {
  configure();
  for (int i = 1; i <= 100; ++i) ASSERT_EQ(guard->track("10.0.0.1", "/same", 0), 0) << "request " << i;
  EXPECT_EQ(guard->track("10.0.0.1", "/same", 0), 1);
  EXPECT_EQ(guard->is_blacklisted("10.0.0.1"), 1);
  EXPECT_EQ(guard->track("10.0.0.1", "/same", 0), 1);
  EXPECT_EQ(guard->is_blacklisted("10.0.0.2"), 0);

  {
    Summary s(stats());
    ASSERT_EQ(s.num("blacklisted"), 1);
    EXPECT_EQ(s.str("blacklist", 0, "reason"), "Suspicious activity");
    EXPECT_EQ(s.expires(0), g_now + 300);
  }

  g_now += 299;
  EXPECT_EQ(guard->is_blacklisted("10.0.0.1"), 1);
  g_now += 1;
  EXPECT_EQ(guard->is_blacklisted("10.0.0.1"), 0);  // expired: removed on the way
  EXPECT_EQ(Summary(stats()).num("blacklisted"), 0);
  // 300 s later the window has restarted, so the address is served again.
  EXPECT_EQ(guard->track("10.0.0.1", "/same", 0), 0);
}

TEST_F(DdosTest, WindowRestartsOnlyAfterMoreThanSixtySeconds) {
  configure();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(guard->track("10.0.0.1", "/a", 0), 0);
  g_now += 60;  // not yet past the window: the 101st request still counts into it
  EXPECT_EQ(guard->track("10.0.0.1", "/a", 0), 1);

  for (int i = 0; i < 100; ++i) ASSERT_EQ(guard->track("10.0.0.2", "/a", 0), 0);
  g_now += 61;
  EXPECT_EQ(guard->track("10.0.0.2", "/a", 0), 0);  // window count back to 1
}

// Each case lowers a threshold so that one score term alone decides, and names the request (1-based)
// that must be the first refused one.
struct ScoreCase {
  const char* name;
  std::function<void(Config&)> tune;
  std::function<std::string(int)> path;  // path of request i
  std::function<int(int)> is_error;      // error flag of request i
  int requests;
  int first_refused;  // 0: none refused
  const char* reason;
};

TEST_F(DdosTest, ScoreTerms) {
  auto same = [](int) { return std::string("/p"); };
  auto distinct = [](int i) { return "/p" + std::to_string(i); };
  auto none = [](int) { return 0; };
  const ScoreCase cases[] = {
      // A repeat adds 3 only from the 51st request of the window; alone it stays below the default 10.
      {"repeat alone is harmless", [](Config& c) { c.ddos_max_requests_per_minute = 1000; }, same, none, 300,
       0, ""},
      {"repeat counts from request 51",
       [](Config& c) {
         c.ddos_max_requests_per_minute = 1000;
         c.ddos_suspicious_threshold = 3;
       },
       same, none, 60, 51, "Suspicious activity"},
      // The 51st new path pushes the new-path count over 50: +5.
      {"new paths over the limit",
       [](Config& c) {
         c.ddos_max_requests_per_minute = 1000;
         c.ddos_suspicious_threshold = 5;
       },
       distinct, none, 60, 51, "Suspicious activity"},
      // Error ratio: 3 of 10 is not above 0.3, 4 of 11 is (+7).
      {"error ratio above 0.3", [](Config& c) { c.ddos_suspicious_threshold = 7; }, same,
       [](int i) { return i > 7 ? 1 : 0; }, 20, 11, "Suspicious activity"},
      // Errors over the max start the score at 8 (plus 7 for the ratio): 15 on the 3rd error.
      {"errors over the max",
       [](Config& c) {
         c.ddos_max_errors_per_minute = 2;
         c.ddos_suspicious_threshold = 15;
       },
       same, [](int) { return 1; }, 10, 3, "Suspicious activity"},
      // Over the rate and over the errors: 18 + 7 = 25 reaches the default attack threshold.
      {"errors and rate reach the attack threshold",
       [](Config& c) {
         c.ddos_max_requests_per_minute = 3;
         c.ddos_max_errors_per_minute = 3;
         c.ddos_suspicious_threshold = 1000;
       },
       same, [](int) { return 1; }, 10, 4, "DDoS attack detected"},
      {"rate at the attack threshold uses the configured ban",
       [](Config& c) {
         c.ddos_max_requests_per_minute = 5;
         c.ddos_attack_threshold = 10;
         c.ddos_ban_duration_seconds = 42;
       },
       same, none, 10, 6, "DDoS attack detected"},
  };
  for (const ScoreCase& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    config_fill_defaults(*conf);
    c.tune(*conf);
    configure();
    int refused = 0;
    for (int i = 1; i <= c.requests && !refused; ++i)
      if (guard->track("10.1.1.1", c.path(i), c.is_error(i))) refused = i;
    EXPECT_EQ(refused, c.first_refused);
    if (c.first_refused) {
      Summary s(stats());
      EXPECT_EQ(s.str("blacklist", 0, "reason"), c.reason);
      int64_t want = std::string(c.reason) == "Suspicious activity" ? 300 : conf->ddos_ban_duration_seconds;
      EXPECT_EQ(s.expires(0), g_now + want);
    }
  }
}

TEST_F(DdosTest, WhitelistedAddressIsNeverBlockedButStillScored) {
  configure();
  guard->ban("10.0.0.9", "manual", 3600);
  EXPECT_EQ(guard->is_blacklisted("10.0.0.9"), 1);
  guard->whitelist_add("10.0.0.9");
  EXPECT_EQ(guard->is_blacklisted("10.0.0.9"), 0);

  guard->whitelist_add("10.0.0.8");
  int refused = 0;
  for (int i = 1; i <= 101 && !refused; ++i)
    if (guard->track("10.0.0.8", "/x", 0)) refused = i;
  EXPECT_EQ(refused, 101);                            // tracking still refuses with 429
  EXPECT_EQ(guard->is_blacklisted("10.0.0.8"), 0);    // but the ban never blocks it
  EXPECT_EQ(Summary(stats()).num("blacklisted"), 2);  // the entry exists all the same
}

TEST_F(DdosTest, DisabledLetsEverythingPass) {
  conf->ddos_enabled = 0;
  configure();
  guard->ban("10.0.0.1", "manual", 3600);
  EXPECT_EQ(guard->is_blacklisted("10.0.0.1"), 0);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(guard->track("10.0.0.2", "/x", 1), 0);
  Summary s(stats());
  EXPECT_STREQ(json_object_get_string(s.get("status")), "DISABLED");
  EXPECT_EQ(s.num("tracked_ips"), 0);
}

TEST_F(DdosTest, BanExtendsUnbanRemoves) {
  configure();
  guard->ban("10.0.0.1", "first", 100);
  g_now += 10;
  guard->ban("10.0.0.1", "second", 500);
  {
    Summary s(stats());
    ASSERT_EQ(s.num("blacklisted"), 1);
    EXPECT_EQ(s.str("blacklist", 0, "reason"), "second");
    EXPECT_EQ(s.expires(0), g_now + 500);
  }
  EXPECT_EQ(guard->unban("10.0.0.1"), 0);
  EXPECT_EQ(guard->unban("10.0.0.1"), -1);
  EXPECT_EQ(guard->is_blacklisted("10.0.0.1"), 0);
}

TEST_F(DdosTest, FullTablesDropTheirOldestEntries) {
  configure();
  char ip[16];
  for (int i = 0; i < 10001; ++i) {
    snprintf(ip, sizeof ip, "10.%d.%d.%d", i >> 16, (i >> 8) & 255, i & 255);
    guard->ban(ip, "r", 3600);
  }
  EXPECT_EQ(guard->is_blacklisted("10.0.0.0"), 0);  // the oldest went
  EXPECT_EQ(guard->is_blacklisted("10.0.0.1"), 1);
  EXPECT_EQ(guard->is_blacklisted(ip), 1);
  EXPECT_EQ(Summary(stats()).num("blacklisted"), 10000);
  // Entries behind a removed one moved up a place and are still found.
  EXPECT_EQ(guard->unban("10.0.19.136"), 0);  // i = 5000
  EXPECT_EQ(guard->is_blacklisted("10.0.19.136"), 0);
  EXPECT_EQ(guard->is_blacklisted("10.0.19.137"), 1);
  EXPECT_EQ(guard->is_blacklisted(ip), 1);

  fresh();
  configure();
  for (int i = 0; i < 1025; ++i) {
    snprintf(ip, sizeof ip, "11.0.%d.%d", i >> 8, i & 255);
    ASSERT_EQ(guard->track(ip, "/", 0), 0);
  }
  EXPECT_EQ(Summary(stats()).num("tracked_ips"), 1024 - 10 + 1);
  ASSERT_EQ(guard->track("11.0.0.10", "/", 0), 0);  // kept: found, no new entry
  EXPECT_EQ(Summary(stats()).num("tracked_ips"), 1015);
  ASSERT_EQ(guard->track("11.0.0.9", "/", 0), 0);  // among the ten dropped: a new entry
  EXPECT_EQ(Summary(stats()).num("tracked_ips"), 1016);
}

TEST_F(DdosTest, SummaryFormatListsAtMostTwentyAndEscapesTexts) {
  configure();
  guard->ban("1.1.1.1", "say \"hi\"\\", 100);
  guard->whitelist_add("2.2.2.2");
  EXPECT_EQ(stats(),
            "{\n  \"status\": \"ACTIVE\",\n  \"blacklisted\": 1,\n  \"tracked_ips\": 0,\n  \"blacklist\": [\n"
            "    {\"ip\":\"1.1.1.1\",\"reason\":\"say \\\"hi\\\"\\\\\",\"expires\":" +
                std::to_string(g_now + 100) +
                "}\n"
                "  ],\n  \"whitelist\": [\n    {\"ip\":\"2.2.2.2\"}\n  ]\n}\n");

  char ip[16];
  for (int i = 0; i < 30; ++i) {
    snprintf(ip, sizeof ip, "3.3.3.%d", i);
    guard->ban(ip, "r", 100);
    guard->whitelist_add(ip);
  }
  std::string text = stats();
  Summary s(text);
  ASSERT_NE(s.doc, nullptr) << text;  // valid JSON: the last listed entry has no comma
  EXPECT_EQ(s.num("blacklisted"), 31);
  EXPECT_EQ(json_object_array_length(s.get("blacklist")), 20u);
  EXPECT_EQ(json_object_array_length(s.get("whitelist")), 20u);
}

TEST_F(DdosTest, BlacklistFileLinesBecomeOneYearBans) {
  configure();
  guard->load_blacklist("/nonexistent/blacklist.txt");
  EXPECT_EQ(Summary(stats()).num("blacklisted"), 0);

  char path[] = "/tmp/vk-blacklist-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The third line is 20 characters: read in pieces of 15, it gives two entries.
  const std::string text = "10.0.0.1\n10.0.0.2\n123456789012345ABCDE\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  guard->load_blacklist(path);
  unlink(path);

  Summary s(stats());
  ASSERT_EQ(s.num("blacklisted"), 4);
  const char* want[] = {"10.0.0.1", "10.0.0.2", "123456789012345", "ABCDE"};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(want[i]);
    EXPECT_EQ(s.str("blacklist", i, "ip"), want[i]);
    EXPECT_EQ(s.str("blacklist", i, "reason"), "");
    EXPECT_EQ(s.expires(i), g_now + 31536000);
  }
  EXPECT_EQ(guard->is_blacklisted("10.0.0.2"), 1);
}

// Workers track and test while the admin side bans, unbans and reads the summary.
TEST_F(DdosTest, ConcurrencyTrackBanAndSummary) {
  conf->ddos_max_requests_per_minute = 50;
  configure();
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t, &refused] {
      char ip[16];
      for (int i = 0; i < 2000; ++i) {
        snprintf(ip, sizeof ip, "20.0.%d.%d", t, i % 16);
        if (guard->is_blacklisted(ip) || guard->track(ip, i % 3 ? "/a" : "/b", 0)) refused.fetch_add(1);
      }
    });
  }
  threads.emplace_back([this] {
    for (int i = 0; i < 500; ++i) {
      guard->ban("30.0.0.1", "manual", 10);
      EXPECT_FALSE(guard->stats_json().empty());
      guard->unban("30.0.0.1");
      if (i % 50 == 0) guard->whitelist_add("30.0.0.2");
    }
  });
  for (auto& th : threads) th.join();
  // 64 addresses, each seen 125 times: every one passes its first 50 and is refused afterwards.
  EXPECT_EQ(refused.load(), 64 * (125 - 50));
  Summary s(stats());
  EXPECT_EQ(s.num("tracked_ips"), 64);
  EXPECT_EQ(s.num("blacklisted"), 64);
}

}  // namespace
