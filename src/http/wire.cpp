/*
 * Puts HTTP answers on client sockets, in clear or through the TLS connection registered for the
 * descriptor. send_all makes that choice by looking the descriptor up in a shared table, so a
 * connection must be registered with wire_set_tls before its first answer; send_error and
 * send_json_ok reach it through send_if_any. The two write_json_ok functions put their JSON on the
 * socket with plain send calls. send_with_server_headers splices extra headers into an answer once
 * per thread, until wire_reset_server_headers_flag rearms it for the next one.
 */
#include "http/wire.h"

#include "core/config.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Begins with a line end and finishes without one, because it goes in just before the blank line:
// the terminator that follows ends the last header.
constexpr char kServerHeaders[] = "\r\nX-Powered-By: Velkora\r\nX-Velkora-Version: 3.0.0";
constexpr size_t kServerHeadersLen = sizeof(kServerHeaders) - 1;
constexpr int kMaxTlsFd = 65535;
// At 1 ms of sleep per attempt this allows about 100 s of waiting for one gathered write; progress
// does not reset the count.
constexpr int kGatherAttempts = 100000;

thread_local bool t_server_headers_added = false;

// Each entry is written only by the worker owning that descriptor; atomics keep readers on other
// threads (admin, tests) free of torn reads.
std::atomic<SSL*> g_tls_table[kMaxTlsFd + 1];

void sleep_us(long us) {
  // Needs `us` below 1000000, since nanosleep refuses a nanosecond field of a full second or more.
  timespec ts{0, us * 1000};
  nanosleep(&ts, nullptr);
}

// The TLS connection serving `fd`, when TLS is on and the descriptor has one.
SSL* tls_for(int fd) {
  if (fd < 0 || fd > kMaxTlsFd || !cfg().tls_enabled) return nullptr;
  // Pairs with the release store in wire_set_tls, so a thread that sees the pointer also sees the
  // connection set up before it.
  return g_tls_table[fd].load(std::memory_order_acquire);
}

// One TLS write of the whole range, retrying on want-read/write every 1 ms.
int tls_write_all(SSL* ssl, const char* p, size_t len) {
  while (len > 0) {
    // SSL_write takes an int length, so a range above 1 GiB goes out in several rounds.
    int chunk = len > 0x40000000 ? 0x40000000 : static_cast<int>(len);
    int n = SSL_write(ssl, p, chunk);
    if (n > 0) {
      p += n;
      len -= static_cast<size_t>(n);
      continue;
    }
    int err = SSL_get_error(ssl, n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      // `p` and `len` stay as they are: OpenSSL expects a retried write to repeat the same data.
      sleep_us(1000);
      continue;
    }
    return -1;
  }
  return 0;
}

}  // namespace

void wire_reset_server_headers_flag() {
  t_server_headers_added = false;
}

void wire_set_tls(int fd, SSL* ssl) {
  // Stores the bare pointer and frees nothing, so ownership stays with the caller; null
  // unregisters the descriptor.
  if (fd >= 0 && fd <= kMaxTlsFd) g_tls_table[fd].store(ssl, std::memory_order_release);
}

SSL* wire_get_tls(int fd) {
  return (fd >= 0 && fd <= kMaxTlsFd) ? g_tls_table[fd].load(std::memory_order_acquire) : nullptr;
}

int send_all(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  if (SSL* ssl = tls_for(fd)) return tls_write_all(ssl, p, len);
  while (len > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE, which
    // by default ends the process.
    ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
    if (n > 0) {
      p += n;
      len -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN here means the 12 s send time-out of the connection ran out only when it keeps failing;
    // a momentarily full socket drains within a few ms.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      sleep_us(1000);
      continue;
    }
    return -1;
  }
  return 0;
}

int send_if_any(int fd, const void* data, size_t len) {
  if (data == nullptr || len == 0) return 0;
  return send_all(fd, data, len);
}

int send_tls(int fd, SSL* ssl, const void* data, size_t len) {
  if (ssl == nullptr || !cfg().tls_enabled) return send_if_any(fd, data, len);
  const char* p = static_cast<const char*>(data);
  int retries = 0;
  while (len > 0) {
    int chunk = len > 0x40000000 ? 0x40000000 : static_cast<int>(len);
    int n = SSL_write(ssl, p, chunk);
    if (n > 0) {
      p += n;
      len -= static_cast<size_t>(n);
      retries = 0;
      continue;
    }
    int err = SSL_get_error(ssl, n);
    // Gives up after roughly 10 s (100000 tries of 100 us) without progress; each successful write
    // starts the count again.
    if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) && ++retries < 100000) {
      sleep_us(100);
      continue;
    }
    return -1;
  }
  return 0;
}

int send_with_server_headers_flag(int fd, const void* data, size_t len, bool* flag) {
  // These cases, like data without a blank line, go out unchanged and leave the flag alone, so a
  // later call can still add the headers.
  if (flag == nullptr || *flag || data == nullptr) return send_all(fd, data, len);
  const char* p = static_cast<const char*>(data);
  const void* hit = len >= 4 ? memmem(p, len, "\r\n\r\n", 4) : nullptr;
  if (hit == nullptr) return send_all(fd, data, len);
  // For "HTTP/1.1 200 OK\r\n\r\nhi" `i` is 15: the pieces are 15 bytes, the extra headers, then
  // the last 6 bytes.
  size_t i = static_cast<size_t>(static_cast<const char*>(hit) - p);

  iovec iov[3];
  int cnt = 0;
  if (i > 0) iov[cnt++] = {const_cast<char*>(p), i};
  iov[cnt++] = {const_cast<char*>(kServerHeaders), kServerHeadersLen};
  iov[cnt++] = {const_cast<char*>(p + i), len - i};  // i < len: the terminator itself is in range

  if (SSL* ssl = tls_for(fd)) {
    for (int k = 0; k < cnt; ++k) {
      if (tls_write_all(ssl, static_cast<const char*>(iov[k].iov_base), iov[k].iov_len) != 0) {
        *flag = true;
        return -1;
      }
    }
    *flag = true;
    return 0;
  }

  // One gathered write; a short write continues with the rest so an answer never goes out cut.
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = static_cast<size_t>(cnt);
  int attempts = 0;
  *flag = true;
  for (;;) {
    ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && ++attempts < kGatherAttempts) {
        sleep_us(1000);
        continue;
      }
      return -1;
    }
    size_t sent = static_cast<size_t>(n);
    // If 20 bytes went out and the first piece had 15, that piece is dropped and the second starts
    // 5 bytes further on.
    while (msg.msg_iovlen > 0 && sent >= msg.msg_iov[0].iov_len) {
      sent -= msg.msg_iov[0].iov_len;
      ++msg.msg_iov;
      --msg.msg_iovlen;
    }
    if (msg.msg_iovlen == 0) return 0;
    msg.msg_iov[0].iov_base = static_cast<char*>(msg.msg_iov[0].iov_base) + sent;
    msg.msg_iov[0].iov_len -= sent;
  }
}

int send_with_server_headers(int fd, const void* data, size_t len) {
  return send_with_server_headers_flag(fd, data, len, &t_server_headers_added);
}

int send_error(int fd, int code, const char* text) {
  char buf[512];
  if (text == nullptr) text = "";
  int n =
      snprintf(buf, sizeof buf, "HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\n\r\n%s\n", code, text, text);
  if (n < 0) return -1;
  // snprintf returns the length it wanted, and `text` goes in twice; a longer answer is cut to the
  // 511 bytes really in the buffer.
  size_t len = static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
  return send_if_any(fd, buf, len);
}

int send_json_ok(int fd, const char* body, size_t len) {
  char head[128];
  int n = snprintf(head, sizeof head,
                   "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n",
                   static_cast<int>(len));
  if (send_if_any(fd, head, static_cast<size_t>(n)) != 0) return -1;
  return send_if_any(fd, body, len);
}

int write_json_ok(int fd, const char* body) {
  if (body == nullptr) body = "";
  size_t len = strlen(body);
  char head[128];
  int n = snprintf(head, sizeof head,
                   "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %zu\r\n\r\n", len);
  if (send(fd, head, static_cast<size_t>(n), MSG_NOSIGNAL) < 0) return -1;
  if (len > 0 && send(fd, body, len, MSG_NOSIGNAL) < 0) return -1;
  return 0;
}

int write_json_ok_sized(int fd, const char* body, size_t len) {
  // An empty body is answered as an error here, while write_json_ok sends a 200 with length 0.
  if (body == nullptr || len == 0) return send_error(fd, 500, "Empty response");
  constexpr char kFmt[] = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %zu\r\n\r\n";
  char head[128];
  int hn = snprintf(head, sizeof head, kFmt, len);
  size_t total = static_cast<size_t>(hn) + len;
  // Head and body share one buffer so that a single send carries both.
  char* buf = static_cast<char*>(malloc(total));
  if (buf == nullptr) return send_error(fd, 500, "Memory error");
  memcpy(buf, head, static_cast<size_t>(hn));
  memcpy(buf + hn, body, len);
  ssize_t n = send(fd, buf, total, MSG_NOSIGNAL);
  free(buf);
  return n < 0 ? -1 : 0;
}
