#include "http/pool.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <functional>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/logger.h"
#include "core/runtime.h"
#include "http/conn_loop.h"
#include "http/server.h"

namespace {

// A handler that records the descriptors it got and, while the gate is closed, blocks in it.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  bool gate_open = true;
  std::vector<int> seen;
  int busy = 0;
};
Recorder* g_rec = nullptr;

void recording_handler(int fd) {
  std::unique_lock<std::mutex> lk(g_rec->mu);
  g_rec->seen.push_back(fd);
  ++g_rec->busy;
  g_rec->cv.notify_all();
  g_rec->cv.wait(lk, [] { return g_rec->gate_open; });
  --g_rec->busy;
  close(fd);
}

struct PoolTest : ::testing::Test {
  Recorder rec;
  void SetUp() override {
    config_defaults();
    g_thread_budget.store(64);
    g_rec = &rec;
    pool_set_handler(recording_handler);
  }
  void TearDown() override {
    open_gate();
    pools_stop();
    pool_set_handler(nullptr);
    pool_set_timings({});
  }
  void open_gate() {
    std::lock_guard<std::mutex> lk(rec.mu);
    rec.gate_open = true;
    rec.cv.notify_all();
  }
  void close_gate() {
    std::lock_guard<std::mutex> lk(rec.mu);
    rec.gate_open = false;
  }
  bool wait_for(const std::function<bool()>& cond, int ms = 5000) {
    std::unique_lock<std::mutex> lk(rec.mu);
    return rec.cv.wait_for(lk, std::chrono::milliseconds(ms), cond);
  }
  static int new_fd() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return -1;
    close(sv[1]);
    return sv[0];
  }
};

TEST(PoolRing, CapacityIsAClampedPowerOfTwo) {
  struct {
    int configured;
    uint32_t want;
  } cases[] = {{0, 1024},    {1000, 1024},     {1024, 1024},    {1025, 2048},
               {5000, 8192}, {131072, 131072}, {500000, 131072}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.configured);
    EXPECT_EQ(pool_ring_capacity(c.configured), c.want);
  }
}

TEST_F(PoolTest, FullRingRefusesAndElasticOffNeverGrows) {
  cfg_mut().pool_elastic_enabled = 0;
  close_gate();
  Pool* p = pool_create(0, 1, 1000);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(pool_table_add(p), 0);
  int first = new_fd();
  ASSERT_EQ(pool_submit(0, first), 0);
  ASSERT_TRUE(wait_for([&] { return rec.busy == 1; }));  // the only worker is now held
  std::vector<int> queued;
  for (uint32_t i = 0; i < p->capacity; ++i) {
    int fd = new_fd();
    ASSERT_EQ(pool_submit(0, fd), 0) << i;
    queued.push_back(fd);
  }
  int extra = new_fd();
  EXPECT_EQ(pool_submit(0, extra), -1);  // the caller closes a refused descriptor
  close(extra);
  EXPECT_EQ(p->workers.load(), 1);
  open_gate();
  ASSERT_TRUE(wait_for([&] { return rec.seen.size() == p->capacity + 1; }, 20000));
  EXPECT_EQ(rec.seen.front(), first);
  EXPECT_TRUE(std::equal(queued.begin(), queued.end(), rec.seen.begin() + 1));  // FIFO order
}

TEST_F(PoolTest, ElasticGrowsWhenWorkQueuesUp) {
  cfg_mut().pool_elastic_enabled = 1;
  close_gate();
  Pool* p = pool_create(0, 1, 1024);
  ASSERT_EQ(pool_table_add(p), 0);
  for (int i = 0; i < 6; ++i) ASSERT_EQ(pool_submit(-1, new_fd()), 0);
  EXPECT_TRUE(wait_for([&] { return rec.busy >= 3; }));
  EXPECT_GT(p->workers.load(), 1);
  EXPECT_LE(p->workers.load(), 6);
  EXPECT_EQ(p->keep_min, 1);
}

TEST_F(PoolTest, RefusedWithoutPoolsOrAfterStop) {
  int fd = new_fd();
  EXPECT_EQ(pool_submit(-1, fd), -1);  // no pools
  Pool* p = pool_create(0, 2, 1024);
  ASSERT_EQ(pool_table_add(p), 0);
  ASSERT_EQ(pool_submit(3, fd), 0);  // slot modulo the pool count
  ASSERT_TRUE(wait_for([&] { return rec.seen.size() == 1; }));
  pools_stop();
  EXPECT_EQ(pool_count(), 0);
  int late = new_fd();
  EXPECT_EQ(pool_submit(0, late), -1);
  close(late);
}

TEST_F(PoolTest, StopWaitsForBusyWorkersAndClosesQueuedDescriptors) {
  cfg_mut().pool_elastic_enabled = 0;
  close_gate();
  Pool* p = pool_create(0, 1, 1024);
  ASSERT_EQ(pool_table_add(p), 0);
  ASSERT_EQ(pool_submit(0, new_fd()), 0);
  ASSERT_TRUE(wait_for([&] { return rec.busy == 1; }));
  int queued = new_fd();
  ASSERT_EQ(pool_submit(0, queued), 0);
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    open_gate();
  });
  auto t0 = std::chrono::steady_clock::now();
  pools_stop();
  auto waited = std::chrono::steady_clock::now() - t0;
  opener.join();
  EXPECT_GE(waited, std::chrono::milliseconds(150));  // waited for the busy worker
  EXPECT_EQ(pool_worker_threads(), 0);
  // The queued descriptor was closed by stop, never handed to a worker.
  EXPECT_EQ(rec.seen.size(), 1u);
  EXPECT_EQ(fcntl(queued, F_GETFD), -1);
}

TEST_F(PoolTest, BudgetRefusalsAreCountedAndSampledInTheLog) {
  char path[] = "/tmp/vk-pool-log-XXXXXX";
  int tmp = mkstemp(path);
  ASSERT_GE(tmp, 0);
  close(tmp);
  ASSERT_EQ(logger_start(path), 0);
  Pool* p = pool_create(7, 2, 1024);
  ASSERT_EQ(pool_table_add(p), 0);
  g_thread_budget.store(pool_worker_threads());  // no room left
  uint32_t before = pool_refused_spawns();
  for (int i = 0; i < 20001; ++i) ASSERT_EQ(pool_spawn_worker(p), -1);
  EXPECT_EQ(pool_refused_spawns() - before, 20001u);
  EXPECT_EQ(p->workers.load(), 2);
  logger_stop();
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  unlink(path);
  std::string log = ss.str();
  int lines = 0;
  for (size_t at = 0;
       (at = log.find("[POOL] THREAD CAP reached: 2/2 (slot 7) hits=", at)) != std::string::npos; ++at)
    ++lines;
  EXPECT_EQ(lines, 2) << log;
  EXPECT_NE(log.find("hits=1\n"), std::string::npos);
  EXPECT_NE(log.find("hits=20001"), std::string::npos);
}

// Many submitters over several pools: every descriptor is handled exactly once.
TEST_F(PoolTest, ConcurrencyEveryDescriptorHandledOnce) {
  cfg_mut().pool_elastic_enabled = 1;
  for (int i = 0; i < 4; ++i) ASSERT_EQ(pool_table_add(pool_create(i, 2, 1024)), 0);
  constexpr int kPerThread = 300;
  std::vector<std::thread> submitters;
  std::mutex fds_mu;
  std::multiset<int> submitted;
  std::atomic<int> refused{0};
  for (int t = 0; t < 4; ++t) {
    submitters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        int fd = new_fd();
        std::lock_guard<std::mutex> lk(fds_mu);  // fd numbers are reused once closed: record before submit
        if (pool_submit(i % 2 ? t : -1, fd) == 0)
          submitted.insert(fd);
        else {
          refused.fetch_add(1);
          close(fd);
        }
      }
    });
  }
  for (auto& th : submitters) th.join();
  ASSERT_TRUE(wait_for([&] { return rec.seen.size() == submitted.size(); }, 20000));
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(rec.seen.size(), 4u * kPerThread);
}

// Request numbers seen by `numbered_handler` ("GET /<n> ...").
std::mutex g_ids_mu;
std::condition_variable g_ids_cv;
std::multiset<int> g_ids;

void numbered_handler(int fd) {
  char buf[128] = {};
  ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
  int id = -1;
  if (n > 5 && sscanf(buf, "GET /%d ", &id) != 1) id = -1;
  close(fd);
  std::lock_guard<std::mutex> lk(g_ids_mu);
  g_ids.insert(id);
  g_ids_cv.notify_all();
}

// Connections admitted from several threads while the loops run: complete at admission, completed
// in pieces afterwards, or admitted idle (a kept connection) before the request comes. Each request
// reaches a worker exactly once; a peer that leaves without a request is closed by the loop.
TEST_F(PoolTest, ConcurrencyConnLoopsHandOverEachRequestOnce) {
  cfg_mut().keepalive_timeout = 30;
  cfg_mut().pool_elastic_enabled = 1;
  {
    std::lock_guard<std::mutex> lk(g_ids_mu);
    g_ids.clear();
  }
  pool_set_handler(numbered_handler);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(pool_table_add(pool_create(i, 2, 1024)), 0);
  ASSERT_EQ(conn_loops_start(2), 0);
  constexpr int kThreads = 4, kPerThread = 150;
  std::vector<std::vector<int>> clients(kThreads);
  std::vector<std::thread> admitters;
  for (int t = 0; t < kThreads; ++t) {
    admitters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) continue;
        const std::string req = "GET /" + std::to_string(t * kPerThread + i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
        const size_t half = req.size() / 2;
        switch (i % 4) {
          case 0:
            EXPECT_EQ(write(sv[1], req.data(), req.size()), (ssize_t)req.size());
            conn_admit(sv[0], -1, false);
            break;
          case 1:
            conn_admit(sv[0], i % 2, false);
            EXPECT_EQ(write(sv[1], req.data(), half), (ssize_t)half);
            EXPECT_EQ(write(sv[1], req.data() + half, req.size() - half), (ssize_t)(req.size() - half));
            break;
          case 2:
            conn_admit(sv[0], -1, true);
            EXPECT_EQ(write(sv[1], req.data(), req.size()), (ssize_t)req.size());
            break;
          default:  // leaves without a request: never handed over
            conn_admit(sv[0], -1, false);
            close(sv[1]);
            continue;
        }
        clients[t].push_back(sv[1]);
      }
    });
  }
  for (auto& th : admitters) th.join();
  const size_t want = kThreads * (kPerThread - kPerThread / 4);
  {
    std::unique_lock<std::mutex> lk(g_ids_mu);
    EXPECT_TRUE(g_ids_cv.wait_for(lk, std::chrono::seconds(20), [&] { return g_ids.size() >= want; }));
    std::set<int> unique(g_ids.begin(), g_ids.end());
    EXPECT_EQ(unique.size(), g_ids.size()) << "a request was handed over twice";
    EXPECT_EQ(g_ids.size(), want);
    EXPECT_EQ(unique.count(-1), 0u);
  }
  // The silent peers are gone from the watch list once the loops saw them leave.
  for (int i = 0; i < 200 && conn_watched() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(conn_watched(), 0);
  conn_loops_stop();
  for (auto& v : clients)
    for (int fd : v) close(fd);
}

// Pinning: slot 5 with a list of 4 CPUs uses the second entry; core-set mode allows the whole list.
TEST(Pinning, StrictAndCoreSet) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE && cpus.size() < 4; ++c)
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  if (cpus.size() < 4) GTEST_SKIP() << "needs 4 usable CPUs";
  PinningList& pl = pinning_list();
  for (int i = 0; i < 4; ++i) pl.cpus[i] = cpus[static_cast<size_t>(i)];
  pl.count = 4;
  pl.enabled = true;
  for (int strict : {1, 0}) {
    SCOPED_TRACE(strict);
    pl.strict = strict;
    int ok_before = pl.pinned_ok.load();
    cpu_set_t got;
    char name[32] = "";
    std::thread([&] {
      pin_current_thread(5, "vkr-worker");
      pthread_getaffinity_np(pthread_self(), sizeof got, &got);
      pthread_getname_np(pthread_self(), name, sizeof name);
    }).join();
    EXPECT_STREQ(name, "vkr-worker");
    EXPECT_EQ(pl.pinned_ok.load(), ok_before + 1);
    if (strict) {
      EXPECT_EQ(CPU_COUNT(&got), 1);
      EXPECT_TRUE(CPU_ISSET(cpus[1], &got));
    } else {
      EXPECT_EQ(CPU_COUNT(&got), 4);
      for (int c : cpus) EXPECT_TRUE(CPU_ISSET(c, &got));
    }
  }
  // Disabled or a negative slot: named, not pinned.
  int ok_before = pl.pinned_ok.load();
  std::thread([] { pin_current_thread(-1, "vkr-accept"); }).join();
  pl.enabled = false;
  std::thread([] { pin_current_thread(1, "vkr-accept"); }).join();
  EXPECT_EQ(pl.pinned_ok.load(), ok_before);
}

}  // namespace

namespace {

int bound_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

int free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int port = bound_port(s);
  close(s);
  return port;
}

int connect_to(int port) {
  int c = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(c);
    return -1;
  }
  return c;
}

int g_admin_started = 0;
void fake_admin() {
  ++g_admin_started;
}

}  // namespace

// Single-socket mode: bind, listen, io_uring accept thread submitting to the pools in turn; the
// running flag ends the wait and every accept path before the call returns.
TEST_F(PoolTest, SingleSocketModeServesAndStops) {
  for (int i = 0; i < 2; ++i) ASSERT_EQ(pool_table_add(pool_create(i, 1, 1024)), 0);
  cfg_mut().port = free_port();
  int first = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(first, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  g_running.store(1);
  g_admin_started = 0;
  int rc = -1;
  std::thread server([&] { rc = http_listen_and_wait(first, false, 1, fake_admin); });
  std::vector<int> clients;
  for (int i = 0; i < 50 && clients.size() < 4; ++i) {
    int c = connect_to(cfg().port);
    // A connection reaches a worker once its request head is complete (a Lua path: the accept
    // thread answers or relays what needs no worker).
    if (c >= 0 && send(c, "GET /lua/ HTTP/1.1\r\n\r\n", 23, MSG_NOSIGNAL) == 23)
      clients.push_back(c);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(clients.size(), 4u);
  EXPECT_TRUE(wait_for([&] { return rec.seen.size() == 4; }));
  g_running.store(0);
  server.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(g_admin_started, 1);
  EXPECT_EQ(connect_to(cfg().port), -1);  // the listener is closed
  for (int c : clients) close(c);
  g_running.store(1);
}

TEST_F(PoolTest, SingleSocketModeBindFailureIsFatal) {
  int taken = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  cfg_mut().port = bound_port(taken);
  int first = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(first, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  g_admin_started = 0;
  EXPECT_EQ(http_listen_and_wait(first, false, 1, fake_admin), 1);
  EXPECT_EQ(g_admin_started, 0);
  close(first);
  close(taken);
}

// Workers above the keep-minimum retire the retirement time (30 s in production) after their last job;
// the minimum stays.
TEST_F(PoolTest, IdleWorkersAboveTheMinimumRetire) {
  constexpr int kRetireMs = 6000;
  pool_set_timings({.idle_retire_ms = kRetireMs});
  cfg_mut().pool_elastic_enabled = 1;
  close_gate();
  Pool* p = pool_create(0, 1, 1024);
  ASSERT_EQ(pool_table_add(p), 0);
  // No worker can have been idle for longer than since t0 (a grown worker that found no job may
  // start its retirement wait at once).
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; ++i) ASSERT_EQ(pool_submit(0, new_fd()), 0);
  ASSERT_TRUE(wait_for([&] { return rec.busy >= 3; }));
  int grown = p->workers.load();
  ASSERT_GT(grown, 1);
  open_gate();
  ASSERT_TRUE(wait_for([&] { return rec.seen.size() == 8 && rec.busy == 0; }));
  auto done = std::chrono::steady_clock::now();
  std::this_thread::sleep_until(t0 + std::chrono::milliseconds(kRetireMs / 2));
  EXPECT_EQ(p->workers.load(), grown);  // not before the retirement time
  while (p->workers.load() > 1 && std::chrono::steady_clock::now() - done < std::chrono::seconds(20))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(p->workers.load(), 1);  // several retiring together never go below the minimum
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(kRetireMs - 100));
  // The remaining worker still serves.
  ASSERT_EQ(pool_submit(0, new_fd()), 0);
  EXPECT_TRUE(wait_for([&] { return rec.seen.size() == 9; }));
  EXPECT_EQ(p->workers.load(), 1);
}

// A worker still busy after stop's wait (10 s in production) keeps its pool: it returns to it later
// and ends there (AddressSanitizer would report a use of a released pool).
TEST_F(PoolTest, StopKeepsAPoolWhoseWorkerIsStillBusy) {
  pool_set_timings({.stop_wait_ms = 1000});
  cfg_mut().pool_elastic_enabled = 0;
  close_gate();
  Pool* p = pool_create(0, 1, 1024);
  ASSERT_EQ(pool_table_add(p), 0);
  ASSERT_EQ(pool_submit(0, new_fd()), 0);
  ASSERT_TRUE(wait_for([&] { return rec.busy == 1; }));
  auto t0 = std::chrono::steady_clock::now();
  pools_stop();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  EXPECT_EQ(pool_count(), 0);
  EXPECT_EQ(p->live.load(), 1);
  open_gate();
  for (int i = 0; i < 500 && p->live.load() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(p->live.load(), 0);
  EXPECT_EQ(p->workers.load(), 0);
  EXPECT_EQ(pool_worker_threads(), 0);
}
