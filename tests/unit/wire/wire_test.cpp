#include "wire/wire.h"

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
    wire_reset_server_headers_flag();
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

constexpr char kBlock[] = "\r\nX-Powered-By: Velkora\r\nX-Velkora-Version: 3.0.0";

TEST(SendWithServerHeaders, InsertedBeforeTheBlankLineOnce) {
  Pair p;
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nhello";
  ASSERT_EQ(send_with_server_headers(p.out, head.data(), head.size()), 0);
  // A second send of the same request (the body of a cached answer) goes out unchanged.
  ASSERT_EQ(send_with_server_headers(p.out, "\r\n\r\nrest", 8), 0);
  EXPECT_EQ(p.received(), std::string("HTTP/1.1 200 OK\r\nContent-Type: text/plain") + kBlock +
                              "\r\n\r\nhello\r\n\r\nrest");
}

TEST(SendWithServerHeaders, ShortOrUnterminatedDataUnchanged) {
  for (std::string data :
       {std::string("abc"), std::string("HTTP/1.1 200 OK\r\nX: y\r\n"), std::string("\r\n\r")}) {
    SCOPED_TRACE(data);
    Pair p;
    ASSERT_EQ(send_with_server_headers(p.out, data.data(), data.size()), 0);
    EXPECT_EQ(p.received(), data);
  }
}

TEST(SendWithServerHeaders, BlankLineFirstAndCallerFlag) {
  Pair p;
  bool flag = false;
  ASSERT_EQ(send_with_server_headers_flag(p.out, "\r\n\r\nB", 5, &flag), 0);
  EXPECT_TRUE(flag);
  ASSERT_EQ(send_with_server_headers_flag(p.out, "x\r\n\r\n", 5, &flag), 0);    // flag set: unchanged
  ASSERT_EQ(send_with_server_headers_flag(p.out, "y\r\n\r\n", 5, nullptr), 0);  // no flag: plain send
  // The caller's flag leaves the thread's own flag alone.
  ASSERT_EQ(send_with_server_headers(p.out, "z\r\n\r\n", 5), 0);
  EXPECT_EQ(p.received(), std::string(kBlock) + "\r\n\r\nBx\r\n\r\ny\r\n\r\nz" + kBlock + "\r\n\r\n");
}

TEST(SendWithServerHeaders, LargeAnswerArrivesWhole) {
  // Bigger than the socket buffer: the gathered write is short and must be continued.
  Pair p;
  std::string body(4 << 20, 'b');
  std::string answer = "HTTP/1.1 200 OK\r\n\r\n" + body;
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(p.in, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  ASSERT_EQ(send_with_server_headers(p.out, answer.data(), answer.size()), 0);
  shutdown(p.out, SHUT_WR);
  reader.join();
  EXPECT_EQ(got.size(), answer.size() + sizeof(kBlock) - 1);
  EXPECT_EQ(got, std::string("HTTP/1.1 200 OK") + kBlock + "\r\n\r\n" + body);
}

TEST(SendError, ExactBytesAndLengthCap) {
  {
    Pair p;
    ASSERT_EQ(send_error(p.out, 404, "Node not found"), 0);
    EXPECT_EQ(p.received(),
              "HTTP/1.1 404 Node not found\r\nContent-Type: text/plain\r\n\r\nNode not found\n");
  }
  {
    Pair p;
    std::string text(1000, 't');
    ASSERT_EQ(send_error(p.out, 500, text.c_str()), 0);
    std::string got = p.received();
    EXPECT_EQ(got.size(), 511u);
    EXPECT_EQ(got.rfind("HTTP/1.1 500 ttt", 0), 0u);
  }
}

TEST(JsonAnswers, Forms) {
  {
    Pair p;
    ASSERT_EQ(send_json_ok(p.out, "{\"a\":1}", 7), 0);
    EXPECT_EQ(p.received(),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}");
  }
  {
    Pair p;
    ASSERT_EQ(write_json_ok(p.out, "[]"), 0);
    EXPECT_EQ(p.received(),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n[]");
  }
  {
    Pair p;
    ASSERT_EQ(write_json_ok_sized(p.out, "{\"b\":2}xx", 7), 0);  // only `len` bytes of the text
    EXPECT_EQ(p.received(),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"b\":2}");
  }
  for (const char* body : {static_cast<const char*>(nullptr), ""}) {
    Pair p;
    write_json_ok_sized(p.out, body, 0);
    EXPECT_EQ(p.received(),
              "HTTP/1.1 500 Empty response\r\nContent-Type: text/plain\r\n\r\nEmpty response\n");
  }
}

TEST(SendOperations, NothingToSendAndClosedPeer) {
  Pair p;
  EXPECT_EQ(send_if_any(p.out, nullptr, 5), 0);
  EXPECT_EQ(send_if_any(p.out, "x", 0), 0);
  EXPECT_EQ(send_tls(p.out, nullptr, "plain", 5), 0);  // no TLS connection: the socket
  EXPECT_EQ(p.received(), "plain");

  // A peer that went away gives -1, never SIGPIPE.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  close(sv[1]);
  EXPECT_EQ(send_all(sv[0], "data", 4), -1);
  wire_reset_server_headers_flag();
  EXPECT_EQ(send_with_server_headers(sv[0], "H\r\n\r\n", 5), -1);
  close(sv[0]);
}

// A peer that never reads must not hold the sender forever: after 12 s without progress it gives up.
TEST(SendOperations, StalledPeerGivesUp) {
  Pair p;
  int small = 4096;
  setsockopt(p.out, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  timeval tv{1, 0};  // each blocking send waits at most 1 s, like the connection's send time-out
  setsockopt(p.out, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string big(4 << 20, 'x');
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(send_all(p.out, big.data(), big.size()), -1);
  std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  EXPECT_EQ(send_head_body(p.out, head.data(), head.size(), big.data(), big.size()), -1);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(secs, 22);
  EXPECT_LE(secs, 40);
}

TEST(SendHeadBody, HeaderBlockThenBodyInPlace) {
  Pair p;
  std::string head = "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\n";
  ASSERT_EQ(send_head_body(p.out, head.data(), head.size(), "gone", 4), 0);
  EXPECT_EQ(send_head_body(p.out, "more", 4, nullptr, 0), 0);  // the block goes into one answer only
  EXPECT_EQ(p.received(),
            "HTTP/1.1 404 Not Found\r\nContent-Length: 4" + std::string(kBlock) + "\r\n\r\ngonemore");
}

TEST(TlsTable, EntriesPerDescriptor) {
  EXPECT_EQ(wire_get_tls(7), nullptr);
  SSL* fake = reinterpret_cast<SSL*>(0x1234);
  wire_set_tls(7, fake);
  EXPECT_EQ(wire_get_tls(7), fake);
  wire_set_tls(7, nullptr);
  EXPECT_EQ(wire_get_tls(7), nullptr);
  wire_set_tls(70000, fake);  // outside the table: ignored
  EXPECT_EQ(wire_get_tls(70000), nullptr);
  EXPECT_EQ(wire_get_tls(-1), nullptr);
}

}  // namespace
