#include "upstream/upstream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "core/config.h"

namespace {

int64_t g_now = 1000000;
int64_t fake_now() {
  return g_now;
}

// A loopback listener the pool's connections reach (they wait in its backlog).
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 64);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { close(fd_); }
  int port() const { return port_; }
  std::string line(int weight = 1) const {
    return "backend = 127.0.0.1:" + std::to_string(port_) + " weight=" + std::to_string(weight);
  }
  int accept_one() { return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  int fd_;
  int port_;
};

bool is_open(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

// Publishes defaults plus `lines` and applies them to the backend table. Checks are off unless a
// line turns them on: no tick runs here.
int configure(const std::vector<std::string>& lines) {
  Config* c = new Config;
  config_fill_defaults(*c);
  config_apply_line(*c, "health_check_enabled = 0");
  for (const std::string& l : lines) config_apply_line(*c, l.c_str());
  config_publish(c);
  return upstream_configure();
}

std::map<std::string, int> count_picks(int n) {
  std::map<std::string, int> seen;
  for (int i = 0; i < n; ++i) {
    Backend* b = upstream_pick();
    seen[b ? upstream_name(b) : "none"]++;
  }
  return seen;
}

// Every test uses its own addresses: backend records live for the process and keep their state.
class Upstream : public ::testing::Test {
 protected:
  void SetUp() override { upstream_set_clock(fake_now); }
  void TearDown() override {
    upstream_stop();
    upstream_set_clock(nullptr);
  }
  Backend* find(const char* name) {
    for (int i = 0; i < 64; ++i) {
      Backend* b = upstream_pick();
      if (b && std::string(upstream_name(b)) == name) return b;
    }
    return nullptr;
  }
};

TEST_F(Upstream, WeightsSpreadSmoothly) {
  ASSERT_EQ(configure({"backend = 127.0.1.1:80 weight=1", "backend = 127.0.1.2:80 weight=2",
                       "backend = 127.0.1.3:80 weight=3"}),
            0);
  // Whole cycles give each backend exactly its share.
  std::vector<std::string> order;
  for (int i = 0; i < 600; ++i) order.push_back(upstream_name(upstream_pick()));
  std::map<std::string, int> seen;
  for (const std::string& s : order) seen[s]++;
  EXPECT_EQ(seen["127.0.1.1:80"], 100);
  EXPECT_EQ(seen["127.0.1.2:80"], 200);
  EXPECT_EQ(seen["127.0.1.3:80"], 300);
  // Smooth: the heaviest backend never gets more than two in a row.
  int run = 1;
  for (size_t i = 1; i < order.size(); ++i) {
    run = order[i] == order[i - 1] ? run + 1 : 1;
    ASSERT_LE(run, 2) << "at pick " << i;
  }
}

TEST_F(Upstream, DownBackendsSkippedAllDownGivesNothing) {
  ASSERT_EQ(
      configure({"backend = 127.0.2.1:80 weight=1", "backend = 127.0.2.2:80 weight=3",
                 "backend = 127.0.2.3:80 weight=1", "backend_max_fails = 1", "health_check_enabled = 1"}),
      0);
  Backend* heavy = find("127.0.2.2:80");
  ASSERT_NE(heavy, nullptr);
  upstream_report(heavy, UpstreamResult::kConnectFailed);
  auto seen = count_picks(100);
  EXPECT_EQ(seen.count("127.0.2.2:80"), 0u);
  EXPECT_EQ(seen["127.0.2.1:80"], 50);
  EXPECT_EQ(seen["127.0.2.3:80"], 50);

  upstream_report(find("127.0.2.1:80"), UpstreamResult::kTimeout);
  upstream_report(find("127.0.2.3:80"), UpstreamResult::kConnectFailed);
  // With active checks on only a passing check brings one back, however long it has been.
  g_now += 3600 * 1000;
  EXPECT_EQ(upstream_pick(), nullptr);
  EXPECT_EQ(upstream_configure(), 0);  // a reload keeps their state
  EXPECT_EQ(upstream_pick(), nullptr);
}

TEST_F(Upstream, LeastConnectionsPerWeight) {
  Listener a, b;
  ASSERT_EQ(configure({a.line(2), b.line(1), "backend_balance = least_conn"}), 0);
  Backend* ba = find(("127.0.0.1:" + std::to_string(a.port())).c_str());
  Backend* bb = find(("127.0.0.1:" + std::to_string(b.port())).c_str());
  ASSERT_TRUE(ba && bb);
  bool reused;
  int fa = upstream_connect(ba, &reused);  // a: 1 of weight 2, b: 0
  ASSERT_GE(fa, 0);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(upstream_pick(), bb);
  int fb = upstream_connect(bb, &reused);  // a: 1/2, b: 1/1
  ASSERT_GE(fb, 0);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(upstream_pick(), ba);
  upstream_release(ba, fa, false);  // a: 0
  EXPECT_EQ(upstream_pick(), ba);
  upstream_release(bb, fb, false);
  // Ties go round.
  auto seen = count_picks(10);
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(Upstream, PoolReusesYoungestFirstAndKeepsItsBound) {
  Listener l;
  ASSERT_EQ(configure({l.line(), "backend_keepalive = 2"}), 0);
  Backend* b = upstream_pick();
  bool reused = true;
  int f1 = upstream_connect(b, &reused);
  EXPECT_FALSE(reused);
  int f2 = upstream_connect(b, &reused);
  int f3 = upstream_connect(b, &reused);
  ASSERT_TRUE(f1 >= 0 && f2 >= 0 && f3 >= 0);
  upstream_release(b, f1, true);
  ++g_now;
  upstream_release(b, f2, true);
  ++g_now;
  upstream_release(b, f3, true);  // no room: the oldest (f1) goes
  EXPECT_FALSE(is_open(f1));
  UpstreamStat s[4];
  ASSERT_EQ(upstream_stats(s, 4), 1);
  EXPECT_EQ(s[0].idle, 2);
  EXPECT_EQ(s[0].active, 0);

  EXPECT_EQ(upstream_connect(b, &reused), f3);
  EXPECT_TRUE(reused);
  EXPECT_EQ(upstream_connect(b, &reused), f2);
  EXPECT_TRUE(reused);
  upstream_stats(s, 4);
  EXPECT_EQ(s[0].active, 2);
  EXPECT_EQ(s[0].idle, 0);
  upstream_release(b, f2, false);  // not reusable: closed
  EXPECT_FALSE(is_open(f2));
  upstream_release(b, f3, true);
  upstream_stats(s, 4);
  EXPECT_EQ(s[0].active, 0);
  EXPECT_EQ(s[0].idle, 1);
}

TEST_F(Upstream, PoolDropsExpiredAndClosedConnections) {
  Listener l;
  ASSERT_EQ(configure({l.line(), "backend_keepalive_timeout = 60"}), 0);
  Backend* b = upstream_pick();
  bool reused;

  // Too old at reuse: closed, a new connection instead.
  int f1 = upstream_connect(b, &reused);
  upstream_release(b, f1, true);
  g_now += 60000;
  int f2 = upstream_connect(b, &reused);
  EXPECT_FALSE(reused);

  // Too old at a tick: swept without a request.
  upstream_release(b, f2, true);
  g_now += 59999;
  upstream_health_tick(g_now);
  UpstreamStat s[1];
  upstream_stats(s, 1);
  EXPECT_EQ(s[0].idle, 1);
  g_now += 1;
  upstream_health_tick(g_now);
  upstream_stats(s, 1);
  EXPECT_EQ(s[0].idle, 0);
}

TEST_F(Upstream, PoolDropsConnectionsTheBackendClosed) {
  Listener l;
  ASSERT_EQ(configure({l.line()}), 0);
  Backend* b = upstream_pick();
  bool reused;
  int f = upstream_connect(b, &reused);
  int peer = l.accept_one();
  ASSERT_GE(peer, 0);
  upstream_release(b, f, true);
  close(peer);
  int g = upstream_connect(b, &reused);
  EXPECT_FALSE(reused);
  upstream_release(b, g, false);
}

TEST_F(Upstream, ReuseOff) {
  Listener l;
  ASSERT_EQ(configure({l.line(), "backend_keepalive = 0"}), 0);
  Backend* b = upstream_pick();
  bool reused;
  int f = upstream_connect(b, &reused);
  upstream_release(b, f, true);
  EXPECT_FALSE(is_open(f));
  upstream_connect(b, &reused);
  EXPECT_FALSE(reused);
}

TEST_F(Upstream, PassiveFailuresCountWithinThePeriod) {
  ASSERT_EQ(configure({"backend = 127.0.3.1:80", "backend = 127.0.3.2:80", "backend_max_fails = 3",
                       "backend_fail_timeout = 10"}),
            0);
  Backend* b = find("127.0.3.1:80");
  auto fail = [&] { upstream_report(b, UpstreamResult::kTimeout); };
  auto up = [&] {
    UpstreamStat s[2];
    upstream_stats(s, 2);
    return s[0].up;
  };
  fail();
  fail();
  upstream_report(b, UpstreamResult::kOk);  // not consecutive any more
  fail();
  fail();
  upstream_report(b, UpstreamResult::kBadAnswer);  // reachable: neither counts nor resets
  EXPECT_TRUE(up());
  g_now += 10000;  // the period is over: the count starts again
  fail();
  fail();
  EXPECT_TRUE(up());
  fail();
  EXPECT_FALSE(up());
  UpstreamStat s[2];
  upstream_stats(s, 2);
  EXPECT_EQ(s[0].failures, 7u);
}

TEST_F(Upstream, PassiveDownGetsOneTrialAfterThePeriod) {
  ASSERT_EQ(configure({"backend = 127.0.4.1:80", "backend_max_fails = 1", "backend_fail_timeout = 10"}), 0);
  Backend* b = upstream_pick();
  upstream_report(b, UpstreamResult::kConnectFailed);
  EXPECT_EQ(upstream_pick(), nullptr);
  g_now += 9999;
  EXPECT_EQ(upstream_pick(), nullptr);
  g_now += 1;
  EXPECT_EQ(upstream_pick(), b);                 // the trial
  EXPECT_EQ(upstream_pick(), nullptr);           // only one while it runs
  upstream_report(b, UpstreamResult::kTimeout);  // failed: another period
  g_now += 9999;
  EXPECT_EQ(upstream_pick(), nullptr);
  g_now += 1;
  EXPECT_EQ(upstream_pick(), b);
  upstream_report(b, UpstreamResult::kOk);  // passed: up again
  EXPECT_EQ(upstream_pick(), b);
  EXPECT_EQ(upstream_pick(), b);

  // A trial whose outcome never comes is granted again after a period.
  upstream_report(b, UpstreamResult::kConnectFailed);
  g_now += 10000;
  EXPECT_EQ(upstream_pick(), b);
  g_now += 9999;
  EXPECT_EQ(upstream_pick(), nullptr);
  g_now += 1;
  EXPECT_EQ(upstream_pick(), b);
}

TEST_F(Upstream, BackendLines) {
  struct Case {
    std::vector<std::string> lines;
    std::vector<std::string> want;  // names in table order
  } cases[] = {
      {{}, {"127.0.0.1:3000"}},  // the default
      {{"backend = 127.0.5.1:81", "backend = 127.0.5.2:82 weight=5\r"}, {"127.0.5.1:81", "127.0.5.2:82"}},
      // Refused lines are reported and not applied; none applied leaves no backend at all.
      {{"backend = localhost:80"}, {}},
      {{"backend = 127.0.5.1:0", "backend = 127.0.5.1:70000", "backend = 127.0.5.1:80 weight=0",
        "backend = 127.0.5.1:80 weight=101", "backend = 127.0.5.1:80 wieght=2", "backend = 127.0.5.1",
        "backend = 127.0.5.3:80"},
       {"127.0.5.3:80"}},
      {{"backend = 127.0.5.1:80", "backend = 127.0.5.1:80 weight=2"}, {"127.0.5.1:80"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines.empty() ? "(none)" : c.lines[0]);
    EXPECT_EQ(configure(c.lines), c.want.empty() ? -1 : 0);
    UpstreamStat s[8];
    int n = upstream_stats(s, 8);
    std::vector<std::string> got;
    for (int i = 0; i < n; ++i) got.push_back(s[i].name);
    EXPECT_EQ(got, c.want);
  }
  // The first applied line is the backend everything else reads.
  configure({"backend = nohost:1", "backend = 127.0.5.7:88", "backend = 127.0.5.8:89"});
  EXPECT_STREQ(cfg().backend_host, "127.0.5.7");
  EXPECT_EQ(cfg().backend_port, 88);
}

TEST_F(Upstream, RemovedBackendGetsNoTrafficAndLosesItsIdle) {
  Listener a, b;
  ASSERT_EQ(configure({a.line(), b.line()}), 0);
  Backend* ba = find(("127.0.0.1:" + std::to_string(a.port())).c_str());
  bool reused;
  int f = upstream_connect(ba, &reused);
  int held = upstream_connect(ba, &reused);
  upstream_release(ba, f, true);
  ASSERT_EQ(configure({b.line()}), 0);
  EXPECT_FALSE(is_open(f));
  auto seen = count_picks(10);
  EXPECT_EQ(seen.size(), 1u);
  upstream_release(ba, held, true);  // a holder from before the reload: closed, not kept
  EXPECT_FALSE(is_open(held));
}

// Many threads picking, connecting, releasing and reporting while the table is reloaded: no
// connection is handed to two holders at once, and every count comes back to rest.
TEST_F(Upstream, ConcurrentUseKeepsConnectionsExclusiveAndCountsExact) {
  upstream_set_clock(nullptr);
  Listener a, b;
  std::atomic<bool> stop{false};
  std::vector<int> accepted;
  std::thread acceptor([&] {
    // Holds the backend ends open, so kept connections stay reusable.
    while (!stop.load()) {
      int fd = a.accept_one();
      if (fd >= 0) accepted.push_back(fd);
    }
  });
  auto lines = [&](int keepalive) {
    return std::vector<std::string>{a.line(2), b.line(1), "backend_max_fails = 0",
                                    "backend_keepalive = " + std::to_string(keepalive)};
  };
  ASSERT_EQ(configure(lines(4)), 0);
  static std::atomic<bool> held[65536];
  std::atomic<int> doubles{0}, failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 6; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < 3000; ++i) {
        Backend* be = upstream_pick();
        if (!be) continue;
        bool reused;
        int fd = upstream_connect(be, &reused);
        if (fd < 0) {
          failures.fetch_add(1);
          continue;
        }
        if (fd < 65536 && held[fd].exchange(true)) doubles.fetch_add(1);
        upstream_report(be, (i + t) % 7 == 0 ? UpstreamResult::kTimeout : UpstreamResult::kOk);
        if (fd < 65536) held[fd].store(false);
        upstream_release(be, fd, i % 5 != 0);
      }
    });
  for (int r = 0; r < 20; ++r) configure(lines(r % 2 ? 2 : 8));  // pools shrink and grow under use
  for (auto& w : workers) w.join();
  stop.store(true);
  {
    // A last connection wakes the acceptor.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(a.port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    acceptor.join();
    close(fd);
  }
  for (int fd : accepted) close(fd);
  EXPECT_EQ(doubles.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  UpstreamStat s[2];
  ASSERT_EQ(upstream_stats(s, 2), 2);
  for (const UpstreamStat& st : s) {
    EXPECT_EQ(st.active, 0) << st.name;
    EXPECT_LE(st.idle, 8) << st.name;
    EXPECT_TRUE(st.up) << st.name;  // backend_max_fails = 0: time-outs never mark down
  }
  EXPECT_EQ(s[0].picks + s[1].picks, 18000u);
}

TEST(UpstreamCheck, Verdict) {
  struct Case {
    const char* answer;
    CheckVerdict want;
    int status;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", CheckVerdict::kPass, 200},
      {"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n", CheckVerdict::kPass, 404},
      {"HTTP/1.1 301\r\nLocation: /\r\n\r\n", CheckVerdict::kPass, 301},
      {"HTTP/1.1 200 OK\n\n", CheckVerdict::kPass, 200},
      {"HTTP/1.1 200 OK\r\nServer: x\r\n", CheckVerdict::kMore, 200},  // head not complete
      {"HTTP/1.", CheckVerdict::kMore, 0},
      {"", CheckVerdict::kMore, 0},
      {"HTTP/1.1 503 Busy\r\n", CheckVerdict::kFail, 503},  // decided before the head ends
      {"HTTP/1.1 500 x\r\n\r\n", CheckVerdict::kFail, 500},
      {"HELLO THERE\r\n\r\n", CheckVerdict::kFail, 0},
      {"HTTP/1.1 2x0 OK\r\n\r\n", CheckVerdict::kFail, 0},
      {"HTTP/1.1 099 x\r\n\r\n", CheckVerdict::kFail, 0},
      {"HTTP/1.1 20000\r\n\r\n", CheckVerdict::kFail, 0},
      {"HTTP/2 200\r\n\r\n", CheckVerdict::kFail, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    int status = -1;
    EXPECT_EQ(upstream_check_verdict(c.answer, strlen(c.answer), &status), c.want);
    EXPECT_EQ(status, c.status);
  }
}

}  // namespace
