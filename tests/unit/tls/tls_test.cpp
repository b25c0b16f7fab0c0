// The server context and the per-connection record against a real OpenSSL client over a
// socketpair. Certificates are made with the openssl tool in the fixture.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <string>
#include <thread>

#include "tls/tls.h"

namespace {

// Scratch directory for the keys and certificates. It stays empty until TlsEnv::SetUp fills it, so
// path() gives useful names only once the tests are running, not during static initialisation.
std::string g_dir;

// Makes two independent self-signed pairs, a and b, once for the whole run. Two are needed so that
// a.crt can be combined with b.key, where both files are valid but do not belong together.
class TlsEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/vk_tls_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    g_dir = tmpl;
    for (const char* name : {"a", "b"}) {
      std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout " +
                        g_dir + "/" + name + ".key -out " + g_dir + "/" + name + ".crt 2>/dev/null";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
      // Mode 0600 keeps the warning about readable keys out of the other tests;
      // WarnsAboutAKeyOthersCanRead loosens b.key on purpose.
      ASSERT_EQ(chmod((g_dir + "/" + name + ".key").c_str(), 0600), 0);
    }
  }
  void TearDown() override { ASSERT_EQ(std::system(("rm -rf " + g_dir).c_str()), 0); }
};
// Registered during static initialisation, so it is in place before the tests run. GoogleTest
// takes ownership of the object, which must therefore not be deleted here.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new TlsEnv);

std::string path(const char* name) {
  return g_dir + "/" + name;
}

// The client side of one exchange, run on its own thread.
struct Client {
  // The lowest and highest protocol offered. A test narrows them before starting the thread, for
  // example setting both to TLS 1.1 to get a handshake that must fail.
  int min_version = TLS1_2_VERSION;
  int max_version = TLS1_3_VERSION;
  std::string send = "GET / HTTP/1.1\r\n\r\n";
  // Results.
  bool connected = false;
  std::string cipher, received;
  bool clean_close = false;  // the server's close notification arrived
  X509* peer = nullptr;      // owned

  ~Client() { X509_free(peer); }
  // Handshakes, sends the request in one write, then reads until the server ends the session. The
  // result fields are plain members written on the client's thread, so a test must join that
  // thread before looking at them.
  void run(int fd) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_security_level(ctx, 0);  // lets the old-protocol client offer what it asks for
    SSL_CTX_set_min_proto_version(ctx, min_version);
    SSL_CTX_set_max_proto_version(ctx, max_version);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) {
      connected = true;
      cipher = SSL_get_cipher_name(ssl);
      // The get1 form adds a reference, which keeps the certificate alive after SSL_free below;
      // the destructor drops it.
      peer = SSL_get1_peer_certificate(ssl);
      SSL_write(ssl, send.data(), static_cast<int>(send.size()));
      char buf[256];
      int n;
      while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
      // The loop ends with n at zero or below, and SSL_get_error needs that same result to
      // classify it. Only a received close notification gives SSL_ERROR_ZERO_RETURN; a socket that
      // just closes or times out gives another code and leaves the flag false.
      clean_close = SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ERR_clear_error();
    // Shuts the connection down without closing the descriptor, because Pair owns it. The server
    // side then sees the end of the stream even when the handshake failed.
    shutdown(fd, SHUT_RDWR);
  }
};

// A connected socket pair that owns both ends and closes them on destruction. A test that closes
// one end itself must set that member to -1.
struct Pair {
  int server = -1, client = -1;
  Pair() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    server = sv[0], client = sv[1];
    // Ten seconds at most for a blocking receive on either end, so a peer that stays silent fails
    // the test instead of hanging it.
    timeval tv{10, 0};
    setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Pair() {
    close(server);
    close(client);
  }
};

TlsSettings settings(const char* cert, const char* key, const char* ciphers = nullptr) {
  // TlsSettings holds bare char pointers, so the strings behind them must outlive this function.
  // Each call overwrites them, which leaves earlier results pointing at changed or freed text:
  // pass the result to setup() before calling again.
  static std::string c, k;
  c = path(cert), k = path(key);
  TlsSettings s;
  s.cert_file = c.c_str();
  s.key_file = k.c_str();
  s.ciphers = ciphers;
  return s;
}

TEST(TlsContext, ServesTheConfiguredCertificateAndSendsCloseNotify) {
  TlsContext ctx;
  testing::internal::CaptureStdout();
  ASSERT_EQ(ctx.setup(settings("a.crt", "a.key")), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("✅ TLS initialized (OpenSSL)"), std::string::npos) << out;
  ASSERT_TRUE(ctx.active());

  Pair p;
  Client cl;
  // The client needs its own thread because each side of a handshake waits for the other's
  // messages.
  std::thread t([&] { cl.run(p.client); });
  TlsConn conn;
  ASSERT_EQ(conn.accept(ctx, p.server), 0);
  EXPECT_TRUE(conn.active());
  char buf[64];
  std::string got;
  // One read may return only part of the request, so the pieces are collected until the blank line
  // arrives. A time-out or an early end gives n <= 0 and stops the test.
  while (got.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = conn.read(buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  const char reply[] = "HTTP/1.1 200 OK\r\n\r\nhello";
  ASSERT_EQ(SSL_write(conn.ssl(), reply, sizeof reply - 1), static_cast<int>(sizeof reply - 1));
  // Has to come before the join: the client keeps reading until it gets the close notification,
  // and would otherwise sit out its receive time-out.
  conn.shutdown();
  EXPECT_EQ(conn.ssl(), nullptr);
  t.join();

  EXPECT_EQ(got, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(cl.received, reply);
  EXPECT_TRUE(cl.clean_close);
  ASSERT_NE(cl.peer, nullptr);
  FILE* f = fopen(path("a.crt").c_str(), "r");
  X509* want = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  EXPECT_EQ(X509_cmp(cl.peer, want), 0);
  X509_free(want);
}

TEST(TlsContext, RefusesBadCertificateSetups) {
  // Each row breaks one step of the setup. The first has two loadable files that do not match, the
  // next two name a file that does not exist, and the last offers an existing file that holds a
  // key where a certificate is expected.
  struct Case {
    const char* cert;
    const char* key;
    const char* line;
  } cases[] = {
      {"a.crt", "b.key", "❌ Certificate and key do not match"},
      {"missing.crt", "a.key", "❌ Failed to load certificate:"},
      {"a.crt", "missing.key", "❌ Failed to load private key:"},
      {"a.key", "a.key", "❌ Failed to load certificate:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TlsContext ctx;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(ctx.setup(settings(c.cert, c.key)), -1);
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    EXPECT_FALSE(ctx.active());
  }
}

TEST(TlsContext, WarnsAboutAKeyOthersCanRead) {
  ASSERT_EQ(chmod(path("b.key").c_str(), 0644), 0);
  // 0600 comes last, so b.key is left with the mode the fixture gave it.
  for (int mode : {0644, 0600}) {
    ASSERT_EQ(chmod(path("b.key").c_str(), mode), 0);
    TlsContext ctx;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(ctx.setup(settings("b.crt", "b.key")), 0);
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string line = "⚠️ Private key " + path("b.key") + " is readable by other users\n";
    // One comparison checks both directions: the warning must appear for 0644 and must be absent
    // for 0600. Setup succeeds in both cases.
    EXPECT_EQ(err.find(line) != std::string::npos, mode == 0644) << err;
  }
}

TEST(TlsContext, CipherListOnlyWhenGivenAndABadOneIsAWarning) {
  TlsContext ctx;
  testing::internal::CaptureStdout();
  ASSERT_EQ(ctx.setup(settings("a.crt", "a.key", "ECDHE-RSA-AES128-GCM-SHA256")), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("🔍 Cipher suite set: ECDHE-RSA-AES128-GCM-SHA256"),
            std::string::npos);
  Pair p;
  Client cl;
  // The configured name is a TLS 1.2 suite, and OpenSSL sets the TLS 1.3 suites separately. A
  // connection at 1.3 would pick one of those and show nothing about the list.
  cl.max_version = TLS1_2_VERSION;
  std::thread t([&] { cl.run(p.client); });
  TlsConn conn;
  ASSERT_EQ(conn.accept(ctx, p.server), 0);
  conn.shutdown();
  t.join();
  EXPECT_EQ(cl.cipher, "ECDHE-RSA-AES128-GCM-SHA256");

  TlsContext bad;
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  EXPECT_EQ(bad.setup(settings("a.crt", "a.key", "NO-SUCH-CIPHER")), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("⚠️ Failed to set cipher suite: NO-SUCH-CIPHER"),
            std::string::npos);
  EXPECT_TRUE(bad.active());
}

TEST(TlsConn, RefusesOldProtocolsAndPlainText) {
  TlsContext ctx;
  testing::internal::CaptureStdout();
  ASSERT_EQ(ctx.setup(settings("a.crt", "a.key")), 0);
  testing::internal::GetCapturedStdout();
  {  // A TLS 1.1-only client: the handshake fails on both sides, no data is exchanged.
    Pair p;
    Client cl;
    cl.min_version = cl.max_version = TLS1_1_VERSION;
    std::thread t([&] { cl.run(p.client); });
    TlsConn conn;
    testing::internal::CaptureStderr();
    EXPECT_EQ(conn.accept(ctx, p.server), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("❌ SSL handshake failed:"), std::string::npos);
    EXPECT_EQ(conn.ssl(), nullptr);
    EXPECT_FALSE(conn.active());
    t.join();
    EXPECT_FALSE(cl.connected);
  }
  {  // A plain HTTP request, then the client waits: the server never answers in HTTP.
    Pair p;
    const char req[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    // The request fits in the socket buffer, so it can be written before accept() runs and no
    // client thread is needed.
    ASSERT_EQ(write(p.client, req, sizeof req - 1), static_cast<ssize_t>(sizeof req - 1));
    TlsConn conn;
    testing::internal::CaptureStderr();
    EXPECT_EQ(conn.accept(ctx, p.server), -1);
    testing::internal::GetCapturedStderr();
    // With the server end closed, the read below finishes at once, with whatever was sent, the end
    // of the stream or an error, instead of waiting for the time-out.
    close(p.server);
    // Keeps ~Pair from closing the same number again, which could by then belong to another
    // descriptor.
    p.server = -1;
    char buf[64];
    ssize_t n = read(p.client, buf, sizeof buf);
    EXPECT_FALSE(n >= 4 && std::memcmp(buf, "HTTP", 4) == 0);
  }
}

TEST(TlsConn, InactiveContextMeansPlainReads) {
  TlsContext ctx;  // never set up
  Pair p;
  TlsConn conn;
  // Without an active context accept() succeeds with no handshake, and read() passes the raw bytes
  // through, returning 0 once the client has shut down its sending side.
  ASSERT_EQ(conn.accept(ctx, p.server), 0);
  EXPECT_FALSE(conn.active());
  ASSERT_EQ(write(p.client, "abc", 3), 3);
  char buf[8];
  EXPECT_EQ(conn.read(buf, sizeof buf), 3);
  shutdown(p.client, SHUT_WR);
  EXPECT_EQ(conn.read(buf, sizeof buf), 0);
}

// Milliseconds on the monotonic clock, which clock changes do not move. The deadlines below are
// absolute values on it, not durations: 12 s and 345678901 ns give 12000 + 345 = 12345, and a
// deadline 300 ms later is 12645.
int64_t mono_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A real ClientHello, written out by a client that never reads the answer.
std::string client_hello() {
  Pair p;
  std::thread t([&] {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, p.client);
    // Without this SSL_connect would wait for an answer that nobody sends.
    fcntl(p.client, F_SETFL, O_NONBLOCK);
    SSL_connect(ssl);  // want-read after the hello went out
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ERR_clear_error();
  });
  t.join();
  char buf[4096];
  // The join has already put the hello in the socket buffer, so no wait is needed. If nothing
  // arrived, the result is an empty string, which the caller's size check catches.
  ssize_t n = recv(p.server, buf, sizeof buf, MSG_DONTWAIT);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

class Deadline : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::internal::CaptureStdout();
    ASSERT_EQ(ctx.setup(settings("a.crt", "a.key")), 0);
    testing::internal::GetCapturedStdout();
  }
  TlsContext ctx;
};

// The handshake has one deadline in all: a silent client and one trickling its hello (each byte well
// within any per-read time-out) both end in a failure that frees the connection.
TEST_F(Deadline, SilentAndTricklingClientsFailTheHandshakeAtTheDeadline) {
  const std::string hello = client_hello();
  // The size makes the trickle case meaningful: at least 51 bytes at 20 ms each take over a
  // second, so the hello cannot be complete at the 300 ms deadline.
  ASSERT_GT(hello.size(), 50u);
  for (bool trickle : {false, true}) {
    SCOPED_TRACE(trickle ? "trickle" : "silent");
    Pair p;
    std::atomic<bool> stop{false};
    std::thread t([&] {
      for (size_t i = 0; trickle && i < hello.size() && !stop; ++i) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of a SIGPIPE
        // that would end the test program.
        if (send(p.client, hello.data() + i, 1, MSG_NOSIGNAL) != 1) break;
        usleep(20000);
      }
    });
    TlsConn conn;
    testing::internal::CaptureStderr();
    EXPECT_EQ(conn.accept_until(ctx, p.server, mono_ms() + 300), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("❌ SSL handshake failed: 2"), std::string::npos);
    EXPECT_EQ(conn.ssl(), nullptr);
    EXPECT_FALSE(conn.active());
    // Set before the join so that the trickling thread stops after its current byte rather than
    // sending the rest of the hello.
    stop = true;
    t.join();
  }
}

// The connection path: non-blocking handshake, reads and peeks to a deadline, the session handed to
// the table and released there with its close notification.
TEST_F(Deadline, ReadsPeeksAndReleasesWithCloseNotify) {
  Pair p;
  Client cl;
  cl.send = "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n";
  std::thread t([&] { cl.run(p.client); });
  TlsConn conn;
  ASSERT_EQ(conn.accept_until(ctx, p.server, mono_ms() + 10000), 0);
  EXPECT_NE(fcntl(p.server, F_GETFL) & O_NONBLOCK, 0);
  // From here the session belongs to the test and no longer to conn, so tls_release must free it.
  SSL* ssl = conn.release();
  ASSERT_NE(ssl, nullptr);
  EXPECT_EQ(conn.ssl(), nullptr);

  char buf[64];
  ssize_t n = tls_read_until(ssl, p.server, buf, sizeof buf, mono_ms() + 10000, true);
  ASSERT_GT(n, 0);
  const std::string peeked(buf, static_cast<size_t>(n));
  // A peek leaves the bytes decrypted in the session, where the kernel no longer shows them.
  EXPECT_TRUE(tls_has_pending(ssl));
  // The client's single write arrived as one record, and the peek took all of it off the socket.
  // Polling the descriptor would therefore report nothing, which is why tls_has_pending has to be
  // asked as well.
  EXPECT_EQ(recv(p.server, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT), -1);
  std::string got;
  while (got.size() < cl.send.size()) {
    // Reads of 16 bytes split the 38-byte request into 16, 16 and 6, so the later ones are served
    // from what the session already holds.
    n = tls_read_until(ssl, p.server, buf, 16, mono_ms() + 10000, false);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, cl.send);
  EXPECT_EQ(got.compare(0, peeked.size(), peeked), 0);
  EXPECT_FALSE(tls_has_pending(ssl));
  // Nothing more: a bounded wait, and a plain attempt without waiting.
  errno = 0;
  EXPECT_EQ(tls_read_until(ssl, p.server, buf, sizeof buf, mono_ms() + 50, false), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(tls_read_until(ssl, p.server, buf, sizeof buf, 0, true), -1);

  const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  ASSERT_EQ(SSL_write(ssl, reply, sizeof reply - 1), static_cast<int>(sizeof reply - 1));
  tls_release(ssl);
  tls_release(nullptr);
  t.join();
  EXPECT_EQ(cl.received, reply);
  EXPECT_TRUE(cl.clean_close);
}

// The connection loops' form: each step returns at once, a silent client leaves the session
// waiting, readiness moves it on, and the request can then be read through it.
TEST_F(Deadline, StepwiseHandshakeNeverWaitsAndEndsOnReadiness) {
  Pair p;
  SSL* ssl = tls_session_new(ctx, p.server);
  ASSERT_NE(ssl, nullptr);
  EXPECT_NE(fcntl(p.server, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(tls_handshake_step(ssl), TlsStep::kWantRead);
  EXPECT_FALSE(tls_established(ssl));
  testing::internal::CaptureStderr();
  // Reports the failure but leaves the session usable: the same one completes its handshake below.
  tls_handshake_expired(ssl);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("❌ SSL handshake failed: 2"), std::string::npos);

  Client cl;
  std::thread t([&] { cl.run(p.client); });
  TlsStep st;
  int rounds = 0;
  // Steps until the handshake leaves the want-read state, sleeping in poll between steps. The
  // limit of 100 rounds stops a session that never progresses, and the check after the loop then
  // fails.
  while ((st = tls_handshake_step(ssl)) == TlsStep::kWantRead && rounds++ < 100) {
    pollfd pf{p.server, POLLIN, 0};
    ASSERT_EQ(poll(&pf, 1, 10000), 1);
  }
  ASSERT_EQ(st, TlsStep::kDone);
  EXPECT_TRUE(tls_established(ssl));
  // Stepping a finished session again must be harmless and give the same answer.
  EXPECT_EQ(tls_handshake_step(ssl), TlsStep::kDone);
  testing::internal::CaptureStderr();
  tls_handshake_expired(ssl);  // an established session was not cut by any deadline
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  std::string got;
  char buf[64];
  while (got.size() < cl.send.size()) {
    const ssize_t n = tls_read_until(ssl, p.server, buf, sizeof buf, mono_ms() + 10000, false);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, cl.send);
  const char reply[] = "HTTP/1.1 204 No Content\r\n\r\n";
  ASSERT_EQ(SSL_write(ssl, reply, sizeof reply - 1), static_cast<int>(sizeof reply - 1));
  tls_release(ssl);
  t.join();
  EXPECT_EQ(cl.received, reply);
  EXPECT_TRUE(cl.clean_close);
}

// A session begun stepwise is finished by a worker to the same deadline; input that is no TLS
// hello fails its first step, printed, without any wait.
TEST_F(Deadline, StepwiseSessionFinishedToADeadlineAndRefusedInput) {
  {
    Pair p;
    SSL* ssl = tls_session_new(ctx, p.server);
    ASSERT_NE(ssl, nullptr);
    // No client is running yet, so this step leaves the handshake waiting for tls_handshake_until
    // to finish it.
    ASSERT_EQ(tls_handshake_step(ssl), TlsStep::kWantRead);
    Client cl;
    std::thread t([&] { cl.run(p.client); });
    EXPECT_EQ(tls_handshake_until(ssl, p.server, mono_ms() + 10000), 0);
    EXPECT_TRUE(tls_established(ssl));
    tls_release(ssl);
    t.join();
    EXPECT_TRUE(cl.connected);
    EXPECT_TRUE(cl.clean_close);
  }
  // Plain HTTP, and application data in place of a hello.
  for (const std::string& input :
       {std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), std::string("\x17\x03\x01\x00\x05"
                                                                      "early",
                                                                      10)}) {
    // The second input gives its length, 10, because it contains a zero byte at which a plain C
    // string would end after three. Its literal is split so that the hex escape \x05 does not
    // swallow the first letters of "early".
    SCOPED_TRACE(input);
    Pair p;
    ASSERT_EQ(send(p.client, input.data(), input.size(), 0), static_cast<ssize_t>(input.size()));
    SSL* ssl = tls_session_new(ctx, p.server);
    ASSERT_NE(ssl, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(tls_handshake_step(ssl), TlsStep::kFailed);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("❌ SSL handshake failed:"), std::string::npos);
    tls_release(ssl);  // a session that never began sends no notification
    // At most an alert record; never a ServerHello.
    char c[64];
    const ssize_t n = recv(p.client, c, sizeof c, MSG_DONTWAIT);
    // A result of 0 is refused too: it would mean the server end was closed, but tls_release must
    // leave the descriptor open for Pair to close.
    EXPECT_TRUE(n < 0 || (n > 0 && c[0] == 0x15)) << n;
  }
  TlsContext off;
  // A context that was never set up yields no session, so callers have to handle null.
  EXPECT_EQ(tls_session_new(off, 0), nullptr);
}

TEST(TlsSetup, DisabledPrintsAndStaysInactive) {
  testing::internal::CaptureStdout();
  // With 0 as the first argument, setup counts as successful though no certificate is named.
  EXPECT_EQ(tls_setup(0, TlsSettings{}), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("ℹ️ TLS disabled in config"), std::string::npos);
  EXPECT_FALSE(tls_active());
}

}  // namespace
