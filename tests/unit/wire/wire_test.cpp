#include "wire/wire.h"

#include "core/config.h"
#include "wire/answer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

// A connected socket pair: the code under test writes to `out`, the test reads what arrived.
struct Pair {
  int out = -1, in = -1;
  Pair() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    out = sv[0];
    in = sv[1];
  }
  ~Pair() {
    if (out >= 0) close(out);
    close(in);
  }
  // Closes the writing side and returns every byte received.
  std::string received() {
    close(out);
    out = -1;
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = read(in, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    return all;
  }
};

constexpr char kServerLines[] = "X-Powered-By: Velkora\r\nX-Velkora-Version: 3.0.0\r\n";

TEST(SendAnswer, HeadLinesInOrderWithTheLengthWhereMarked) {
  struct Case {
    const char* name;
    void (*build)(Answer*);
    std::string want;
  } cases[] = {
      {"json with length", [](Answer* a) { a->json("{\"a\":1}"); },
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}"},
      {"length between head lines, server lines last",
       [](Answer* a) {
         a->status(302);
         a->line("Location: /x");
         a->content_length();
         a->line("Connection: close");
         a->server_headers = true;
       },
       std::string("HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\nConnection: close\r\n") +
           kServerLines + "\r\n"},
      {"no length, no type",
       [](Answer* a) {
         a->status(200);
         a->body_printf("Deleted: %s\n", "k");
       },
       "HTTP/1.1 200 OK\r\n\r\nDeleted: k\n"},
      {"error form", [](Answer* a) { a->error(404, "Node not found"); },
       "HTTP/1.1 404 Node not found\r\nContent-Type: text/plain\r\nContent-Length: 15\r\n\r\nNode not "
       "found\n"},
      {"error form with an empty text", [](Answer* a) { a->error(500, ""); },
       "HTTP/1.1 500 \r\nContent-Type: text/plain\r\nContent-Length: 1\r\n\r\n\n"},
      {"a reason never breaks the head", [](Answer* a) { a->error(403, "bad\r\nX-Evil: 1"); },
       "HTTP/1.1 403 bad\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\nbad\n"},
      {"HEAD keeps the length, drops the body",
       [](Answer* a) {
         a->json("[1,2,3]");
         a->omit_body = true;
       },
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    Answer a;
    c.build(&a);
    ASSERT_EQ(send_answer(conn_at(p.out), a), 0);
    EXPECT_EQ(p.received(), c.want);
  }
}

TEST(SendAnswer, BodiesLargeOwnedAndInPlace) {
  // Bigger than the socket buffer: the gathered write is short and must be continued.
  Pair p;
  std::string body(4 << 20, 'b');
  Answer a;
  a.status(200);
  a.content_length();
  a.body_view(body);  // sent from the caller's memory
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(p.in, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  ASSERT_EQ(send_answer(conn_at(p.out), a), 0);
  shutdown(p.out, SHUT_WR);
  reader.join();
  EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nContent-Length: 4194304\r\n\r\n" + body);

  // A copied body over the inline size and a moved string both survive the source.
  Answer b;
  std::string text(2000, 'c');
  b.body_copy(text);
  text.assign(2000, 'x');
  EXPECT_EQ(b.body(), std::string(2000, 'c'));
  b.body_string(std::string(700, 'd'));
  EXPECT_EQ(b.body(), std::string(700, 'd'));
}

TEST(SendAnswer, NothingBuiltAndClosedPeer) {
  Pair p;
  Answer empty;
  EXPECT_EQ(send_answer(conn_at(p.out), empty), -1);  // no status line: nothing is sent
  EXPECT_EQ(p.received(), "");

  // A peer that went away gives -1, never SIGPIPE.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  close(sv[1]);
  EXPECT_EQ(send_all(conn_at(sv[0]), "data", 4), -1);
  Answer a;
  a.error(400, "Bad Request");
  EXPECT_EQ(send_answer(conn_at(sv[0]), a), -1);
  close(sv[0]);
}

// A peer that never reads must not hold the sender forever: after client_timeout_ms without progress
// it gives up.
TEST(SendOperations, StalledPeerGivesUp) {
  Pair p;
  int small = 4096;
  setsockopt(p.out, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  timeval tv{1, 0};  // each blocking send waits at most 1 s, like the connection's send time-out
  setsockopt(p.out, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  config_defaults();
  cfg_mut().client_timeout_ms = 1500;  // 12 s in production
  std::string big(4 << 20, 'x');
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(send_all(conn_at(p.out), big.data(), big.size()), -1);
  Answer a;
  a.status(200);
  a.body_view(big);
  EXPECT_EQ(send_answer(conn_at(p.out), a), -1);
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  config_defaults();
  // Each send gives up after the stall limit without progress (plus at most one blocking send's 1 s).
  EXPECT_GE(ms, 2 * 1500);
  EXPECT_LE(ms, 2 * (1500 + 1000) + 3000);
}

// A descriptor's record outlives no connection: the next one given the same number starts clean,
// whatever the last one left (a TLS session, a kept state, a status).
TEST(ConnTable, RecordPerDescriptorResetAtClose) {
  Conn& c = conn_at(7);
  EXPECT_EQ(c.fd(), 7);
  EXPECT_EQ(&conn_at(8) - &c, 1);
  c.tls = reinterpret_cast<SSL*>(0x1234);
  c.set_persist(Persist::kKeep, true);
  c.note_status(200);
  c.note_status(502);  // the first head counts
  EXPECT_EQ(c.sent_status, 200);
  c.must_close();
  EXPECT_EQ(c.persist, Persist::kClose);
  conn_reset(c);
  EXPECT_EQ(c.tls, nullptr);
  EXPECT_EQ(c.persist, Persist::kOff);
  EXPECT_FALSE(c.http10);
  EXPECT_EQ(c.sent_status, 0);
  EXPECT_FALSE(conn_in_table(-1));
  EXPECT_FALSE(conn_in_table(kMaxConns));
}

}  // namespace

namespace {

// Fills the sending side until the kernel takes no more; returns how many bytes went in.
size_t fill(int fd) {
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string chunk(1024, 'f');
  size_t total = 0;
  for (ssize_t n; (n = send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT)) > 0;)
    total += static_cast<size_t>(n);
  return total;
}

std::string rendered(const Answer& a) {
  Pair p;
  EXPECT_EQ(send_answer(conn_at(p.out), a), 0);
  return p.received();
}

}  // namespace

// The inline sender never waits: on a full buffer it reports what left, and the rest follows once
// the reader makes room, byte for byte the answer a blocking send writes.
TEST(SendAnswerNowait, FullBufferShortWriteIsFinishedWhenTheReaderDrains) {
  Answer a;
  a.status(200);
  a.type("application/octet-stream");
  a.content_length();
  a.server_headers = true;
  std::string body(64 << 10, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  a.body_view(body);
  const std::string expected = rendered(a);

  Pair p;
  const size_t filler = fill(p.out);
  ASSERT_GT(filler, 0u);
  AnswerProgress prog;
  ASSERT_EQ(send_answer_nowait(conn_at(p.out), a, &prog), 0);
  EXPECT_EQ(prog.total, expected.size());
  EXPECT_LT(prog.sent, prog.total);
  EXPECT_FALSE(prog.complete());

  std::string got;
  std::thread reader([&] {
    char buf[8192];
    for (ssize_t n; (n = read(p.in, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_EQ(send_answer_finish(conn_at(p.out), a, &prog, 10000), 0);
  EXPECT_TRUE(prog.complete());
  shutdown(p.out, SHUT_WR);
  reader.join();
  ASSERT_EQ(got.size(), filler + expected.size());
  EXPECT_EQ(got.substr(filler), expected);
}

TEST(SendAnswerNowait, WholeAtOnceStalledReaderAndClosedPeer) {
  Answer a;
  a.error(404, "Not Found");
  {
    Pair p;
    AnswerProgress prog;
    ASSERT_EQ(send_answer_nowait(conn_at(p.out), a, &prog), 0);
    EXPECT_TRUE(prog.complete());
    EXPECT_EQ(p.received(), rendered(a));
  }
  {
    // Nobody reads: the finishing wait is bounded and reports the failure.
    Pair p;
    fill(p.out);
    AnswerProgress prog;
    ASSERT_EQ(send_answer_nowait(conn_at(p.out), a, &prog), 0);
    EXPECT_EQ(prog.sent, 0u);
    EXPECT_EQ(send_answer_finish(conn_at(p.out), a, &prog, 100), -1);
    // Another answer than the one begun is refused.
    Answer other;
    other.error(500, "Internal error, longer");
    EXPECT_EQ(send_answer_finish(conn_at(p.out), other, &prog, 100), -1);
  }
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  close(sv[1]);
  AnswerProgress prog;
  EXPECT_EQ(send_answer_nowait(conn_at(sv[0]), a, &prog), -1);  // EPIPE, never SIGPIPE
  close(sv[0]);
}
