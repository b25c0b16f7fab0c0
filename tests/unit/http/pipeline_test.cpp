#include "http/pipeline.h"

#include "http/conn_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "wire/answer.h"
#include "wire/request.h"

namespace {

std::string g_seen_path;
std::string g_seen_headers;

int echo_route(const EndpointRequest& req, Answer* a) {
  g_seen_path.assign(req.path);
  g_seen_headers.assign(req.headers);
  a->status(200);
  a->type("text/plain");
  a->content_length();
  a->body_copy(req.path);
  return 0;
}

int post_route(const EndpointRequest& req, Answer* a) {
  a->status(201);
  a->content_length();
  a->body_copy(req.body);
  return 0;
}

// One request through the real connection handler, over a socket pair.
std::string exchange(const std::string& request) {
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  EXPECT_EQ(write(sv[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::thread server([fd = sv[0]] { handle_connection(fd); });  // closes fd
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = read(sv[1], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  server.join();
  close(sv[1]);
  return got;
}

class PublicRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    config_defaults();
    pipeline_configure(false);
  }
  void TearDown() override {
    pipeline_set_public_routes({});
    config_defaults();
  }
};

}  // namespace

TEST_F(PublicRoutes, TableDecidesWhichEndpointAnswers) {
  static constexpr PublicRoute kTable[] = {
      {"GET", "/api/first/", echo_route},
      {"GET", "/api/f", post_route},  // shadowed for /api/first/... by the line above
  };
  pipeline_set_public_routes(kTable);

  std::string a = exchange("GET /api/first/x%20y?q=1 HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n\r\n");
  EXPECT_EQ(a, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 18\r\n\r\n/api/first/x y?q=1");
  EXPECT_EQ(g_seen_path, "/api/first/x y?q=1");    // the decoded path, query included
  EXPECT_EQ(g_seen_headers, "Host: h\r\nX-A: 1");  // the head only, up to the blank line

  std::string b = exchange("GET /api/fx HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(b.substr(0, b.find("\r\n")), "HTTP/1.1 201 Created");
}

TEST_F(PublicRoutes, WithoutARouteTheBuiltInApiAnswerStays) {
  pipeline_set_public_routes({});
  std::string a = exchange("GET /api/search/x?q=1 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(
      a,
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Cache: SEARCH\r\nContent-Length: 44\r\n\r\n"
      "{\"data\":[],\"total\":0,\"page\":1,\"per_page\":20}");
}

// When a connection loop hands a connection to a worker: never while the worker would wait on the
// client, always when waiting longer cannot help.
TEST(ConnHeadReady, HandsOverOnlyWhatAWorkerCanServeAtOnce) {
  struct {
    const char* name;
    std::string bytes;
    size_t cap;
    bool ready;
  } cases[] = {
      {"partial head", "GET / HTTP/1.1\r\nHost: a\r\n", 16383, false},
      {"whole head", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 16383, true},
      {"body still coming", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", 16383, false},
      {"body complete", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde", 16383, true},
      {"body larger than the buffer", "POST / HTTP/1.1\r\nContent-Length: 99999\r\n\r\nab", 16383, true},
      {"client waits for 100 Continue",
       "POST / HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n", 16383, true},
      {"bare LF refused at once", "GET / HTTP/1.1\nHost: a", 16383, true},
      {"refused framing", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 16383, true},
      {"buffer full without a head", std::string(64, 'a'), 64, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(conn_head_ready(c.bytes.data(), c.bytes.size(), c.cap), c.ready);
  }
}

// Bytes a close-mode first read took are stashed on the accept thread and taken on a worker while
// other threads do the same: the lock-free block stack never gives one block to two owners, and
// stashes larger than a block (from malloc) travel the same way.
TEST(ConnStashConcurrency, BytesStashedOnOneThreadAreTakenWholeOnAnother) {
  ASSERT_EQ(conn_loops_start(1), 0);
  constexpr int kPairs = 3, kSlots = 8, kRounds = 4000;
  static std::atomic<int> state[kPairs][kSlots];  // 0: free, 1: stashed
  for (auto& row : state)
    for (auto& x : row) x.store(0);
  std::atomic<int> bad{0};
  auto fd_of = [](int p, int s) { return 100 + p * kSlots + s; };
  auto len_of = [](int r) { return size_t{1} + static_cast<size_t>(r) * 997 % 3000; };
  auto fill = [](char* b, size_t len, int r) {
    for (size_t i = 0; i < len; ++i) b[i] = static_cast<char>(r + static_cast<int>(i) * 7);
  };
  std::vector<std::thread> threads;
  for (int p = 0; p < kPairs; ++p) {
    threads.emplace_back([&, p] {
      std::vector<char> b(kSmallReadLimit);
      for (int r = 0; r < kRounds; ++r) {
        const int s = r % kSlots;
        while (state[p][s].load(std::memory_order_acquire) != 0) std::this_thread::yield();
        fill(b.data(), len_of(r), r);
        if (!conn_stash(fd_of(p, s), b.data(), len_of(r))) bad.fetch_add(1);
        state[p][s].store(1, std::memory_order_release);
      }
    });
    threads.emplace_back([&, p] {
      std::vector<char> got(kSmallReadLimit), want(kSmallReadLimit);
      for (int r = 0; r < kRounds; ++r) {
        const int s = r % kSlots;
        while (state[p][s].load(std::memory_order_acquire) != 1) std::this_thread::yield();
        fill(want.data(), len_of(r), r);
        if (conn_take_stash(fd_of(p, s), got.data()) != len_of(r) ||
            memcmp(got.data(), want.data(), len_of(r)) != 0)
          bad.fetch_add(1);
        if (conn_stashed(fd_of(p, s)) != 0) bad.fetch_add(1);  // taking drops it
        state[p][s].store(0, std::memory_order_release);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  conn_loops_stop();
}
